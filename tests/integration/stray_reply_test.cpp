// A portable that repeats an answer between two requests of one exchange
// (a late reply, a duplicated one): what waits on the line before a request
// answers an earlier one and must not be read as the next request's answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "families/common/listing.h"
#include "kvsim.h"
#include "protocol/channel.h"
#include "support/hostrecorder.h"
#include "support/library_env.h"
#include "support/listing_line.h"
#include "support/tempdir.h"

namespace {

using kvtest::LineChannel;

// The simulator that repeats its last reply at the first pause between two
// file-length requests of a listing (the pause of 3 ms after each file).
std::atomic<kvsim::Simulator*> gRepeater{nullptr};
std::atomic<int> gRepeats{0};

void RepeatAtThePauseAfterAFile(const TAG_CMUCHANNEL*, int ms, bool) {
  kvsim::Simulator* sim = gRepeater.load();
  if (ms == 3 && sim && gRepeats.load() == 0 && sim->RepeatLastReply()) ++gRepeats;
}

class StrayReply : public kvtest::LibraryTest {
 protected:
  void TearDown() override {
    kv::SetPauseObserver(nullptr);
    gRepeater = nullptr;
    line.reset();
    sim.reset();
    kvtest::LibraryTest::TearDown();
  }
  std::unique_ptr<kvsim::Simulator> sim;
  std::unique_ptr<LineChannel> line;
};

TEST_F(StrayReply, ARepeatedAnswerIsNotTakenForTheNextOne) {
  kvsim::Config cfg;
  cfg.model = "KV-510";
  cfg.free_kb = 777;
  cfg.disk_dir = home().Join("disk");
  ASSERT_EQ(mkdir(cfg.disk_dir.c_str(), 0755), 0);
  ASSERT_TRUE(kvtest::WriteFile(cfg.disk_dir + "/ALPHA.TXT", std::string(10, 'a')));
  ASSERT_TRUE(kvtest::WriteFile(cfg.disk_dir + "/BETA.DAT", std::string(300, 'b')));
  sim = std::make_unique<kvsim::Simulator>(cfg);
  std::string error;
  ASSERT_TRUE(sim->Start(&error)) << error;
  line = std::make_unique<LineChannel>(sim->SlavePath(), KV_MODEL_KV310);
  ASSERT_TRUE(line->Open()) << kvtest::Join(line->Texts(KVN_ERROR));

  gRepeats = 0;
  gRepeater = sim.get();
  kv::SetPauseObserver(RepeatAtThePauseAfterAFile);
  EXPECT_EQ(_GetPortableDirKV510(line->ch()), 1);
  kv::SetPauseObserver(nullptr);
  line->Pump();
  ASSERT_EQ(gRepeats.load(), 1) << "the simulator repeated nothing";
  // The length of ALPHA.TXT came twice; BETA.DAT and the free space are
  // still their own.
  EXPECT_EQ(line->Texts(KVN_DIR_105), (std::vector<std::string>{"ALPHA.TXT\t10\t", "BETA.DAT\t300\t"}));
  EXPECT_EQ(line->Texts(KVN_DISK_LINE), (std::vector<std::string>{"*\t\t777\t\t\t\t"}));
}

}  // namespace
