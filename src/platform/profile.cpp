// The settings store: one SQLite database per company and product.
//
// Layout: <product folder>/<company>/<product>.db holds one table of values
// keyed by section and name; the initialisation file <product>.ini sits
// beside it. Section and value names compare without regard to case (as
// registry names do); a section path is kept with single backslashes and no
// leading or trailing one, so "AutoSeek\\COM1" and "\\AutoSeek\\COM1\\" name
// the same section.
//
// Concurrency: each store object owns one connection and serialises its
// users with a recursive mutex (which RegLock also takes). The database runs
// in WAL mode, so several processes read and write it at once; every write
// is one autocommit statement and therefore atomic. A store that another
// process keeps locked is waited for a bounded time, and the wait is told.
// A store object used after fork() in the child does not touch the parent's
// connection (SQLite forbids that): it leaves it alone and opens its own.
//
// Faults of the store itself (a folder that cannot be made, a damaged or
// read-only database, a lock that does not go away) are reported once each,
// with the database's path: to the library log, to the notice hook, and as
// the store's error for a host that asks (GetStoreError).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/fsutil.h"
#include "platform/state.h"
#include "platform/support.h"

namespace {

enum ValueType { kInteger = 1, kString = 2, kBinary = 3 };

// A store another process keeps locked: waited for up to this long, and
// said so after kLockNoticeMs. The wait is the process's, from the moment
// a statement first found the store locked until the store answers again:
// every statement of every store object and re-pointed connection of the
// process (a seek makes many) waits within that one span, so a run never
// waits longer than the notice says; once it has run out, a locked
// statement gives up at once.
std::atomic<int> gLockWaitMs{10000};
constexpr int kLockNoticeMs = 1000;
constexpr int kLockPollMs = 10;
constexpr long long kNoLockSpell = -1;
std::atomic<long long> gLockSpellStart{kNoLockSpell};  // steady ms when the store was found locked
std::atomic<bool> gLockWaitTold{false};                // the spell's wait was told
std::atomic<bool> gLockedOut{false};                   // the spell's wait ran out (and was told)
std::atomic<long long> gLockSleptMs{0};                // every lock wait of the process, for tests

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex& NoticeLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
KvStoreNoticeHook gNoticeHook = nullptr;
void* gNoticeUser = nullptr;

// What the store has to say goes to the host's hook and the library log;
// without a hook, a wait also goes to standard error, the one place a host
// without the hook sees it while it waits.
void Notice(const std::string& text, bool waiting) {
  KvStoreNoticeHook hook;
  void* user;
  {
    std::lock_guard<std::mutex> guard(NoticeLock());
    hook = gNoticeHook;
    user = gNoticeUser;
  }
  if (_gLog) _gLog->dump("%s\n", text.c_str());
  if (hook)
    hook(text.c_str(), user);
  else if (waiting)
    std::fprintf(stderr, "kvcmu: %s\n", text.c_str());
}

// A path as an SQLite URI file name.
std::string UriOf(const std::string& path, const char* query) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", (unsigned char)c);
      uri += hex;
    } else {
      uri += c;
    }
  }
  return uri + "?" + query;
}

// The first part of path that exists and is not a directory, or empty.
std::string BlockingFile(const std::string& path) {
  for (size_t slash = 1; slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, path.find('/', slash) == std::string::npos ? path.size() : path.find('/', slash));
    struct stat st;
    if (stat(part.c_str(), &st) != 0) return std::string();
    if (!S_ISDIR(st.st_mode)) return part;
  }
  return std::string();
}

// Connections inherited through fork() are never closed in the child; they
// stay listed here so that leak checkers see them as reachable.
std::vector<sqlite3*>& AbandonedConnections() {
  static std::vector<sqlite3*>* list = new std::vector<sqlite3*>;
  return *list;
}

// One path element from a company or product name: no '/', not "." or "..".
std::string PathElement(const char* name) {
  std::string s = name ? name : "";
  for (char& c : s)
    if (c == '/' || c == '\0') c = '_';
  if (s.empty() || s == "." || s == "..") s = "_" + s;
  return s;
}

