// kvcomm usb list and usb watch, and commands on a USB port, as separate
// processes: fake USB devices (entries of a test directory) point at
// simulated portables and at a line where nobody answers.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "kvsim.h"
#include "support/kvcomm_process.h"
#include "support/ptypair.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class KvcommUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(devices_.c_str(), 0755));
    ASSERT_EQ(0, mkdir(disk_.c_str(), 0755));
    // Short waits for every USB channel of these runs.
    for (const auto& [key, value] :
         {std::pair<const char*, const char*>{"TIMING_WAKEUP", "50"}, {"TIMING_TIMEOUT", "500"}})
      ASSERT_EQ(0, Run({"settings", "set", "Protocol\\Multipoint\\USB", key, value}).status);
  }
  Result Run(const std::vector<std::string>& args, int timeoutMs = 60000) {
    Process p(args, home_.path(), Env());
    return p.Wait(timeoutMs);
  }
  std::vector<std::string> Env() const { return {"KVCMU_USB_TESTDIR=" + devices_}; }
  // A simulated WinCE portable behind a fake device at usbPath.
  kvsim::Simulator& AddPortable(const std::string& usbPath, const std::string& serial) {
    kvsim::Config cfg;
    cfg.model = "WinCE";
    cfg.baud = 0;
    cfg.disk_dir = disk_;
    sims_.push_back(std::make_unique<kvsim::Simulator>(cfg));
    std::string error;
    EXPECT_TRUE(sims_.back()->Start(&error)) << error;
    AddDevice(usbPath, sims_.back()->SlavePath(), "1209:4b56", serial);
    return *sims_.back();
  }
  void AddDevice(const std::string& usbPath, const std::string& tty, const std::string& id,
                 const std::string& serial = "") {
    const std::string tmp = home_.Join("entry.tmp");
    ASSERT_TRUE(WriteFile(tmp, "tty=" + tty + "\nid=" + id + "\n" + (serial.empty() ? "" : "serial=" + serial + "\n")));
    ASSERT_EQ(0, rename(tmp.c_str(), (devices_ + "/" + usbPath).c_str()));
  }
  // A value of the notifier's store below the test's home.
  std::string NotifyValue(const std::string& name) {
    const char* old = getenv("KVCOMM_HOME");
    const std::string saved = old ? old : "";
    setenv("KVCOMM_HOME", home_.path().c_str(), 1);
    std::string value;
    {
      CAppProfile store(KV_USB_NOTIFY_COMPANY, KV_USB_NOTIFY_PRODUCT);
      value = store.GetString("Notify", name.c_str(), "");
    }
    if (old)
      setenv("KVCOMM_HOME", saved.c_str(), 1);
    else
      unsetenv("KVCOMM_HOME");
    return value;
  }

  // Must stay the first member: the two paths below are built from it, and members are destroyed
  // in reverse order, so the simulators are gone before their directory is.
  TempDir home_{"kvusbcli"};
  const std::string devices_ = home_.Join("usb");
  const std::string disk_ = home_.Join("disk");
  std::vector<std::unique_ptr<kvsim::Simulator>> sims_;
};

