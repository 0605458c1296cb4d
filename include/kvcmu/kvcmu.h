// KvCmu: communication library for handheld portable data terminals.
//
// A host program creates a host window (platform.h), then a thread channel
// for one port with CreateThreadChannel. The library finds the portable on
// its own (AutoSeek) and every operation below only queues work for the
// thread channel's worker thread and returns at once; what happens reaches
// the host window as message WM_KVCMU (1056) with a notification code in
// wParam (codes.h). Text notifications (3205 to 3209) carry a
// TAG_HOSTRECORD that the host releases with ReleaseHostRecord.
//
//   LRESULT MyProc(HWND, UINT msg, WPARAM code, LPARAM lParam);  // sees every notification
//   void Pump(HWND w, TAG_CMUPARAMS* cps) {  // until idle; posted records released
//     MSG m;
//     auto take = [&] {
//       DispatchHostMessage(&m);
//       if (m.message == WM_KVCMU && ((m.wParam >= KVN_ERROR && m.wParam <= KVN_STATUS) ||
//                                    m.wParam == KVN_CONNECTED || m.wParam == KVN_ADDRESS_FOUND))
//         ReleaseHostRecord(m.lParam);
//       else if (m.message == WM_KVCMU && m.wParam == KVN_DIR_CHAIN)
//         ReleaseDirChain(m.lParam);
//     };
//     while (IsChannelBusy(cps)) if (GetHostMessage(&m, w, 100)) take();
//     while (GetHostMessage(&m, w, 50)) take();
//   }
//   HWND w = CreateHostWindow("my host", MyProc, nullptr);
//   CAppLogfile log(GetLogFileName("com1").c_str());
//   TAG_CMUPARAMS* cps = CreateThreadChannel(w, "COM1", "A::\\", &log);
//   Pump(w, cps);  // the connection
//   DownloadFile(cps, "/home/me/ORDERS.DAT", "A::\\ORDERS.DAT", "OVERWRITE", nullptr);
//   Pump(w, cps);
//   DeleteThreadChannel(cps);
//   DestroyHostWindow(w);
//
// examples/host_download.cpp in the sources is this program complete.
//
// Functions that act return 1 for success and 0 for failure (or a pointer
// that is null on failure); queueing functions return 1 when the work was
// queued. WaitForReply alone returns 0 for success.
#pragma once

#include <string>
#include <vector>

#include "kvcmu/codes.h"
#include "kvcmu/export.h"
#include "kvcmu/outcome.h"
#include "kvcmu/platform.h"
#include "kvcmu/records.h"
#include "kvcmu/rules.h"
#include "kvcmu/usb.h"

// ===========================================================================
// Settings store and library log
// ===========================================================================
// Both exist from the moment libkvcmu.so is loaded (null after unload). The
// store and the log file are opened by their first use: the first operation
// on theReg or _gLog, or the first library call that reads a setting or
// logs. They are in KVCOMM_HOME as it is at that moment, else in the XDG
// configuration and state folders (~/.config/kvcomm, ~/.local/state/kvcomm).
// A host that wants its own folder sets KVCOMM_HOME before that first use;
// nothing is then read or written anywhere else.
extern KVCMU_API CAppProfile* theReg;
extern KVCMU_API CAppLogfile* _gLog;

// The load and unload sequences. Loading the library runs the load sequence
// (with the store and log opened at first use, above); unloading it runs the
// unload sequence. A program may run them again, for example after pointing
// KVCOMM_HOME at another directory: KvLibraryUnload, then KvLibraryLoad,
// which opens the store and the log at once. Run them only while the
// program has no thread channel.
KVCMU_API int KvLibraryLoad();
KVCMU_API void KvLibraryUnload();

