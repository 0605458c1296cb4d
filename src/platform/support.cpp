// The small support functions the library uses everywhere: number texts,
// text search, sorted string arrays and stacks, name splitting and name
// tests, statement parameters, error texts and file helpers. The rules of
// each are stated at its declaration in platform/support.h.
#include "platform/support.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/fsutil.h"
#include "platform/state.h"

// ---------------------------------------------------------------------------
// Numbers and text
// ---------------------------------------------------------------------------
CString fns(long long number) {
  // Adding 1 before negating keeps the lowest long long in range, where a plain -number would
  // overflow; the 1 is put back in the unsigned type.
  unsigned long long magnitude =
      number < 0 ? static_cast<unsigned long long>(-(number + 1)) + 1 : static_cast<unsigned long long>(number);
  std::string digits = std::to_string(magnitude);
  std::string out;
  // Length of the short first group, 0 when the digit count divides by 3. For 1048576 lead is 1,
  // so commas go in before i = 1 and i = 4; for 123456 lead is 0 and only the i > 0 test prevents
  // a leading comma.
  int lead = static_cast<int>(digits.size() % 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (static_cast<int>(i) - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return number < 0 ? "-" + out : out;
}

int percentage(unsigned long long part, unsigned long long whole) {
  if (whole == 0) return 0;
  // The product needs more than 64 bits once part passes about 1.8e17. The division rounds down,
  // so 2 of 3 gives 66, and a part above whole gives more than 100.
  unsigned __int128 p = static_cast<unsigned __int128>(part) * 100u / whole;
  return p > INT_MAX ? INT_MAX : static_cast<int>(p);
}

const char* _stristr(const char* text, const char* word) {
  if (!text || !word) return nullptr;
  size_t n = strlen(word);
  for (const char* p = text;; ++p) {
    // Compared before the end test, so an empty word is found at once, even in an empty text.
    // strncasecmp stops at the NUL, so a word longer than the rest of text reads nothing behind
    // it.
    if (strncasecmp(p, word, n) == 0) return p;
    if (!*p) return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Containers
// ---------------------------------------------------------------------------
static bool SortsBefore(const CString& a, const CString& b) {
  int c = strcasecmp(a.c_str(), b.c_str());
  // Two equal strings must give false here, since the binary search in Add needs a strict order.
  return c != 0 ? c < 0 : a < b;
}

int CSortStringArray::Add(const CString& s) {
  // The search relies on items_ being sorted already, which holds because Add is the only way in.
  // upper_bound lands behind equal entries, and the index is taken before insert makes the
  // iterator invalid.
  auto at = std::upper_bound(items_.begin(), items_.end(), s, SortsBefore);
  int index = static_cast<int>(at - items_.begin());
  items_.insert(at, s);
  return index;
}

// The head of a pointer stack is the back of the vector.
void CPtrStack::push(void* p) { items_.push_back(p); }
// Shifts every entry up by one, so its cost grows with the stack; the entry is popped after all
// those present now.
void CPtrStack::pushtail(void* p) { items_.insert(items_.begin(), p); }
void* CPtrStack::pop() {
  if (items_.empty()) return nullptr;
  void* p = items_.back();
  items_.pop_back();
  return p;
}
void CPtrStack::clear() { items_.clear(); }
bool CPtrStack::contains(void* p) const { return std::find(items_.begin(), items_.end(), p) != items_.end(); }
void CPtrStack::remove(void* p) { items_.erase(std::remove(items_.begin(), items_.end(), p), items_.end()); }

void CDWordStack::push(DWORD v) { items_.push_back(v); }
DWORD CDWordStack::pop() {
  // A pushed 0 looks the same as an empty stack; size() tells them apart.
  if (items_.empty()) return 0;
  DWORD v = items_.back();
  items_.pop_back();
  return v;
}

// ---------------------------------------------------------------------------
// Name splitting
// ---------------------------------------------------------------------------
static bool IsPathSeparator(char c, char separator) {
  if (separator == '\\' || separator == '/') return c == '\\' || c == '/';
  return c == separator;
}

// Index of the last separator in path, or -1.
static long LastSeparator(const char* path, char separator) {
  // With -1 for "none", last + 1 is 0 and the callers start at the beginning of the name without a
  // special case.
  long last = -1;
  for (long i = 0; path[i]; ++i)
    if (IsPathSeparator(path[i], separator)) last = i;
  return last;
}

char* GetTitleOfName(const char* path, char* buffer, char separator) {
  if (!buffer) return nullptr;
  if (!path) {
    buffer[0] = '\0';
    return buffer;
  }
  long last = LastSeparator(path, separator);
  // memmove allows buffer to be path itself, and the + 1 takes the NUL along. A path that ends in
  // a separator gives an empty title.
  memmove(buffer, path + last + 1, strlen(path + last + 1) + 1);
  return buffer;
}

char* GetPathOfName(const char* path, char* buffer, char separator) {
  if (!buffer) return nullptr;
  long last = path ? LastSeparator(path, separator) : -1;
  if (last < 0) {
    buffer[0] = '\0';
    return buffer;
  }
  // A separator at index 0, as in "\X.DAT", copies nothing, so the result is empty just as for a
  // name without a separator.
  memmove(buffer, path, static_cast<size_t>(last));
  buffer[last] = '\0';
  return buffer;
}

char* GetExtentionName(const char* name, char* buffer) {
  if (!buffer) return nullptr;
  // Only the title is searched, so a dot in a folder name is not taken for the start of an
  // extension.
  const char* title = name ? name + LastSeparator(name, '\\') + 1 : "";
  const char* dot = strrchr(title, '.');
  const char* ext = dot ? dot + 1 : "";
  memmove(buffer, ext, strlen(ext) + 1);
  return buffer;
}

char* GetSubString(const char* text, int index, char* buffer, int size, char separator) {
  if (!buffer || size <= 0) return nullptr;
  buffer[0] = '\0';
  if (!text || index < 0) return nullptr;
  const char* start = text;
  // Steps over index separators. In "a,b,,d" with ',' field 2 is present but empty and returns
  // buffer, while field 4 is missing and returns null.
  for (int i = 0; i < index; ++i) {
    start = strchr(start, separator);
    if (!start) return nullptr;
    ++start;
  }
  const char* end = strchr(start, separator);
  size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
  if (len > static_cast<size_t>(size - 1)) len = static_cast<size_t>(size - 1);
  memcpy(buffer, start, len);
  buffer[len] = '\0';
  return buffer;
}

// ---------------------------------------------------------------------------
// Statement parameters
// ---------------------------------------------------------------------------
static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
static bool IsLineEnd(char c) { return c == '\0' || c == '\r' || c == '\n'; }

int GetParamString(const char* text, char* buffer, int size) {
  if (!text || !buffer || size <= 0) return kParamNone;
  // Emptied first, so that every refusal below leaves an empty text.
  buffer[0] = '\0';
  const char* p = text;
  while (IsBlank(*p)) ++p;
  const char* start;
  const char* end;
  const char* next;
  if (*p == '"') {
    start = p + 1;
    end = start;
    while (!IsLineEnd(*end) && *end != '"') ++end;
    if (*end != '"') return kParamNone;  // unterminated quote
    // The count takes in leading blanks and both quotes: a blank followed by "A B" in quotes gives
    // start 2, end 5 and a return value of 6.
    next = end + 1;
  } else {
    start = p;
    end = p;
    while (!IsLineEnd(*end) && !IsBlank(*end) && strncmp(end, "<>", 2) != 0 && strncasecmp(end, "/HTLI=", 6) != 0)
      ++end;
    // A line that is blank or begins with a delimiter has no parameter; only a pair of quotes can
    // give an empty one.
    if (end == start) return kParamNone;
    next = end;
  }
  size_t len = static_cast<size_t>(end - start);
  // Equal is already too long because the NUL needs a byte: a size of 8 takes at most 7
  // characters.
  if (len >= static_cast<size_t>(size)) return kParamTooLong;  // refused, never cut
  memcpy(buffer, start, len);
  buffer[len] = '\0';
  // Counted from text, not from p, so the caller can add it to text and call again; blanks behind
  // the parameter are left to that next call.
  return static_cast<int>(next - text);
}

// ---------------------------------------------------------------------------
// Name tests
// ---------------------------------------------------------------------------
BOOL IsFolderName(const char* name) {
  if (!name || !*name) return 0;
  char last = name[strlen(name) - 1];
  return last == '\\' || last == '/';
}

// One DOS name of up to eight characters with an optional extension of one
// to three after a dot.
static bool IsDosComponent(const char* s, size_t len, bool allowWildcards) {
  static const char kSpecial[] = "!#$%&'()-@^_`{}~";
  size_t base = 0, ext = 0;
  bool dot = false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    // The test of c before strchr matters because strchr also finds the terminating NUL of
    // kSpecial.
    bool ok = isalnum(c) || c >= 0x80 || (c && strchr(kSpecial, c)) || (allowWildcards && (c == '*' || c == '?'));
    if (!ok) return false;
    ++(dot ? ext : base);
  }
  // "ORDERS.DAT" counts 6 and 3 and passes; "ORDERS." fails with an extension of 0, and ".DAT"
  // fails with a base of 0.
  return base >= 1 && base <= 8 && (dot ? ext >= 1 && ext <= 3 : true);
}

// Splits name at '\' after an optional leading one and checks every part;
// the last part must be present (a folder name fails).
template <typename Check>
static bool EachComponent(const char* name, size_t maxLength, Check check) {
  if (!name || !*name) return false;
  size_t total = strlen(name);
  if (total > maxLength) return false;
  const char* p = name[0] == '\\' ? name + 1 : name;
  for (;;) {
    const char* sep = strchr(p, '\\');
    size_t len = sep ? static_cast<size_t>(sep - p) : strlen(p);
    // An empty part comes from a doubled '\', a trailing one or a name that is only '\'. Refusing
    // it here also means check may read s[len - 1].
    if (len == 0 || !check(p, len)) return false;
    if (!sep) return true;
    p = sep + 1;
  }
}

BOOL IsDOSFileName(const char* name, bool allowWildcards) {
  return EachComponent(name, 259, [&](const char* s, size_t len) { return IsDosComponent(s, len, allowWildcards); });
}

BOOL IsKVFileName(const char* name) { return IsDOSFileName(name, false); }

BOOL IsWinCEPathName(const char* name) {
  if (!name || name[0] != '\\') return 0;
  return EachComponent(name, 259, [](const char* s, size_t len) {
    if (len > 255) return false;
    if ((len == 1 && s[0] == '.') || (len == 2 && s[0] == '.' && s[1] == '.')) return false;
    if (s[len - 1] == ' ' || s[len - 1] == '.') return false;
    for (size_t i = 0; i < len; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // Control characters are tested first, so strchr never gets a NUL, which it would find at
      // the end of its list.
      if (c < 0x20 || strchr("/:*?\"<>|", c)) return false;
    }
    return true;
  });
}

BOOL IsWindowsPathName(const char* name) { return name && name[0] == '/' && strlen(name) < PATH_MAX; }

// ---------------------------------------------------------------------------
// Errors and files
// ---------------------------------------------------------------------------
CString GetLastErrorString(DWORD code, DWORD* usedCode) {
  // errno is read before any library call here can change it; the caller must likewise ask right
  // after the failure.
  if (code == 0) code = static_cast<DWORD>(errno);
  if (usedCode) *usedCode = code;
  char buf[256];
  // This form of strerror_r may return a fixed text and leave buf untouched, so the returned
  // pointer is used, not buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return text ? CString(text) : CString();
}

BOOL AppendFile(const char* source, const char* target) {
  if (!source || !target) return 0;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  struct stat st;
  // Only a regular file has a size that can bound the copy. The check comes before target is
  // opened, so a refused source does not create an empty target.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return 0;
  }
  int out = open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct stat tst;
  if (out < 0 || fstat(out, &tst) != 0) {
    if (out >= 0) close(out);
    close(in);
    return 0;
  }
  // Exactly the source's size at the start is copied, so a file appended to
  // itself doubles once; a failure cuts the target back to its old size so
  // that no partial append remains.
  off_t left = st.st_size;
  bool ok = true;
  char buf[65536];
  while (ok && left > 0) {
    ssize_t n = read(in, buf, left < (off_t)sizeof buf ? static_cast<size_t>(left) : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the source became shorter than its size at the start, which counts
    // as a failure.
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may take fewer bytes than asked, so the rest is offered again from done.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    left -= n;
  }
  if (!ok) {
    // Kept so that ftruncate does not replace the error of the failed copy.
    int e = errno;
    if (ftruncate(out, tst.st_size) != 0) {
    }
    errno = e;
  }
  close(in);
  // close stands first in the expression so that it runs after a failed copy too; an error it
  // reports fails the call.
  ok = close(out) == 0 && ok;
  return ok ? 1 : 0;
}

CString GetKVCFileName(const char* fileName) {
  CString folder = kv::StateFolder();
  if (folder.empty()) return CString();
  kv::MakeDirs(folder);
  // A null fileName gives the folder with its trailing "/".
  return folder + "/" + (fileName ? fileName : "");
}

BOOL _DeleteFile(const char* path, const char* /*product*/) { return path && unlink(path) == 0 ? 1 : 0; }
