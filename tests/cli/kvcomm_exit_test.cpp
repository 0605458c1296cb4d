// What kvcomm tells its caller: the exit status of a run ended by a signal
// (128 + the signal), the counts of the JSON result each in its own field,
// and the early checks naming every bad source, not only the first.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cli/kvcomm_fixture.h"

namespace kvcli {
namespace {

TEST_F(KvcommTest, ASignalEndsTheRunWith128PlusItsNumber) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    SCOPED_TRACE(strsignal(c.signal));
    kvsim::Config cfg = Config();
    cfg.pace = 1200;  // about 120 bytes a second: the download would take a minute
    StartSim(cfg);
    kvtest::WriteFile(pc_ + "/BIG.DAT", std::string(8000, 'b'));
    Process p(With({"download", pc_ + "/BIG.DAT", "A::\\BIG.DAT"}), home_);
    ASSERT_TRUE(WaitForDataPackets(2));
    p.Signal(c.signal);
    const Result r = p.Wait(60000);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(kvtest::ReadFile(disk_ + "/BIG.DAT"), std::string(8000, 'b'));
    sim_->Stop();
    sim_.reset();
  }
}

// One file sent, one skipped (it exists on the portable), none failed; then
// one sent and one failed: each count stands in its own field.
TEST_F(KvcommTest, TheJsonResultCountsEachOutcomeInItsField) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/ONE.DAT", "one");
  kvtest::WriteFile(pc_ + "/HELLO.TXT", "other");
  const Result down = Kv({"--json", "download", pc_ + "/ONE.DAT", pc_ + "/HELLO.TXT", "A::\\"});
  EXPECT_EQ(down.status, 3) << Show(down);
  EXPECT_NE(down.out.find("\"done\":1,\"skipped\":1,\"failed\":0,"), std::string::npos) << down.out;

  fs::create_directories(pc_ + "/back");
  const Result up = Kv({"--json", "upload", "ONE.DAT", "NONE.DAT", pc_ + "/back"});
  EXPECT_EQ(up.status, 1) << Show(up);
  EXPECT_NE(up.out.find("\"done\":1,\"skipped\":0,\"failed\":1,"), std::string::npos) << up.out;
}

// Every source that cannot be sent is named before the line is touched.
TEST_F(KvcommTest, EveryBadSourceIsNamed) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/GOOD.DAT", "good");
  const Result r = Kv({"download", pc_ + "/NONE1.DAT", pc_ + "/GOOD.DAT", pc_ + "/NONE2.DAT", "A::\\"});
  EXPECT_EQ(r.status, 1) << Show(r);
  for (const char* name : {"/NONE1.DAT", "/NONE2.DAT"})
    EXPECT_NE(r.err.find("kvcomm: cannot open " + pc_ + name + ": No such file or directory\n"), std::string::npos)
        << Show(r);
  EXPECT_EQ(sim_->GetCounters().frames_in, 0u) << "the line was used";
  EXPECT_FALSE(fs::exists(disk_ + "/GOOD.DAT"));
}

}  // namespace
}  // namespace kvcli