std::string NormalizeSection(const char* section) {
  std::string out;
  for (const char* p = section; *p; ++p) {
    if (*p == '\\') {
      if (!out.empty() && out.back() != '\\') out += '\\';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

}  // namespace

struct CAppProfile::Impl {
  std::recursive_mutex mutex;
  std::string company, product;
  std::string folder, dbPath, iniPath;
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* del = nullptr;
  pid_t owner = 0;
  bool readOnly = false;
  std::string error;               // the first fault, for the host
  std::set<std::string> reported;  // every fault told so far
  // This statement waited for a lock of another process.
  bool waited = false;

  // Tells a fault of the store once.
  void Fault(const std::string& what) {
    std::string text = "settings store \"" + dbPath + "\" " + what;
    if (!reported.insert(text).second) return;
    if (error.empty()) error = text;
    Notice(text, false);
  }

  // After a statement: a lock that did not go away, or the store answering
  // again. A read that did not have to wait says nothing about writes (a
  // writer's lock does not stop readers), so it leaves a lock-out as it is.
  void Answered(int rc, bool write) {
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // Told after the one long wait; the statements after it say nothing.
      if (!gLockedOut.exchange(true))
        Fault("stayed locked by another process for " + std::to_string(gLockWaitMs.load() / 1000) +
              " s: a setting could not be read or written");
    } else if (write || waited) {
      gLockedOut = false;
      gLockWaitTold = false;
      gLockSpellStart = kNoLockSpell;
    }
    waited = false;
  }

  static int BusyWait(void* self, int /*count*/) {
    Impl* impl = static_cast<Impl*>(self);
    const long long now = SteadyMs();
    impl->waited = true;
    // The first wait of a spell starts it; the others (of any connection)
    // join it.
    long long start = gLockSpellStart.load();
    if (start == kNoLockSpell && gLockSpellStart.compare_exchange_strong(start, now)) start = now;
    const long long limit = gLockWaitMs.load();
    const long long waited = now - start;
    if (waited >= limit) return 0;
    if (waited >= kLockNoticeMs && !gLockWaitTold.exchange(true))
      Notice("settings store \"" + impl->dbPath + "\" is locked by another process; waiting up to " +
                 std::to_string(limit / 1000) + " s",
             true);
    const long long pause = std::min<long long>(kLockPollMs, limit - waited);
    gLockSleptMs += pause;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    return 1;
  }

  void Point(const char* c, const char* p) {
    company = c ? c : "";
    product = p ? p : "";
    const std::string base = kv::ProductFolder();
    if (base.empty()) {  // no folder for the store: it cannot be opened
      folder = dbPath = iniPath = std::string();
      return;
    }
    folder = base + "/" + PathElement(company.c_str());
    dbPath = folder + "/" + PathElement(product.c_str()) + ".db";
    iniPath = folder + "/" + PathElement(product.c_str()) + ".ini";
  }

  void Close() {
    if (!db) return;
    if (owner == getpid()) {
      sqlite3_finalize(get);
      sqlite3_finalize(put);
      sqlite3_finalize(del);
      sqlite3_close(db);
    } else {
      AbandonedConnections().push_back(db);
    }
    db = nullptr;
    get = put = del = nullptr;
  }

  bool Open() {
    Close();
    owner = getpid();
    readOnly = false;
    if (!kv::MakeDirs(folder)) {
      int e = errno;
      std::string blocker = BlockingFile(folder);
      Fault(blocker.empty() ? "cannot be created: " + std::string(strerror(e))
                            : "cannot be created: \"" + blocker + "\" is not a directory");
      return false;
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (Connect(dbPath, flags) && Schema()) {
      if (sqlite3_db_readonly(db, "main") == 1) ReadOnlyFault("the file cannot be written");
      return true;
    }
    int rc = db ? sqlite3_extended_errcode(db) & 0xFF : SQLITE_CANTOPEN;
    std::string why = db ? sqlite3_errmsg(db) : "cannot be opened";
    Close();
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
      Fault("is damaged (" + why + "): every setting has its default value");
      return false;
    }
    // A store the user may read but not write (or whose folder is not
    // writable, so that its lock files cannot be made) is still read.
    const bool writable = access(dbPath.c_str(), W_OK) == 0 && access(folder.c_str(), W_OK | X_OK) == 0;
    if (!writable && (OpenReadOnly("mode=ro") || OpenReadOnly("mode=ro&immutable=1"))) {
      ReadOnlyFault(why);
      return true;
    }
    Fault("cannot be opened (" + why + "): every setting has its default value");
    return false;
  }

  bool OpenReadOnly(const char* query) {
    if (Connect(UriOf(dbPath, query), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX) && Schema())
      return true;
    Close();
    return false;
  }

  void ReadOnlyFault(const std::string& why) {
    readOnly = true;
    Fault("is read-only (" + why + "): settings are read, but changes are not saved");
  }

  bool Connect(const std::string& name, int flags) {
    // On failure db may still hold a handle, for the error text.
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_handler(db, &Impl::BusyWait, this);
    return true;
  }

  // The table and the statements; false when the database cannot be read.
  bool Schema() {
    if (sqlite3_db_readonly(db, "main") != 1) {
      // WAL lets readers and one writer of other processes work at once; if
      // the switch fails the rollback journal still keeps writes atomic.
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    const char* schema =
        "CREATE TABLE IF NOT EXISTS kv_values("
        " section TEXT NOT NULL COLLATE NOCASE,"
        " name TEXT NOT NULL COLLATE NOCASE,"
        " type INTEGER NOT NULL,"
        " value,"
        " PRIMARY KEY(section, name)) WITHOUT ROWID";
    int rc = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
    Answered(rc, false);
    return rc == SQLITE_OK && Prepare("SELECT type, value FROM kv_values WHERE section=?1 AND name=?2", &get) &&
           Prepare("INSERT OR REPLACE INTO kv_values(section, name, type, value) VALUES(?1, ?2, ?3, ?4)", &put) &&
           Prepare("DELETE FROM kv_values WHERE section=?1 AND name=?2", &del);
  }

  bool Prepare(const char* sql, sqlite3_stmt** stmt) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) == SQLITE_OK;
  }

  // The connection for this process, opened on demand.
  bool Ready() {
    if (db && owner == getpid()) return true;
    return Open();
  }

  // Binds section and name; false when either is missing.
  static bool BindKey(sqlite3_stmt* stmt, const char* section, const char* key) {
    if (!section || !key) return false;
    std::string s = NormalizeSection(section);
    sqlite3_bind_text(stmt, 1, s.data(), (int)s.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, key, -1, SQLITE_TRANSIENT);
    return true;
  }

  // Runs the lookup; calls fn(type, stmt) on a found row. 1 a row was
  // taken, 0 none, -1 the store could not be read.
  template <typename Fn>
  int Find(const char* section, const char* key, Fn fn) {
    if (!section || !key) return 0;
    if (!Ready() || !BindKey(get, section, key)) return -1;
    int found = 0;
    int rc = sqlite3_step(get);
    if (rc == SQLITE_ROW) {
      found = fn(sqlite3_column_int(get, 0), get) ? 1 : 0;
    } else if (rc != SQLITE_DONE) {
      found = -1;
      if (rc != SQLITE_BUSY) Fault("cannot be read (" + std::string(sqlite3_errmsg(db)) + ")");
    }
    Answered(rc, false);
    sqlite3_reset(get);
    sqlite3_clear_bindings(get);
    return found;
  }
  template <typename Fn>
  bool Lookup(const char* section, const char* key, Fn fn) {
    return Find(section, key, fn) == 1;
  }

  // After a write: a failure other than a lock is told once.
  void Written(int rc) {
    if (rc != SQLITE_DONE && rc != SQLITE_BUSY && rc != SQLITE_LOCKED && !readOnly)
      Fault("cannot be written (" + std::string(sqlite3_errmsg(db)) + "): changes are not saved");
    Answered(rc, true);
  }

  bool Store(const char* section, const char* key, int type, const void* data, int size, DWORD number) {
    if (!Ready() || !BindKey(put, section, key)) return false;
    sqlite3_bind_int(put, 3, type);
    if (type == kInteger)
      sqlite3_bind_int64(put, 4, number);
    else
      sqlite3_bind_blob(put, 4, size ? data : "", size, SQLITE_TRANSIENT);
    int rc = sqlite3_step(put);
    Written(rc);
    sqlite3_reset(put);
    sqlite3_clear_bindings(put);
    return rc == SQLITE_DONE;
  }
};

