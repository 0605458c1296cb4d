// Port locks taken by the library's own open, whatever the host: a second
// opener of a COM or USB tty (another channel of this process, another
// process, a C host) is refused with the holder named, the lock file's or
// flock's holder before any other process that merely has the tty open;
// a stale lock file does not stand in the way; the lock goes with the
// channel. A USB device entry is opened only when it names a terminal
// device by its full name.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kvcmu/kvcmu_c.h"
#include "support/simhost.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;

// A child process that opens the tty (and flocks it with flock) and waits
// until it is ended; the pid, once it holds the tty.
class Opener {
 public:
  Opener(const std::string& tty, bool lock) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0 || (lock && flock(fd, LOCK_EX | LOCK_NB) != 0)) _exit(1);
      const char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    if (pid_ < 0 || read(ready[0], &c, 1) != 1) End();
    close(ready[0]);
  }
  ~Opener() { End(); }
  pid_t pid() const { return pid_; }
  void End() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string Comm(pid_t pid) {
  std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::string LockFileOf(const std::string& tty) {
  return std::string(getenv("KVCOMM_LOCK_DIR")) + "/LCK..pts" + tty.substr(tty.rfind('/') + 1);
}

class PortLock : public ::testing::Test {
 protected:
  // A portable on a COM port, or (usb) on USB0 through a test entry.
  void Start(bool usb) {
    kvsim::Config cfg;
    cfg.disk_dir = host.MakeDir("disk");
    if (usb) {
      cfg.model = "WinCE";
      cfg.baud = 0;
    }
    port = host.AddPortable(cfg);
    tty = host.Sim(port).SlavePath();
    if (usb) {
      const std::string devices = host.MakeDir("usb");
      ASSERT_TRUE(WriteFile(devices + "/1-4", "tty=" + tty + "\nid=1209:4b56\nserial=SIM1\n"));
      theReg->WriteString("Settings", "USB_TESTDIR", devices.c_str());
      port = "USB0";
    }
  }
  // Connect is refused; the errors said so.
  std::string Refused() {
    host.Host().Clear();
    EXPECT_EQ(host.Connect(port), nullptr);
    host.Host().Flush();
    return Join(host.Errors());
  }

  SimHost host;
  std::string port, tty;
};

class PortLockOnBothMedia : public PortLock, public ::testing::WithParamInterface<bool> {};

TEST_P(PortLockOnBothMedia, ASecondOpenerIsRefusedWithItsHolder) {
  Start(GetParam());
  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  EXPECT_EQ(ReadFile(LockFileOf(tty)),
            std::to_string(getpid()).insert(0, 10 - std::to_string(getpid()).size(), ' ') + "\n");
  EXPECT_EQ(KvPortHolder(tty.c_str()), "this process");
  EXPECT_THAT(Refused(), HasSubstr(tty + ": in use by this process"));
  host.Disconnect(cps);
  EXPECT_FALSE(access(LockFileOf(tty).c_str(), F_OK) == 0) << "the lock file goes with the channel";
  EXPECT_EQ(KvPortHolder(tty.c_str()), "");

  {
    // Another process that has the tty open without a lock, and one that
    // holds its flock: the lock's holder is named.
    Opener plain(tty, false), locker(tty, true);
    ASSERT_GT(plain.pid(), 0);
    ASSERT_GT(locker.pid(), 0);
    EXPECT_THAT(Refused(), HasSubstr(tty + ": in use by process " + std::to_string(locker.pid()) + " (" +
                                     Comm(locker.pid()) + ")"));
    EXPECT_EQ(KvPortHolder(tty.c_str()), "process " + std::to_string(locker.pid()) + " (" + Comm(locker.pid()) + ")");
  }
  {
    // Another program's lock file, as picocom leaves it.
    Opener holder(tty, false);
    ASSERT_GT(holder.pid(), 0);
    ASSERT_TRUE(WriteFile(LockFileOf(tty), "      " + std::to_string(holder.pid()) + "\n"));
    EXPECT_THAT(Refused(), HasSubstr(tty + ": in use by process " + std::to_string(holder.pid()) + " (" +
                                     Comm(holder.pid()) + "), lock file " + LockFileOf(tty)));
    holder.End();
  }
  // Its process has gone: the lock file is stale and goes.
  cps = host.Connect(port);
  EXPECT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  host.Disconnect(cps);
}

INSTANTIATE_TEST_SUITE_P(Media, PortLockOnBothMedia, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Usb" : "Com"); });

TEST_F(PortLock, AFifoOrAHugeFileAsTheLockFileIsNoLock) {
  Start(false);
  ASSERT_EQ(mkfifo(LockFileOf(tty).c_str(), 0644), 0);
  TAG_CMUPARAMS* cps = host.Connect(port);  // a FIFO read blocking would stall here
  EXPECT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  host.Disconnect(cps);
  unlink(LockFileOf(tty).c_str());
  const int fd = open(LockFileOf(tty).c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);  // sparse: 1 GiB of zeros
  close(fd);
  cps = host.Connect(port);
  EXPECT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  host.Disconnect(cps);
}

TEST_F(PortLock, AUsbEntryIsOpenedOnlyAsATerminalByItsFullName) {
  TempDir work;
  const std::string decoy = work.Join("DECOY");
  ASSERT_TRUE(WriteFile(decoy, "DECOY\n"));
  ASSERT_TRUE(WriteFile(work.Join("REL"), "REL\n"));
  const std::string devices = host.MakeDir("usb");
  ASSERT_TRUE(WriteFile(devices + "/1-1", "tty=" + decoy + "\nid=1209:4b56\n"));
  ASSERT_TRUE(WriteFile(devices + "/1-2", "tty=REL\nid=1209:4b56\n"));
  theReg->WriteString("Settings", "USB_TESTDIR", devices.c_str());
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(work.path().c_str()), 0);  // where a relative name would resolve
  port = "USB0";
  EXPECT_THAT(Refused(), HasSubstr(decoy + ": not a terminal device"));
  port = "USB1";
  EXPECT_THAT(Refused(), HasSubstr("REL: not an absolute device name"));
  EXPECT_EQ(chdir(old), 0);
  free(old);
  EXPECT_EQ(ReadFile(decoy), "DECOY\n");
  EXPECT_EQ(ReadFile(work.Join("REL")), "REL\n");
}

TEST_F(PortLock, AFifoOrAHugeUsbEntryIsNoDevice) {
  const std::string devices = host.MakeDir("usb");
  ASSERT_EQ(mkfifo((devices + "/1-1").c_str(), 0644), 0);  // read blocking, the list would never come
  ASSERT_TRUE(WriteFile(devices + "/1-2", "tty=/dev/kvtest-huge\nid=1209:4b56\n" + std::string(1 << 20, 'x')));
  ASSERT_TRUE(WriteFile(devices + "/1-3", "tty=/dev/kvtest-small\nid=1209:4b56\n"));
  theReg->WriteString("Settings", "USB_TESTDIR", devices.c_str());
  KvUsbDeviceSet set;
  ASSERT_TRUE(KvGetUSBDevices(&set));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].tty, "/dev/kvtest-small");
}

TEST_F(PortLock, TheCInterfaceGetsTheLockToo) {
  Start(false);
  kvcmu_channel* first = kvcmu_open(port.c_str(), "A::\\");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kvcmu_open(port.c_str(), "A::\\"), nullptr);
  kvcmu_close(first);
  Opener other(tty, true);
  ASSERT_GT(other.pid(), 0);
  EXPECT_EQ(kvcmu_open(port.c_str(), "A::\\"), nullptr);
  other.End();
  kvcmu_channel* again = kvcmu_open(port.c_str(), "A::\\");
  EXPECT_NE(again, nullptr);
  kvcmu_close(again);
}

}  // namespace
}  // namespace kvtest
