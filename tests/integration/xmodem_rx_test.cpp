// The library's XMODEM download received by an XMODEM implementation of its
// own: lrzsz's rx. The test plays the KV-715's answer to the start command,
// then hands the line to rx, which gives the start signal and receives
// every block; the file rx writes must be the source with its padding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "support/library_env.h"
#include "support/listing_line.h"
#include "support/ptypair.h"
#include "support/transfer_files.h"

extern char** environ;

namespace kvtest {
namespace {

const char kRx[] = "/usr/bin/rx";

// Runs rx on one end of a socket pair and copies bytes between the other
// end and the pseudo-terminal's master until rx has ended.
class RxPeer {
 public:
  // rx writes outFile (a bare name: rx refuses paths) in directory dir.
  RxPeer(int master, const std::string& dir, const std::string& outFile, const std::string& logFile) : master_(master) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv_) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv_[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv_[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&fa, sv_[0]);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> args = {kRx, "-X", "-b", "-y", "-v", outFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kRx, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(sv_[1]);
    sv_[1] = -1;
    bridge_ = std::thread([this] { Bridge(); });
  }
  ~RxPeer() {
    stop_ = true;
    if (bridge_.joinable()) bridge_.join();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (sv_[0] >= 0) close(sv_[0]);
  }
  bool started() const { return pid_ > 0; }
  // Waits for rx to end; its exit status, -1 when it did not end in time.
  int Wait(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        stop_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  void Bridge() {
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{master_, POLLIN, 0}, {sv_[0], POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        const int to = i == 0 ? sv_[0] : master_;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
    }
  }
  int master_;
  int sv_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::atomic<bool> stop_{false};
  std::thread bridge_;
};

TEST(XmodemAgainstRx, RxReceivesEveryBlock) {
  if (access(kRx, X_OK) != 0) GTEST_SKIP() << "lrzsz's rx is not installed (scripts/deps.sh installs it)";
  LibraryHome home;
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  LineChannel line(pty.slavePath(), KV_MODEL_KV715);
  ASSERT_TRUE(line.Open()) << Join(line.Texts(KVN_ERROR));
  theReg->WriteInt("Protocol\\Formix", "TIMING_START", 10);
  theReg->WriteInt("Protocol\\Formix", "TIMING_BETWEENBLOCKS", 0);

  // Three full blocks and a part of one; no trailing 1A bytes that a
  // receiver might take for padding.
  Bytes data = RandomBytes(3 * 128 + 77, 21);
  data.back() = 'e';
  const std::string source = home.path() + "/SOURCE.BIN", received = home.path() + "/received.bin";
  WriteBytes(source, data);

  std::atomic<bool> commandOk{false};
  std::unique_ptr<RxPeer> rx;
  std::thread portable([&] {
    commandOk = pty.Read(4, 10000) == "\x1bL\r\x05";
    if (commandOk) rx = std::make_unique<RxPeer>(pty.master(), home.path(), "received.bin", home.path() + "/rx.log");
  });
  const int result = _DownloadXmodemKV715(line.ch(), source.c_str(), "A::\\RX.DAT", "Xmodem");
  portable.join();
  ASSERT_TRUE(commandOk);
  ASSERT_TRUE(rx && rx->started());
  EXPECT_EQ(rx->Wait(10000), 0);
  std::ifstream log(home.path() + "/rx.log");
  const std::string rxLog((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(result, 1) << Join(line.Texts(KVN_REPORT)) << "\nrx: " << rxLog;
  Bytes padded = data;
  padded.resize(4 * 128, 0x00);
  EXPECT_EQ(ReadBytes(received), padded) << rxLog;
  std::vector<std::string> reports = line.Texts(KVN_REPORT);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "Retry..."), 0) << Join(reports);
}

}  // namespace
}  // namespace kvtest
