// The port of a run, checked before the line is touched: the port name, the
// tty it stands for (--device, else "Ports"/"COMn", else /dev/ttyS(n-1)),
// that it is a terminal this user may open, and that no other program uses
// it. A port in use is refused with who holds it: the tty is locked with
// flock and with a lock file in the UUCP format in /run/lock, as picocom and
// minicom do; both are released on every way out of the program.
#pragma once

#include <string>

namespace kvcomm {

// "COM1" and "USB0" are port names; "com1" is taken as COM1.
bool ValidPortName(const std::string& port, std::string* normalized);
bool IsComPort(const std::string& port);

// The tty of a COM port for this run: device when given, else the setting.
std::string ResolveDevice(const std::string& port, const std::string& device);

// The outcome of a check: ok, or a message, a hint and an exit status.
struct PortProblem {
  bool ok = true;
  std::string message, hint, reason;
  int status = 0;
};

// "kvcomm sim" maps a COM port to its pseudo-terminal while it runs and
// records itself in "Ports\Simulator": its process and the mapping it
// replaced. Mark writes that record, Unmark puts the old mapping back.
void MarkSimulatorMapping(const std::string& port, const std::string& device);
void UnmarkSimulatorMapping(const std::string& port, const std::string& device);
// A mapping whose simulator has ended (killed before it could put the old
// one back) names a pseudo-terminal that another program may own now: a
// problem, with the mapping it replaced in the hint.
PortProblem StaleSimulatorMapping(const std::string& port, const std::string& device);

// Opens and locks the tty for the whole run (until Release or the end of
// the program). Nothing is sent on it.
PortProblem LockPort(const std::string& port, const std::string& device);
// Releases the lock of this process (the lock file goes, the descriptor is
// closed). Safe to call more than once, also from the exit path.
void ReleasePort();
// The descriptor of the locked tty (-1 when none): its rate is how the
// session sees which rates the connection tries.
int LockedPortFd();

}  // namespace kvcomm
