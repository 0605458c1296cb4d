// Disk and program information of simulated portables.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/tasks.h"
#include "platform/clock.h"
#include "support/simframes.h"
#include "support/simhost.h"

namespace {

using kvtest::Join;
using kvtest::SimHost;

// Test cases show by their names.
template <class Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  return os << c.name;
}

class DevInfoTest : public ::testing::Test {
 protected:
  // Disk lines are sent synchronously: their records live only during the
  // call, so the texts are taken there.
  DevInfoTest() {
    host_.Host().SetSendHandler([this](const kvtest::Note& n) -> LRESULT {
      std::lock_guard<std::mutex> lock(m_);
      sent_.emplace_back(n.code, reinterpret_cast<const TAG_HOSTRECORD*>(n.lParam)->szText);
      return 1;
    });
  }
  ~DevInfoTest() override { host_.Host().SetSendHandler(nullptr); }

  void Open(kvsim::Config cfg) {
    cfg.disk_dir = host_.MakeDir("disk");
    port_ = host_.AddPortable(cfg);
    cps_ = kvtest::ConnectFresh(host_, port_);
    ASSERT_NE(cps_, nullptr) << Join(host_.Errors());
  }

  static kvsim::Config KV610() {
    kvsim::Config cfg;
    cfg.model = "KV-610";
    cfg.disks = {kvsim::Disk{'C', "RAM,2048,1024,12,3   "}, kvsim::Disk{'D', "FLASH,8192,4096,40,5"}};
    return cfg;
  }

  // Texts of the synchronous messages with code, in order.
  std::vector<std::string> Sent(int code) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> texts;
    for (const auto& [c, text] : sent_)
      if (c == code) texts.push_back(text);
    return texts;
  }

  SimHost host_;
  std::mutex m_;
  std::vector<std::pair<int, std::string>> sent_;
  std::string port_;
  TAG_CMUPARAMS* cps_ = nullptr;
};

// ---------------------------------------------------------------------------
// One disk line on request
// ---------------------------------------------------------------------------
struct DiskCase {
  const char* name;
  const char* model;
  const char* path;
  const char* line;    // null: no line, the request fails
  bool error;          // "Retrieve disk info failed!"
  int reason;          // of the failure (KV_REASON_NONE: done)
  const char* answer;  // the portable's answer the outcome carries
};

