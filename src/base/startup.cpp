// Library start-up and shut-down, the settings paths, the per-port setting
// fallback, the log file name, the port availability test and temporary
// files.
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/chanlog.h"
#include "base/notify.h"
#include "base/tasks.h"
#include "platform/hostwin.h"
#include "platform/pcfile.h"
#include "platform/state.h"
#include "platform/support.h"

static CString TempFolder();

namespace {

const char kCompany[] = "Vantrel Devudir Inc.";
const char kProduct[] = "KVComm Manager";

// Guards load and unload against each other. A plain mutex needs no
// destructor, so it stays usable while the process exits.
pthread_mutex_t gLoadLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Guards the store and the log while they are made, opened or deleted (the
// deferred start, load and unload). The first use of the log can come from
// inside the protocol lock (a packet logged while it is built or decoded),
// so no protocol or USB lock is ever taken while this one is held.
// Recursive: opening uses the store and the log, whose first use would
// start it again.
pthread_mutex_t gStartLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Set by the automatic load: the store and the log exist but have not been
// opened; the first use of either opens them.
std::atomic<bool> gStartPending{false};
bool gStarting = false;  // under gStartLock: the deferred start is running

void UnloadLocked() {
  gStartPending.store(false, std::memory_order_release);
  delete _gLog;
  _gLog = nullptr;
  delete theReg;
  theReg = nullptr;
  // The USB locks and the protocol lock live as long as the process; there
  // is nothing to delete. The exchange semaphore is closed by giving it no
  // slots until the next load.
  kv::Registry().semaphore.Reset(0);
}

// What the load does in memory only: the locks, the exchange registry and
// the status-line arbitration (the CRC table is built on its first use).
void ResetProcessState(int maxConcurrents) {
  {
    // The USB locks exist already (see state.cpp); taking them here makes
    // sure no opener is half-way while the library state is set up.
    std::lock_guard<std::recursive_mutex> open(kv::UsbOpenLock());
    std::lock_guard<std::recursive_mutex> monitor(kv::UsbMonitorLock());
  }
  {
    std::lock_guard<std::recursive_mutex> guard(kv::ProtocolLock());
    kv::ExchangeRegistry& reg = kv::Registry();
    reg.maxConcurrents = maxConcurrents;
    reg.semaphore.Reset(maxConcurrents);
    reg.activeCount = 0;
    reg.inFlight = 0;
    for (TAG_CMUCHANNEL*& slot : reg.slots) slot = nullptr;
  }
  // The status-line arbitration starts empty, also after a reload.
  kv::ResetStatusLine();
}

// Sizes the exchange semaphore.
void SetMaxConcurrents(int maxConcurrents) {
  std::lock_guard<std::recursive_mutex> guard(kv::ProtocolLock());
  kv::Registry().maxConcurrents = maxConcurrents;
  kv::Registry().semaphore.Reset(maxConcurrents);
}

// What the load does with files: names the library log in the store, points
// the log at it (emptied) with "LOGENABLE", and reads "USB_MAXCONCURRENTS",
// which it returns (for SetMaxConcurrents, once gStartLock is released).
// theReg and _gLog exist.
int OpenStoreAndLog() {
  CString logName = GetKVCFileName("$kvcomm.log");
  theReg->WriteString("Settings", "LOGFILENAME", logName.c_str());
  _gLog->Setup(logName.c_str());
  _gLog->Purge(0);
  _gLog->Enable(theReg->GetInt("Settings", "LOGENABLE", 0) != 0);
  // A fault of the store found before the log existed.
  CString storeError = theReg->GetStoreError();
  if (!storeError.empty()) _gLog->dump("%s\n", storeError.c_str());

  // A stored value of 0 would let no exchange run once two channels are
  // active, and one above the table size would overflow the int count: the
  // value is kept within 1..127.
  DWORD stored = theReg->GetInt("Settings", "USB_MAXCONCURRENTS", 10);
  int maxConcurrents = stored < 1 ? 1 : (stored > kv::kMaxActiveChannels ? kv::kMaxActiveChannels : (int)stored);
  // Uploads of a process that was killed leave their temporary files.
  int stale = kv::RemoveStaleTempFiles(TempFolder(), "pul");
  if (stale > 0) _gLog->dump("removed %d temporary files of ended processes\n", stale);
  return maxConcurrents;
}

}  // namespace

int KvLibraryLoad() {
  pthread_mutex_lock(&gLoadLock);
  pthread_mutex_lock(&gStartLock);
  if (theReg || _gLog) UnloadLocked();
  theReg = new CAppProfile(kCompany, kProduct);
  _gLog = new CAppLogfile(nullptr);
  const int maxConcurrents = OpenStoreAndLog();
  pthread_mutex_unlock(&gStartLock);
  ResetProcessState(maxConcurrents);
  pthread_mutex_unlock(&gLoadLock);
  return 1;
}

void KvLibraryUnload() {
  pthread_mutex_lock(&gLoadLock);
  pthread_mutex_lock(&gStartLock);
  UnloadLocked();
  pthread_mutex_unlock(&gStartLock);
  pthread_mutex_unlock(&gLoadLock);
}

namespace {

// The first use of the store or the log (kv::StartOnFirstUse runs it).
void OpenOnFirstUse() {
  if (!gStartPending.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&gStartLock);
  int maxConcurrents = 0;
  if (gStartPending.load(std::memory_order_relaxed) && !gStarting) {
    gStarting = true;
    // The store follows KVCOMM_HOME as it is now, not as it was when the
    // library was loaded.
    theReg->SetRegistryKey(kCompany, kProduct);
    maxConcurrents = OpenStoreAndLog();
    gStarting = false;
    gStartPending.store(false, std::memory_order_release);
  }
  pthread_mutex_unlock(&gStartLock);
  if (maxConcurrents > 0) SetMaxConcurrents(maxConcurrents);
}

}  // namespace

// When the shared library is loaded the load sequence runs up to the point
// where it would touch a file: theReg and _gLog exist at once, and the
// store and the log are opened by their first use (any operation on theReg
// or _gLog, or any library call that reads a setting or logs). A host that
// sets KVCOMM_HOME before that first use, or runs KvLibraryUnload and
// KvLibraryLoad, finds nothing written anywhere else. The unload sequence
// runs when the library is unloaded (or the process exits). The priority
// makes the load run before the constructors of a program that links the
// library's code statically.
__attribute__((constructor(101))) static void KvOnLibraryLoad() {
  pthread_mutex_lock(&gLoadLock);
  kv::SetFirstUseRoutine(OpenOnFirstUse);
  kv::SetPayloadReleaser(kv::ReleaseMessagePayload);
  if (!theReg && !_gLog) {
    theReg = new CAppProfile(kCompany, kProduct);
    _gLog = new CAppLogfile(nullptr);
    ResetProcessState(10);
    gStartPending.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&gLoadLock);
}
__attribute__((destructor(101))) static void KvOnLibraryUnload() { KvLibraryUnload(); }

// ---------------------------------------------------------------------------
// Settings paths
// ---------------------------------------------------------------------------
static CString SettingPath(const char* base, const char* name) {
  CString path = base;
  if (name) path += "\\" + CString(name);
  return path;
}

CString GetAutoSeekSettingPath(const char* name) { return SettingPath("AutoSeek", name); }
CString GetComPortSettingPath(const char* name) { return SettingPath("Protocol\\Multipoint", name); }
CString GetPortableSettingPath(const char* name) { return SettingPath("Portables", name); }
CString GetSystemSettingPath(const char* name) { return SettingPath("Settings", name); }

static bool IsUsbName(const char* portName) { return portName && strncasecmp(portName, "USB", 3) == 0; }

DWORD GetPortDefaultInt(const char* section, const char* key, int def, const char* portName) {
  if (!theReg) return static_cast<DWORD>(def);
  CString medium = GetComPortSettingPath(IsUsbName(portName) ? "USB" : "COM");
  DWORD mediumValue = theReg->GetInt(medium.c_str(), key, static_cast<DWORD>(def));
  if (!section) return mediumValue;
  return theReg->GetInt(section, key, mediumValue);
}

// Lower-cases the file-name part of a path. The folder is kept as it is:
// on a case-sensitive file system a lower-cased folder would be another
// (usually missing) folder.
static void LowerFileName(CString* path) {
  size_t slash = path->find_last_of('/');
  size_t from = slash == CString::npos ? 0 : slash + 1;
  for (size_t i = from; i < path->size(); ++i)
    (*path)[i] = static_cast<char>(tolower(static_cast<unsigned char>((*path)[i])));
}

CString GetLogFileName(const char* suffix) {
  CString name = GetKVCFileName("$kvcomm.log");
  if (name.empty()) return name;  // no folder for logs
  LowerFileName(&name);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0) name.resize(name.size() - 4);
  if (!suffix) return name;
  name += ".";
  name += suffix;
  name += ".log";
  LowerFileName(&name);
  return name;
}

