// The retrying and concurrent exchange.
#pragma once

#include "kvcmu/kvcmu.h"

// Registers the channel in the exchange registry (a second call changes
// nothing), loads its retry and timing settings ("TIMING_TIMEOUT" at least
// 5000 ms), resets the exchange state and purges the port. Returns the slot,
// -1 when the registry is full (the exchange then runs unregistered).
int BeginExchange(TAG_CMUCHANNEL* channel);
// Posts 3218, unregisters the channel if registered, flushes the log and gives
// up the channel's claim on the primary status line.
void EndExchange(TAG_CMUCHANNEL* channel);
// Sends one command until the reply ends with one of the nEnds accepted end
// bytes given as trailing ints; 1 on success (end byte in cReplyEnd), 0 on
// failure. One channel: "RETRY" attempts; more than one registered channel
// (and "USB_MAXCONCURRENTS" above 1): 20 attempts, then "? Over retry! #%d".
// Never retries after a stop, a broken line or an unknown command. Between
// attempts it pauses "TIMING_RETRY" ms from the last reply (none on USB).
// earlyRelease: the packet leaves the in-flight count once sent, and an upload
// request (PC_TRANXDATA) is resent as it is; without it a failed upload request
// is followed by "N" (bad frame), "R" (failed wait) or the first data (NAK).
int SendCmdRetry(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len, bool rom, bool earlyRelease, int nEnds,
                 ...);
// One send (cmd, or the packet in txBuf when cmd is 0) and one wait under the
// concurrency rules: a slot of the exchange semaphore (waited for up to
// nTimeout; taken in every mode so that the slots bound all exchanges) and,
// in concurrent mode, pacing. The WaitForReply code, or 1 when no
// slot was obtained or the send failed.
int ExchangePacket(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len, bool rom, int expected, BYTE& endByte,
                   bool earlyRelease);
// After a failed attempt the portable may still answer it (a reply later
// than the time-out): a request and its repeat may then both be answered.
// Reads those extra replies off the line until it has been quiet for a
// second (at most nTimeout), before anything else is sent. SendCmdRetry
// calls it at the end of a command one of whose attempts may still be
// answered: one that timed out, read something that was no answer to it, or
// ended on an unexpected byte (not after a refusal or a failed checksum,
// which were that attempt's answer).
void DrainStrayReplies(TAG_CMUCHANNEL* channel);
// Waits until the solo windows of other registered channels are over; the
// milliseconds waited, or the needed delay when it is at most nConcThreshold
// (not waited); 0 outside concurrent mode or without bPacing.
int PaceConcurrent(TAG_CMUCHANNEL* channel);