// Settings paths: "AutoSeek" or AutoSeek\{name}, and likewise.
KVCMU_API CString GetAutoSeekSettingPath(const char* name);
KVCMU_API CString GetComPortSettingPath(const char* name);
KVCMU_API CString GetPortableSettingPath(const char* name);
KVCMU_API CString GetSystemSettingPath(const char* name);
// Reads key from Protocol\Multipoint\{COM|USB} (by the port name's medium)
// with def, then from section with that as default.
KVCMU_API DWORD GetPortDefaultInt(const char* section, const char* key, int def, const char* portName);
// The library log name without ".log" (suffix null), or with ".suffix.log".
KVCMU_API CString GetLogFileName(const char* suffix);
// COMn: its tty device ("Ports"/"COMn" setting, else /dev/ttyS(n-1)) can be
// opened and is not held in exclusive mode by another user; it is closed
// again at once. USBn: always; anything else: false.
KVCMU_API BOOL IsCommPortAvailable(const char* portName);
// Maps the COM port portName ("COMn") to the tty device for this process
// only, ahead of the "Ports"/"COMn" setting, which stays as it is; a null or
// empty device removes the mapping. 1 on success, 0 for another name.
KVCMU_API int SetComPortDevice(const char* portName, const char* device);
// The tty of a port name: "COMn" as its channel opens it (the name of
// SetComPortDevice, else "Ports"/"COMn", else /dev/ttyS(n-1)), "USBn" the
// tty of the USB portable with that index; empty when there is none.
KVCMU_API CString KvGetPortDevice(const char* portName);
// Port locks. The library locks every tty it opens for a channel (COM and
// USB) with a flock and a UUCP lock file "LCK..name" (the folder:
// $KVCOMM_LOCK_DIR, else "Settings"/"LOCKDIR", else /run/lock); a second
// opener is refused with the holder named. A host that checks a port before
// it creates its channel may lock its own descriptor of the tty with
// KvLockPort: 1 when locked, else 0 with *reason naming the holder ("in use
// by process 123 (kvcomm), lock file /run/lock/LCK..ttyS0"). One channel of
// this process may then open the same tty under that lock. KvUnlockPort
// releases it (before the descriptor is closed).
KVCMU_API int KvLockPort(int fd, const char* device, CString* reason);
KVCMU_API void KvUnlockPort(int fd);
// Who else holds the tty ("process 123 (kvcomm), lock file ...", or "this
// process"); empty when it is free. Never opens the device.
KVCMU_API CString KvPortHolder(const char* device);
// A new empty temporary file (mode 0600) in "Settings"/"TEMPDIR" whose name
// begins with prefix; its full path, or an empty string on failure.
KVCMU_API CString _GetTempFileName(const char* prefix);

// ===========================================================================
// Command catalogue and packets
// ===========================================================================
// The catalogue name of a command code ("PC_GETDIR"), or "PC_???".
KVCMU_API const char* GetCmdName(int cmd);
// The wire code of a command in the standard framing ("D", "<DISK>"), or ""
// when the command has none.
KVCMU_API const char* GetCmdCode(int cmd);
// "ETX", "EOT", "ENQ", "ACK", "XON", "XOFF" or "NAK" for those control bytes;
// any other value as two hex digits in one static buffer that the next such
// call overwrites (for immediate logging only).
KVCMU_API const char* GetCodeName(BYTE value);
// Builds the packet for cmd into txBuf, in the framing of the channel's model,
// and returns its length (also in nPacketLen); 0 means no packet. data may be
// null; len -1 takes data up to its NUL. rom appends "/ROM". nDataTaken tells
// how many source bytes the packet carries: a caller sends the rest with the
// next packets.
//
// The data budget is nMaxData encoded bytes, clipped to what txBuf (4112
// bytes) holds beside the header, "/ROM" and the longest trailer, so a packet
// never outgrows the buffer whatever packet size the portable announced. When
// the budget leaves no room for a single source byte (nMaxData below 2) and
// there are data to send, no packet is built (0): a transfer then fails
// instead of sending empty packets forever.
KVCMU_API int GetCmdDataPackage(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len, bool rom);
// Checks and unpacks the reply in rxBuf/nReplyLen; 1 accepted, 0 rejected.
// On acceptance rxBuf holds the reply's data (NUL-terminated, nReplyLen
// bytes) and szReplyCode its code; a NAK2 refusal is accepted with code set
// to NAK and its text in szNakText. A checksum or CRC failure also sets
// bBadReply. A nReplyLen outside 0..4111 is rejected untouched; no reply
// makes the decoder read or write outside rxBuf.
KVCMU_API int DecodeCommData(TAG_CMUCHANNEL* channel, BYTE& code);

