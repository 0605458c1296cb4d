// The serial medium.
#pragma once

#include "kvcmu/kvcmu.h"

// Opens the medium named by szPort: "COMn" (the tty of kv::ResolveComDevice,
// configured from the stored "COMMDCB" or from defaults), a COM name with a
// modem line in hModem (that descriptor is used as it is), "USBn" (the
// USB portable of that index, through OpenUSBCommPort, not configured). "MODEM" and any other
// name return 0 without a message. 1 when the port is open and configured.
int OpenSerial(TAG_CMUCHANNEL* channel);
// Opens and configures the port with the block dcb (null: built from
// "baud=9600 parity=N data=8 stop=1" on the tty's current state and stored as
// "COMMDCB"). Sets nMedia, hPort, dcb, dwBaud; clears bAbort. 1 or 0; on
// failure nMedia is 0 and no descriptor stays open (a modem line's stays
// with the host).
int OpenComPort(TAG_CMUCHANNEL* channel, DCB* dcb);
// Changes the line rate after waiting (up to about a second) for queued
// output to leave and discarding both buffers. 1 without doing anything on a
// medium other than a serial line or with bFixedBaud; 0 when the rate cannot
// be set (a rate without a termios speed counts as that).
int ModifySerialBaud(TAG_CMUCHANNEL* channel, DWORD baud);
// Discards queued input (PURGE_RXABORT/PURGE_RXCLEAR) and/or output
// (PURGE_TXABORT/PURGE_TXCLEAR); 1 on success, 0 without a port or on error.
int PurgeSerial(TAG_CMUCHANNEL* channel, DWORD flags);
// Writes len bytes (-1: up to the NUL). 1 when every byte was written; 0 at
// once when bCancel or bAbort is set, on a write error (reported), when the
// line accepts nothing for a second per byte, or when a stop is raised while
// the line is full.
int SendSerialData(TAG_CMUCHANNEL* channel, const void* data, int len);
// Waits for reply bytes into rxBuf (at most KV_RXBUF_WINDOW) and sets
// nReplyLen. Ends with KV_WAIT_OK when `expected` (not -1) bytes are in or,
// with a non-zero endByte on entry, when a chunk holds ETX, ACK, NAK, EOT or
// ENQ (the last such byte of the chunk is stored in endByte); KV_WAIT_STOPPED
// on bCancel/bAbort or a line failure; KV_WAIT_TIMEOUT when nothing arrived
// for more than timeoutMs (each chunk restarts the clock; negative: no
// time-out); KV_WAIT_FULL when the window is full and expected is -1. Sleeps
// in poll() on the port and nWakeFd: costs no CPU while nothing happens.
int WaitForSerialData(TAG_CMUCHANNEL* channel, int expected, BYTE& endByte, int timeoutMs);
// Reads and discards whatever the portable still sends until the line has
// been quiet for quietMs (or limitMs have passed, or a stop is raised):
// replies to requests that were given up on, which must never be taken for
// the answer to a later request. rxBuf is left alone. The bytes discarded.
int DrainSerialInput(TAG_CMUCHANNEL* channel, int quietMs, int limitMs);
// Closes hPort (a modem line is only forgotten) and sets nMedia to 0.
// 1 when there is no port name; 0 when no port is open.
int CloseSerial(TAG_CMUCHANNEL* channel);
// Tells the host every line error of the mask (CE_ bits), unless
// bNoErrorReport is set.
void ReportLineErrors(TAG_CMUCHANNEL* channel, DWORD errors);
// Logs and tells the host a failed system call (callName may be null) with
// the text of `code` (an errno value; 0 takes errno), stores the code in
// dwLastError and, when the code is of the class that breaks the line (see
// IsLineBreakingError), raises bAbort.
void ReportCommError(TAG_CMUCHANNEL* channel, const char* callName, DWORD code);
// The errno values that mean the line is gone or unusable, so that every
// further send and wait must fail until a new open (or the exchange reset)
// clears bAbort: EIO (device vanished, or a pseudo-terminal whose other end
// closed; a hang-up seen by poll() is reported as EIO), ENXIO, ENODEV, EBADF,
// EPIPE, and the open failures ENOENT, EACCES, EPERM, EBUSY (port missing or
// held by someone else). Time-outs, EINVAL (an unsupported rate), ENOTTY,
// EAGAIN and EINTR do not break the line.
bool IsLineBreakingError(DWORD code);

// Reads the line settings of the open port into dcb (fields a tty cannot
// hold are taken from the channel's dcb); 1 on success.
int GetSerialState(TAG_CMUCHANNEL* channel, DCB* dcb);

// Line error bits of ReportLineErrors.
enum : DWORD {
  CE_RXOVER = 0x0001,
  CE_OVERRUN = 0x0002,
  CE_RXPARITY = 0x0004,
  CE_FRAME = 0x0008,
  CE_BREAK = 0x0010,
  CE_TXFULL = 0x0100,
  CE_IOE = 0x0400,
};
