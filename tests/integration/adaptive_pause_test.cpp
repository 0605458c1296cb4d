// Adaptive pauses against a simulated slow portable (one that refuses a
// packet begun too soon after its last reply) and one that keeps up: files
// arrive whole, the library backs off and says so, what it learned stays
// within the configured pause and is kept per portable, a failed transfer
// resets it, and "TIMING_ADAPTIVE" 0 keeps the configured pauses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/taskrecord.h"
#include "protocol/pacing.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int kConfigured = 40;  // TIMING_BETWEENPACKAGES of these tests
constexpr int kSlowMs = 15;      // below the tests' TIMING_RETRY (20): a retried packet is taken

int TooSoon(const kvsim::Simulator& sim) { return CountSummaries(sim, "too soon"); }

// The pauses the log says were refused ("pause KEY of N ms refused").
std::vector<int> RefusedPauses(const std::string& log) {
  std::vector<int> out;
  static const std::regex re("pause TIMING_BETWEENPACKAGES of ([0-9]+) ms refused: back to ([0-9]+) ms");
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
    EXPECT_EQ(kConfigured, std::stoi((*it)[2])) << "a refusal goes back to the configured pause";
  }
  return out;
}

// A transfer rig whose pause between packets is kConfigured.
struct AdaptiveRig : TransferRig {
  AdaptiveRig() { theReg->WriteInt("Protocol\\Multipoint\\COM", "TIMING_BETWEENPACKAGES", kConfigured); }
};

DirectRun Download(TransferRig& rig, const std::string& source, const char* destination) {
  return RunOnChannel(
      rig.cps, [&](TAG_CMUCHANNEL* ch) { return _DownloadFileKV510_v2(ch, source.c_str(), destination, "OVERWRITE"); });
}

DirectRun Upload(TransferRig& rig, const char* source, const std::string& destination) {
  return RunOnChannel(
      rig.cps, [&](TAG_CMUCHANNEL* ch) { return _UploadFileKV510_v2(ch, source, destination.c_str(), "OVERWRITE"); });
}

kvsim::Config SlowCrc(int slowMs) {
  kvsim::Config cfg = FormConfig({"Crc255", 1, 255});
  cfg.slow_ms = slowMs;
  return cfg;
}

int Learned(TransferRig& rig) { return kv::LearnedPause(rig.Channel(), kv::Pause::kBetweenPackets); }

// Against a slow portable both directions arrive whole; the library backed
// off (the portable refused packets, the log has each back-off, the host is
// told once which pause it settled on), and the learned pause is above every
// refused one and never above the configured one.
TEST(AdaptivePauses, SlowPortableGetsWholeFilesAndTheLibraryBacksOff) {
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    AdaptiveRig rig;
    ASSERT_TRUE(rig.Start(SlowCrc(kSlowMs))) << Join(rig.host.Errors());
    const Bytes data = RandomBytes(40000, upload ? 2 : 1);
    DirectRun run;
    if (upload) {
      WriteBytes(rig.Disk("DATA.BIN"), data);
      run = Upload(rig, "A::\\DATA.BIN", rig.Pc("BACK.BIN"));
      EXPECT_EQ(ReadBytes(rig.Pc("BACK.BIN")), data);
    } else {
      WriteBytes(rig.Pc("SOURCE.BIN"), data);
      run = Download(rig, rig.Pc("SOURCE.BIN"), "A::\\DATA.BIN");
      EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), data);
    }
    EXPECT_EQ(1, run.result);
    EXPECT_EQ(KV_TASK_COMPLETED, run.taskState);
    EXPECT_GT(TooSoon(rig.Sim()), 0);
    const std::vector<int> refused = RefusedPauses(rig.host.LogText(rig.cps));
    ASSERT_FALSE(refused.empty()) << "no back-off in the log";
    const int learned = Learned(rig);
    EXPECT_LE(learned, kConfigured);
    for (int r : refused) EXPECT_GT(learned, r);
    ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
    int told = 0;
    for (const std::string& r : rig.host.Reports())
      if (r.find("needed longer pauses") != std::string::npos) {
        ++told;
        EXPECT_THAT(r, HasSubstr("TIMING_BETWEENPACKAGES " + std::to_string(learned) + " ms (configured " +
                                 std::to_string(kConfigured) + " ms"));
        EXPECT_THAT(r, HasSubstr("TIMING_ADAPTIVE 0"));
      }
    EXPECT_EQ(1, told);
  }
}

