#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kvtest {

ChildProcess::ChildProcess(std::function<bool(ChildProcess&)> body) {
  if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(fds_[0]);
    fds_[0] = -1;
    bool ok = false;
    try {
      ok = body(*this);
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  close(fds_[1]);
  fds_[1] = -1;
}

ChildProcess::~ChildProcess() {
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
  if (!reaped_) kill(pid_, SIGKILL);
  return Wait();
}

bool ChildProcess::Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace kvtest
