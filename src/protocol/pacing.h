// Adaptive pauses: the pauses a transfer waits between its packets, learned
// from the portable.
//
// The configured pauses ("TIMING_BETWEENPACKAGES", "TIMING_REPLYACK",
// "TIMING_CONTROLBYTE", the form stream's "TIMING_BETWEENBLOCKS") are there
// for portables that cannot keep up. Every form they apply to checks its data
// per packet or frame, so a portable that is sent data too soon says so with
// a NAK, a time-out or a refused packet. With "TIMING_ADAPTIVE" on, a
// transfer starts each pause lower than configured (at what was learned for
// this portable, else at half the configured value) and moves it by what the
// portable does: down while packets are acknowledged at their first attempt,
// back to the configured value at once on a refusal, never above it. What it
// settled on is kept per portable (model and portable ID) in the store for
// the next transfer; a failed transfer resets it to the configured value.
//
// A family's transfer opens a PacingScope for its run and says whether its
// frames carry a CRC or a check byte (the default then is on) or only the
// checksum form's 8-bit sum (off unless asked). Outside a scope, and with the
// setting off, every pause is the configured one.
#pragma once

#include "media/uploadtarget.h"

namespace kv {

// The pauses that adapt; each learns on its own.
enum class Pause { kBetweenPackets, kReplyAck, kControlByte, kBetweenBlocks, kCount };

// The setting's name: "TIMING_ADAPTIVE" in the port's section (or its
// medium's, Protocol\Multipoint\COM or USB): 0 off, 1 on, absent the form's
// default.
extern const char kAdaptiveKey[];

// What the frames of the running transfer check their data with.
enum class FrameCheck {
  kStrong,      // CRC or check byte: adaptive by default
  kNegotiated,  // the KV510 family: as announced (bCrcProtocol); the checksum form is not adaptive by default
};

class PacingScope {
 public:
  PacingScope(TAG_CMUCHANNEL* ch, FrameCheck check);
  // Ends as a failed transfer unless Finish was called.
  ~PacingScope();
  PacingScope(const PacingScope&) = delete;
  PacingScope& operator=(const PacingScope&) = delete;
  // Stores what was learned (ok) or resets it (a failed transfer), and tells
  // the host once which pause a transfer that backed off settled on.
  void Finish(bool ok);

 private:
  TAG_CMUCHANNEL* ch_;
  bool finished_ = false;
};

// The pause to wait now in place of `configured` ms.
int AdaptivePause(TAG_CMUCHANNEL* ch, Pause which, int configured);
// CommDelay of that pause (from the last reply).
int PacedDelay(TAG_CMUCHANNEL* ch, Pause which, int configured);
// The portable's answer to the packet sent after the pauses waited since the
// last call: accepted (at its first attempt or after a retry), or refused (a
// NAK, a time-out, a bad or refused reply).
void PacingAccepted(TAG_CMUCHANNEL* ch, bool firstAttempt);
void PacingRefused(TAG_CMUCHANNEL* ch);

// Many portables at once: the channel found every exchange slot taken
// ("USB_MAXCONCURRENTS" of them). Tells the host once per exchange; the
// exchange's end forgets it.
void NoteSlotWait(TAG_CMUCHANNEL* ch, int maxConcurrents, int waiting);
void ForgetSlotWait(const TAG_CMUCHANNEL* ch);

// The pause in effect for `which` in the channel's running transfer, or -1
// without an adaptive transfer (for tests and benchmarks).
int CurrentAdaptivePause(const TAG_CMUCHANNEL* ch, Pause which);
// The store's section of what was learned: LearnedPauseSection()\<model>,
// and \<portable ID> below it where the portable has one; a pause's key is
// its setting's name, and "<name> REFUSED" the longest pause refused.
CString LearnedPauseSection();
// The stored learned pause of the portable the channel talks to, or -1.
int LearnedPause(const TAG_CMUCHANNEL* ch, Pause which);

}  // namespace kv
