// USB portables on a udev test bed: the sysfs entries of real cradle chips
// (CP210x, FTDI, PL2303, CH340 as ttyUSB, a CDC-ACM cradle as ttyACM, some
// behind a hub), their /dev nodes on simulated portables' lines, and the
// add and remove uevents. kvcomm runs on the bed's /sys and /dev as on a
// machine's: the sysfs enumerator, the serial I/O on an emulated node (whose
// non-termios ioctls umockdev answers with ENOTTY) and the udev monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kvsim.h"
#include "support/kvcomm_process.h"
#include "support/tempdir.h"
#include "support/umock/cradlebed.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class UsbOnUdevBed : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_CRADLE_BED();
    ASSERT_EQ(0, mkdir(disk_.c_str(), 0755));
    ASSERT_TRUE(WriteFile(disk_ + "/PRICES.DAT", "prices of the day\n"));
    for (const auto& [key, value] :
         {std::pair<const char*, const char*>{"TIMING_WAKEUP", "50"}, {"TIMING_TIMEOUT", "500"}})
      ASSERT_EQ(0, Run({"settings", "set", "Protocol\\Multipoint\\USB", key, value}).status);
  }
  Result Run(const std::vector<std::string>& args, int timeoutMs = 120000) {
    Process p(args, home_.path());
    return p.Wait(timeoutMs);
  }
  // A cradle at busPath with a simulated WinCE portable behind each tty.
  std::vector<std::string> AddCradle(const CradleChip& chip, const std::string& busPath, bool served = true) {
    std::vector<std::string> nodes = bed_.Add(chip, busPath, std::string("S") + chip.product);
    EXPECT_FALSE(nodes.empty()) << chip.name;
    for (const std::string& node : nodes) {
      if (!served) continue;
      kvsim::Config cfg;
      cfg.model = "WinCE";
      cfg.baud = 0;
      cfg.disk_dir = disk_;
      sims_.push_back(std::make_unique<kvsim::Simulator>(cfg));
      std::string error;
      EXPECT_TRUE(sims_.back()->Start(&error)) << error;
      EXPECT_TRUE(bed_.Attach(node, sims_.back()->SlavePath())) << node;
    }
    return nodes;
  }

  CradleBed bed_;
  TempDir home_{"kvusbbed"};
  const std::string disk_ = home_.Join("disk");
  std::vector<std::unique_ptr<kvsim::Simulator>> sims_;
};

// The ttys of "usb-device" lines, in their order, with their models.
std::vector<std::pair<std::string, std::string>> Listed(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> items;
  static const std::regex device("\"event\":\"usb-device\".*\"tty\":\"([^\"]*)\".*\"model\":\"([^\"]*)\"");
  std::smatch m;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = out.substr(at, nl - at);
    if (std::regex_search(line, m, device)) items.emplace_back(m[1], m[2]);
  }
  return items;
}

TEST_F(UsbOnUdevBed, ListFindsTheCradleChipsInBusOrderAndTalksToEachPortable) {
  // Added out of bus order; an unknown chip is no cradle.
  const auto cp = AddCradle(kCp210x, "1-4");
  const auto acm = AddCradle(kCdcAcm, "1-3");
  const auto unknown = AddCradle(kUnknownChip, "1-2", false);
  const auto ft232h = AddCradle(kFt232h, "1-1.3");
  const auto ft232r = AddCradle(kFt232r, "1-1.2");
  const auto ftx = AddCradle(kFtX, "1-5");
  const auto ft2232 = AddCradle(kFt2232, "1-10");
  const auto pl = AddCradle(kPl2303, "1-6");
  const auto ch = AddCradle(kCh340, "1-7");
  ASSERT_EQ(2u, ft2232.size());

  const Result r = Run({"--json", "usb", "list"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const std::vector<std::string> order = {ft232r[0], ft232h[0], acm[0],    cp[0],    ftx[0],
                                          pl[0],     ch[0],     ft2232[0], ft2232[1]};
  const auto items = Listed(r.out);
  ASSERT_EQ(order.size(), items.size()) << r.out << r.err;
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], items[i].first) << "USB" << i;
    // The portable answered through the emulated node.
    EXPECT_EQ("WinCE", items[i].second) << order[i] << "\n" << r.err;
  }
  EXPECT_THAT(r.out, Not(HasSubstr(unknown[0])));
  EXPECT_THAT(r.out, HasSubstr("\"serial\":\"S6010\",\"usb_path\":\"1-10/1-10:1.1/ttyUSB"));
  EXPECT_THAT(r.err, Not(HasSubstr("Inappropriate ioctl")));
}

TEST_F(UsbOnUdevBed, TransfersRunOnAnEmulatedNode) {
  AddCradle(kFt232r, "1-1.2");
  AddCradle(kCdcAcm, "1-3");
  Result dir = Run({"--port", "USB1", "dir"});
  ASSERT_EQ(0, dir.status) << dir.out << dir.err;
  EXPECT_THAT(dir.out, HasSubstr("PRICES.DAT"));
  const std::string got = home_.Join("got.dat");
  Result up = Run({"--port", "USB0", "upload", "PRICES.DAT", got});
  ASSERT_EQ(0, up.status) << up.out << up.err;
  EXPECT_EQ("prices of the day\n", ReadFile(got));
}

TEST_F(UsbOnUdevBed, WatchTakesTheUdevMonitorAndTellsHotPlug) {
  AddCradle(kCp210x, "1-4");
  Process watch({"--json", "usb", "watch"}, home_.path());
  auto saw = [&](const std::string& text) {
    return watch.ReadUntil([&](const Result& r) { return r.out.find(text) != std::string::npos; }, 30000);
  };
  ASSERT_TRUE(saw("\"source\":\"udev\"")) << watch.Snapshot().out << watch.Snapshot().err;
  ASSERT_TRUE(saw("{\"index\":0,\"tty\":\"/dev/ttyUSB0\"}]"));
  // Arrives after the watch started: behind the hub, before the first in bus order.
  const auto ft = AddCradle(kFt232r, "1-1.2");
  bed_.Plug("1-1.2");
  ASSERT_TRUE(saw("\"event\":\"usb-arrived\",")) << watch.Snapshot().out;
  ASSERT_TRUE(saw("\"port\":\"USB0\",\"tty\":\"" + ft[0] + "\"")) << watch.Snapshot().out;
  bed_.Unplug("1-4");
  ASSERT_TRUE(saw("\"event\":\"usb-removed\",")) << watch.Snapshot().out;
  ASSERT_TRUE(saw("\"tty\":\"/dev/ttyUSB0\"")) << watch.Snapshot().out;
  watch.Signal(SIGINT);
  const Result r = watch.Wait(20000);
  EXPECT_EQ(0, r.status) << r.err;
}

}  // namespace
}  // namespace kvtest
