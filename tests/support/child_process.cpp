/*
 * Runs a helper process for a test and ties it to the parent by a one-way pipe, on which the child
 * sends a single byte. Both constructors go through Fork; the role form then executes the same
 * binary again and passes the role and the pipe's descriptor number in the environment, where
 * ChildRole finds them. The parent keeps the exit status once it has reaped the child, so Wait and
 * Kill can be repeated.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kvtest {

namespace {
const char kRoleVariable[] = "KVTEST_CHILD_ROLE";
const char kSignalVariable[] = "KVTEST_CHILD_SIGNAL_FD";
}  // namespace

void ChildProcess::Fork(const std::function<void()>& inChild) {
  if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(fds_[0]);
    fds_[0] = -1;
    inChild();
    // Reached only when inChild returns, which means that execl failed.
    _exit(127);
  }
  // If the parent kept its write end, read would never see end of file and WaitSignal would hang
  // on a child that died silently.
  close(fds_[1]);
  fds_[1] = -1;
}

ChildProcess::ChildProcess(std::function<bool(ChildProcess&)> body) {
  Fork([&] {
    bool ok = false;
    try {
      ok = body(*this);
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  });
}

ChildProcess::ChildProcess(const std::string& role) {
  Fork([&] {
    // The signalling end stays open across exec; its number goes along.
    int fd = dup(fds_[1]);
    if (fd < 0) _exit(126);
    setenv(kRoleVariable, role.c_str(), 1);
    setenv(kSignalVariable, std::to_string(fd).c_str(), 1);
    // Should no role match, the filter keeps the child from running tests.
    execl("/proc/self/exe", "kvtest-child", "--gtest_filter=-*", static_cast<char*>(nullptr));
  });
}

ChildProcess::~ChildProcess() {
  // The child's own copy holds 0 or -1 in pid_, and kill with those values would reach a whole
  // group of processes.
  if (pid_ > 0 && !reaped_) Kill();
  if (fds_[0] >= 0) close(fds_[0]);
}

void ChildProcess::Signal() {
  char c = 1;
  while (write(fds_[1], &c, 1) < 0 && errno == EINTR) {
  }
}

bool ChildProcess::WaitSignal() {
  char c = 0;
  ssize_t n;
  while ((n = read(fds_[0], &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

int ChildProcess::Wait() {
  if (reaped_) return status_;
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status_;
}

int ChildProcess::Kill() {
  // Once reaped, the pid may already belong to another process.
  if (!reaped_) kill(pid_, SIGKILL);
  return Wait();
}

bool ChildProcess::Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int ChildRole(const char* role, std::function<bool(ChildProcess&)> body) {
  const char* wanted = getenv(kRoleVariable);
  if (!wanted || strcmp(wanted, role) != 0) return 0;
  const char* fd = getenv(kSignalVariable);
  ChildProcess self;
  self.fds_[1] = fd ? atoi(fd) : -1;
  bool ok = false;
  try {
    ok = body(self);
  } catch (...) {
  }
  exit(ok ? 0 : 1);
}

}  // namespace kvtest
