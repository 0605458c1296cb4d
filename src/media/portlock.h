// Port locks: every tty the library opens for a channel (COM and USB) is
// locked against other openers, whatever the host: a flock on the open
// descriptor and a lock file in the UUCP format ("LCK..ttyUSB0" with the
// owner's pid in ten ASCII digits) in the lock folder, as picocom and
// minicom take them. A refusal names the holder: the process of a living
// lock file first, then the holder of the flock, then any other process
// with the tty open.
#pragma once

#include <string>

namespace kv {

// The lock folder: $KVCOMM_LOCK_DIR, else "Settings"/"LOCKDIR", else
// /run/lock.
std::string PortLockFolder();

// Locks the tty open on fd (device: its name as opened). True when it is
// locked (or reserved for this process by the host, see KvLockPort); else
// false with reason ("in use by process 123 (kvcomm), lock file ...").
bool LockPortFd(int fd, const std::string& device, std::string* reason);
// Releases the lock of fd (before it is closed): its lock file goes when
// no other descriptor of this process holds the tty.
void UnlockPortFd(int fd);
// Opens a channel's tty: an absolute name of a character device that is a
// terminal, read-write and non-blocking, locked as above. The descriptor,
// or -1 with errno set and *reason saying why in words (who holds it, "not
// a terminal device", "not an absolute device name").
int OpenPortDevice(const std::string& device, std::string* reason);
// The reason of this thread's last refused OpenPortDevice (then cleared).
std::string TakePortRefusal();
// Who else holds the tty's lock ("process 123 (kvcomm)", "this process"),
// empty when nobody does. Reads the lock file and the system's lock table
// only: never opens the device.
std::string PortHolder(const std::string& device);

// Reads at most max bytes of a regular file without blocking (a FIFO or a
// device in its place is not read); false when it cannot be read.
bool ReadSmallFile(const std::string& name, size_t max, std::string* text);

}  // namespace kv
