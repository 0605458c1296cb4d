// The shared setting of the kvcomm command-line tests: kvcomm run as a
// separate process (support/kvcomm_process.h) or on a pseudo-terminal, a
// small JSON checker, and a fixture with a simulated KV-510 and a settings
// store with short timings for COM1.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvsim.h"
#include "support/kvcomm_process.h"
#include "support/tempdir.h"

namespace kvcli {

namespace fs = std::filesystem;

using kvtest::NowMs;
using kvtest::Result;

// The UUCP lock folder the runs on one settings home share (beside it), so
// that tests keep their port locks apart from the machine's /run/lock.
inline std::string LockDirOf(const std::string& home) { return home + "-locks"; }

// A kvcomm process (raw: args name the program too) whose port locks go to
// the lock folder of its home.
class Process : public kvtest::Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& home, bool raw = false)
      : kvtest::Process(args, home, {"KVCOMM_LOCK_DIR=" + LockDirOf(home)}, raw) {}
};

// Runs kvcomm with a pseudo-terminal as its standard input and output, as
// a person at a terminal runs it; answer is typed once prompt appears.
// columns: the terminal's width (0: none set); during is called with the
// master, the child and what came so far after each read.
inline Result RunOnTerminal(const std::vector<std::string>& args, const std::string& home, const std::string& prompt,
                            const std::string& answer, int timeoutMs = 60000, unsigned short columns = 0,
                            const std::function<void(int, pid_t, const std::string&)>& during = nullptr) {
  Result r;
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = columns;
  if (openpty(&master, &slave, nullptr, nullptr, columns ? &ws : nullptr) != 0) return r;
  std::vector<std::string> argv = {KVCOMM_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string homeVar = "KVCOMM_HOME=" + home, lockVar = "KVCOMM_LOCK_DIR=" + LockDirOf(home);
  char* env[] = {homeVar.data(), lockVar.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&fa, slave, fd);
  posix_spawn_file_actions_addclose(&fa, master);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), env) == 0;
  posix_spawn_file_actions_destroy(&fa);
  close(slave);
  if (!spawned) {
    close(master);
    return r;
  }
  bool answered = prompt.empty();
  const unsigned long long end = NowMs() + timeoutMs;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (NowMs() >= end) break;
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // the terminal's other side has gone
    r.out.append(buf, static_cast<size_t>(n));
    if (during) during(master, pid, r.out);
    if (!answered && r.out.find(prompt) != std::string::npos) {
      answered = true;
      if (write(master, answer.data(), answer.size()) < 0) break;
    }
  }
  int status = 0;
  if (NowMs() >= end) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  close(master);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline Result RunKvcomm(const std::vector<std::string>& args, const std::string& home, int timeoutMs = 60000) {
  Process p(args, home);
  return p.Wait(timeoutMs);
}

inline std::string Show(const Result& r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// ---------------------------------------------------------------------------
// A small JSON checker: true when text is one JSON value.
// ---------------------------------------------------------------------------
class Json {
 public:
  static bool Valid(const std::string& text) {
    Json j(text);
    return j.Value() && (j.Space(), j.p_ == text.size());
  }

 private:
  explicit Json(const std::string& t) : t_(t) {}
  void Space() {
    while (p_ < t_.size() && isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }
  bool Lit(const char* w) {
    const size_t n = strlen(w);
    if (t_.compare(p_, n, w) != 0) return false;
    p_ += n;
    return true;
  }
  bool String() {
    if (p_ >= t_.size() || t_[p_] != '"') return false;
    for (++p_; p_ < t_.size(); ++p_) {
      const unsigned char c = t_[p_];
      if (c == '"') return ++p_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ >= t_.size()) return false;
        if (t_[p_] == 'u') {
          for (int i = 0; i < 4; ++i)
            if (++p_ >= t_.size() || !isxdigit(static_cast<unsigned char>(t_[p_]))) return false;
        } else if (!strchr("\"\\/bfnrt", t_[p_])) {
          return false;
        }
      }
    }
    return false;
  }
  bool Number() {
    const size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    while (p_ < t_.size() && (isdigit(static_cast<unsigned char>(t_[p_])) || strchr(".eE+-", t_[p_]))) ++p_;
    return p_ > start && isdigit(static_cast<unsigned char>(t_[p_ - 1]));
  }
  bool Value() {
    Space();
    if (p_ >= t_.size()) return false;
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++p_;
      Space();
      if (p_ < t_.size() && t_[p_] == close) return ++p_, true;
      for (;;) {
        if (c == '{') {
          Space();
          if (!String()) return false;
          Space();
          if (p_ >= t_.size() || t_[p_++] != ':') return false;
        }
        if (!Value()) return false;
        Space();
        if (p_ >= t_.size()) return false;
        if (t_[p_] == ',') {
          ++p_;
          continue;
        }
        return t_[p_++] == close;
      }
    }
    if (c == '"') return String();
    if (Lit("true") || Lit("false") || Lit("null")) return true;
    return Number();
  }
  const std::string& t_;
  size_t p_ = 0;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// A simulated KV-510 and a settings store with short timings for COM1.
// ---------------------------------------------------------------------------
class KvcommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    disk_ = dir_.Join("disk");
    pc_ = dir_.Join("pc");
    fs::create_directories(disk_);
    fs::create_directories(pc_);
    fs::copy(TemplateHome(), home_, fs::copy_options::recursive);
    fs::create_directories(LockDirOf(home_));
    kvtest::WriteFile(disk_ + "/HELLO.TXT", "hello portable\r\n");
    kvtest::WriteFile(disk_ + "/MAIN.EXE", std::string(700, 'M'));
  }
  void TearDown() override {
    if (sim_) sim_->Stop();
  }

  kvsim::Config Config() const {
    kvsim::Config cfg;
    cfg.model = "KV-510";
    cfg.disk_dir = disk_;
    cfg.poll_records = {"R1;111", "R2;222"};
    return cfg;
  }
  void StartSim(const kvsim::Config& cfg) {
    sim_ = std::make_unique<kvsim::Simulator>(cfg);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
  }
  // The global options of a run against the simulator.
  std::vector<std::string> With(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--device", sim_->SlavePath()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Waits until the simulator has received `count` data packets.
  bool WaitForDataPackets(int count) const {
    return sim_->WaitFor(
        [count](const std::vector<kvsim::TranscriptEntry>& t) {
          int data = 0;
          for (const auto& e : t) data += e.from_host && e.summary.rfind("cmd Y", 0) == 0;
          return data >= count;
        },
        30000);
  }
  // A cancel command of a download or an upload reached the portable.
  bool PortableGotCancel() const {
    for (const auto& e : sim_->Transcript())
      if (e.from_host && (e.summary.rfind("cmd z", 0) == 0 || e.summary.rfind("cmd y", 0) == 0)) return true;
    return false;
  }
  Result Kv(const std::vector<std::string>& args, int timeoutMs = 60000) {
    return RunKvcomm(sim_ ? With(args) : args, home_, timeoutMs);
  }

  // A store made once per program by kvcomm itself, copied into each test.
  static std::string TemplateHome() {
    static kvtest::TempDir* dir = nullptr;
    if (!dir) {
      dir = new kvtest::TempDir("kvcomm-template");
      const std::string home = dir->Join("home");
      const std::vector<std::vector<std::string>> settings = {
          {"Protocol\\Multipoint\\COM1", "TIMING_WAKEUP", "50"},
          {"Protocol\\Multipoint\\COM1", "TIMING_BETWEENPACKAGES", "0"},
          {"Protocol\\Multipoint\\COM1", "TIMING_REPLYACK", "0"},
          {"Protocol\\Multipoint\\COM1", "TIMING_RETRY", "20"},
          {"Protocol\\Multipoint\\COM1", "TIMING_POLLEOT", "50"},
          {"Protocol\\Multipoint\\COM1", "RETRY", "1"},
          {"AutoSeek\\COM1", "PORTABLE_MODEL", "KV-510"},
          {"AutoSeek\\COM1", "PORTABLE_BAUD", "9600"},
          {"AutoSeek\\COM1", "AUTODETECTPORTABLE", "0"},
      };
      fs::create_directories(home);
      for (const auto& s : settings) {
        const Result r = RunKvcomm({"settings", "set", s[0], s[1], s[2]}, home);
        EXPECT_EQ(r.status, 0) << Show(r);
      }
    }
    return dir->Join("home");
  }

  kvtest::TempDir dir_{"kvcomm-cli"};
  std::string home_, disk_, pc_;
  std::unique_ptr<kvsim::Simulator> sim_;
};

}  // namespace kvcli
