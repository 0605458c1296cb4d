// Finding a KV-715 without help: the KV715 probe follows every unanswered
// standard probe from 19200 down to 600 baud, so that a portable of that
// family is found whatever the store remembers, also after a failed seek.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kvcmu/kvcmu.h"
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

}  // namespace
}  // namespace kvtest
