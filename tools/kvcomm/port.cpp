/*
 * Checks port names, finds the device behind a port, and opens and locks that device for the run.
 * A name passes through ValidPortName and ResolveDevice, and the resulting path goes to LockPort,
 * which keeps the open descriptor in gFd until ReleasePort. There is one such slot, so a port has
 * to be released before another is locked. The simulator functions share records in theReg:
 * marking saves the earlier mapping and the process id, unmarking restores it, and the stale check
 * reports a mapping whose process has ended.
 */
#include "port.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "kvcmu/kvcmu.h"

namespace kvcomm {

namespace {

int gFd = -1;

// A process that has ended but is not yet reaped (a zombie) holds nothing.
bool Alive(pid_t pid) {
  // Signal 0 only probes; EPERM means that the process exists but belongs to another user.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may itself contain ")", so the last one counts; the state
  // letter stands two characters after it. An unreadable stat file leaves the process counted as
  // alive.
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

}  // namespace

// Accepts COM or USB in either case, followed by one to six digits: "com3" gives "COM3", USB0
// passes, COM0 does not. normalized is written only on success.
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

// The prefix test is case-sensitive, so pass the normalized name: "com3" yields false here.
bool IsComPort(const std::string& port) { return ValidPortName(port, nullptr) && port.compare(0, 3, "COM") == 0; }

std::string ResolveDevice(const std::string& port, const std::string& device) {
  if (!device.empty()) return device;
  if (!IsComPort(port)) return "";
  return KvGetPortDevice(port.c_str());
}

namespace {
const char kSimSection[] = "Ports\\Simulator";
}

void MarkSimulatorMapping(const std::string& port, const std::string& device) {
  // The literal is split because \x would otherwise take the "ab" of "absent" as further hex
  // digits.
  static const char kAbsent[] =
      "\x01"
      "absent";
  // Must be read before Ports is overwritten below. A port without a mapping is recorded as an
  // empty _BEFORE, which makes UnmarkSimulatorMapping delete the value again.
  const std::string before = theReg->GetString("Ports", port.c_str(), kAbsent);
  theReg->WriteString(kSimSection, (port + "_BEFORE").c_str(), before == kAbsent ? "" : before.c_str());
  theReg->WriteString(kSimSection, (port + "_DEVICE").c_str(), device.c_str());
  theReg->WriteInt(kSimSection, port.c_str(), static_cast<DWORD>(getpid()));
  theReg->WriteString("Ports", port.c_str(), device.c_str());
}

void UnmarkSimulatorMapping(const std::string& port, const std::string& device) {
  const std::string before = theReg->GetString(kSimSection, (port + "_BEFORE").c_str(), "");
  // A port mapped to another device in the meantime keeps its new mapping.
  if (std::string(theReg->GetString("Ports", port.c_str(), "")) == device) {
    if (before.empty())
      theReg->DeleteValue("Ports", port.c_str());
    else
      theReg->WriteString("Ports", port.c_str(), before.c_str());
  }
  // Only the process that wrote the record removes it; a later simulator's record on the same port
  // stays.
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
  return Problem(device + " (" + port + ")",
                 "mapped to a simulator that has ended (process " + std::to_string(pid) + ")", kExitPort,
                 "map the port again: kvcomm settings set Ports " + port + " " + (before.empty() ? "PATH" : before));
}

PortProblem LockPort(const std::string& port, const std::string& device) {
  const std::string what = device + " (" + port + ")";
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    // Saved at once, since later calls may change errno.
    const int e = errno;
    return Problem(
        what, strerror(e), kExitPort,
        e == ENOENT ? "name the tty with --device PATH, or map it: kvcomm settings set Ports " + port + " PATH" : "");
  }
  if (S_ISDIR(st.st_mode)) return Problem(what, strerror(EISDIR), kExitPort);
  if (!S_ISCHR(st.st_mode)) return Problem(what, "not a terminal device", kExitPort);
  // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the tty from becoming the
  // controlling terminal.
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      // The device's group is named only where membership would let the
      // user open it.
      const group* g = getgrgid(st.st_gid);
      const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
      // Opening for reading and writing needs both group bits: mode 0660 leads to the group hint,
      // 0640 to the owner message.
      if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        return Problem(what, std::string(strerror(e)) + " (is the user in the " + name + " group?)", kExitPort);
      const passwd* owner = getpwuid(st.st_uid);
      return Problem(what,
                     std::string(strerror(e)) + " (no group may open it: only its owner " +
                         (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid)) + ")",
                     kExitPort);
    }
    if (e == EBUSY) {
      const std::string holder = KvPortHolder(device.c_str());
      return Problem(what, holder.empty() ? "in use (" + std::string(strerror(e)) + ")" : "in use by " + holder,
                     kExitPort);
    }
    return Problem(what, strerror(e), kExitPort);
  }
  // Character devices such as /dev/null pass the S_ISCHR test but are no terminals.
  if (!isatty(fd)) {
    close(fd);
    return Problem(what, "not a terminal device", kExitPort);
  }
  CString reason;
  if (!KvLockPort(fd, device.c_str(), &reason)) {
    close(fd);
    return Problem(what, reason, kExitPort);
  }
  // Set only once every check and the lock have succeeded; each failure path after open closes fd
  // itself.
  gFd = fd;
  return PortProblem{};
}

// Unlocks while the descriptor is still open. Without a locked port, or when called again, it does
// nothing.
void ReleasePort() {
  if (gFd >= 0) {
    KvUnlockPort(gFd);
    close(gFd);
    gFd = -1;
  }
}

int LockedPortFd() { return gFd; }

}  // namespace kvcomm