// ===========================================================================
// Channel primitives
// ===========================================================================
// A new zero-filled channel for the portable at portablePath (its prefix,
// upper-cased, becomes szPortable) with the protocol defaults (packet size
// 255, data budget 249, version 100.0) and "REPORTCTRL"/"LOG_PACKET" from
// "Settings"; null when the path is not a portable path. The medium is not
// opened here (GetCommMedia). Freed by CloseChannel.
KVCMU_API TAG_CMUCHANNEL* OpenChannel(HWND hWnd, const char* portablePath, int model);
// Ends the exchange of params->pChannel, closes its port, frees it and
// clears the pointer; 0 when there is no thread channel or no channel.
KVCMU_API int CloseChannel(TAG_CMUPARAMS* params);
// Builds the packet of cmd (GetCmdDataPackage) and sends it; 1 when every
// byte was written, 0 when there is no packet or the send failed. Sleeps
// 10 ms after a PC_WAKEUP.
KVCMU_API int SendCommCmd(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len, bool rom);
// Sends raw bytes (len -1: up to the NUL) on the open medium and clears
// dwReplyTime; 1 or 0 (no medium, a stop, a broken line, a write failure).
KVCMU_API int SendCommData(TAG_CMUCHANNEL* channel, const void* data, int len);
// Sends one EOT, ACK, XON, XOFF or NAK (any other byte sends nothing and
// gives 0), then always sleeps: the port's "TIMING_CONTROLBYTE" in ms
// (portable's section, then the medium's; default 100, at most 10000).
KVCMU_API int SendCommEcho(TAG_CMUCHANNEL* channel, BYTE code);
// Waits for a reply (WaitForSerialData rules: `expected` bytes, or with a
// non-zero endByte the first control byte found scanning a chunk from its
// end, stored in endByte; timeoutMs of inactivity). A reply that ended on
// ETX with a non-zero endByte on entry is decoded (DecodeCommData) into
// rxBuf; anything else stays raw. Sets dwReplyTime when bytes came.
// 0 success, 1 stopped, line failure, no medium or rejected reply,
// 2 time-out, 3 receive window full.
KVCMU_API int WaitForReply(TAG_CMUCHANNEL* channel, int expected, BYTE& endByte, int timeoutMs);
// Sleeps ms in 15 ms steps, refreshing the host's activity indicators
// (not on USB). With fromLastReply and a reply time set, only what is left
// of ms since the last reply. Returns the time it was to wait, 0 when it
// did not wait.
KVCMU_API int CommDelay(TAG_CMUCHANNEL* channel, int ms, bool fromLastReply);
// Sets the portable prefix of the thread channel and of its channel to
// letter + "::\" (the letter is not checked); 0 without a thread channel.
KVCMU_API int SetChannelAddress(TAG_CMUPARAMS* params, char letter);
// The address letter of the channel's or the path's prefix, with bit 7 when
// highBit; 0 for an invalid path or "*".
KVCMU_API BYTE GetPortableAddress(const TAG_CMUCHANNEL* channel, bool highBit);
KVCMU_API BYTE GetPortableAddress(const char* portablePath, bool highBit);
// A portable path begins with an address letter ('A' to 'Y' or '0' to '6',
// either case), "::" and a backslash, or with "*" (no particular portable).
// 1 and the upper-cased first four characters in prefix (at least 5 bytes)
// when valid; else 0 and an empty prefix.
KVCMU_API int GetPortablePath(const char* portablePath, char* prefix);
// Like GetPortablePath; prefix may be null and is left alone when invalid.
KVCMU_API int IsPortablePath(const char* portablePath, char* prefix);
// Raises a stop flag of the channel (bCancel, bStopTask, bAbort or
// bCancelBatch) and wakes any wait on its line at once. Waits and sends end
// on bCancel and bAbort; bStopTask only wakes them (a stopped task still
// exchanges its cancel command), the task routines poll it. Safe from any
// thread while the channel exists.
KVCMU_API void RaiseChannelFlag(TAG_CMUCHANNEL* channel, uint8_t& flag);

