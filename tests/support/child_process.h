// Child processes for tests.
//
// ChildProcess(body) forks: the child runs body and ends with _exit (0 when
// body returned true), so it never runs the parent's test framework or exit
// handlers. It shares the parent's memory image, which suits code without
// process-wide state of its own; a library that keeps such state (an open
// database, for example) is better tried in a program of its own:
//
// ChildProcess(role) starts this test program afresh (fork and exec) as the
// child `role`. Before any test runs, the matching role function registered
// with ChildRole runs and the program exits through exit(), so the
// program's exit handlers (and a shared library's unload) run; the tests of
// the program do not run in the child.
//
//   static const int kWriter = kvtest::ChildRole("writer", [](kvtest::ChildProcess& self) {
//     ...; self.Signal(); ...; return true;
//   });
//   TEST(X, Y) { kvtest::ChildProcess child("writer"); child.WaitSignal(); ... }
//
// Either kind of child can tell the parent once that it has reached a point
// (Signal / WaitSignal). The parent must Wait for the child or Kill it; the
// destructor kills and reaps a child still running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kvtest {

class ChildProcess {
 public:
  explicit ChildProcess(std::function<bool(ChildProcess&)> body);
  explicit ChildProcess(const std::string& role);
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
  ChildProcess() = default;
  void Fork(const std::function<void()>& inChild);
  friend int ChildRole(const char* role, std::function<bool(ChildProcess&)> body);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  bool reaped_ = false;
  int status_ = 0;
};

// Registers the body of child `role` (call it from a static initializer);
// returns 0 in every program that is not that child.
int ChildRole(const char* role, std::function<bool(ChildProcess&)> body);

}  // namespace kvtest
