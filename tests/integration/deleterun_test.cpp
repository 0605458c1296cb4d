// Deleting and starting files on simulated portables through a thread
// channel: what each model is sent, and what the portable's status decides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/support.h"
#include "support/listing_line.h"
#include "support/simhost.h"
#include "support/tempdir.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The data of the commands with this code the simulator received.
std::vector<std::string> Requests(kvsim::Simulator& sim, const std::string& code) {
  std::vector<std::string> out;
  for (const auto& e : sim.Transcript()) {
    std::string c, data;
    if (e.from_host) kvtest::ParseHostFrame(std::string(e.bytes.begin(), e.bytes.end()), &c, &data);
    if (c == code) out.push_back(data);
  }
  return out;
}

TEST(DeleteRunModels, DataSentPerModel) {
  struct Case {
    const char* model;
    const char* deleteData;
    const char* runData;  // null: the model has no run routine
  };
  const Case cases[] = {
      {"KV-510", "DATA\\X.DAT", "PROG.EXE"},
      {"KV-610", "\\DATA\\X.DAT", "A::\\PROG.EXE"},
      {"WinCE", "\\DATA\\X.DAT", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    kvtest::SimHost host;
    kvsim::Config cfg;
    cfg.model = c.model;
    cfg.disk_dir = host.MakeDir("disk");
    mkdir((cfg.disk_dir + "/DATA").c_str(), 0755);
    ASSERT_TRUE(kvtest::WriteFile(cfg.disk_dir + "/DATA/X.DAT", "x"));
    ASSERT_TRUE(kvtest::WriteFile(cfg.disk_dir + "/PROG.EXE", "p"));
    const std::string port = host.AddPortable(cfg);
    TAG_CMUPARAMS* cps = host.Connect(port);
    ASSERT_TRUE(cps && kvtest::SimHost::Connected(cps)) << kvtest::Join(host.Errors());

    EXPECT_EQ(DeletePortableFile(cps, "A::\\DATA\\X.DAT", reinterpret_cast<void*>(7)), 1);
    EXPECT_EQ(RunPortableApp(cps, "A::\\PROG.EXE"), 1);
    ASSERT_TRUE(host.WaitIdle(cps));
    EXPECT_EQ(Requests(host.Sim(port), "E"), (std::vector<std::string>{c.deleteData}));
    EXPECT_FALSE(Exists(cfg.disk_dir + "/DATA/X.DAT"));
    // The host hears of the deletion with its own value.
    bool told = false;
    for (const auto& n : host.Host().Notes()) told |= n.code == KVN_FILE_DELETED && n.lParam == 7;
    EXPECT_TRUE(told);
    if (c.runData) {
      EXPECT_EQ(Requests(host.Sim(port), "X"), (std::vector<std::string>{c.runData}));
      EXPECT_EQ(host.Sim(port).GetStatus().last_run, "PROG.EXE");
      EXPECT_TRUE(host.Errors().empty()) << kvtest::Join(host.Errors());
    } else {
      EXPECT_TRUE(Requests(host.Sim(port), "X").empty());
      EXPECT_EQ(host.Errors(), (std::vector<std::string>{"Run file failed!\n"}));
    }
  }
}

TEST(DeleteRunRefusals, StatusByteRefusalFailsTheTask) {
  kvtest::SimHost host;
  kvsim::Config cfg;
  cfg.model = "KV-510";
  cfg.disk_dir = host.MakeDir("disk");
  const std::string port = host.AddPortable(cfg);
  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(cps && kvtest::SimHost::Connected(cps)) << kvtest::Join(host.Errors());

  // Neither file exists: the portable answers status 1 to both.
  EXPECT_EQ(DeletePortableFile(cps, "A::\\GONE.DAT", reinterpret_cast<void*>(7)), 1);
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_EQ(RunPortableApp(cps, "A::\\GONE.EXE"), 1);
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_EQ(host.Errors(), (std::vector<std::string>{"Delete file failed!\n", "Run file failed!\n"}));
  EXPECT_EQ(host.Host().Count(KVN_FILE_DELETED), 0);
  // A refusal is an answer: each command went out once.
  EXPECT_EQ(Requests(host.Sim(port), "E").size(), 1u);
  EXPECT_EQ(Requests(host.Sim(port), "X").size(), 1u);
}

}  // namespace
