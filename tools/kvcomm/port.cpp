#include "port.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "kvcmu/kvcmu.h"

namespace kvcomm {

namespace {

int gFd = -1;
std::string gLockFile;  // the UUCP lock file this process made

const char* LockDir() {
  const char* dir = getenv("KVCOMM_LOCK_DIR");  // tests keep their lock files apart
  return dir && *dir ? dir : "/run/lock";
}

// "LCK..ttyUSB0": the device's own name after following links, as picocom
// and minicom name it.
std::string LockFileFor(const std::string& device) {
  char real[PATH_MAX];
  std::string path = realpath(device.c_str(), real) ? real : device;
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A pseudo-terminal's name is only a number: keep its folder in the name.
  if (path.rfind("/dev/pts/", 0) == 0) base = "pts" + base;
  return std::string(LockDir()) + "/LCK.." + base;
}

std::string ProcessName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string Holder(pid_t pid) {
  const std::string name = ProcessName(pid);
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// The process holding a flock on the file with this device and inode.
pid_t FlockHolder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string n, kind, mode, rw, id;
    long pid = 0;
    if (!(s >> n >> kind >> mode >> rw >> pid >> id)) continue;
    if (kind != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (sscanf(id.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (ino == st.st_ino && makedev(maj, min) == st.st_dev && pid != getpid()) return static_cast<pid_t>(pid);
  }
  return 0;
}

// Another process with the tty open (what /proc shows this user).
pid_t OpenHolder(const std::string& device) {
  char real[PATH_MAX];
  if (!realpath(device.c_str(), real)) return 0;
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

// The pid in a UUCP lock file (ten digits in ASCII, or a binary int of old
// programs); 0 when unreadable.
pid_t LockFilePid(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() == sizeof(int) && text.find_first_not_of(" 0123456789\n") != std::string::npos) {
    int pid = 0;
    memcpy(&pid, text.data(), sizeof pid);
    return pid;
  }
  return static_cast<pid_t>(atol(text.c_str()));
}

// A process that has ended but is not yet reaped (a zombie) holds nothing.
bool Alive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  return !(paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

PortProblem Problem(const std::string& what, const std::string& reason, int status, const std::string& hint = "") {
  PortProblem p;
  p.ok = false;
  p.message = what + ": " + reason;
  p.reason = reason;
  p.hint = hint;
  p.status = status;
  return p;
}

// Takes the UUCP lock file; false (with the holder) when another living
// process has it. A stale file is removed; a lock folder this user may not
// write leaves the tty to the flock alone.
bool TakeLockFile(const std::string& device, pid_t* holder) {
  const std::string file = LockFileFor(device);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[16];
      snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
      const bool written = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
      close(fd);
      if (!written) {
        unlink(file.c_str());
        return true;
      }
      gLockFile = file;
      return true;
    }
    if (errno != EEXIST) return true;
    const pid_t pid = LockFilePid(file);
    if (pid == getpid()) return true;
    if (Alive(pid)) {
      *holder = pid;
      return false;
    }
    unlink(file.c_str());  // stale: its process has gone
  }
  return true;
}

}  // namespace

bool ValidPortName(const std::string& port, std::string* normalized) {
  if (port.size() < 4) return false;
  std::string up = port;
  for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "USB") != 0) return false;
  for (size_t i = 3; i < up.size(); ++i)
    if (up[i] < '0' || up[i] > '9') return false;
  if (up.size() > 9) return false;
  if (up.compare(0, 3, "COM") == 0 && atoi(up.c_str() + 3) < 1) return false;
  if (normalized) *normalized = up;
  return true;
}

bool IsComPort(const std::string& port) { return ValidPortName(port, nullptr) && port.compare(0, 3, "COM") == 0; }

std::string ResolveDevice(const std::string& port, const std::string& device) {
  if (!device.empty()) return device;
  if (!IsComPort(port)) return "";
  const std::string mapped = theReg ? std::string(theReg->GetString("Ports", port.c_str(), "")) : std::string();
  if (!mapped.empty()) return mapped;
  return "/dev/ttyS" + std::to_string(atoi(port.c_str() + 3) - 1);
}

namespace {
const char kSimSection[] = "Ports\\Simulator";
}

