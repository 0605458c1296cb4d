#include "media/portlock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/fsutil.h"
#include "platform/state.h"
#include "platform/support.h"

namespace kv {
namespace {

// A lock file holds ten digits and a line end; anything longer is not one.
constexpr size_t kLockFileMax = 64;

struct Held {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string lockFile;   // made by this descriptor; empty when shared
  bool reserved = false;  // taken by the host (KvLockPort) for a channel to come
  bool shared = false;    // a channel's descriptor shares the reservation
};

std::mutex& HeldLock() {
  static std::mutex m;
  return m;
}
std::map<int, Held>& HeldByFd() {
  static std::map<int, Held> held;
  return held;
}

// "LCK..ttyUSB0": the device's own name after following links; a
// pseudo-terminal's name is only a number, so its folder is kept in it.
std::string LockFileFor(const std::string& device) {
  std::string path = RealPath(device);
  if (path.empty()) path = device;
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.rfind("/dev/pts/", 0) == 0) base = "pts" + base;
  return PortLockFolder() + "/LCK.." + base;
}

}  // namespace

bool ReadSmallFile(const std::string& name, size_t max, std::string* text) {
  text->clear();
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[4096];
  while (ok && text->size() < max) {
    const size_t want = std::min(sizeof buf, max - text->size());
    const ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

namespace {

std::string ProcessName(pid_t pid) {
  std::string name;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/comm", kLockFileMax, &name)) return "";
  const size_t end = name.find('\n');
  return end == std::string::npos ? name : name.substr(0, end);
}

std::string Holder(pid_t pid) {
  const std::string name = ProcessName(pid);
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// The pid in a UUCP lock file (ten ASCII digits, or a binary int of old
// programs); 0 when there is none or it is no lock file.
pid_t LockFilePid(const std::string& file) {
  std::string text;
  if (!ReadSmallFile(file, kLockFileMax + 1, &text) || text.size() > kLockFileMax) return 0;
  if (text.size() == sizeof(int) && text.find_first_not_of(" 0123456789\n") != std::string::npos) {
    int pid = 0;
    memcpy(&pid, text.data(), sizeof pid);
    return pid > 0 ? pid : 0;
  }
  const long pid = atol(text.c_str());
  return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// A process that has ended but is not yet reaped (a zombie) holds nothing.
bool Alive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 1024, &stat)) return true;
  const size_t paren = stat.rfind(')');
  return !(paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// The process holding a flock on the file with this device and inode.
pid_t FlockHolder(const struct stat& st) {
  FILE* in = fopen("/proc/locks", "re");
  if (!in) return 0;
  pid_t found = 0;
  char line[512];
  while (!found && fgets(line, sizeof line, in)) {
    char kind[32], mode[32], rw[32];
    long pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (sscanf(line, "%*s %31s %31s %31s %ld %x:%x:%llu", kind, mode, rw, &pid, &maj, &min, &ino) != 7) continue;
    if (strcmp(kind, "FLOCK") != 0) continue;
    if (ino == st.st_ino && makedev(maj, min) == st.st_dev && pid != getpid()) found = static_cast<pid_t>(pid);
  }
  fclose(in);
  return found;
}

// Another process with the tty open (what /proc shows this user).
pid_t OpenHolder(const std::string& device) {
  const std::string realName = RealPath(device);
  if (realName.empty()) return 0;
  const char* real = realName.c_str();
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atol(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      char target[PATH_MAX];
      const ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (strcmp(target, real) == 0) {
        found = pid;
        break;
      }
    }
    closedir(fds);
    if (found) break;
  }
  closedir(d);
  return found;
}

// Takes the lock file; false (with its living owner) when another process
// has it. A stale file is removed; a folder this user may not write leaves
// the tty to the flock alone. *made: the file this call made.
bool TakeLockFile(const std::string& file, pid_t* holder, std::string* made) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[16];
      snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
      const bool written = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
      close(fd);
      if (written)
        *made = file;
      else
        unlink(file.c_str());
      return true;
    }
    if (errno != EEXIST) return true;
    const pid_t pid = LockFilePid(file);
    if (pid == getpid()) return true;
    if (Alive(pid)) {
      *holder = pid;
      return false;
    }
    unlink(file.c_str());  // stale: its process has gone, or it is no lock file
  }
  return true;
}

// The holder of a tty this process has no lock of: the lock file's owner
// first, then the flock's, then any other opener.
std::string OtherHolder(const std::string& device, const struct stat& st) {
  const std::string file = LockFileFor(device);
  const pid_t owner = LockFilePid(file);
  if (owner > 0 && owner != getpid() && Alive(owner)) return Holder(owner) + ", lock file " + file;
  if (const pid_t pid = FlockHolder(st)) return Holder(pid);
  return "";
}

bool Lock(int fd, const std::string& device, bool reserve, std::string* reason) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    if (reason) *reason = strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(HeldLock());
  for (auto& [heldFd, held] : HeldByFd()) {
    if (held.dev != st.st_dev || held.ino != st.st_ino) continue;
    // The host's reservation is for one channel of this process.
    if (held.reserved && !held.shared && !reserve) {
      held.shared = true;
      HeldByFd()[fd] = Held{st.st_dev, st.st_ino, "", false, true};
      return true;
    }
    if (reason) *reason = "in use by this process (another channel)";
    return false;
  }
  pid_t holder = 0;
  std::string made;
  const std::string file = LockFileFor(device);
  if (!TakeLockFile(file, &holder, &made)) {
    if (reason) *reason = "in use by " + Holder(holder) + ", lock file " + file;
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (!made.empty()) unlink(made.c_str());
    if (reason) {
      // The lock table can lag behind the lock a moment: looked at again
      // a few times before the holder is called unknown.
      pid_t pid = FlockHolder(st);
      for (int again = 0; !pid && again < 10; ++again) {
        usleep(20000);
        pid = FlockHolder(st);
      }
      *reason = pid ? "in use by " + Holder(pid) : "in use (locked by another program)";
    }
    return false;
  }
  // The lock file's name is kept also when it was ours already (left by an
  // earlier open of this process), so that the last release removes it.
  HeldByFd()[fd] =
      Held{st.st_dev, st.st_ino, made.empty() && LockFilePid(file) == getpid() ? file : made, reserve, false};
  return true;
}

}  // namespace

std::string PortLockFolder() {
  const char* dir = getenv("KVCOMM_LOCK_DIR");
  if (dir && *dir) return dir;
  if (theReg) {
    const CString set = theReg->GetString("Settings", "LOCKDIR", "");
    if (!set.empty()) return set;
  }
  return "/run/lock";
}

bool LockPortFd(int fd, const std::string& device, std::string* reason) { return Lock(fd, device, false, reason); }

void UnlockPortFd(int fd) {
  std::lock_guard<std::mutex> lock(HeldLock());
  auto it = HeldByFd().find(fd);
  if (it == HeldByFd().end()) return;
  const Held held = it->second;
  HeldByFd().erase(it);
  if (held.shared) {
    for (auto& [other, h] : HeldByFd())
      if (h.dev == held.dev && h.ino == held.ino && h.reserved) h.shared = false;
    return;
  }
  flock(fd, LOCK_UN);
  if (!held.lockFile.empty() && LockFilePid(held.lockFile) == getpid()) unlink(held.lockFile.c_str());
}

namespace {
thread_local std::string tRefusal;
}

int OpenPortDevice(const std::string& device, std::string* reason) {
  std::string why;
  int error = 0;
  int fd = -1;
  struct stat st;
  if (device.empty() || device[0] != '/') {
    why = "not an absolute device name";
    error = EINVAL;
  } else if (stat(device.c_str(), &st) != 0) {
    error = errno;
    why = strerror(error);
  } else if (!S_ISCHR(st.st_mode)) {
    why = "not a terminal device";
    error = ENOTTY;
  } else {
    fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      why = strerror(error);
      if (error == EBUSY) {
        // The lock's holder first, else any other process with it open.
        std::string holder = PortHolder(device);
        if (holder.empty())
          if (const pid_t pid = OpenHolder(device)) holder = Holder(pid);
        if (!holder.empty()) why = "in use by " + holder;
      }
    } else if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
      close(fd);
      fd = -1;
      why = "not a terminal device";
      error = ENOTTY;
    } else if (!Lock(fd, device, false, &why)) {
      close(fd);
      fd = -1;
      error = EBUSY;
    }
  }
  if (fd < 0) {
    tRefusal = device + ": " + why;
    if (reason) *reason = why;
    errno = error;
  }
  return fd;
}

std::string TakePortRefusal() {
  std::string r;
  r.swap(tRefusal);
  return r;
}

std::string PortHolder(const std::string& device) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0) return "";
  {
    std::lock_guard<std::mutex> lock(HeldLock());
    for (const auto& [fd, held] : HeldByFd())
      if (held.ino == st.st_ino && held.dev == st.st_dev) return "this process";
  }
  return OtherHolder(device, st);
}

}  // namespace kv

int KvLockPort(int fd, const char* device, CString* reason) {
  if (fd < 0 || !device) return 0;
  std::string why;
  const bool ok = kv::Lock(fd, device, true, &why);
  if (!ok && reason) *reason = why;
  return ok ? 1 : 0;
}

void KvUnlockPort(int fd) { kv::UnlockPortFd(fd); }

CString KvPortHolder(const char* device) { return device ? kv::PortHolder(device) : CString(); }

CString KvGetPortDevice(const char* portName) {
  if (!portName) return CString();
  if (strncasecmp(portName, "COM", 3) == 0) return kv::ResolveComDevice(portName);
  const int index = GetUSBPortIndex(portName);
  KvUsbDeviceSet set;
  if (index < 0 || !KvGetUSBDevices(&set) || index >= static_cast<int>(set.size())) return CString();
  return set[static_cast<size_t>(index)].tty;
}
