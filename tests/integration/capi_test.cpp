// The C interface (kvcmu_c.h) against a simulated KV-510: a channel that
// connects, lists, downloads and uploads with every notification handed
// over as a plain record; the poll function's three answers; a stop; and
// the calls that must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvcmu/kvcmu_c.h"
#include "support/simhost.h"
#include "support/tempdir.h"

namespace {

// Every notification until the channel is idle and nothing is left.
std::vector<kvcmu_notification> Drain(kvcmu_channel* ch) {
  std::vector<kvcmu_notification> all;
  kvcmu_notification n;
  int got;
  while ((got = kvcmu_next(ch, &n, 60000)) >= 0)
    if (got == 1) all.push_back(n);
  return all;
}

std::vector<std::string> TextsOf(const std::vector<kvcmu_notification>& all, int code) {
  std::vector<std::string> texts;
  for (const auto& n : all)
    if (n.code == code) texts.push_back(n.text);
  return texts;
}

class CInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvsim::Config cfg;
    cfg.disk_dir = disk_;
    cfg.pace = pace_;
    kvtest::WriteFile(disk_ + "/STOCK.DAT", "item;1\r\nitem;2\r\n");
    port_ = host_.AddPortable(cfg);
  }
  kvtest::SimHost host_;
  std::string disk_ = host_.MakeDir("disk");
  uint32_t pace_ = 0;
  std::string port_;
};

TEST_F(CInterfaceTest, ConnectsListsDownloadsAndUploads) {
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  std::vector<kvcmu_notification> all = Drain(ch);
  ASSERT_EQ(kvcmu_connected(ch), 1) << testing::PrintToString(TextsOf(all, 3205));
  EXPECT_EQ(kvcmu_model(ch), 151);
  EXPECT_STREQ(kvcmu_model_name(kvcmu_model(ch)), "KV-510");
  ASSERT_EQ(TextsOf(all, 300).size(), 1u);
  EXPECT_NE(TextsOf(all, 300)[0].find("KV-510"), std::string::npos);

  ASSERT_EQ(kvcmu_list_dir(ch, "A::\\"), 1);
  all = Drain(ch);
  bool listed = false;
  for (const std::string& line : TextsOf(all, 105)) listed = listed || line.find("STOCK.DAT") != std::string::npos;
  EXPECT_TRUE(listed) << testing::PrintToString(TextsOf(all, 105));
  for (const auto& n : all) {
    if (n.code == 105) {
      EXPECT_EQ(n.sent, 1);
    }  // listing lines are sent, the worker waits for them
  }

  const std::string pcFile = host_.Dir() + "/orders.dat";
  kvtest::WriteFile(pcFile, "order;1;42\r\n");
  ASSERT_EQ(kvcmu_download(ch, pcFile.c_str(), "A::\\ORDERS.DAT", "OVERWRITE"), 1);
  all = Drain(ch);
  EXPECT_TRUE(TextsOf(all, 3205).empty()) << TextsOf(all, 3205)[0];
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/ORDERS.DAT"), "order;1;42\r\n");
  long long range = -1;
  for (const auto& n : all)
    if (n.code == 3212) range = n.value;
  EXPECT_EQ(range, 12);  // the file's size
  EXPECT_EQ(TextsOf(all, 217), std::vector<std::string>{"A::\\ORDERS.DAT"});

  const std::string back = host_.Dir() + "/stock.dat";
  ASSERT_EQ(kvcmu_upload(ch, "A::\\STOCK.DAT", back.c_str(), nullptr), 1);
  all = Drain(ch);
  EXPECT_EQ(kvtest::ReadFile(back), "item;1\r\nitem;2\r\n");
  kvcmu_notification n;
  EXPECT_EQ(kvcmu_next(ch, &n, 0), -1);  // idle and drained
  kvcmu_close(ch);
}

class CInterfacePacedTest : public CInterfaceTest {
 protected:
  CInterfacePacedTest() { pace_ = 1200; }  // about 120 bytes a second
};

TEST_F(CInterfacePacedTest, PollsWithoutWaitingAndStops) {
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  Drain(ch);
  ASSERT_EQ(kvcmu_connected(ch), 1);
  const std::string pcFile = host_.Dir() + "/big.dat";
  kvtest::WriteFile(pcFile, std::string(20000, 'x'));  // minutes on this line
  ASSERT_EQ(kvcmu_download(ch, pcFile.c_str(), "A::\\BIG.DAT", "OVERWRITE"), 1);
  // With no time to wait, the poll hands over what has come and then says
  // "nothing yet" while the channel works.
  kvcmu_notification n;
  int got;
  bool progress = false;
  while ((got = kvcmu_next(ch, &n, 0)) == 1 || !progress) {
    ASSERT_GE(got, 0) << "the download ended early";
    progress = progress || (got == 1 && n.code == 3213);
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(kvcmu_busy(ch), 1);
  ASSERT_EQ(kvcmu_stop(ch), 1);
  Drain(ch);  // ends: the stop ends the task
  EXPECT_EQ(kvcmu_busy(ch), 0);
  kvcmu_close(ch);
}

TEST_F(CInterfaceTest, APortDeviceOfTheRunComesBeforeTheSetting) {
  const std::string device = host_.Sim(port_).SlavePath();
  const std::string missing = host_.Dir() + "/no-such-tty";
  ASSERT_EQ(kvcmu_set_setting("Ports", port_.c_str(), missing.c_str()), 1);
  ASSERT_EQ(kvcmu_set_port_device(port_.c_str(), device.c_str()), 1);
  kvcmu_channel* ch = kvcmu_open(port_.c_str(), "A::\\");
  ASSERT_NE(ch, nullptr);
  Drain(ch);
  EXPECT_EQ(kvcmu_connected(ch), 1);
  kvcmu_close(ch);
  char value[256];
  kvcmu_get_setting("Ports", port_.c_str(), "", value, sizeof value);
  EXPECT_EQ(std::string(value), missing);  // the store keeps its own
  // Without the mapping the setting names the tty again, which is not there.
  ASSERT_EQ(kvcmu_set_port_device(port_.c_str(), nullptr), 1);
  EXPECT_EQ(kvcmu_open(port_.c_str(), "A::\\"), nullptr);
  EXPECT_EQ(kvcmu_set_port_device("USB0", device.c_str()), 0);
}

TEST(CInterface, Refuses) {
  EXPECT_EQ(kvcmu_open("COM1", "not a portable path"), nullptr);
  EXPECT_EQ(kvcmu_open(nullptr, "A::\\"), nullptr);
  kvcmu_notification n;
  EXPECT_EQ(kvcmu_next(nullptr, &n, 0), -1);
  EXPECT_EQ(kvcmu_download(nullptr, "/x", "A::\\X", nullptr), 0);
  EXPECT_EQ(kvcmu_list_dir(nullptr, "A::\\"), 0);
  EXPECT_EQ(kvcmu_busy(nullptr), 0);
  EXPECT_EQ(kvcmu_set_home(""), 0);
  kvcmu_close(nullptr);
  EXPECT_STREQ(kvcmu_code_name(3205), "error");
  char value[8];
  EXPECT_EQ(kvcmu_get_setting("CInterface", "ABSENT", "a default", value, sizeof value), 9);
  EXPECT_STREQ(value, "a defau");  // cut to the buffer, NUL-terminated
}

}  // namespace
