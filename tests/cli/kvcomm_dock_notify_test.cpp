// kvcomm dock under systemd's service manager, as its notifications show
// it: NOTIFY_SOCKET names a datagram socket of the test's own, and the dock
// says READY=1 once it serves, WATCHDOG=1 within the interval WATCHDOG_USEC
// asks for, RELOADING=1 and READY=1 again around a SIGHUP, and STOPPING=1 at
// SIGTERM before it ends with 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/kvcomm_process.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

// The socket systemd would listen on.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && path.size() < sizeof a.sun_path && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Waits for a message holding text; every message read meanwhile is kept.
  bool WaitFor(const std::string& text, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      messages.emplace_back(buf, static_cast<size_t>(n));
      if (messages.back().find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> messages;

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(DockUnderSystemd, TellsReadyWatchdogReloadingAndStopping) {
  TempDir home("kvnotify");
  const std::string usb = home.Join("usb");
  std::filesystem::create_directories(usb);
  const std::string config = home.Join("dock.ini");
  ASSERT_TRUE(WriteFile(config, "[dock]\nsettle = 100\n[batches]\ndefault = day.bat\n"));
  NotifySocket sock(home.Join("notify"));
  ASSERT_TRUE(sock.bound()) << strerror(errno);
  Process dock({"dock", config}, home.path(),
               {"NOTIFY_SOCKET=" + home.Join("notify"), "WATCHDOG_USEC=200000", "KVCMU_USB_TESTDIR=" + usb});
  ASSERT_TRUE(sock.WaitFor("READY=1", 30000)) << dock.Snapshot().err;
  ASSERT_TRUE(sock.WaitFor("WATCHDOG=1", 30000)) << testing::PrintToString(sock.messages);
  dock.Signal(SIGHUP);
  ASSERT_TRUE(sock.WaitFor("RELOADING=1", 30000)) << testing::PrintToString(sock.messages);
  ASSERT_TRUE(sock.WaitFor("READY=1", 30000)) << testing::PrintToString(sock.messages);
  dock.Signal(SIGTERM);
  ASSERT_TRUE(sock.WaitFor("STOPPING=1", 30000)) << testing::PrintToString(sock.messages);
  const Result r = dock.Wait(60000);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr("kvcomm dock: configuration read again from " + config));
}

}  // namespace
}  // namespace kvtest
