// Library-internal operations shared between subsystems. Each subsystem's
// own helpers stay in its folder; what one subsystem calls in another is
// declared here.
#pragma once

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "platform/pcfile.h"

// ===========================================================================
// platform: process-wide state created by the load sequence
// ===========================================================================
namespace kv {

// The protocol lock: serialises packet building and decoding, the exchange
// registry and the status-line arbitration.
std::recursive_mutex& ProtocolLock();

// Counting semaphore of the exchange registry. Copies share one count.
class Semaphore {
 public:
  explicit Semaphore(int count = 10);
  // Sets both the free count and the maximum (a negative count gives 0).
  void Reset(int count);
  // Waits up to ms (-1: without limit) for a slot; true when taken.
  bool Acquire(int ms);
  // Frees a slot; a release that would exceed the maximum is ignored. With
  // threads waiting, the slot goes to the one that has waited longest.
  void Release();
  int Available() const;
  // Threads waiting for a slot.
  int Waiting() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

enum { kMaxActiveChannels = 127 };
struct ExchangeRegistry {
  TAG_CMUCHANNEL* slots[kMaxActiveChannels] = {};
  int activeCount = 0;
  int inFlight = 0;
  int maxConcurrents = 10;
  Semaphore semaphore;
};
ExchangeRegistry& Registry();

std::recursive_mutex& UsbOpenLock();
std::recursive_mutex& UsbMonitorLock();

// The tty device of a COM port name: "Ports"/"COMn" in the settings store,
// else /dev/ttyS(n-1). Empty when the name is not COMn.
CString ResolveComDevice(const char* portName);

// The library loaded by the process leaves opening its store and its log to
// their first use: every operation of CAppProfile and CAppLogfile calls this
// first (cheap once done). Runs the store and log steps of the load sequence
// once, with KVCOMM_HOME as it is at that moment.
void StartOnFirstUse();

// Product folder: KVCOMM_HOME, else $XDG_CONFIG_HOME/kvcomm (~/.config/kvcomm).
// An empty variable counts as unset. The settings store lives here. Empty
// when none of them names a folder (no KVCOMM_HOME, no XDG variable, and
// HOME unset or not an existing directory): the store then cannot be opened.
CString ProductFolder();
// Log folder: KVCOMM_HOME, else $XDG_STATE_HOME/kvcomm (~/.local/state/kvcomm).
CString StateFolder();

}  // namespace kv

// ===========================================================================
// platform: clock
// ===========================================================================
// Monotonic milliseconds in 32 bits; compute differences as DWORD(now - then).
DWORD GetTickCount();
void Sleep(DWORD ms);

// ===========================================================================
// platform: the maker's support functions
// ===========================================================================
// A number as display text with thousands separators ("1,048,576").
CString fns(long long number);
// The integer percentage of part in whole (0 when whole is 0).
int percentage(unsigned long long part, unsigned long long whole);
// Finds word in text ignoring case; null when absent.
const char* _stristr(const char* text, const char* word);

class CSortStringArray {
 public:
  // Inserts s in ascending order (letters compared without regard to case,
  // ties by byte value; equal strings keep their order of adding); returns
  // its index.
  int Add(const CString& s);
  int GetSize() const { return (int)items_.size(); }
  const CString& operator[](int i) const { return items_[i]; }
  void RemoveAll() { items_.clear(); }

 private:
  std::vector<CString> items_;
};

class CPtrStack {
 public:
  void push(void* p);      // at the head
  void pushtail(void* p);  // at the far end
  void* pop();             // from the head; null when empty
  void clear();
  bool contains(void* p) const;
  void remove(void* p);  // every entry equal to p
  int size() const { return (int)items_.size(); }

 private:
  std::vector<void*> items_;
};

class CDWordStack {
 public:
  void push(DWORD v);
  DWORD pop();  // 0 when empty
  int size() const { return (int)items_.size(); }