void MarkSimulatorMapping(const std::string& port, const std::string& device) {
  static const char kAbsent[] = "\x01" "absent";
  const std::string before = theReg->GetString("Ports", port.c_str(), kAbsent);
  theReg->WriteString(kSimSection, (port + "_BEFORE").c_str(), before == kAbsent ? "" : before.c_str());
  theReg->WriteString(kSimSection, (port + "_DEVICE").c_str(), device.c_str());
  theReg->WriteInt(kSimSection, port.c_str(), static_cast<DWORD>(getpid()));
  theReg->WriteString("Ports", port.c_str(), device.c_str());
}

void UnmarkSimulatorMapping(const std::string& port, const std::string& device) {
  const std::string before = theReg->GetString(kSimSection, (port + "_BEFORE").c_str(), "");
  if (std::string(theReg->GetString("Ports", port.c_str(), "")) == device) {
    if (before.empty())
      theReg->DeleteValue("Ports", port.c_str());
    else
      theReg->WriteString("Ports", port.c_str(), before.c_str());
  }
  if (theReg->GetInt(kSimSection, port.c_str(), 0) == static_cast<DWORD>(getpid())) {
    theReg->DeleteValue(kSimSection, port.c_str());
    theReg->DeleteValue(kSimSection, (port + "_BEFORE").c_str());
    theReg->DeleteValue(kSimSection, (port + "_DEVICE").c_str());
  }
}

PortProblem StaleSimulatorMapping(const std::string& port, const std::string& device) {
  const pid_t pid = static_cast<pid_t>(theReg->GetInt(kSimSection, port.c_str(), 0));
  if (pid <= 0 || Alive(pid)) return PortProblem{};
  // Mapped again since: the record is history.
  if (std::string(theReg->GetString(kSimSection, (port + "_DEVICE").c_str(), "")) != device) return PortProblem{};
  const std::string before = theReg->GetString(kSimSection, (port + "_BEFORE").c_str(), "");
  return Problem(device + " (" + port + ")", "mapped to a simulator that has ended (process " + std::to_string(pid) + ")",
                 kExitPort,
                 "map the port again: kvcomm settings set Ports " + port + " " + (before.empty() ? "PATH" : before));
}

PortProblem LockPort(const std::string& port, const std::string& device) {
  const std::string what = device + " (" + port + ")";
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    const int e = errno;
    return Problem(what, strerror(e), kExitPort,
                   e == ENOENT ? "name the tty with --device PATH, or map it: kvcomm settings set Ports " + port + " PATH"
                               : "");
  }
  if (S_ISDIR(st.st_mode)) return Problem(what, strerror(EISDIR), kExitPort);
  if (!S_ISCHR(st.st_mode)) return Problem(what, "not a terminal device", kExitPort);
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      // The device's group is named only where membership would let the
      // user open it.
      const group* g = getgrgid(st.st_gid);
      const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
      if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        return Problem(what, std::string(strerror(e)) + " (is the user in the " + name + " group?)", kExitPort);
      const passwd* owner = getpwuid(st.st_uid);
      return Problem(what,
                     std::string(strerror(e)) + " (no group may open it: only its owner " +
                         (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid)) + ")",
                     kExitPort);
    }
    if (e == EBUSY) {
      const pid_t pid = OpenHolder(device);
      return Problem(what, pid ? "in use by " + Holder(pid) : "in use (" + std::string(strerror(e)) + ")", kExitPort);
    }
    return Problem(what, strerror(e), kExitPort);
  }
  if (!isatty(fd)) {
    close(fd);
    return Problem(what, "not a terminal device", kExitPort);
  }
  pid_t holder = 0;
  if (!TakeLockFile(device, &holder)) {
    close(fd);
    return Problem(what, "in use by " + Holder(holder) + ", lock file " + LockFileFor(device), kExitPort);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const pid_t pid = FlockHolder(st);
    close(fd);
    ReleasePort();
    return Problem(what, pid ? "in use by " + Holder(pid) : "in use (locked by another program)", kExitPort);
  }
  gFd = fd;
  return PortProblem{};
}

void ReleasePort() {
  if (!gLockFile.empty()) {
    if (LockFilePid(gLockFile) == getpid()) unlink(gLockFile.c_str());
    gLockFile.clear();
  }
  if (gFd >= 0) {
    close(gFd);
    gFd = -1;
  }
}

int LockedPortFd() { return gFd; }

}  // namespace kvcomm
