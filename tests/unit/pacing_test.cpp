// The rules of the adaptive pauses, packet by packet, on a channel without a
// line: where a pause starts, how it moves on accepted and refused packets,
// what is stored for the portable, and when it does not adapt.
#include "protocol/pacing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/taskrecord.h"
#include "media/uploadtarget.h"
#include "support/library_env.h"

namespace {

using kv::Pause;

constexpr int kConfigured = 50;

class PacingTest : public kvtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    std::strcpy(ch_->szPort, "COM1");
    ch_->nModel = KV_MODEL_KV510;
    KvFlagSet(ch_->bCrcProtocol, 1);
  }
  TAG_CMUCHANNEL* ch() { return ch_.get(); }
  int Next(Pause which = Pause::kBetweenPackets, int configured = kConfigured) {
    return kv::AdaptivePause(ch(), which, configured);
  }

 private:
  std::unique_ptr<TAG_CMUCHANNEL> ch_ = std::make_unique<TAG_CMUCHANNEL>();
};

TEST_F(PacingTest, HalvesWhileAcceptedBacksOffOnARefusalAndKeepsWhatItLearned) {
  {
    kv::PacingScope scope(ch(), kv::FrameCheck::kNegotiated);
    // Half the configured pause, then halved with every first-attempt ACK.
    for (int want : {25, 12, 6, 3, 1, 0, 0}) {
      EXPECT_EQ(want, Next());
      kv::PacingAccepted(ch(), true);
    }
    // A refusal puts it back to the configured pause at once.
    EXPECT_EQ(0, Next());
    kv::PacingRefused(ch());
    EXPECT_EQ(kConfigured, Next());
    // A packet accepted only after a retry moves nothing.
    kv::PacingAccepted(ch(), false);
    EXPECT_EQ(kConfigured, Next());
    // Then down in steps, never below two more than the refused pause.
    int last = kConfigured;
    for (int i = 0; i < 100; ++i) {
      kv::PacingAccepted(ch(), true);
      const int now = Next();
      EXPECT_LE(now, last);
      EXPECT_GE(now, 2);
      last = now;
    }
    EXPECT_EQ(2, last);
    // Never above the configured pause, also when that is lowered.
    EXPECT_EQ(1, Next(Pause::kBetweenPackets, 1));
    EXPECT_EQ(kv::CurrentAdaptivePause(ch(), Pause::kBetweenPackets), 1);
    EXPECT_EQ(1, Next(Pause::kBetweenPackets, kConfigured));
    scope.Finish(true);
  }
  EXPECT_EQ(1, kv::LearnedPause(ch(), Pause::kBetweenPackets));
  EXPECT_EQ(-1, kv::CurrentAdaptivePause(ch(), Pause::kBetweenPackets));

  {
    // The next transfer starts at the learned pause but keeps above the
    // refused one; it fails (the scope ends without Finish).
    kv::PacingScope scope(ch(), kv::FrameCheck::kNegotiated);
    EXPECT_EQ(2, Next());
  }
  EXPECT_EQ(kConfigured, kv::LearnedPause(ch(), Pause::kBetweenPackets));
  {
    kv::PacingScope scope(ch(), kv::FrameCheck::kNegotiated);
    EXPECT_EQ(kConfigured, Next());
    kv::PacingAccepted(ch(), true);
    EXPECT_LT(Next(), kConfigured);
    scope.Finish(true);
  }
  // Another portable (a portable ID of its own) learns on its own.
  std::strcpy(ch()->szPortableID, "{other}");
  EXPECT_EQ(-1, kv::LearnedPause(ch(), Pause::kBetweenPackets));
}

// Only the pauses waited since the portable's last answer move with it.
TEST_F(PacingTest, AnAnswerMovesThePausesWaitedBeforeIt) {
  kv::PacingScope scope(ch(), kv::FrameCheck::kStrong);
  EXPECT_EQ(25, Next(Pause::kBetweenPackets));
  EXPECT_EQ(10, Next(Pause::kBetweenBlocks, 20));
  kv::PacingAccepted(ch(), true);
  EXPECT_EQ(5, Next(Pause::kBetweenBlocks, 20));
  kv::PacingRefused(ch());
  EXPECT_EQ(20, Next(Pause::kBetweenBlocks, 20));
  EXPECT_EQ(12, Next(Pause::kBetweenPackets));
  // A refusal with nothing waited since the last answer moves nothing.
  kv::PacingAccepted(ch(), true);
  kv::PacingRefused(ch());
  EXPECT_EQ(6, Next(Pause::kBetweenPackets));
}

TEST_F(PacingTest, TheSettingAndTheFrameFormDecideWhetherItAdapts) {
  const struct {
    const char* name;
    kv::FrameCheck check;
    bool crc;
    int setting;  // -1: not set
    int first;    // the first pause of 50
  } cases[] = {
      {"CRC form", kv::FrameCheck::kNegotiated, true, -1, 25},
      {"checksum form", kv::FrameCheck::kNegotiated, false, -1, kConfigured},
      {"checksum form, asked", kv::FrameCheck::kNegotiated, false, 1, 25},
      {"CRC form, off", kv::FrameCheck::kNegotiated, true, 0, kConfigured},
      {"KV715 family", kv::FrameCheck::kStrong, false, -1, 25},
      {"KV715 family, off in the port's own section", kv::FrameCheck::kStrong, false, 0, kConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    theReg->DeleteValue("Protocol\\Multipoint\\COM1", kv::kAdaptiveKey);
    if (c.setting >= 0) theReg->WriteInt("Protocol\\Multipoint\\COM1", kv::kAdaptiveKey, static_cast<DWORD>(c.setting));
    KvFlagSet(ch()->bCrcProtocol, c.crc ? 1 : 0);
    std::snprintf(ch()->szPortableID, sizeof ch()->szPortableID, "%s", c.name);  // nothing learned yet
    kv::PacingScope scope(ch(), c.check);
    EXPECT_EQ(c.first, Next());
  }
  // Outside a transfer every pause is the configured one.
  EXPECT_EQ(kConfigured, Next());
}

}  // namespace
