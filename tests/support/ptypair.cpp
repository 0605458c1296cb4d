/*
 * Plays the far end of a serial line through a pseudo-terminal. The constructor opens both ends
 * and sets master_ last, so a failure at an earlier step leaves ok() false with nothing open.
 * Write and Read then work on the master and use poll to wait, and Vanish ends the line for good.
 */
#include "support/ptypair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace kvtest {

PtyPair::PtyPair() {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return;
  }
  // O_NOCTTY keeps the slave from becoming the test's controlling terminal.
  heldSlave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (heldSlave_ < 0) {
    close(m);
    return;
  }
  // Raw from the start, so that nothing the far end sends is edited or
  // echoed before the code under test configures the line.
  termios tio;
  if (tcgetattr(heldSlave_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(heldSlave_, TCSANOW, &tio);
  }
  master_ = m;
  slavePath_ = name;
}

PtyPair::~PtyPair() { Vanish(); }

bool PtyPair::Write(const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t w = write(master_, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      pollfd pfd{master_, POLLOUT, 0};
      poll(&pfd, 1, 100);
      continue;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

std::string PtyPair::Read(size_t count, int timeoutMs) {
  std::string out;
  while (out.size() < count) {
    pollfd pfd{master_, POLLIN, 0};
    const int r = poll(&pfd, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(pfd.revents & POLLIN)) break;
    char buf[4096];
    // Asking for no more than is still missing leaves later bytes in the line for the next Read: a
    // count of 5000 asks for at most 4096 first, then for the rest.
    size_t want = count - out.size();
    if (want > sizeof buf) want = sizeof buf;
    const ssize_t n = read(master_, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void PtyPair::Vanish() {
  if (master_ >= 0) close(master_);
  if (heldSlave_ >= 0) close(heldSlave_);
  // The destructor calls Vanish again, and -1 keeps it from closing descriptor numbers that may
  // have been reused.
  master_ = heldSlave_ = -1;
}

}  // namespace kvtest