// Serial medium
// Opens the channel's medium unless it is open: takes the thread channel's
// port name into szPort and opens it (OpenSerial). 1 when open.
KVCMU_API int GetCommMedia(TAG_CMUCHANNEL* channel, DWORD unused);
// Does nothing; 1.
KVCMU_API int ReleaseCommMedia(TAG_CMUCHANNEL* channel);
// Parses "baud=9600 parity=N data=8 stop=1" (and the other keys of the
// mode syntax: to=, xon=, odsr=, octs=, idsr= on|off, dtr= on|off|hs,
// rts= on|off|hs|tg; an optional "COMn:" in front; a baud rate may be given
// by its first two digits) into dcb. Flow control is off and DTR and RTS on
// unless the text says otherwise; other fields not named keep their values
// (110 baud brings two stop bits). DCBlength becomes 28 and fBinary 1.
// 1 on success; 0, with dcb unchanged, for a key or value it does not know.
KVCMU_API BOOL BuildCommDCBA(const char* text, DCB* dcb);

// ===========================================================================
// Host notifications
// ===========================================================================
// Posts a message with PostMessageA. For WM_KVCMU with a text code (3205 to
// 3209) lParam is a NUL-terminated text: it is copied (at most 1023
// characters) into a new TAG_HOSTRECORD that is posted instead; the record
// is released again when the post fails. Returns the result of the post.
KVCMU_API BOOL PostSREMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
// Posts to the channel's window through PostSREMessage; 0 without a window.
KVCMU_API BOOL TaskPostMessage(TAG_CMUCHANNEL* channel, UINT message, WPARAM wParam, LPARAM lParam);
// Sends to the channel's window and returns the host's answer; 0 without a
// window. Blocks until the host's pump has handled the message.
KVCMU_API LRESULT TaskSendMessage(TAG_CMUCHANNEL* channel, UINT message, WPARAM wParam, LPARAM lParam);
// Format into the channel's szText (at most 2047 characters) and post with
// code 3205 (error), 3206 (report), 3209 (status) or 3208 (secondary status
// line). Return 1 when posted, 0 when not (no channel, no window).
KVCMU_API int TaskError(TAG_CMUCHANNEL* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
KVCMU_API int TaskReport(TAG_CMUCHANNEL* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
KVCMU_API int TaskStatus(TAG_CMUCHANNEL* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The primary status line (code 3207), shared by every channel: posts and
// returns null when the channel's window may own the line; otherwise drops
// the text, queues the window for a turn and returns the window.
KVCMU_API HWND TaskStatus0(TAG_CMUCHANNEL* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Gives up the primary status line for the channel's window (null: clears the
// waiting windows, the owner stays); the next caller may take it at once.
// Returns null.
KVCMU_API HWND TaskStatus0Reset(TAG_CMUCHANNEL* channel);
KVCMU_API int TaskStatus1(TAG_CMUCHANNEL* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Error (3205) and report (3206) to a window before a channel exists; the
// text is cut at 511 characters. 0 when hWnd is null or the post fails.
KVCMU_API int _TaskError(HWND hWnd, const char* format, ...) __attribute__((format(printf, 2, 3)));
KVCMU_API int _TaskReport(HWND hWnd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Releases a record the library posted (text records, 204/300 records).
KVCMU_API void ReleaseHostRecord(LPARAM record);

// ===========================================================================
// Models
// ===========================================================================
// The display name of a model ID ("KV-510"); "Unknown" for an ID without a
// name of its own (family codes included).
KVCMU_API const char* GetPortableModelName(unsigned int model);
// The model ID of an exact, case-sensitive catalogue name; 0 otherwise.
KVCMU_API int GetPortableModelID(const char* name);
// The family code of a model: 100 (KV510, WinCE included), 200 (KV715),
// 300 (QB250) or 0.
KVCMU_API int GetPortableModelFam(int model);
// Family tests, 1 or 0. WinCE (190) is in both the KV510 and the WCE810
// family: test IsWCE810fam first where WinCE must be treated apart.
KVCMU_API int IsKV510fam(int model);
KVCMU_API int IsKV715fam(int model);
KVCMU_API int IsQB250fam(int model);
KVCMU_API int IsWCE810fam(int model);
// Whether a model keeps files in folders that its listing, transfers,
// delete and run reach (the KV-610 and the WCE810 family). The other
// models name files without folders: MakePortableDir refuses them.
KVCMU_API int PortableHasFolders(int model);

// ===========================================================================
// Thread channel and tasks
// ===========================================================================
// Creates a thread channel for port portName ("COMn", "USBn" or "MODEM"; it
// also names the settings sections) and the portable at portablePath's
// address ("A::\\"), opens the port, starts the worker and queues the
// connection task (AutoSeek). log is shared with the channel and must outlive
// the thread channel. Null when the path is invalid or the port cannot be
// opened.
KVCMU_API TAG_CMUPARAMS* CreateThreadChannel(HWND hWnd, const char* portName, const char* portablePath,
                                             CAppLogfile* log);
// Asks the worker to stop: the running task is cancelled, queued tasks are
// dropped (a queued "batch completed" still posts code 51). Returns 1.
KVCMU_API int ShutdownThreadChannel(TAG_CMUPARAMS* params);
// Shuts down if not yet done, waits up to 30 s for the worker and frees the
// thread channel, its channel and its queued tasks; returns 1. A worker still
// running after 30 s (blocked in a task) is detached and frees the record
// itself when it ends; the log passed to CreateThreadChannel (and the library)
// must then stay valid until that happens. Either way params must not be used
// afterwards.
KVCMU_API int DeleteThreadChannel(TAG_CMUPARAMS* params);
// The questions (overwrite?) and message boxes of this thread channel's
// tasks go to hook, on the channel's worker thread, instead of the process's
// hook (SetMessageBoxHook), which stays the default for channels without one
// and for an answer of 0. Null goes back to the process's hook. 1, or 0 for
// a null thread channel. Set it before queueing the work it is meant for.
KVCMU_API int SetChannelQuestionHook(TAG_CMUPARAMS* params, KvMessageBoxHook hook, void* user);
// Number of queued tasks (the running one not counted); 0 for null.
KVCMU_API int GetTasksNum(TAG_CMUPARAMS* params);
// True while a task runs or tasks wait; false once the worker has ended or the
// line is broken.
KVCMU_API BOOL IsChannelBusy(TAG_CMUPARAMS* params);
// 1 while the thread channel may go on working; 0 when null, without a
// channel, on a broken line (bAbort) or with bInvalid set. label is unused.
KVCMU_API int VerifyCPS(TAG_CMUPARAMS* params, const char* label);
// Stops the running task the way a user's stop does (the transfer is
// cancelled on the portable); the thread channel goes on working.
KVCMU_API int StopChannelTask(TAG_CMUPARAMS* params);

// ===========================================================================
// Connection and portable
// ===========================================================================
// Queues the connection task "autoseek, connect": the worker wakes the
// portable, finds its rate, address and model, and tells the host with
// notification 300 (record: model ID at bytes 4-7, title from byte 16), after
// 204 (address at bytes 4-7) when a multipoint address was found. Waits up to
// 5 s for the worker to report itself running. Returns 1 when queued; 0 for
// null, a shut down thread channel, a broken line or a worker that has ended.
KVCMU_API int AutoSeek(TAG_CMUPARAMS* params);
// Queues "autoseek2" and "get portable info" for the disk named by the
// character after the portable path's prefix. Always returns 0: the answer
// is notification 151 (the disk line, sent synchronously) or the error
// "Retrieve disk info failed!".
KVCMU_API int GetPortableDeviceInfo(TAG_CMUPARAMS* params, const char* path);
// After the main program MAIN.EXE (any case; the part after the last '/' or
// '\' of file) was sent to a KV-310 or LX-380, queues "autoseek2" and
// "get portable info (KV-310)", which reports "Portable info: %s\n", and
// returns 0. Returns 1 at once for other models and files, 0 for null.
KVCMU_API int GetPortableInfo(TAG_CMUPARAMS* params, const char* file);
// Fills line with the disk line of one KV-610 disk: drive and five values,
// each followed by a TAB. 1 on success; 0 and an empty line otherwise.
KVCMU_API int _GetPortableDeviceInfoKV610(TAG_CMUCHANNEL* channel, const char* drive, std::string& line);
// Sends notification 103 with the disk line of every KV-610 disk that
// answers; 1 when the disk list was obtained.
KVCMU_API int _GetPortableDeviceKV610(TAG_CMUCHANNEL* channel);
// Disk information of an XRM-3300: not offered; shows status lines only and
// returns 1.
KVCMU_API int _GetPortableDeviceKV830(TAG_CMUCHANNEL* channel);
// 1 when text is a clock time a portable takes: 14 digits YYYYMMDDhhmmss of
// a real calendar day and time, the year 1980 to 2099 (the portables' DOS
// clock); 0 otherwise.
KVCMU_API int KvIsPortableTime(const char* text);
// Queues "autoseek2" and "setup portable" with a copy of request. Returns 1
// when queued, 0 for a null thread channel or request, or a request to set
// the clock whose time is not one (KvIsPortableTime): nothing is queued.
KVCMU_API int SetPortable(TAG_CMUPARAMS* params, TAG_SETPORTABLEDATA* request);
// Sets the line parameters and/or the clock of the portable on channel. The
// data bits, parity and stop bits come from the portable's saved "COMMDCB";
// without one, or with a stored block that is neither empty nor a whole
// 28-byte DCB (refused, never copied), the line is left alone. A rate the
// portable has no code for (110 to 57600 have one) is refused before anything
// is sent, as are rates outside 300-38400 for a KV-310 and 110-38400 for an
// NM-250. After an accepted rate the host side follows and "PORTABLE_BAUD" holds it. Returns
// 1 (or the result of the host's rate change) on success, 0 on failure
// ("Set portable failed!\n").
KVCMU_API int _SetPortableKV510(TAG_CMUCHANNEL* channel, TAG_SETPORTABLEDATA* request);

// ===========================================================================
// File operations
// ===========================================================================
// The file operations queue an "autoseek2" check and their own task and
// return 1 at once (also when the thread channel ignores the submission,
// as it does while polling); the outcome arrives as notifications. They
// return 0 and queue nothing for a null thread channel, a portable path
// that is not valid, or a name longer than 259 characters.
//
// Sends the PC file source to the portable path destination. A destination
// with a bad address shows "Invalid portable address!\t", a source that
// cannot be opened "Open source file failed!\t" (message boxes). options
// (may be null): "OVERWRITE", "UPDATE", "CHECKROM". callerValue comes back
// with the "refresh dir" task.
KVCMU_API int DownloadFile(TAG_CMUPARAMS* params, const char* source, const char* destination, const char* options,
                           void* callerValue);
// Fetches the portable file source to the PC file destination (a POSIX
// path; not checked here). options: "OVERWRITE", "APPEND", "ADDR-PREFIX".
KVCMU_API int UploadFile(TAG_CMUPARAMS* params, const char* source, const char* destination, const char* options,
                         void* callerValue);
// Deletes a portable file; a non-zero callerValue is sent back with
// KVN_FILE_DELETED (216) once the file is gone.
KVCMU_API int DeletePortableFile(TAG_CMUPARAMS* params, const char* portablePath, void* callerValue);
// Starts a program on the portable.
KVCMU_API int RunPortableApp(TAG_CMUPARAMS* params, const char* portablePath);
// Collects the portable's polled data into pcFile; options: "APPEND",
// "OVERWRITE".
KVCMU_API int PollData(TAG_CMUPARAMS* params, const char* pcFile, const char* options);
// KV510-family download of the PC file source to the portable path
// destination (a folder takes the source's file name), on the worker. 1 when
// sent and closed, empty, skipped ("UPDATE" or a declined overwrite) or
// stopped on request; 0 otherwise. Sets the current task's state: 1 done or
// skipped, 2 stopped, 3 broken off. The channel's frame form and packet size
// are the same afterwards as before.
KVCMU_API int _DownloadFileKV510_v2(TAG_CMUCHANNEL* channel, const char* source, const char* destination,
                                    const char* options);
// KV510-family upload of the portable file source to the PC path destination.
// The data gather in a temporary file (mode 0600) that is always removed;
// the destination changes only after a complete transfer whose byte count
// agrees, by an atomic replace (or an append with "APPEND"), and a
// destination this upload created is removed again when nothing was stored.
// With "ADDR-PREFIX" the file name gets "<letter>-<title>-<port>." in front,
// where every '/' and control byte of the title and port becomes '_'. 1 when
// stored, declined at the overwrite question, or stopped on request; 0
// otherwise. Task state: 1 stored, 2 stopped, 3 broken off.
KVCMU_API int _UploadFileKV510_v2(TAG_CMUCHANNEL* channel, const char* source, const char* destination,
                                  const char* options);
KVCMU_API int _PollDataKV510(TAG_CMUCHANNEL* channel, const char* portablePath, const char* pcFile,
                             const char* options);
KVCMU_API int _DeleteFileKV510(TAG_CMUCHANNEL* channel, const char* name);
KVCMU_API int _RunFileKV510(TAG_CMUCHANNEL* channel, const char* path);

// ===========================================================================
// Directories
// ===========================================================================
// Queues a connection check and the listing of the portable directory path
// (for example "A::\\DATA\\", ending with a backslash; "A::\\" is the root).
// Every entry reaches the host window as a listing message (TAG_DIRBLOCK)
// whose lUser is user. Returns 0 in every case; a path of 260 characters or
// more is not queued.
KVCMU_API int GetPortableDir(TAG_CMUPARAMS* params, const char* path, void* user);
// Releases a listing chain posted with code 3140 (lParam of the message).
KVCMU_API void ReleaseDirChain(LPARAM head);

// ===========================================================================
// KV715 family and directory maintenance
// ===========================================================================
// A list of texts (form names).
typedef std::vector<CString> CStringArray;

// KV715-family download of the PC file source to the portable path
// destination, on the worker. The protocol comes from options (case does not
// matter): "Formix (Protocol On)" the form stream, else "Xmodem" XMODEM
// (KV-715 only); naming neither does nothing and gives 0. 1 when sent, for
// an empty source, and after a stop on request; 0 otherwise. Task state: 1
// done, 2 stopped, 3 broken off. Settings in "Protocol\Formix".
KVCMU_API int _DownloadFileKV715(TAG_CMUCHANNEL* channel, const char* source, const char* destination,
                                 const char* options);
// The form stream: the file's own frames in blocks of "LEN_BLOCK" bytes
// (at most 4111; a larger setting is reported and 4111 used), a check byte
// after each ETX that the portable acknowledges, included data files sent in
// between (only files inside the source file's folder: an absolute name or
// a ".." part is refused and fails the download), and the form names found
// written to the forms record.
KVCMU_API int _DownloadFormixKV715(TAG_CMUCHANNEL* channel, const char* source, const char* destination,
                                   const char* options);
// XMODEM with checksums, on a KV-715. The start command names no file:
// the portable stores it under its own name, "Protocol\Formix"/
// "NAME_XMODEMFILE" ("XMODEM.DAT"), which the forms record and the task
// outcome then hold; the host receives the new listing.
KVCMU_API int _DownloadXmodemKV715(TAG_CMUCHANNEL* channel, const char* source, const char* destination,
                                   const char* options);
// Replaces the forms record "Current Portable Forms\KV7x5" (values "1" ..
// "n" in upper case and "TOTAL") with forms; an empty list records "ROP"
// (and is given "ROP"). With a channel whose stop flag is set the record is
// left empty. channel may be null.
KVCMU_API void RebuildPortableForms(TAG_CMUCHANNEL* channel, CStringArray& forms);
// KV715-family upload of the portable file source to the PC path
// destination (a folder gets the portable file's name; a name without
// extension gets "EXTNAME_DATAFILE", ".TXT"). The portable's frame is
// checked by its check byte; the data gather in a temporary file and reach
// the destination only after a complete, checked transfer, by a replace (or
// an append with "APPEND"). 1 when stored, declined at the overwrite
// question, or stopped on request; 0 otherwise.
KVCMU_API int _UploadFileKV715(TAG_CMUCHANNEL* channel, const char* source, const char* destination,
                               const char* options);
// Deletes a file of a KV715-family portable (name without the address
// prefix); the portable's answer text (after its first line) is reported
// as it is. 1 when the portable answered, 0 when nothing came back.
KVCMU_API int _DeleteFileKV715(TAG_CMUCHANNEL* channel, const char* name);
// Queue "autoseek2", the make (or remove) task and "refresh dir" for the
// portable path (for example "A::\\FORMS\\NEW"); 1 when queued, 0 for null
// params or a path without a valid address prefix.
KVCMU_API int MakePortableDir(TAG_CMUPARAMS* params, const char* path);
KVCMU_API int RemovePortableDir(TAG_CMUPARAMS* params, const char* path);
// Make or remove the directory dir (a portable path without its address) on
// a KV510-family portable; 1 done, 0 not (a KV715-family model cannot be
// asked: 0 without a message).
KVCMU_API int _MakeDirKV610(TAG_CMUCHANNEL* channel, const char* dir);
KVCMU_API int _RemoveDirKV610(TAG_CMUCHANNEL* channel, const char* dir);

// ===========================================================================
// Batch transfer
// ===========================================================================
// Runs a batch file of statements on the thread channel: queues "autoseek2",
// the task "batch process" and the marker "batch completed" and returns 1.
// The worker sends notification 50 (synchronously, lParam the record) when
// the batch starts and posts 51 with the record exactly once when the batch
// is over, also when it was dropped (a failed AutoSeek2, a shutdown).
// deleteWhenDone non-zero deletes the batch file afterwards. Each call
// writes "BatchName" (the file) and "BatchDone" (empty) to the section
// "KVCommBatch" of the settings' initialisation file.
//
// Record form: returns 0 and queues nothing for a null thread channel or
// record, a file name of 260 characters or more (no NUL within the field),
// or when the thread channel ignores the submission (a poll is running);
// the host then keeps the record.
KVCMU_API int BatchTransfer(TAG_CMUPARAMS* params, TAG_BATCHDEFN* batch, int deleteWhenDone);
// File-name form: a new zero-filled record with the file name and the
// thread channel as owner, stored in params->pBatch, then the record form.
// 0 (and no record) for a null thread channel or file name, or a name of
// 260 characters or more. The host releases the record with
// ReleaseBatchDefn once notification 51 has brought it back.
KVCMU_API int BatchTransfer(TAG_CMUPARAMS* params, const char* batchFile, int deleteWhenDone);
// Releases a record made by the file-name form of BatchTransfer.
KVCMU_API void ReleaseBatchDefn(TAG_BATCHDEFN* batch);
// A hook that sees every statement of every batch of the process as it
// starts and ends (TAG_BATCHSTATEMENT), on the worker thread that runs the
// batch; the batch waits while the hook runs. Null removes it.
typedef void (*KvBatchHook)(const TAG_BATCHSTATEMENT* statement, void* user);
KVCMU_API void SetBatchStatementHook(KvBatchHook hook, void* user);
// Reads a batch file as BatchTransfer runs it, with nothing done to the
// portable, the PC or the settings: every unknown statement and bad
// parameter (what the batch would report as "Unknown command", "Invalid
// parameter", a name or line too long, an undefined source or destination)
// is given to hook with its line number, the statement and the error text
// (hook may be null). The statement hook of SetBatchStatementHook is not
// called. Returns the number of such errors (0: the batch may run), or -1
// when the file cannot be opened. The portable address of the statements is
// address (null: "A::\").
typedef void (*KvBatchCheckHook)(int line, const char* statement, const char* error, void* user);
KVCMU_API int CheckBatchFile(const char* batchFile, const char* address, KvBatchCheckHook hook, void* user);