// The database is opened (and its folder made) by the first operation, not
// here: a store that is never used leaves no trace.
CAppProfile::CAppProfile(const char* company, const char* product) : impl_(new Impl) { impl_->Point(company, product); }

CAppProfile::~CAppProfile() {
  impl_->Close();
  delete impl_;
}

void CAppProfile::SetRegistryKey(const char* company, const char* product) {
  kv::StartOnFirstUse();
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  impl_->Close();
  impl_->Point(company, product);
  impl_->Open();
}

void CAppProfile::RegLock() {
  kv::StartOnFirstUse();
  impl_->mutex.lock();
}

void CAppProfile::RegUnlock() { impl_->mutex.unlock(); }

DWORD CAppProfile::GetInt(const char* section, const char* key, DWORD def) {
  kv::StartOnFirstUse();
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  DWORD result = def;
  impl_->Lookup(section, key, [&](int type, sqlite3_stmt* stmt) {
    if (type == kInteger) {
      result = static_cast<DWORD>(sqlite3_column_int64(stmt, 1));
      return true;
    }
    if (type != kString) return false;
    // A string holding a whole decimal number (as a hand-edited setting may)
    // reads as that number; any other text reads as the default.
    std::string text(static_cast<const char*>(sqlite3_column_blob(stmt, 1)) ?: "",
                     static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < -2147483648LL || v > 4294967295LL) return false;
    result = static_cast<DWORD>(v);
    return true;
  });
  return result;
}

