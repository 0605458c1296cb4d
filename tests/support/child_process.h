// A forked child process for tests: the child runs a function and ends with
// _exit (0 when the function returned true), so it never runs the parent's
// test framework or exit handlers. The child can tell the parent once that
// it has reached a point (Signal / WaitSignal). The parent must Wait for the
// child or Kill it; the destructor kills and reaps a child still running.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kvtest {

class ChildProcess {
 public:
  explicit ChildProcess(std::function<bool(ChildProcess&)> body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // In the child: wakes the parent's WaitSignal.
  void Signal();
  // In the parent: true once the child has signalled, false when it ended
  // without doing so.
  bool WaitSignal();
  // In the parent: waits for the end; the waitpid status.
  int Wait();
  // In the parent: SIGKILL, then Wait.
  int Kill();
  // True when the child exited with status 0.
  static bool Succeeded(int status);

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace kvtest
