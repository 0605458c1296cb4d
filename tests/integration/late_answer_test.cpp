// Requests sent straight on the line (set portable's line then clock, the
// KV-610 listing and directory commands) whose answer comes after their
// time-out: the late answer is read off before the next request and never
// taken for that request's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "families/common/listing.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::ElementsAre;

// The simulator's next reply comes ms late (after its turnaround).
void DelayNextReply(TransferRig& rig, int ms) {
  const uint64_t before = rig.RepliesSoFar();
  rig.Reconfigure([&](kvsim::Config& c) {
    c.faults.delay_reply = static_cast<int>(before) + 1;
    c.faults.delay_ms = ms;
  });
}

// ---------------------------------------------------------------------------
// Set portable: the line request's answer comes half a second after its
// time-out of 2 s; the clock request follows it.
// ---------------------------------------------------------------------------
struct LineThenClockCase {
  const char* name;
  DWORD maxBaud;  // highest rate the portable accepts
  DWORD baud;     // the rate asked for
  bool clockSet;  // the portable takes the clock request
};

void PrintTo(const LineThenClockCase& c, std::ostream* os) { *os << c.name; }

class LateLineAnswer : public ::testing::TestWithParam<LineThenClockCase> {};

TEST_P(LateLineAnswer, TheClockIsToldByItsOwnAnswer) {
  const LineThenClockCase& c = GetParam();
  TransferRig rig;
  kvsim::Config cfg;
  cfg.max_baud = c.maxBaud;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  TAG_SETPORTABLEDATA request{};
  request.bSetComm = 1;
  request.dwBaud = c.baud;
  request.bSetTime = 1;
  snprintf(request.szTime, sizeof request.szTime, "%s", "20260704120000");
  DelayNextReply(rig, 2500);
  const DirectRun run = RunOnChannel(rig.cps, [&](TAG_CMUCHANNEL* ch) { return _SetPortableKV510(ch, &request); });
  const std::string clock = rig.Sim().GetStatus().clock;
  EXPECT_EQ(clock, c.clockSet ? "20260704120000" : "");
  // Done exactly when the portable's clock was set.
  EXPECT_EQ(run.result, c.clockSet ? 1 : 0) << Join(rig.host.Errors());
}

INSTANTIATE_TEST_SUITE_P(Lines, LateLineAnswer,
                         ::testing::Values(
                             // The refusal comes late; the clock is set and says so.
                             LineThenClockCase{"RefusedLate", 38400, 57600, true},
                             // The acceptance comes late: the portable went to the new rate and
                             // never hears the clock request, which the late acceptance must
                             // not answer.
                             LineThenClockCase{"AcceptedLate", 115200, 19200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// KV-610: a directory command answered after its 15 s, then a listing; a
// listing request answered after its 2 s, then a directory command.
// ---------------------------------------------------------------------------
struct Kv610Rig : TransferRig {
  bool Start610() {
    kvsim::Config cfg;
    cfg.model = "KV-610";
    if (!Start(cfg)) return false;
    WriteBytes(Disk("DATA/ONE.TXT"), TextBytes("one"));
    WriteBytes(Disk("DATA/TWO.TXT"), TextBytes("two"));
    return true;
  }
  // The files a listing of A::\DATA\ gives the host.
  std::vector<std::string> ListData() {
    std::mutex m;
    std::vector<std::string> names;
    host.Host().SetSendHandler([&](const Note& n) -> LRESULT {
      if (n.message == WM_KVCMU && n.code == KVN_DIR_105) {
        const std::string text = reinterpret_cast<const TAG_DIRBLOCK*>(n.lParam)->szText;
        std::lock_guard<std::mutex> lock(m);
        names.push_back(text.substr(0, text.find('\t')));
      }
      return 0;
    });
    std::snprintf(Channel()->szPortable, sizeof Channel()->szPortable, "%s", "A::\\DATA\\");
    RunOnChannel(cps, [](TAG_CMUCHANNEL* ch) { return _GetPortableDirKV610(ch); });
    host.Host().SetSendHandler(nullptr);
    std::lock_guard<std::mutex> lock(m);
    return names;
  }
};

TEST(LateKv610Answer, ALateDirectoryAnswerIsNotTheListing) {
  Kv610Rig rig;
  ASSERT_TRUE(rig.Start610()) << Join(rig.host.Errors());
  DelayNextReply(rig, 15500);
  const DirectRun made = RunOnChannel(rig.cps, [](TAG_CMUCHANNEL* ch) { return _MakeDirKV610(ch, "FORMS"); });
  EXPECT_EQ(made.result, 0);  // no answer in time
  EXPECT_TRUE(std::filesystem::is_directory(rig.Disk("FORMS")));
  EXPECT_THAT(rig.ListData(), ElementsAre("ONE.TXT", "TWO.TXT"));
}

TEST(LateKv610Answer, ALateListingAnswerIsNotTheDirectoryCommands) {
  Kv610Rig rig;
  ASSERT_TRUE(rig.Start610()) << Join(rig.host.Errors());
  DelayNextReply(rig, 2500);
  rig.ListData();
  const DirectRun made = RunOnChannel(rig.cps, [](TAG_CMUCHANNEL* ch) { return _MakeDirKV610(ch, "FORMS"); });
  EXPECT_TRUE(std::filesystem::is_directory(rig.Disk("FORMS")));
  EXPECT_EQ(made.result, 1) << Join(rig.host.Errors());
  EXPECT_THAT(rig.ListData(), ElementsAre("ONE.TXT", "TWO.TXT"));
}

}  // namespace
}  // namespace kvtest
