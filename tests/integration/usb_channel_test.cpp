// A thread channel on "USB0": the test enumerator's fake device points at a
// simulated WinCE portable's pseudo-terminal. The channel seeks a WinCE
// portable without a stored model, never touches the line speed, posts no
// line activity, takes the USB timing defaults, and lists, downloads and
// uploads like any other channel.
#include <ctype.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "media/serial.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;

class UsbCradle : public ::testing::Test {
 protected:
  // A simulated portable of model behind "USB0", its tty at baud as its
  // driver set it (0: as the pseudo-terminal came; a WinCE portable answers
  // at any rate).
  void StartPortable(const char* model, uint32_t baud = 9600, bool seekReport = true) {
    cfg.model = model;
    cfg.seek_report = seekReport;
    cfg.baud = baud;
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

class UsbChannel : public UsbCradle {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartPortable("WinCE", 0)); }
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

// Cradles where portables of every family are put ("Settings"/
// "USB_SEEKALLFAMILIES" 1): a USB channel finds and identifies whichever
// portable answers, the family of the model stored for the port first.
struct MixedCase {
  const char* model;   // the portable in the cradle
  const char* stored;  // AutoSeek\USB0 "PORTABLE_MODEL" before; "": none
  int expected;
  bool seekReport = true;  // the portable's answer to the seek tells its model
};

class UsbAnyFamily : public UsbCradle, public ::testing::WithParamInterface<MixedCase> {};

TEST_P(UsbAnyFamily, FindsAndIdentifiesThePortable) {
  const MixedCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartPortable(c.model, 9600, c.seekReport));
  ASSERT_TRUE(WriteFile(cfg.disk_dir + "/ORDERS.DAT", "12345\r\n"));
  theReg->WriteInt("Settings", "USB_SEEKALLFAMILIES", 1);
  if (*c.stored) {
    // As a connection to that portable left the port's section.
    theReg->WriteString("AutoSeek\\USB0", "PORTABLE_MODEL", c.stored);
    theReg->WriteInt("AutoSeek\\USB0", "AUTODETECTPORTABLE", 0);
  }

  TAG_CMUPARAMS* cps = host.Connect("USB0");
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << host.LogText(cps);
  EXPECT_EQ(c.expected, int{cps->pChannel->nModel});
  EXPECT_NE(0, cps->pChannel->szTitle[0]);
  EXPECT_EQ(GetPortableModelName(c.expected),
            std::string(theReg->GetString("AutoSeek\\USB0", "PORTABLE_MODEL", "").c_str()));
  // The family's own listing runs on the channel to its end.
  GetPortableDir(cps, "A::\\", nullptr);
  ASSERT_TRUE(host.WaitIdle(cps));
  ASSERT_TRUE(host.Host().Flush());
  const std::vector<TAG_TASKOUTCOME> outcomes = host.Host().Outcomes();  // as the host window took them
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(KV_END_DONE, int{outcomes.back().nEnd}) << Join(host.Errors());
  EXPECT_THAT(host.Errors(), ::testing::IsEmpty());
  const std::string first = host.LogText(cps);
  host.Disconnect(cps);

  // The next docking starts from the model found: its family answers the
  // first probe, no other family is asked.
  cps = host.Connect("USB0");
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << host.LogText(cps);
  EXPECT_EQ(c.expected, int{cps->pChannel->nModel});
  std::string second = host.LogText(cps);
  if (second.compare(0, first.size(), first) == 0) second.erase(0, first.size());
  EXPECT_THAT(second, ::testing::Not(HasSubstr("autoseek, try family")));
  host.Disconnect(cps);
}

INSTANTIATE_TEST_SUITE_P(
    Cradles, UsbAnyFamily,
    ::testing::Values(MixedCase{"KV-510", "", KV_MODEL_KV510}, MixedCase{"KV-610", "", KV_MODEL_KV610},
                      MixedCase{"KV-715", "", KV_MODEL_KV715}, MixedCase{"WinCE", "", KV_MODEL_WINCE},
                      // another portable than the one last found there
                      MixedCase{"KV-715", "KV-510", KV_MODEL_KV715}, MixedCase{"KV-510", "KV-715", KV_MODEL_KV510},
                      MixedCase{"KV-510", "WinCE", KV_MODEL_KV510}, MixedCase{"KV-610", "KV-510", KV_MODEL_KV610},
                      // known by its title only
                      MixedCase{"KV-610", "KV-510", KV_MODEL_KV610, false},
                      MixedCase{"WinCE", "KV-610", KV_MODEL_WINCE}),
    [](const auto& info) {
      std::string name = std::string(info.param.model) + "_after_" + (*info.param.stored ? info.param.stored : "none") +
                         (info.param.seekReport ? "" : "_by_title");
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Without the setting a USB channel seeks a WinCE portable only: a KV-510
// in the cradle is not found, and the WinCE seek asks nothing else.
TEST_F(UsbCradle, OnlyWinCEWithoutTheSetting) {
  ASSERT_NO_FATAL_FAILURE(StartPortable("KV-510"));
  TAG_CMUPARAMS* cps = host.Connect("USB0");
  ASSERT_NE(nullptr, cps);
  EXPECT_FALSE(SimHost::Connected(cps));
  const std::string log = host.LogText(cps);
  EXPECT_THAT(log, HasSubstr("no model specified in channel, use WinCE for USB port"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("autoseek, try family")));
  host.Disconnect(cps);
}

}  // namespace
}  // namespace kvtest
