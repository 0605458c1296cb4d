// Finding a KV-715 without help: the KV715 probe follows every unanswered
// standard probe from 19200 down to 600 baud, so that a portable of that
// family is found whatever the store remembers, also after a failed seek.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kvcmu/kvcmu.h"
#include "support/hostline.h"
#include "support/simhost.h"

namespace kvtest {
namespace {

CString Stored(const std::string& port, const char* key) {
  return theReg->GetString(GetAutoSeekSettingPath(port.c_str()).c_str(), key, "");
}

// The model of the last connection notification, or 0.
uint32_t ConnectedModel(SimHost& host) {
  uint32_t model = 0;
  for (const auto& n : host.Host().Notes())
    if (n.code == KVN_CONNECTED) model = n.value;
  return model;
}

struct SeekCase {
  const char* name;
  const char* storedModel;  // null: nothing stored
  int autodetect;           // "AUTODETECTPORTABLE" stored with the model
};

class Kv715Found : public ::testing::TestWithParam<SeekCase> {};

TEST_P(Kv715Found, WhateverTheStoreRemembers) {
  const SeekCase& c = GetParam();
  SimHost host;
  kvsim::Config cfg;
  cfg.model = "KV-715";
  cfg.baud = 4800;
  std::string port = host.AddPortable(cfg, false);
  const std::string section = GetAutoSeekSettingPath(port.c_str());
  if (c.storedModel) {
    theReg->WriteString(section.c_str(), "PORTABLE_MODEL", c.storedModel);
    theReg->WriteInt(section.c_str(), "PORTABLE_BAUD", 9600);
    theReg->WriteInt(section.c_str(), "AUTODETECTPORTABLE", c.autodetect);
  }
  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << "\n" << host.LogText(cps);
  EXPECT_EQ(cps->pChannel->nModel, KV_MODEL_KV715);
  EXPECT_EQ(ConnectedModel(host), 208u);
  EXPECT_EQ(Stored(port, "PORTABLE_MODEL"), "KV-715");
  EXPECT_EQ(theReg->GetInt(section.c_str(), "PORTABLE_BAUD", 0), 4800u);
  EXPECT_EQ(theReg->GetInt(section.c_str(), "AUTODETECTPORTABLE", 1), 0u);
  EXPECT_EQ(std::string(cps->pChannel->szTitle), kvsim::DefaultTitle(208));
}

INSTANTIATE_TEST_SUITE_P(Stores, Kv715Found,
                         ::testing::Values(SeekCase{"NothingStored", nullptr, 1},
                                           SeekCase{"Kv510StoredAndIdentified", "KV-510", 0},
                                           SeekCase{"Kv510StoredDetectionOn", "KV-510", 1},
                                           SeekCase{"UnknownStored", "Unknown", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A seek that failed (nothing the host sent reached the portable; a KV-715
// runs only at rates the probe uses, 600 to 19200) leaves "Unknown" stored;
// the next seek still finds the portable.
TEST(Kv715FoundAfterFailure, FailedSeekDoesNotLockThePortableOut) {
  SimHost host;
  kvsim::Config cfg;
  cfg.model = "KV-715";
  cfg.faults.to_portable.drop = 1;
  std::string port = host.AddPortable(cfg, false);
  TAG_CMUPARAMS* failed = host.Connect(port);
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(SimHost::Connected(failed));
  EXPECT_THAT(host.Errors(), ::testing::Contains("AutoSeek, failed!\n\n"));
  EXPECT_EQ(Stored(port, "PORTABLE_MODEL"), "Unknown");
  host.Disconnect(failed);

  cfg.faults.to_portable.drop = 0;
  host.Sim(port).SetConfig(cfg);
  host.Host().Clear();
  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << "\n" << host.LogText(cps);
  EXPECT_EQ(ConnectedModel(host), 208u);
  EXPECT_EQ(Stored(port, "PORTABLE_MODEL"), "KV-715");
}

// A portable left inside a transfer by a host that was killed takes the
// probe for the transfer's bytes. The seek ends the transfer on the portable
// (nothing of it is kept) and finds the portable with its first probe: no
// wake-up, no second attempt, no pass over the rates.
struct LeftInsideCase {
  const char* name;
  hostline::Bytes start;  // the transfer's start command; its answer is read
  hostline::Bytes after;  // what the killed host sent then (its answer is read when answered)
  bool answered;          // `after` has an answer
  const char* cancel;     // how the portable tells the transfer's end
};

void PrintTo(const LeftInsideCase& c, std::ostream* os) { *os << c.name; }

class Kv715LeftInside : public ::testing::TestWithParam<LeftInsideCase> {};

TEST_P(Kv715LeftInside, TheSeekEndsTheTransferAndFindsThePortableAtOnce) {
  const LeftInsideCase& c = GetParam();
  SimHost host;
  kvsim::Config cfg;
  cfg.model = "KV-715";
  cfg.abandon_ms = -1;  // the portable never gives the transfer up itself
  std::string port = host.AddPortable(cfg);
  {
    hostline::HostLine killed;
    ASSERT_TRUE(killed.Open(host.Sim(port).SlavePath(), 9600));
    ASSERT_EQ(killed.Exchange(c.start).size(), 1u);
    ASSERT_TRUE(killed.Write(c.after));
    if (c.answered) {
      ASSERT_EQ(killed.ReadReply().size(), 1u);
    }
    // The portable has had every byte while the line still ran at its rate.
    const uint64_t sent = c.start.size() + c.after.size();
    for (int i = 0; i < 2000 && host.Sim(port).GetCounters().bytes_in < sent; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(host.Sim(port).GetCounters().bytes_in, sent);
  }
  host.Sim(port).ClearTranscript();
  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << "\n" << host.LogText(cps);
  EXPECT_EQ(cps->pChannel->nModel, KV_MODEL_KV715);
  EXPECT_TRUE(host.Errors().empty()) << Join(host.Errors());
  int cancels = 0, titles = 0, otherRates = 0;
  for (const auto& e : host.Sim(port).Transcript()) {
    cancels += e.from_host && e.summary == c.cancel;
    titles += !e.from_host && e.summary.rfind("title", 0) == 0;
    otherRates += e.from_host && e.summary.rfind("ignored", 0) == 0;
  }
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(titles, 1);
  EXPECT_EQ(otherRates, 0) << "the portable was woken or looked for at other rates";
  EXPECT_THAT(host.LogText(cps), ::testing::Not(::testing::HasSubstr("fast test baud and model, 1")));
  EXPECT_EQ(host.Sim(port).GetCounters().downloads, 0u) << "the killed transfer was kept as a whole file";
}

INSTANTIATE_TEST_SUITE_P(
    States, Kv715LeftInside,
    ::testing::Values(
        LeftInsideCase{"InsideAFrame", {0x1B, 'D', 0x0D, 0x05}, {0x02, 'A', 'B'}, false, "formix cancel"},
        LeftInsideCase{"BetweenFrames", {0x1B, 'D', 0x0D, 0x05}, {0x02, 'A', 0x03, 0x46}, true, "formix cancel"},
        // The probe's first byte is taken for the check byte and answered.
        LeftInsideCase{"CheckBytePending", {0x1B, 'D', 0x0D, 0x05}, {0x02, 'A', 0x03}, false, "formix cancel"},
        LeftInsideCase{"XmodemBetweenBlocks", {0x1B, 'L', 0x0D, 0x05}, {}, false, "xmodem cancel"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvtest
