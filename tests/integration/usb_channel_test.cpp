// A thread channel on "USB0": the test enumerator's fake device points at a
// simulated WinCE portable's pseudo-terminal. The channel seeks a WinCE
// portable without a stored model, never touches the line speed, posts no
// line activity, takes the USB timing defaults, and lists, downloads and
// uploads like any other channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "media/serial.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;

class UsbChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.model = "WinCE";
    cfg.baud = 0;  // a USB line has no rate of its own
    cfg.disk_dir = host.MakeDir("disk");
    sim = std::make_unique<kvsim::Simulator>(cfg);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    const std::string devices = host.MakeDir("usb");
    ASSERT_TRUE(WriteFile(devices + "/1-4", "tty=" + sim->SlavePath() + "\nid=1209:4b56\nserial=SIM1\n"));
    theReg->WriteString("Settings", "USB_TESTDIR", devices.c_str());
  }

  SimHost host;
  kvsim::Config cfg;
  std::unique_ptr<kvsim::Simulator> sim;
};

TEST_F(UsbChannel, WinCEPortableEndToEnd) {
  // The pauses come from the USB defaults, not from the test's settings.
  for (const char* key : {"TIMING_RETRY", "TIMING_BETWEENPACKAGES", "TIMING_REPLYACK"})
    theReg->DeleteValue("Protocol\\Multipoint\\USB", key);
  const uint32_t rateBefore = sim->GetStatus().host_baud;

  TAG_CMUPARAMS* cps = host.Connect("USB0");
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  TAG_CMUCHANNEL* ch = cps->pChannel;
  // The channel's fields are packed: the int ones are compared as copies.
  EXPECT_EQ(KV_MODEL_WINCE, int{ch->nModel});
  EXPECT_EQ(2, int{ch->nMedia});
  EXPECT_EQ(1, ch->bUsb);
  EXPECT_EQ(1, ch->bFixedBaud);
  EXPECT_EQ(0, ch->bComPort);
  EXPECT_EQ(sim->SlavePath(), ch->szDevice);
  EXPECT_THAT(host.LogText(cps), HasSubstr("no model specified in channel, use WinCE for USB port"));

  // The portable's tty is locked: another opener is refused while the
  // channel has it.
  EXPECT_EQ(0, OpenUSBCommPort(0, nullptr));
  EXPECT_EQ(EBUSY, errno);

  GetPortableDir(cps, "A::\\", nullptr);
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_EQ(1, host.Host().Count(KVN_DIR_CHAIN)) << Join(host.Errors());

  const std::string pc = host.Dir() + "/ORDERS.DAT";
  // A few packets each way (uploads from a WinCE portable run slowly on a
  // pseudo-terminal whatever the medium).
  const Bytes data = RandomBytes(3000, 12);
  WriteBytes(pc, data);
  ASSERT_EQ(1, DownloadFile(cps, pc.c_str(), "A::\\ORDERS.DAT", nullptr, nullptr));
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_EQ(data, ReadBytes(cfg.disk_dir + "/ORDERS.DAT")) << Join(host.Errors());
  EXPECT_EQ(5, int{ch->nTimingRetry});
  EXPECT_EQ(0, int{ch->nTimingBetween});
  EXPECT_EQ(0, int{ch->nTimingReplyAck});

  const std::string back = host.Dir() + "/BACK.DAT";
  ASSERT_EQ(1, UploadFile(cps, "A::\\ORDERS.DAT", back.c_str(), nullptr, nullptr));
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_EQ(data, ReadBytes(back)) << Join(host.Errors());

  EXPECT_THAT(host.Errors(), ::testing::IsEmpty());
  for (int code : {KVN_SEND_ACTIVITY, KVN_RECV_ACTIVITY, KVN_ACTIVITY_UPDATE}) EXPECT_EQ(0, host.Host().Count(code));
  EXPECT_EQ(1, ModifySerialBaud(ch, 115200));         // a fixed speed: nothing is changed
  EXPECT_EQ(rateBefore, sim->GetStatus().host_baud);  // the line speed was never set
  EXPECT_TRUE(IsCommPortAvailable("USB7"));
  host.Disconnect(cps);
}

TEST_F(UsbChannel, NoSuchDeviceFailsTheOpen) {
  EXPECT_EQ(nullptr, host.Connect("USB1"));
  ASSERT_TRUE(host.Host().Flush());
  EXPECT_THAT(Join(host.Errors()), HasSubstr("Open port [USB1] failed!"));
  // USB0 is still there for the next opener.
  TAG_CMUPARAMS* cps = host.Connect("usb0");
  EXPECT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
}

}  // namespace
}  // namespace kvtest