CString CAppProfile::GetString(const char* section, const char* key, const char* def) {
  kv::StartOnFirstUse();
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  CString result;
  bool found = impl_->Lookup(section, key, [&](int type, sqlite3_stmt* stmt) {
    if (type != kString) return false;
    const char* data = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
    result.assign(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
    return true;
  });
  if (!found) return def ? CString(def) : CString();
  return result;
}

bool CAppProfile::GetBinary(const char* section, const char* key, BYTE** data, UINT* size) {
  kv::StartOnFirstUse();
  if (data) *data = nullptr;
  if (size) *size = 0;
  if (!data) return false;
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return impl_->Lookup(section, key, [&](int type, sqlite3_stmt* stmt) {
    if (type != kBinary) return false;
    int n = sqlite3_column_bytes(stmt, 1);
    const void* blob = sqlite3_column_blob(stmt, 1);
    *data = new BYTE[n > 0 ? n : 1];
    if (n > 0) memcpy(*data, blob, static_cast<size_t>(n));
    if (size) *size = static_cast<UINT>(n);
    return true;
  });
}

bool CAppProfile::WriteInt(const char* section, const char* key, DWORD value) {
  kv::StartOnFirstUse();
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return impl_->Store(section, key, kInteger, nullptr, 0, value);
}

bool CAppProfile::WriteString(const char* section, const char* key, const char* value) {
  kv::StartOnFirstUse();
  // No value removes the entry, as writing a null string does in the host's
  // framework.
  if (!value) return DeleteValue(section, key);
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return impl_->Store(section, key, kString, value, static_cast<int>(strlen(value)), 0);
}

bool CAppProfile::WriteBinary(const char* section, const char* key, const void* data, UINT size) {
  kv::StartOnFirstUse();
  if (!data && size) return false;
  if (size > 0x7FFFFFFFu) return false;
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return impl_->Store(section, key, kBinary, data, static_cast<int>(size), 0);
}

DWORD CAppProfile::NextCounter(const char* section, const char* key, DWORD cycle) {
  kv::StartOnFirstUse();
  if (cycle == 0) return 0;
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  if (!impl_->Ready()) return 0;
  // An immediate transaction holds the write lock from the read on: two
  // processes never take the same number.
  int rc = sqlite3_exec(impl_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  impl_->Answered(rc, true);
  if (rc != SQLITE_OK) return 0;
  DWORD current = 0;
  impl_->Lookup(section, key, [&](int type, sqlite3_stmt* stmt) {
    if (type != kInteger) return false;
    current = static_cast<DWORD>(sqlite3_column_int64(stmt, 1));
    return true;
  });
  const DWORD next = current % cycle + 1;
  if (!impl_->Store(section, key, kInteger, nullptr, 0, next) ||
      sqlite3_exec(impl_->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
  }
  return next;
}

bool CAppProfile::DeleteValue(const char* section, const char* key) {
  kv::StartOnFirstUse();
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  if (!impl_->Ready() || !Impl::BindKey(impl_->del, section, key)) return false;
  int rc = sqlite3_step(impl_->del);
  bool ok = rc == SQLITE_DONE;
  impl_->Written(rc);
  sqlite3_reset(impl_->del);
  sqlite3_clear_bindings(impl_->del);
  return ok;
}

int CAppProfile::GetValueType(const char* section, const char* key) {
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  int type = 0;
  int found = impl_->Find(section, key, [&](int t, sqlite3_stmt*) {
    type = t;
    return true;
  });
  return found < 0 ? -1 : found == 0 ? 0 : type;
}

CString CAppProfile::GetStoreError() const {
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return impl_->error;
}

void SetStoreNoticeHook(KvStoreNoticeHook hook, void* user) {
  std::lock_guard<std::mutex> guard(NoticeLock());
  gNoticeHook = hook;
  gNoticeUser = user;
}

void KvSetStoreLockWait(int ms) { gLockWaitMs = ms; }

long long KvStoreLockSleptMs() { return gLockSleptMs.load(); }

CString CAppProfile::GetDatabasePath() const {
  kv::StartOnFirstUse();
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return impl_->dbPath;
}

CString CAppProfile::GetIniPath() const {
  kv::StartOnFirstUse();
  std::lock_guard<std::recursive_mutex> guard(impl_->mutex);
  return impl_->iniPath;
}

// ---------------------------------------------------------------------------
// The initialisation file: "[section]" lines, each followed by "key=value"
// lines. Names compare without regard to case; a value is kept byte for byte
// from after the '=' to the end of its line. The file is rewritten whole
// into a temporary file that then replaces it, under an advisory lock on a
// companion ".lock" file, so that readers see the old or the new file and
// concurrent writers of other processes do not lose each other's values.
// ---------------------------------------------------------------------------
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// "[name]" gives name; other lines give false.
bool SectionOfLine(const std::string& line, std::string* name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  *name = Trim(t.substr(1, t.size() - 2));
  return true;
}

// "key=value" gives the trimmed key and the raw value.
bool EntryOfLine(const std::string& line, std::string* key, std::string* value) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = line.substr(eq + 1);
  return !key->empty();
}

// Index of the value line of key in section, or -1; *sectionEnd is the
// index after the section's last line (-1 when the section is absent).
int FindEntry(const std::vector<std::string>& lines, const char* section, const char* key, int* sectionEnd,
              std::string* value) {
  bool inside = false;
  int found = -1;
  *sectionEnd = -1;
  for (int i = 0; i < (int)lines.size(); ++i) {
    std::string name, k, v;
    if (SectionOfLine(lines[i], &name)) {
      if (inside) break;
      inside = SameName(name, section);
      if (inside) *sectionEnd = i + 1;
      continue;
    }
    if (!inside) continue;
    if (!Trim(lines[i]).empty()) *sectionEnd = i + 1;
    if (found < 0 && EntryOfLine(lines[i], &k, &v) && SameName(k, key)) {
      found = i;
      if (value) *value = v;
    }
  }
  return found;
}

bool ValidIniText(const char* s, const char* forbidden) {
  for (const char* p = s; *p; ++p)
    if (*p == '\n' || *p == '\r' || strchr(forbidden, *p)) return false;
  return true;
}

}  // namespace

bool CAppProfile::WriteStringIni(const char* section, const char* key, const char* value) {
  kv::StartOnFirstUse();
  if (!section || !key || !*section || !*key) return false;
  if (!ValidIniText(section, "[]") || !ValidIniText(key, "=[") || (value && !ValidIniText(value, ""))) return false;
  if (Trim(key) != key || Trim(section) != section) return false;
  std::string path = GetIniPath();
  std::string folder = path.substr(0, path.rfind('/'));
  if (!kv::MakeDirs(folder)) return false;

  kv::FileLock lock(path + ".lock");
  if (!lock.held()) return false;
  std::string text;
  if (!kv::ReadWholeFile(path, &text) && errno != ENOENT) return false;
  std::vector<std::string> lines = SplitLines(text);
  int sectionEnd = -1;
  int at = FindEntry(lines, section, key, &sectionEnd, nullptr);
  std::string entry = std::string(key) + "=" + (value ? value : "");
  if (!value) {
    if (at >= 0) lines.erase(lines.begin() + at);  // no value: remove the entry
  } else if (at >= 0) {
    // An existing entry keeps the spelling of its name.
    lines[at] = lines[at].substr(0, lines[at].find('=') + 1) + value;
  } else if (sectionEnd >= 0) {
    lines.insert(lines.begin() + sectionEnd, entry);
  } else {
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return kv::ReplaceFileAtomically(path, out, 0644);
}

CString CAppProfile::GetStringIni(const char* section, const char* key, const char* def) {
  kv::StartOnFirstUse();
  std::string text, value;
  int sectionEnd = -1;
  if (section && key && kv::ReadWholeFile(GetIniPath(), &text) &&
      FindEntry(SplitLines(text), section, key, &sectionEnd, &value) >= 0)
    return value;
  return def ? CString(def) : CString();
}
