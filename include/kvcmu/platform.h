// KvCmu platform types: host windows and their messages, the settings store,
// the log file, the question and beep hooks.
//
// The library talks to its host only through messages posted or sent to a
// host window. A host window is a handle with a window procedure and a
// message queue owned by the thread that created it. PostMessageA queues a
// message and returns at once; SendMessageA from the owner thread calls the
// procedure directly, and from any other thread queues the message and
// blocks until the owner's pump has handled it. The owner pumps with
// GetHostMessage / DispatchHostMessage.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kvcmu/export.h"

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int BOOL;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;  // pointer-sized message parameters
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

// The library's string type where a routine hands back a new text.
typedef std::string CString;

struct HostWindow;
typedef HostWindow* HWND;

// ---------------------------------------------------------------------------
// Host windows
// ---------------------------------------------------------------------------
typedef LRESULT (*WNDPROC)(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Creates a window owned by the calling thread. The title can be looked up
// with FindWindowA. `user` is returned by GetWindowUserData.
KVCMU_API HWND CreateHostWindow(const char* title, WNDPROC proc, void* user);
// Destroys a window; its queued messages are dropped (text records in them are
// released). Threads blocked in SendMessageA to it return 0.
KVCMU_API BOOL DestroyHostWindow(HWND hWnd);
KVCMU_API void* GetWindowUserData(HWND hWnd);

// Queues a message; 0 when the window does not exist.
KVCMU_API BOOL PostMessageA(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure on the owner thread and returns its answer; 0 when
// the window does not exist or is destroyed while the caller waits.
KVCMU_API LRESULT SendMessageA(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
KVCMU_API BOOL IsWindow(HWND hWnd);
// Finds a window of this process by its title; the class name is ignored.
KVCMU_API HWND FindWindowA(const char* className, const char* title);

// Waits up to timeoutMs (-1: forever) for the next message of a window owned by
// the calling thread (hWnd null: any of them). While waiting, messages sent
// from other threads are answered. Returns 1 with a message, 0 on time-out.
KVCMU_API int GetHostMessage(MSG* msg, HWND hWnd, int timeoutMs);
// Calls the window procedure of msg->hwnd.
KVCMU_API LRESULT DispatchHostMessage(const MSG* msg);

// ---------------------------------------------------------------------------
// Questions and beeps. Without a hook a question is answered IDNO (nothing is
// overwritten) and a beep does nothing.
// ---------------------------------------------------------------------------
enum : UINT {
  MB_OK = 0x00000000,
  MB_YESNO = 0x00000004,
  MB_ICONSTOP = 0x00000010,
  MB_ICONQUESTION = 0x00000020,
  MB_ICONWARNING = 0x00000030,
};
enum : int { IDOK = 1, IDYES = 6, IDNO = 7 };

typedef int (*KvMessageBoxHook)(const char* text, UINT type, void* user);
typedef void (*KvBeepHook)(UINT type, void* user);
KVCMU_API void SetMessageBoxHook(KvMessageBoxHook hook, void* user);
KVCMU_API void SetBeepHook(KvBeepHook hook, void* user);
KVCMU_API int AfxMessageBox(const char* text, UINT type);
KVCMU_API BOOL MessageBeep(UINT type);

// ---------------------------------------------------------------------------
// Settings store. Sections are backslash paths ("AutoSeek\\COM1"); values are
// unsigned integers, strings (exact bytes) or binary blocks (exact bytes and
// size). One store per company and product, kept in an SQLite database in the
// product folder; safe for several threads and processes.
// Section and value names compare without regard to case; doubled, leading
// and trailing backslashes of a section do not count. Every write is atomic.
// Reads give the default for an absent value (or one of another type), and
// also when the store cannot be read (GetStoreError, GetValueType tell). GetInt
// also reads a string that holds a whole decimal number.
// Writes return false when the store cannot be opened or written.
// ---------------------------------------------------------------------------
class KVCMU_API CAppProfile {
 public:
  CAppProfile(const char* company, const char* product);
  ~CAppProfile();
  CAppProfile(const CAppProfile&) = delete;
  CAppProfile& operator=(const CAppProfile&) = delete;

  // Re-points the store to another company and product (bracket with
  // RegLock/RegUnlock when other threads may read meanwhile).
  void SetRegistryKey(const char* company, const char* product);
  void RegLock();
  void RegUnlock();

  DWORD GetInt(const char* section, const char* key, DWORD def);
  CString GetString(const char* section, const char* key, const char* def);
  // A new[]-allocated copy of a stored block (free with delete[]) and its
  // size; false and a null pointer when absent.
  bool GetBinary(const char* section, const char* key, BYTE** data, UINT* size);

  bool WriteInt(const char* section, const char* key, DWORD value);
  // A null value removes the entry.
  bool WriteString(const char* section, const char* key, const char* value);
  bool WriteBinary(const char* section, const char* key, const void* data, UINT size);
  bool DeleteValue(const char* section, const char* key);
  // Advances the integer section/key to its next value in 1..cycle (after
  // cycle comes 1 again; an absent value counts as 0) in one step that
  // other threads and processes cannot split, and returns it; 0 when the
  // store cannot be written (the value is then as it was).
  DWORD NextCounter(const char* section, const char* key, DWORD cycle);

  // Writes a value to the store's initialisation file (an INI text file
  // beside the database) rather than to the store. The file is replaced
  // atomically; a null value removes the entry; a name or value with a line
  // break (or a section with '[' ']', a key with '=') is refused.
  bool WriteStringIni(const char* section, const char* key, const char* value);
  CString GetStringIni(const char* section, const char* key, const char* def);

  // What is stored under section/key: 0 nothing, 1 an integer, 2 a string,
  // 3 a binary block, -1 the store could not be read (GetStoreError says why).
  KVCMU_API int GetValueType(const char* section, const char* key);
  // The first fault of the store itself, with the database's path ("settings
  // store \"...\" is damaged (...)"); empty while the store works. Every fault
  // (a folder that cannot be made, a damaged, unreadable or read-only
  // database, a lock of another process that does not go away) is also
  // written once to the library log and given to the store notice hook.
  KVCMU_API CString GetStoreError() const;

  // Where the database and the initialisation file are.
  CString GetDatabasePath() const;
  CString GetIniPath() const;

  struct Impl;

 private:
  Impl* impl_;
};

// What the settings store has to tell as it happens: each fault once, and
// why it waits when another process keeps it locked (it waits a bounded
// time). The hook runs on the thread that uses the store, while the store is
// held: it must not use the store. Without a hook, faults go to the library
// log only (GetStoreError keeps the first) and a wait is also written to
// standard error.
typedef void (*KvStoreNoticeHook)(const char* text, void* user);
KVCMU_API void SetStoreNoticeHook(KvStoreNoticeHook hook, void* user);

// ---------------------------------------------------------------------------
// Log file. Entries are buffered and written by _flush (and when the buffer
// grows large, when an entry comes a second after the last write, and when
// the log is destroyed); safe for several threads writing to one log, whose
// entries never interleave. An entry that begins a line is stamped with the
// local time ("HH:MM:SS.mmm "). A new log is enabled.
// ---------------------------------------------------------------------------
class KVCMU_API CAppLogfile {
 public:
  explicit CAppLogfile(const char* fileName);
  ~CAppLogfile();
  CAppLogfile(const CAppLogfile&) = delete;
  CAppLogfile& operator=(const CAppLogfile&) = delete;

  // Points the log at another file (what is buffered goes to the old one).
  void Setup(const char* fileName);
  // Purge(0) empties the file and drops buffered entries; Purge(n) keeps the
  // whole lines within the file's last n bytes.
  void Purge(int keep);
  void Enable(bool on);
  bool IsEnabled() const;

  // One printf-style entry, written while the log is enabled.
  void dump(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vdump(const char* format, va_list args);
  // Hexadecimal dump of a byte block under a title (one entry): 16 bytes a
  // line, each line the prefix, the offset, the bytes in hexadecimal and the
  // printable ones as text.
  void dump16(const char* title, const char* prefix, const void* data, int length);
  void _flush();
  CString GetFileName() const;

  // 2 while packet dumps are written, 0 otherwise.
  int nDumpMode = 0;

  struct Impl;

 private:
  Impl* impl_;
};