class DiskLine : public DevInfoTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskLine, AnsweredWith151OrAnError) {
  const DiskCase& c = GetParam();
  kvsim::Config cfg = KV610();
  cfg.model = c.model;
  cfg.free_kb = 777;
  Open(cfg);
  EXPECT_EQ(GetPortableDeviceInfo(cps_, c.path), 0) << "the answer comes only as a notification";
  ASSERT_TRUE(kvtest::WaitTaskEnds(host_.Host(), 2));
  EXPECT_EQ(Sent(KVN_DISK_LINE), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  EXPECT_EQ(host_.Errors(),
            c.error ? std::vector<std::string>{"Retrieve disk info failed!"} : std::vector<std::string>{});
  EXPECT_EQ((bool)cps_->pChannel->bTaskOk, c.line != nullptr);
  const std::vector<TAG_TASKOUTCOME> outcomes = host_.Host().Outcomes();
  ASSERT_FALSE(outcomes.empty());
  const TAG_TASKOUTCOME& o = outcomes.back();
  EXPECT_STREQ(o.szTask, "get portable info");
  EXPECT_EQ(o.nEnd, c.line ? KV_END_DONE : KV_END_FAILED) << o.szReason;
  EXPECT_EQ(o.nReason, c.reason) << GetReasonName(o.nReason) << ": " << o.szReason;
  EXPECT_STREQ(o.szAnswer, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Models, DiskLine,
    ::testing::Values(
        DiskCase{"KV610Disk", "KV-610", "A::\\C", "C\tRAM\t2048\t1024\t12\t3\t", false, KV_REASON_NONE, ""},
        DiskCase{"KV610OtherDisk", "KV-610", "A::\\D", "D\tFLASH\t8192\t4096\t40\t5\t", false, KV_REASON_NONE, ""},
        // The portable answers "No such disk": that answer is the reason.
        DiskCase{"KV610NoSuchDisk", "KV-610", "A::\\E", nullptr, true, KV_REASON_PORTABLE_ANSWER, "No such disk"},
        DiskCase{"KV510FreeSpace", "KV-510", "A::\\", "*\t\t777\t\t\t\t", false, KV_REASON_NONE, ""},
        // The family has no disk request: nothing is asked.
        DiskCase{"WinCENotAsked", "WinCE", "A::\\", nullptr, false, KV_REASON_NOT_SUPPORTED, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The directory listing asks a KV-610 for all of its disks.
TEST_F(DevInfoTest, KV610ListsEveryDisk) {
  Open(KV610());
  SubmitTask(
      cps_, 100, [](TAG_CMUCHANNEL* ch) { return _GetPortableDeviceKV610(ch); }, "list disks");
  KickTaskQueue(cps_);
  ASSERT_TRUE(kvtest::WaitTaskEnds(host_.Host(), 1));
  EXPECT_EQ(Sent(KVN_PORTABLE_INFO),
            (std::vector<std::string>{"C\tRAM\t2048\t1024\t12\t3\t", "D\tFLASH\t8192\t4096\t40\t5\t"}));
  EXPECT_EQ(kvtest::CommandData(host_.Sim(port_), "<DISK>"), (std::vector<std::string>{"", "C", "D"}));
}

// ---------------------------------------------------------------------------
// Program information after the main program was sent
// ---------------------------------------------------------------------------
struct InfoCase {
  const char* name;
  const char* model;
  const char* file;
  int queued;  // 0: the tasks were queued, 1: nothing to do
};

class ProgramInfo : public DevInfoTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(ProgramInfo, ReportedOnlyForMainProgramOfKV310Family) {
  const InfoCase& c = GetParam();
  kvsim::Config cfg;
  cfg.model = c.model;
  cfg.info_text = "SHOP MAIN V3.02";
  Open(cfg);
  ASSERT_EQ(GetPortableInfo(cps_, c.file), c.queued);
  if (c.queued == 1) {
    EXPECT_EQ(GetTasksNum(cps_), 0);
    EXPECT_FALSE(IsChannelBusy(cps_));
    return;
  }
  ASSERT_TRUE(kvtest::WaitTaskEnds(host_.Host(), 2));
  EXPECT_EQ(host_.Reports(), std::vector<std::string>{"Portable info: MAIN V3.02\n"});
  EXPECT_FALSE(cps_->pChannel->bTaskOk);
}

INSTANTIATE_TEST_SUITE_P(Files, ProgramInfo,
                         ::testing::Values(InfoCase{"KV310Main", "KV-310", "/home/shop/prog/main.exe", 0},
                                           InfoCase{"LX380MainOnPortablePath", "LX-380", "A::\\MAIN.EXE", 0},
                                           InfoCase{"KV310OtherFile", "KV-310", "/home/shop/prog/MAIN.DAT", 1},
                                           InfoCase{"KV510Main", "KV-510", "/home/shop/prog/MAIN.EXE", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A task that holds the worker until it is released.
std::atomic<bool> gHeld{false};
std::atomic<bool> gRelease{false};
int HoldWorker(TAG_CMUCHANNEL*) {
  gHeld = true;
  while (!gRelease) Sleep(1);
  return 1;
}

// The program info never counts as done: what follows it in the same pass
// and needs it is dropped.
TEST_F(DevInfoTest, TaskAfterProgramInfoIsDropped) {
  kvsim::Config cfg;
  cfg.model = "KV-310";
  Open(cfg);
  // Both requests are queued while the worker is held, so that they run in
  // one pass of their own.
  gHeld = false;
  gRelease = false;
  SubmitTask(cps_, 999, HoldWorker, "hold");
  KickTaskQueue(cps_);
  while (!gHeld) Sleep(1);
  ASSERT_EQ(GetPortableInfo(cps_, "/pc/MAIN.EXE"), 0);
  EXPECT_EQ(GetPortableDeviceInfo(cps_, "A::\\"), 0);
  gRelease = true;
  ASSERT_TRUE(kvtest::WaitTaskEnds(host_.Host(), 2));
  ASSERT_TRUE(host_.WaitIdle(cps_));
  EXPECT_EQ(host_.Reports(), std::vector<std::string>{"Portable info: MAIN V1.00\n"});
  EXPECT_TRUE(Sent(KVN_DISK_LINE).empty());
  EXPECT_NE(host_.LogText(cps_).find("[get portable info] dropped because previous one failed!"), std::string::npos)
      << host_.LogText(cps_);
}

}  // namespace