BOOL IsCommPortAvailable(const char* portName) {
  if (!portName) return 0;
  if (IsUsbName(portName)) return 1;
  if (strncasecmp(portName, "COM", 3) != 0) return 0;
  CString device = kv::ResolveComDevice(portName);
  if (device.empty()) return 0;
  // A port another user holds exclusively is busy: its open fails, or (for
  // a privileged caller, whom the exclusive mode does not stop) the mode
  // reads back as set.
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  int exclusive = 0;
  bool busy = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
  close(fd);
  return busy ? 0 : 1;
}

// The folder of temporary files: "Settings"/"TEMPDIR", by default $TMPDIR,
// else /tmp; an empty setting means /tmp.
static CString TempFolder() {
  const char* env = getenv("TMPDIR");
  CString fallback = (env && *env) ? env : "/tmp";
  CString dir = theReg ? theReg->GetString("Settings", "TEMPDIR", fallback.c_str()) : fallback;
  if (dir.empty()) dir = "/tmp";
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

CString _GetTempFileName(const char* prefix) {
  // The prefix names the file only; a '/' in it is not a path. The name
  // carries this process's id, so that a later start can tell the files of
  // a process that died from those still in use.
  return kv::MakeTempFile(TempFolder(), prefix ? prefix : "");
}
