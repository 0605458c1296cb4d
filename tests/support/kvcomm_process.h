// A kvcomm process for the command-line tests: started with posix_spawn on
// a settings home of the test's own, standard input from /dev/null,
// standard output and error captured. Needs KVCOMM_BIN (the program's path,
// defined for every test program by tests/CMakeLists.txt).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace kvtest {

inline unsigned long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
         static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

// ---------------------------------------------------------------------------
// A kvcomm process with its output captured.
// ---------------------------------------------------------------------------
struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class Process {
 public:
  // extraEnv: more NAME=VALUE entries for the child's environment; raw:
  // args name the program too (otherwise kvcomm is run).
  Process(const std::vector<std::string>& args, const std::string& home, const std::vector<std::string>& extraEnv = {},
          bool raw = false) {
    std::vector<std::string> argv;
    if (!raw) argv.push_back(KVCOMM_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // The inherited environment less what extraEnv sets again (getenv takes
    // the first of two entries of one name).
    auto overridden = [&extraEnv](const char* entry) {
      for (const std::string& x : extraEnv) {
        const size_t eq = x.find('=');
        if (eq != std::string::npos && strncmp(entry, x.c_str(), eq + 1) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "KVCOMM_", 7) != 0 && !overridden(*e)) env.push_back(*e);
    env.push_back("KVCOMM_HOME=" + home);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Port lock files go beside the home, never to the system's folder.
    bool lockDir = false;
    for (const std::string& e : extraEnv) lockDir = lockDir || e.rfind("KVCOMM_LOCK_DIR=", 0) == 0;
    if (!lockDir) env.push_back("KVCOMM_LOCK_DIR=" + home + "-locks");
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, outPipe[0]);
    posix_spawn_file_actions_addclose(&fa, errPipe[0]);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait(10000);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads output until pred holds for what came so far, or the time is up.
  bool ReadUntil(const std::function<bool(const Result&)>& pred, int timeoutMs) {
    const unsigned long long end = NowMs() + timeoutMs;
    while (!pred(r_)) {
      const long long left = static_cast<long long>(end) - static_cast<long long>(NowMs());
      if (left <= 0 || !Pump(static_cast<int>(left))) return pred(r_);
    }
    return true;
  }
  // What came so far.
  const Result& Snapshot() const { return r_; }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits for the end; on time-out the process is killed and the status
  // stays -1.
  Result Wait(int timeoutMs) {
    const unsigned long long end = NowMs() + timeoutMs;
    while ((out_ >= 0 || err_ >= 0) && NowMs() < end) Pump(static_cast<int>(end - NowMs()));
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (NowMs() >= end) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          pid_ = -1;
          return r_;
        }
        usleep(5000);
      }
      r_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return r_;
  }

 private:
  // Reads what is there; false when both streams have ended.
  bool Pump(int timeoutMs) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (poll(p, 2, timeoutMs) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r_.out : r_.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  Result r_;
};

}  // namespace kvtest
