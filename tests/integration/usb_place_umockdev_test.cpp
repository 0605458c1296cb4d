// A USB port named by its place on the bus ("USB:<usb path>") on a udev test
// bed: another cradle leaving shifts the indexes, the name still opens the
// same portable; once its own cradle has left, the name opens nothing.
#include <gtest/gtest.h>

#include <string>

#include "support/simhost.h"
#include "support/umock/cradlebed.h"

namespace kvtest {
namespace {

std::string PathOf(const std::string& tty) {
  KvUsbDeviceSet set;
  if (!KvGetUSBDevices(&set)) return "";
  for (const KvUsbDevice& d : set)
    if (d.tty == tty) return d.usbPath;
  return "";
}

TEST(UsbPortByPlace, KeepsItsCradleWhileOthersComeAndGo) {
  KV_REQUIRE_CRADLE_BED();
  SimHost host;
  theReg->WriteInt("Protocol\\Multipoint\\USB", "TIMING_WAKEUP", 50);
  theReg->WriteInt("Protocol\\Multipoint\\USB", "TIMING_TIMEOUT", 1000);
  CradleBed bed;
  std::unique_ptr<kvsim::Simulator> sims[2];
  std::string nodes[2];
  const struct {
    const char* bus;
    const CradleChip* chip;
    const char* id;
  } cradles[] = {{"1-2", &kCp210x, "P0001"}, {"1-3", &kFt232r, "P0002"}};
  for (int i = 0; i < 2; ++i) {
    kvsim::Config cfg;
    cfg.model = "WinCE";
    cfg.baud = 0;
    cfg.portable_id = cradles[i].id;
    cfg.disk_dir = host.MakeDir(std::string("disk") + cradles[i].id);
    sims[i] = std::make_unique<kvsim::Simulator>(cfg);
    std::string error;
    ASSERT_TRUE(sims[i]->Start(&error)) << error;
    const auto added = bed.Add(*cradles[i].chip, cradles[i].bus);
    ASSERT_EQ(1u, added.size());
    nodes[i] = added[0];
    ASSERT_TRUE(bed.Attach(nodes[i], sims[i]->SlavePath()));
    bed.Plug(cradles[i].bus);
  }
  const std::string second = "USB:" + PathOf(nodes[1]);
  ASSERT_NE("USB:", second);
  EXPECT_EQ(1, GetUSBPortIndex(second.c_str()));
  bed.Unplug(cradles[0].bus);
  EXPECT_EQ(0, GetUSBPortIndex(second.c_str())) << "the indexes shifted";

  TAG_CMUPARAMS* cps = host.Connect(second);
  ASSERT_NE(nullptr, cps);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  EXPECT_EQ(nodes[1], cps->pChannel->szDevice);
  EXPECT_EQ("P0002", std::string(cps->pChannel->szPortableID, 5));
  host.Disconnect(cps);

  bed.Unplug(cradles[1].bus);
  EXPECT_EQ(-1, GetUSBPortIndex(second.c_str()));
  EXPECT_EQ(nullptr, host.Connect(second)) << "a cradle that left is opened";
}

}  // namespace
}  // namespace kvtest