TEST_F(KvcommUsb, ListShowsDevicesInBusOrderWithTheirModels) {
  PtyPair silent;  // a USB serial line where no portable answers
  kvsim::Simulator& sim = AddPortable("1-10", "SIM0001");
  AddDevice("1-2", silent.slavePath(), "0403:6001");
  AddDevice("1-3", silent.slavePath(), "dead:beef");  // not a portable's id
  const Result r = Run({"usb", "list"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(3u, lines.size()) << r.out;
  EXPECT_THAT(lines[0], HasSubstr("INDEX"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("0 +USB0 +" + silent.slavePath() + " +0403:6001 +- +-"));
  EXPECT_THAT(lines[2], ::testing::MatchesRegex("1 +USB1 +" + sim.SlavePath() + " +1209:4b56 +SIM0001 +WinCE"));

  ASSERT_EQ(0, unlink((devices_ + "/1-2").c_str()));
  const Result json = Run({"--json", "usb", "list"});
  ASSERT_EQ(0, json.status) << json.err;
  // Without the silent line the portable moves up to USB0.
  EXPECT_THAT(json.out,
              HasSubstr("\"index\":0,\"port\":\"USB0\",\"tty\":\"" + sim.SlavePath() +
                        "\",\"id\":\"1209:4b56\",\"serial\":\"SIM0001\",\"usb_path\":\"1-10\",\"model\":\"WinCE\""));
}

TEST_F(KvcommUsb, ListWithoutDevices) {
  Result r = Run({"usb", "list"});
  EXPECT_EQ(0, r.status) << r.err;
  // A directory without entries is a normal result with status 0, and the hint goes to standard
  // error. Below, a directory that cannot be read gives 1 and a wrong subcommand gives 2.
  EXPECT_THAT(r.err, HasSubstr("kvcomm: no USB portable present (test directory " + devices_));
  EXPECT_EQ(r.out, "") << "standard output carries only the listing";
  ASSERT_EQ(0, rmdir(devices_.c_str()));
  r = Run({"usb", "list"});
  EXPECT_EQ(1, r.status);
  EXPECT_THAT(r.err, HasSubstr("kvcomm: cannot read the USB devices (test directory " + devices_ + ")"));
  r = Run({"usb", "show"});
  EXPECT_EQ(2, r.status);
  EXPECT_THAT(r.err, HasSubstr("unknown subcommand show"));
}

// JSON lines without their "t" (milliseconds since the start), which
// stands between the event and its fields.
std::string WithoutTimes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // For example {"event":"x","t":12,"index":0} becomes {"event":"x","index":0}: the five
    // characters of the key match, then the digits are passed over.
    if (text.compare(i, 5, ",\"t\":") == 0) {
      size_t j = i + 5;
      while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // Stops on the last digit, because the loop's own increment moves on to the character behind
      // it.
      i = j - 1;
      continue;
    }
    out += text[i];
  }
  return out;
}

TEST_F(KvcommUsb, WatchReportsArrivalAndRemovalAndWritesTheRecords) {
  PtyPair line;
  Process watch({"--json", "usb", "watch"}, home_.path(), Env());
  auto saw = [&](const std::string& text) {
    return watch.ReadUntil([&](const Result& r) { return WithoutTimes(r.out).find(text) != std::string::npos; }, 30000);
  };
  // The empty list must be out before the device is added; otherwise the device could belong to
  // the starting list and no arrival would be reported.
  ASSERT_TRUE(saw("\"event\":\"usb-devices\",\"devices\":[]"));
  AddDevice("1-2", line.slavePath(), "1209:4b56");
  ASSERT_TRUE(saw("\"event\":\"usb-arrived\",\"index\":0,\"port\":\"USB0\",\"tty\":\"" + line.slavePath() + "\""));
  ASSERT_TRUE(saw("{\"index\":0,\"tty\":\"" + line.slavePath() + "\"}]"));
  ASSERT_EQ(0, unlink((devices_ + "/1-2").c_str()));
  ASSERT_TRUE(saw("\"event\":\"usb-removed\",\"tty\":\"" + line.slavePath() + "\""));
  // An interrupt is the regular way to end a watch, so status 0 is expected.
  watch.Signal(SIGINT);
  const Result r = watch.Wait(20000);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_THAT(WithoutTimes(r.out),
              HasSubstr("\"event\":\"usb-notify\",\"entry\":1,\"record\":\"av," + line.slavePath() + "\""));
  EXPECT_THAT(WithoutTimes(r.out),
              HasSubstr("\"event\":\"usb-notify\",\"entry\":2,\"record\":\"rm," + line.slavePath() + "\""));
  // With --json the watch's start is an event of its own, not a line on
  // standard error.
  EXPECT_THAT(WithoutTimes(r.out), HasSubstr("\"event\":\"usb-watch\",\"source\":\"inotify " + devices_));
  // Read from the store after the watcher has ended, to show that the records were really written
  // and not only printed.
  EXPECT_EQ("av," + line.slavePath(), NotifyValue("1"));
  EXPECT_EQ("rm," + line.slavePath(), NotifyValue("2"));

  // A new watcher goes on numbering after the last record.
  Process again({"usb", "watch"}, home_.path(), Env());
  ASSERT_TRUE(again.ReadUntil([](const Result& x) { return x.out.find("present: none") != std::string::npos; }, 30000));
  AddDevice("1-2", line.slavePath(), "1209:4b56");
  ASSERT_TRUE(again.ReadUntil(
      [&](const Result& x) { return x.out.find("arrived USB0 " + line.slavePath()) != std::string::npos; }, 30000));
  again.Signal(SIGINT);
  EXPECT_EQ(0, again.Wait(20000).status);
  // Entry 3 follows the two records of the first watcher, so the number comes from the store and
  // not from a counter in the process.
  EXPECT_EQ("av," + line.slavePath(), NotifyValue("3"));
}

// A USB port another program holds locked: usb list shows it in use and
// never writes to it; a command on it is refused with the holder.
TEST_F(KvcommUsb, APortInUseIsListedAsSuchAndNotWrittenTo) {
  kvsim::Simulator& sim = AddPortable("1-4", "SIM0001");
  const int held = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
  const std::string holder = "in use by process " + std::to_string(getpid());
  const auto bytesBefore = sim.GetCounters().bytes_in;
  Result r = Run({"usb", "list"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(holder));
  EXPECT_THAT(r.out, Not(HasSubstr("WinCE")));
  r = Run({"--port", "USB0", "seek"});
  EXPECT_EQ(5, r.status) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(holder));
  EXPECT_EQ(sim.GetCounters().bytes_in, bytesBefore) << "bytes reached a port in use";
  close(held);
  r = Run({"--port", "USB0", "seek"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
}

TEST_F(KvcommUsb, CommandsOnAUsbPort) {
  AddPortable("1-4", "");
  WriteFile(home_.Join("a.txt"), "hello over usb\n");
  Result r = Run({"--port", "USB0", "seek"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("WinCE"));
  r = Run({"--port", "USB0", "download", home_.Join("a.txt"), "A::\\A.TXT"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("hello over usb\n", ReadFile(disk_ + "/A.TXT"));
  r = Run({"--port", "usb0", "dir"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("A.TXT"));
  r = Run({"--port", "USB0", "upload", "A::\\A.TXT", home_.Join("b.txt")});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("hello over usb\n", ReadFile(home_.Join("b.txt")));

  r = Run({"--port", "USB1", "seek"});  // no such device
  EXPECT_EQ(5, r.status);               // the port cannot be used
  EXPECT_EQ(r.err, "kvcomm: USB1: No such device\n");
  EXPECT_THAT(r.out, Not(HasSubstr("Model")));
}

}  // namespace
}  // namespace kvtest
