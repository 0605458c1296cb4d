// Each thread channel may answer its own overwrite questions: two KV-510
// portables that both hold the file are sent it at once; the channel with a
// hook of its own that says yes overwrites, the one whose hook leaves the
// question to the process (answer 0) and the one without a hook get the
// process's No and skip the download as declined.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/simhost.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

struct Answering {
  int answer;
  std::atomic<int> asked{0};
  static int Hook(const char*, UINT type, void* user) {
    auto* self = static_cast<Answering*>(user);
    if ((type & 0x0F) == MB_YESNO) ++self->asked;
    return self->answer;
  }
};

TEST(ChannelQuestionHook, EachChannelAnswersItsOwnQuestions) {
  SimHost host;
  HostDialogs process(IDNO);
  const std::string pc = host.Dir() + "/NEW.DAT";
  ASSERT_TRUE(WriteFile(pc, std::string(300, 'n')));
  struct Case {
    const char* name;
    int hookAnswer;  // -1: no hook of its own
    bool overwritten;
  } cases[] = {{"own hook says yes", IDYES, true}, {"own hook defers", 0, false}, {"no hook", -1, false}};
  std::vector<std::string> disks;
  std::vector<TAG_CMUPARAMS*> channels;
  std::vector<std::unique_ptr<Answering>> hooks;
  for (const Case& c : cases) {
    kvsim::Config cfg;
    cfg.disk_dir = host.MakeDir(std::string("disk") + std::to_string(disks.size()));
    ASSERT_TRUE(WriteFile(cfg.disk_dir + "/NEW.DAT", "old"));
    disks.push_back(cfg.disk_dir);
    TAG_CMUPARAMS* cps = host.Connect(host.AddPortable(cfg));
    ASSERT_TRUE(SimHost::Connected(cps)) << c.name << ": " << Join(host.Errors());
    hooks.push_back(std::make_unique<Answering>());
    hooks.back()->answer = c.hookAnswer;
    if (c.hookAnswer >= 0) {
      EXPECT_EQ(1, SetChannelQuestionHook(cps, &Answering::Hook, hooks.back().get()));
    }
    channels.push_back(cps);
  }
  for (TAG_CMUPARAMS* cps : channels) ASSERT_EQ(1, DownloadFile(cps, pc.c_str(), "A::\\NEW.DAT", nullptr, nullptr));
  for (TAG_CMUPARAMS* cps : channels) ASSERT_TRUE(host.WaitIdle(cps));
  for (size_t i = 0; i < channels.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ReadFile(disks[i] + "/NEW.DAT"), cases[i].overwritten ? std::string(300, 'n') : "old");
    if (cases[i].hookAnswer >= 0) {
      EXPECT_EQ(1, hooks[i]->asked.load());
    }
  }
  // The process's hook was asked by the two channels that left it the
  // question, and only by them.
  EXPECT_EQ(2u, process.Boxes().size());
  EXPECT_EQ(0, SetChannelQuestionHook(nullptr, &Answering::Hook, nullptr));
}

}  // namespace
}  // namespace kvtest
