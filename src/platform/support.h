// The maker's support functions: display texts, sorted and stacked
// collections, name splitting and name tests, error texts, product files.
#pragma once

#include <vector>

#include "kvcmu/kvcmu.h"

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

namespace kv {
// A question hook of the calling thread alone, asked before the process's
// (SetMessageBoxHook); an answer of 0 leaves the question to that one. Null
// removes it.
void SetThreadQuestionHook(KvMessageBoxHook hook, void* user);
}  // namespace kv