// A portable that keeps up: the pause comes down, nothing is refused and
// nothing is told; the next transfer starts from the learned pause; a
// failed transfer resets it to the configured one.
TEST(AdaptivePauses, LearnedPauseIsKeptAndAFailedTransferResetsIt) {
  AdaptiveRig rig;
  ASSERT_TRUE(rig.Start(SlowCrc(0))) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(20000, 3);
  WriteBytes(rig.Pc("SOURCE.BIN"), data);
  ASSERT_EQ(1, Download(rig, rig.Pc("SOURCE.BIN"), "A::\\DATA.BIN").result);
  EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), data);
  EXPECT_THAT(RefusedPauses(rig.host.LogText(rig.cps)), IsEmpty());
  const int learned = Learned(rig);
  EXPECT_GE(learned, 0);
  EXPECT_LT(learned, kConfigured / 2) << "the pause did not come down";

  // A portable of another model keeps its own value.
  const int model = rig.Channel()->nModel;
  rig.Channel()->nModel = KV_MODEL_KV715;
  EXPECT_EQ(-1, Learned(rig));
  rig.Channel()->nModel = model;

  // The next transfer fails after all its packets were taken: the
  // portable's end packet counts a byte more than it sent.
  WriteBytes(rig.Disk("UP.BIN"), data);
  rig.Reconfigure([](kvsim::Config& c) { c.faults.end_count_delta = 1; });
  EXPECT_NE(1, Upload(rig, "A::\\UP.BIN", rig.Pc("UP.BIN")).result);
  EXPECT_THAT(RefusedPauses(rig.host.LogText(rig.cps)), IsEmpty());
  EXPECT_EQ(kConfigured, Learned(rig));
}

// "TIMING_ADAPTIVE" 0 keeps the configured pause, and the checksum form does
// not adapt unless asked: nothing is learned, nothing backs off.
TEST(AdaptivePauses, OffWhenSetSoAndForTheChecksumForm) {
  const struct {
    const char* name;
    int proto;
    int setting;  // -1: not set
    bool adapts;
  } cases[] = {
      {"crc, TIMING_ADAPTIVE 0", 1, 0, false},
      {"checksum, default", -1, -1, false},
      {"checksum, TIMING_ADAPTIVE 1", -1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveRig rig;
    if (c.setting >= 0) theReg->WriteInt("Protocol\\Multipoint\\COM", kv::kAdaptiveKey, static_cast<DWORD>(c.setting));
    kvsim::Config cfg = FormConfig({"form", c.proto, 255});
    ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
    const Bytes data = RandomBytes(8000, 4);
    WriteBytes(rig.Pc("SOURCE.BIN"), data);
    ASSERT_EQ(1, Download(rig, rig.Pc("SOURCE.BIN"), "A::\\DATA.BIN").result);
    EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), data);
    if (c.adapts)
      EXPECT_LT(Learned(rig), kConfigured);
    else
      EXPECT_EQ(-1, Learned(rig));
  }
}

// The checksum form's upload, asked to adapt: its control-byte pause after
// every ACK comes down, and the file arrives whole.
TEST(AdaptivePauses, ChecksumUploadAdaptsItsControlBytePauseWhenAsked) {
  AdaptiveRig rig;
  theReg->WriteInt("Protocol\\Multipoint\\COM", kv::kAdaptiveKey, 1);
  ASSERT_TRUE(rig.Start(FormConfig({"Checksum", -1, 255}))) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(6000, 5);
  WriteBytes(rig.Disk("DATA.BIN"), data);
  const DirectRun run = Upload(rig, "A::\\DATA.BIN", rig.Pc("BACK.BIN"));
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(ReadBytes(rig.Pc("BACK.BIN")), data);
  const int learned = kv::LearnedPause(rig.Channel(), kv::Pause::kControlByte);
  EXPECT_GE(learned, 0);
  EXPECT_LT(learned, 100) << "TIMING_CONTROLBYTE did not come down";
}

}  // namespace
}  // namespace kvtest
