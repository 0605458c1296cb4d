// Polling a simulated KV-510 through a thread channel: PollData queues the
// poll, the worker runs it, the collected data end up in the PC file.
#include <gtest/gtest.h>

#include <string>

#include "kvcmu/kvcmu.h"
#include "support/simhost.h"
#include "support/tempdir.h"

namespace {

class PollSim : public ::testing::Test {
 protected:
  // A KV-510 that hands out records (an empty one answers EOT once).
  TAG_CMUPARAMS* Connect(std::vector<std::string> records, bool endMark = true) {
    kvsim::Config cfg;
    cfg.model = "KV-510";
    cfg.disk_dir = host.MakeDir("disk");
    cfg.poll_records = std::move(records);
    cfg.poll_end_mark = endMark;
    port = host.AddPortable(cfg);
    TAG_CMUPARAMS* cps = host.Connect(port);
    EXPECT_TRUE(cps && kvtest::SimHost::Connected(cps)) << kvtest::Join(host.Errors());
    file = host.Dir() + "/polled.dat";
    return cps;
  }
  int EchoesAfterEot() {
    int naks = 0;
    bool afterEot = false;
    for (const auto& e : host.Sim(port).Transcript()) {
      if (!e.from_host && e.bytes == std::vector<uint8_t>{0x04}) afterEot = true;
      if (e.from_host && afterEot && e.bytes == std::vector<uint8_t>{0x15}) ++naks, afterEot = false;
    }
    return naks;
  }

  kvtest::SimHost host;
  std::string port, file;
};

TEST_F(PollSim, RecordsEotAndLineEndsReachTheFile) {
  TAG_CMUPARAMS* cps = Connect({"ABC\n", "", "DEF\r\n", "GHI"});
  ASSERT_TRUE(cps);
  EXPECT_EQ(PollData(cps, file.c_str(), nullptr), 1);
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_EQ(kvtest::ReadFile(file), "ABC\r\nDEF\r\nGHI");
  EXPECT_TRUE(host.Errors().empty()) << kvtest::Join(host.Errors());
  const auto reports = host.Reports();
  EXPECT_NE(std::find(reports.begin(), reports.end(), "Polling completed"), reports.end()) << kvtest::Join(reports);
  const auto status = host.Texts(KVN_STATUS);
  // Received bytes count what the portable sent, end mark included.
  EXPECT_NE(std::find(status.begin(), status.end(), "Polled bytes: 13"), status.end()) << kvtest::Join(status);
  EXPECT_EQ(EchoesAfterEot(), 1) << "the EOT answer is acknowledged with NAK";
}

TEST_F(PollSim, AppendInLowerCaseKeepsTheFile) {
  TAG_CMUPARAMS* cps = Connect({"new"});
  ASSERT_TRUE(cps);
  ASSERT_TRUE(kvtest::WriteFile(file, "old,"));
  EXPECT_EQ(PollData(cps, file.c_str(), "append"), 1);
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_EQ(kvtest::ReadFile(file), "old,new");
}

TEST_F(PollSim, StopWhilePollingKeepsWhatCame) {
  TAG_CMUPARAMS* cps = Connect({"kept"}, false);  // then EOT for ever
  ASSERT_TRUE(cps);
  EXPECT_EQ(PollData(cps, file.c_str(), nullptr), 1);
  ASSERT_TRUE(host.WaitForCode(KVN_STATUS1, 20000, "Polled bytes: 4"));
  StopChannelTask(cps);
  ASSERT_TRUE(host.WaitIdle(cps, 20000));
  EXPECT_EQ(kvtest::ReadFile(file), "kept");
  EXPECT_TRUE(host.Errors().empty()) << kvtest::Join(host.Errors());
  EXPECT_TRUE(kvtest::SimHost::Connected(cps)) << "a stop ends the poll, not the thread channel";
}

}  // namespace
