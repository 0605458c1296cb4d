// Library start-up and shut-down, the settings paths, the per-port setting
// fallback, the log file name, the port availability test and temporary
// files.
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "platform/pcfile.h"

CAppProfile* theReg = nullptr;
CAppLogfile* _gLog = nullptr;

namespace {

const char kCompany[] = "Vantrel Devudir Inc.";
const char kProduct[] = "KVComm Manager";

// Guards load and unload against each other; a plain mutex needs no
// destructor, so it stays usable while the process exits.
pthread_mutex_t gLoadLock = PTHREAD_MUTEX_INITIALIZER;

void UnloadLocked() {
  delete _gLog;
  _gLog = nullptr;
  delete theReg;
  theReg = nullptr;
  // The USB locks and the protocol lock live as long as the process; there
  // is nothing to delete. The exchange semaphore is closed by giving it no
  // slots until the next load.
  kv::Registry().semaphore.Reset(0);
}

}  // namespace

static CString TempFolder();

int KvLibraryLoad() {
  pthread_mutex_lock(&gLoadLock);
  if (theReg || _gLog) UnloadLocked();

  // The settings store.
  theReg = new CAppProfile(kCompany, kProduct);

  // The library log, named at every load.
  CString logName = GetKVCFileName("$kvcomm.log");
  theReg->WriteString("Settings", "LOGFILENAME", logName.c_str());
  _gLog = new CAppLogfile(logName.c_str());
  _gLog->Setup(logName.c_str());
  _gLog->Purge(0);
  _gLog->Enable(theReg->GetInt("Settings", "LOGENABLE", 0) != 0);
  // A fault of the store found before the log existed.
  CString storeError = theReg->GetStoreError();
  if (!storeError.empty()) _gLog->dump("%s\n", storeError.c_str());

  BuildCrcTable();

  {
    // The USB locks exist already (see state.cpp); taking them here makes
    // sure no opener is half-way while the library state is set up.
    std::lock_guard<std::recursive_mutex> open(kv::UsbOpenLock());
    std::lock_guard<std::recursive_mutex> monitor(kv::UsbMonitorLock());
  }

  // The exchange semaphore. A stored value of 0 would let no exchange run
  // once two channels are active, and one above the table size would
  // overflow the int count: the value is kept within 1..127.
  DWORD stored = theReg->GetInt("Settings", "USB_MAXCONCURRENTS", 10);
  int maxConcurrents = stored < 1 ? 1 : (stored > kv::kMaxActiveChannels ? kv::kMaxActiveChannels : (int)stored);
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
  // Uploads of a process that was killed leave their temporary files.
  int stale = kv::RemoveStaleTempFiles(TempFolder(), "pul");
  if (stale > 0) _gLog->dump("removed %d temporary files of ended processes\n", stale);

  pthread_mutex_unlock(&gLoadLock);
  return 1;
}

void KvLibraryUnload() {
  pthread_mutex_lock(&gLoadLock);
  UnloadLocked();
  pthread_mutex_unlock(&gLoadLock);
}

// The load sequence runs when the shared library is loaded, the unload
// sequence when it is unloaded (or the process exits).
__attribute__((constructor)) static void KvOnLibraryLoad() { KvLibraryLoad(); }
__attribute__((destructor)) static void KvOnLibraryUnload() { KvLibraryUnload(); }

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