 private:
  std::vector<DWORD> items_;
};

// Name splitting. With '\' or '/' as the separator both characters count as
// separators (portable paths use '\', PC paths '/'); any other separator
// counts alone. buffer must hold strlen(path) + 1 characters; each returns
// buffer (null only when buffer is null).
//   GetTitleOfName: the part after the last separator (all of path when it
//     has none): "A::\DATA\X.DAT" -> "X.DAT", "/home/me/x.txt" -> "x.txt".
//   GetPathOfName: the part before the last separator, without it; empty
//     when there is none: "A::\DATA\X.DAT" -> "A::\DATA".
//   GetExtentionName: the text after the last '.' of the file-name part,
//     without the dot; empty when there is none ("X.DAT" -> "DAT",
//     "DIR.1\X" -> "").
char* GetTitleOfName(const char* path, char* buffer, char separator);
char* GetPathOfName(const char* path, char* buffer, char separator);
char* GetExtentionName(const char* name, char* buffer);
// Field `index` (from 0) of text split at separator, cut to size - 1
// characters; null (and buffer empty) when text has no such field.
char* GetSubString(const char* text, int index, char* buffer, int size, char separator);
// The next parameter of a statement line: blanks (spaces, TABs) are
// skipped; a parameter in double quotes runs to the closing quote (blanks
// kept, the quotes dropped, "" is an empty parameter); otherwise it runs to
// a blank, to "<>", to "/HTLI=" (any case) or to the end of the line (NUL,
// CR or LF). Returns the characters consumed from text up to the end of the
// parameter (closing quote included), at least 1; kParamNone (-1) when there
// is no parameter or the quote is not closed; kParamTooLong (-2) when a
// parameter is there but does not fit in size - 1 characters. A too long
// parameter is refused, never cut, and is not "no parameter": the caller
// tells its user which line it refused. On -1 and -2 the buffer holds an
// empty text; nothing is written past buffer[size - 1].
enum : int { kParamNone = -1, kParamTooLong = -2 };
int GetParamString(const char* text, char* buffer, int size);
// Name tests (non-zero when true; null or empty names are false).
//   IsFolderName: ends with '\' or '/' ("A::\DATA\", "/home/me/").
//   IsDOSFileName: a DOS name: an 8.3 file name (1 to 8 characters, then
//     optionally '.' and 1 to 3 characters; letters of either case, digits,
//     bytes from 0x80 and ! # $ % & ' ( ) - @ ^ _ ` { } ~; with
//     allowWildcards also * and ?), optionally behind a path of 8.3 folder
//     names separated by single '\', with or without a leading '\'
//     ("ORDERS.DAT", "\DATA\ORDERS.DAT", "DATA\ORDERS.DAT"); no drive,
//     no ".", "..", blanks or empty parts, at most 259 characters.
//   IsKVFileName: what a KV510-family portable accepts as a file name: the
//     names IsDOSFileName(name, false) accepts (the KV-610 takes the path
//     form, the other models the bare name).
//   IsWinCEPathName: a WCE810-family path: begins with '\', parts separated
//     by single '\', each of 1 to 255 characters without control
//     characters or / : * ? " < > |, not "." or "..", not ending in a blank or
//     '.', the last part a file name (no trailing '\'); at most 259
//     characters ("\Program Files\data.txt").
//   IsWindowsPathName: a full PC path, on this system an absolute path (it
//     begins with '/'; a folder such as "/in/" counts).
BOOL IsFolderName(const char* name);
BOOL IsDOSFileName(const char* name, bool allowWildcards);
BOOL IsKVFileName(const char* name);
BOOL IsWinCEPathName(const char* name);
BOOL IsWindowsPathName(const char* name);
// Text of an error code (errno); code 0 takes the calling thread's errno and
// returns it through usedCode (which may be null).
CString GetLastErrorString(DWORD code, DWORD* usedCode);
// Appends the whole of source (its size when the call starts) to target,
// creating target when missing; on failure target is cut back to its old
// size. True on success.
BOOL AppendFile(const char* source, const char* target);
// A file of the product: the state folder (kv::StateFolder(), created when
// missing) followed by "/" and fileName; empty without a state folder.
CString GetKVCFileName(const char* fileName);
// Deletes a file; true when it was deleted. product is not used.
BOOL _DeleteFile(const char* path, const char* product);

// ===========================================================================
// protocol: CRC and packet codec
// ===========================================================================
// Fills the shared CRC table (done once by the load sequence; idempotent).
void BuildCrcTable();
const DWORD* CrcTable();
// The channel's CRC register (dwCrc): reset to 0, one table step per byte.
void CrcReset(TAG_CMUCHANNEL* channel);
void CrcUpdate(TAG_CMUCHANNEL* channel, BYTE b);
DWORD CrcValue(const TAG_CMUCHANNEL* channel);
// The standard framing (under the protocol lock): STX ESC code, encoded data,
// optional "/ROM", then the checksum characters and the address, or, for
// PC_TRANXDATA with bCrcProtocol, the CRC trailer ending in ETX. Data budget
// as documented at GetCmdDataPackage.
int BuildCmdPackage(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len, bool rom);
// The KV715 framing: escape-letter commands and checksum XMODEM blocks (no
// lock). A command whose data would not fit txBuf builds no packet.
int BuildCmdPackageKV715(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len);
// Checks and unpacks a standard reply (under the protocol lock); see
// DecodeCommData.
int DecodeReplyPackage(TAG_CMUCHANNEL* channel, BYTE& code);

// ===========================================================================
// protocol: retrying and concurrent exchange
// ===========================================================================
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

namespace kv {
// The clock of a channel's pauses: CommDelay, the fixed pauses after a
// wake-up and after a control byte, the reply time and the exchange's
// durations and pacing read it. Tests install a clock they step, so that a
// pause is counted in the milliseconds asked and waited instead of measured;
// null members keep the system clock. `asked` sees every CommDelay call.
struct PauseClock {
  DWORD (*now)() = nullptr;
  void (*sleep)(DWORD ms) = nullptr;
  void (*asked)(const TAG_CMUCHANNEL* channel, int ms, bool fromLastReply) = nullptr;
};
// Installs clock (it must outlive its use; null: the system clock again).
void SetPauseClock(const PauseClock* clock);
DWORD PauseNow();
void PauseSleep(DWORD ms);
}  // namespace kv

// ===========================================================================
// media: serial line
// ===========================================================================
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
// Whether the step-by-step log lines of the channel primitives and the
// serial medium are written: bLogAll, else by nCmd bLogSeek (identification
// commands), bLogDir (directory commands) or bLogPacket.
bool IsVerboseLog(const TAG_CMUCHANNEL* channel);
// Reads the line settings of the open port into dcb (fields a tty cannot
// hold are taken from the channel's dcb); 1 on success.
int GetSerialState(TAG_CMUCHANNEL* channel, DCB* dcb);
// Posts a line-activity notification (KVN_SEND_ACTIVITY, KVN_RECV_ACTIVITY,
// KVN_ACTIVITY_UPDATE) to the channel's window, unless the medium is USB.
void PostActivity(TAG_CMUCHANNEL* channel, int code, LPARAM value);
// The pause after a single control byte, in ms ("TIMING_CONTROLBYTE").
int ControlBytePause(const TAG_CMUCHANNEL* channel);

// ===========================================================================
// media: USB
// ===========================================================================
// Counts the present devices of the set that TestUSBCommPort accepts (with
// devicePath: that device), up to "Settings"/"USB_MAXDEVICES" (default 127;
// below 1 nothing), and by mode: 12 appends each index to the device list,
// 15 posts KVN_USB_ARRIVED for the first one and stops, 17 posts
// KVN_USB_LISTING with each index and waits a second after each.
int EnumUSBDevices(HWND host, int mode, const char* devicePath);
namespace kv {
// Replaces the clock and the sleep of the USB settle time and of the
// monitor's waits (null: the real ones), and forgets the last open or
// close; for tests that count the waits instead of sleeping them.
void SetUsbClockHooks(DWORD (*tick)(), void (*sleep)(DWORD));
// The device list block that KVN_USB_DEVLIST points at.
const TAG_USBDEVICELIST* UsbDeviceList();
// Whether the monitor thread runs.
bool UsbMonitorRunning();
}  // namespace kv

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

// ===========================================================================
// engine: notifications and tasks
// ===========================================================================
// A zero-filled 1040-byte record with its code set, for posting; null when
// memory is short. Released with ReleaseHostRecord.
TAG_HOSTRECORD* AllocHostRecord(int code);
namespace kv {
// Replaces the tick count that the status-line arbitration reads (null: the
// real clock), so that tests can step time.
void SetStatusClockHook(DWORD (*clock)());
// Empties the status-line arbitration: no owner, no waiting window, last
// change at 0. Run at start-up.
void ResetStatusLine();
// The window that owns the primary status line now, or null.
HWND StatusLineOwner();
// Releases what a WM_KVCMU message that never reached its window carries
// (text records, 204/300 and 240/241 records, the 3140 listing chain).
void ReleaseMessagePayload(UINT message, WPARAM wParam, LPARAM lParam);
// How many messages sent to hWnd from other threads wait for its owner's
// pump (0 for an unknown window).
int HostWindowPendingSends(HWND hWnd);
}  // namespace kv
int TaskVError(TAG_CMUCHANNEL* channel, const char* format, va_list args);
int TaskVReport(TAG_CMUCHANNEL* channel, const char* format, va_list args);

// Queues a new task record (zero-filled, needs-previous set) for the caller
// to fill in; the worker sees it after the next KickTaskQueue. An ignored
// submission ("autoseek2" while a task runs or waits, anything while a poll
// runs) returns a zero-filled record of the calling thread that is never
// queued. Null for a null thread channel.
TAG_CMUTASK* SubmitTask(TAG_CMUPARAMS* params, int code, KvTaskRoutine routine, const char* name);
// Clears the routine of refresh tasks (217, 218) followed by a newer one with
// the same caller value, releases the queued tasks to the worker and wakes it.
// Every operation calls it once after its submissions.
void KickTaskQueue(TAG_CMUPARAMS* params);
// Creates the queue, its lock and the wake-up event, opens the channel with
// the stored "PORTABLE_MODEL" and its medium; 1 on success.
int SetupThreadChannel(TAG_CMUPARAMS* params);
// The worker's thread routine: runs passes of tasks until shutdown, a broken
// line or bInvalid, then drains the queue.
void TaskThreadChannel(TAG_CMUPARAMS* params);
// CreateThreadChannel without the connection task: for callers that set the
// channel's model themselves.
TAG_CMUPARAMS* OpenThreadChannel(HWND hWnd, const char* portName, const char* portablePath, CAppLogfile* log);
// DeleteThreadChannel with its wait for the worker given in ms.
int DeleteThreadChannelWait(TAG_CMUPARAMS* params, int waitMs);
// Logs to the channel's log (or the library log when it has none).
void ChannelLog(const TAG_CMUCHANNEL* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ===========================================================================
// portable
// ===========================================================================
// Index of the first TAB-separated fragment of list found in title
// (case-sensitive; an empty fragment is found in every title), or -1.
int MatchTitleList(const char* title, const char* list);
// Model ID of a KV510- or QB250-family title through "Settings"/
// "SELECTPORTABLE_TITLE" and the "AutoSeek" title lists, or 0.
int IdentifyKV510Title(const char* title);
// Model ID of a KV715-family title (KV-715, KV-705), or 0.
int IdentifyKV715Title(const char* title);
// The number after the first " v" of the lower-cased title, or 0.
float ParseTitleVersion(const char* title);
// Model ID of an AutoSeek report byte (short codes 9, 43, 46, 33, 34).
int TranslateSeekReport(int reportByte);

int AutoSeekTask(TAG_CMUCHANNEL* channel);
int AutoSeek2Task(TAG_CMUCHANNEL* channel);
int WakeUpPortable(TAG_CMUCHANNEL* channel);
int ShortWakeUp(TAG_CMUCHANNEL* channel);
int AutoSeekKV510(TAG_CMUCHANNEL* channel, int wait, int detect);
int AutoSeekKV715(TAG_CMUCHANNEL* channel, int wait, int detect);
int IdentifyPortable(TAG_CMUCHANNEL* channel, int model, int detect);
int QueryKV510Title(TAG_CMUCHANNEL* channel, int model);
int QueryKV715Title(TAG_CMUCHANNEL* channel, int detect);
int QueryWinCEIdentity(TAG_CMUCHANNEL* channel);
int ApplyFastSpeed(TAG_CMUCHANNEL* channel, DWORD speed);
int ReplyWaitForBaud(const TAG_CMUCHANNEL* channel, DWORD baud);
// The channel's AutoSeek settings section (AutoSeek\{channel name}).
CString ChannelAutoSeekPath(const TAG_CMUCHANNEL* channel);
// A per-port integer of the channel read with GetPortDefaultInt.
int ChannelPortInt(const TAG_CMUCHANNEL* channel, const char* key, int def);
int SetPortableTask(TAG_CMUCHANNEL* channel);
int GetPortableDeviceInfoTask(TAG_CMUCHANNEL* channel);
int GetPortableInfoTask(TAG_CMUCHANNEL* channel);

// ===========================================================================
// transfer and directory
// ===========================================================================
// Completes a destination in place (a buffer of 260 characters): a folder
// name (ending in a backslash or '/') gets the file name of source (after its last
// '/' or backslash); then, when defaultExtension is given and the name has no
// extension, that extension is appended as it is. A completed name that would
// not fit leaves the destination unchanged. Always 1.
int MakeDestinationName(char* destination, const char* source, const char* defaultExtension);
// Asks a KV510- or QB250-family portable for the length of the file name (a
// DOS name, sent in upper case) in RAM, or with rom in ROM (a WCE810 portable
// also answers the RAM question with a ROM file). 1 with the length; 0 when
// the file is not there, the name or model does not fit, or the exchange
// failed. Call inside an exchange (BeginExchange).
int GetPortableFileLength(TAG_CMUCHANNEL* channel, const char* name, unsigned long* length, bool rom);
// Asks a KV510- or QB250-family portable for its free space in units of 1024
// bytes. name (the path the space is for) is sent by the WCE810 family only
// and may be null for other models. 1 with the number, 0 on failure.
int GetPortableFreeSpace(TAG_CMUCHANNEL* channel, const char* name, unsigned long* space);
// Task handlers of the file operations: each reads its names from the
// channel's current task, runs the routine of the portable's family, reports
// the outcome, sets bTaskOk and returns the routine's result (0 when the
// model has no routine). The download and upload handlers queue the
// "refresh dir" / "refresh host dir" task.
int DownloadFileTask(TAG_CMUCHANNEL* channel);
int UploadFileTask(TAG_CMUCHANNEL* channel);
int DeletePortableFileTask(TAG_CMUCHANNEL* channel);
int RunPortableAppTask(TAG_CMUCHANNEL* channel);
int PollDataTask(TAG_CMUCHANNEL* channel);
// Shared by the KV510-family download and upload: wakes the portable and
// sends the start command cmd with name; the portable answers with a bare
// ACK (the channel's frame form and packet size apply) or with the transfer
// parameters "protocol,packet size,text\t,text\t," that set bCrcProtocol,
// nPacketSize, nMaxData and *protocol. A packet size above the 4096-byte
// receive window is clipped to it. 1 started; 0 the start failed (failText
// reported, nothing to cancel); -1 a packet size that leaves a data budget
// below 2 was refused (failText reported; the transfer must be canceled).
int StartTransfer(TAG_CMUCHANNEL* channel, int cmd, const char* name, const char* failText, const char* title,
                  const char* dataSizeLabel, int* protocol);
// With bReportCtrl, reports a transfer's statistics: elapsed ms, the bytes on
// the line (the speed's basis) and the file bytes among them (efficiency).
void ReportTransferStatistics(TAG_CMUCHANNEL* channel, DWORD elapsed, long long lineBytes, long long fileBytes);
// What the file-length query learnt: a length, that the portable has no
// such file, that it gave no usable answer, or that the query does not
// apply (a model without it, or a name it cannot carry); nothing was sent
// in the last case.
enum class FileLengthAnswer { kLength, kNoFile, kNoAnswer, kNotAsked };
// GetPortableFileLength with the reason of a failure.
FileLengthAnswer QueryPortableFileLength(TAG_CMUCHANNEL* channel, const char* name, unsigned long* length, bool rom);
// Whether text fits a 260-character name field of a task record; a longer
// name is refused with an error to the window saying so. False for null.
bool FitsNameField(HWND hWnd, const char* text);
// An option word in a transfer's option text (case-sensitive substring).
bool HasTransferOption(const char* options, const char* word);
// Copies text (null: empty) into a fixed field of size bytes, cut to fit
// and always NUL-terminated.
void CopyTextField(char* field, size_t size, const char* text);
// Sets the task state of the channel's current task record, if any.
void SetCurrentTaskState(TAG_CMUCHANNEL* channel, int state);
// The frame form and packet size a transfer saves at its start and gives
// back at its end, so that it never changes them for later commands.
struct SavedLineValues {
  explicit SavedLineValues(const TAG_CMUCHANNEL* channel)
      : crc(channel->bCrcProtocol), packetSize(channel->nPacketSize), maxData(channel->nMaxData) {}
  void Restore(TAG_CMUCHANNEL* channel) const {
    KvFlagSet(channel->bCrcProtocol, crc);
    channel->nPacketSize = packetSize;
    channel->nMaxData = maxData;
  }
  BYTE crc;
  int packetSize;
  int maxData;
};
// The end of a canceled transfer: a stop on request (bStopTask) gives task
// state 2 and result 1, anything else task state 3 and result 0.
int CanceledTransferResult(TAG_CMUCHANNEL* channel);
// The listing task: lists the task's path with the routine of the model's
// family (a second attempt after a failed first one); 1 when it succeeded.
int GetPortableDirTask(TAG_CMUCHANNEL* channel);
// Tells the host that a directory changed: sends the task's own code (217 or
// 218) with the task record as lParam. Always 1.
int RefreshDirTask(TAG_CMUCHANNEL* channel);
// The listing routines of each family, listing the channel's szPortable (set
// by the listing task); 1 when the listing is complete, 0 when it failed.
int _GetPortableDirKV510(TAG_CMUCHANNEL* channel);
int _GetPortableDirKV610(TAG_CMUCHANNEL* channel);
int _GetPortableDirWCE810(TAG_CMUCHANNEL* channel);
int _GetPortableDirKV7x5(TAG_CMUCHANNEL* channel);
namespace kv {
// One KV510-family reply to PC_GETDIR: the names in order, the number of
// empty names between commas, and whether the list goes on in another reply.
struct KV510DirReply {
  std::vector<std::string> names;
  int empties = 0;
  bool more = false;
};
KV510DirReply ParseKV510DirReply(const std::string& data);
enum DirReplyError { kDirOk, kDirIncomplete, kDirNoTerminator, kDirNoFields };
// One reply to PC_GETDIR_DIR: the directory names and the file texts (name,
// second and fourth field, each followed by a tab) in the order received;
// more when a further packet must be asked for; nothing for the WCE810
// "nothing to list" record. On an error the records before the bad one are
// kept.
struct DirRecords {
  std::vector<std::string> dirs, files;
  bool more = false;
  bool nothing = false;
  DirReplyError error = kDirOk;
};
DirRecords ParseKV610DirReply(const std::string& data);
DirRecords ParseWCE810DirReply(const std::string& data);
}  // namespace kv

// ===========================================================================
// transfer: the PC side of an upload (shared by every family)
// ===========================================================================
namespace kv {
// The destination of an upload and the temporary file ("pul" in "TEMPDIR")
// its data gather in. The destination is checked before anything is
// received and changes only in Store(), by a replace of the complete file
// (a link's target, a file of several links in place) or by an append that
// is undone when it fails; nothing is created before. The temporary file is
// removed on every way out.
class UploadTarget {
 public:
  explicit UploadTarget(TAG_CMUCHANNEL* channel);
  ~UploadTarget();
  UploadTarget(const UploadTarget&) = delete;
  UploadTarget& operator=(const UploadTarget&) = delete;
  // Checks the destination ("Create/open destination file \"%s\" failed: %s"
  // told when refused) and, for an existing file without "OVERWRITE" or
  // "APPEND" in options, asks the Yes/No question. 2 to go on; 1 declined
  // ("Skip the upload, not overwrite the existing file" told); 0 refused.
  int Check(const std::string& destination, const char* options);
  // Creates the temporary file; false with "Create temp file failed: %s".
  bool OpenTemp();
  // Appends to the temporary file; false on a write error.
  bool Write(const BYTE* data, size_t len);
  // Closes the temporary file; false when the close reported an error.
  bool CloseTemp();
  // Copies the complete temporary file over the destination, or appends it.
  // 1 stored; 0 the destination is refused now (told as by Check); -1 the
  // copy or append failed, errno set (the caller tells it).
  int Store(bool append);
  // Text of the current system error.
  std::string ErrorText() const;
  // Closes and removes the temporary file. Also run by the destructor.
  void Finish();

 private:
  TAG_CMUCHANNEL* ch_;
  std::string destination_, tempName_;
  PcDestination target_;
  int tempFd_ = -1;
};
}  // namespace kv

// ===========================================================================
// directory: KV715 family and directory maintenance
// ===========================================================================
// An integer of "Protocol\Formix" with its default.
int FormixInt(const char* key, int def);
// "Protocol\Formix"/"TIMING_TIMEOUT" (default 3000), at least 3000 ms.
int FormixTimeout();
// The listing routine of the channel's family run on path (the listing
// task's own work, also run at the end of an XMODEM download): 1 when the
// listing succeeded. Sets bTaskOk like the listing task.
int ListPortableDir(TAG_CMUCHANNEL* channel, const char* path);
int MakePortableDirTask(TAG_CMUCHANNEL* channel);
int RemovePortableDirTask(TAG_CMUCHANNEL* channel);

// ===========================================================================
// platform: settings store faults
// ===========================================================================
// How long the store waits for a lock of another process before it gives
// up (default 10000 ms); for tests.
void KvSetStoreLockWait(int ms);

// ===========================================================================
// batch
// ===========================================================================
// The handler of task 3131 "batch process": runs the batch file of the
// current task statement by statement (batch/batch.h).
int BatchProcessTask(TAG_CMUCHANNEL* channel);
// Makes task the channel's current task (pCurTask) under the thread
// channel's queue lock (directly when the channel has no thread channel).
void SetChannelCurrentTask(TAG_CMUCHANNEL* channel, TAG_CMUTASK* task);
namespace kv {
// The last transfer progress position (3213) posted from the calling
// thread since ResetProgressTally, or -1 when none was posted: the file
// bytes the transfer moved.
void ResetProgressTally();
long long ProgressTally();
}  // namespace kv
