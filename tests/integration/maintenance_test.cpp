// Directory maintenance on simulated portables (make and remove on a KV-610
// and a WinCE portable, with the refresh that reaches the host) and the
// KV715 family's delete with its answer texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/support.h"
#include "support/listing_line.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The data of the host's commands with this code, as the simulator got them.
std::vector<std::string> Commands(kvsim::Simulator& sim, const std::string& code) {
  std::vector<std::string> out;
  for (const auto& e : sim.Transcript()) {
    if (!e.from_host) continue;
    std::string c, data;
    ParseHostFrame(std::string(e.bytes.begin(), e.bytes.end()), &c, &data);
    if (c == code) out.push_back(data);
  }
  return out;
}

// The first names of the refresh tasks (217) the host received.
struct RefreshSeen {
  // The handler keeps a pointer to this object, which therefore has to stay where it is; the mutex
  // member already rules out copying.
  explicit RefreshSeen(HostRecorder& host) {
    host.SetSendHandler([this](const Note& n) -> LRESULT {
      // Only for this code may lParam be read as a task here. The name is copied at once, under
      // the lock that Paths takes too.
      if (n.code == KVN_REFRESH_DIR) {
        std::lock_guard<std::mutex> lock(m);
        paths.push_back(reinterpret_cast<TAG_CMUTASK*>(n.lParam)->szFirstName);
      }
      return 0;
    });
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(m);
    return paths;
  }
  std::mutex m;
  std::vector<std::string> paths;
};

struct DirCase {
  const char* name;
  const char* model;
  // A KV-610 gets the path without the drive and the backslash after it; a WinCE portable gets
  // that backslash as well.
  const char* wirePath;    // A::\FORMS\NEW as sent
  const char* wireParent;  // A::\FORMS as sent
};

class PortableDirs : public ::testing::TestWithParam<DirCase> {};

// One folder goes through its life in steps that depend on each other: made, refused for removal
// while it holds a file, removed once empty. The refresh count grows from 1 to 2 with the two
// successes and stays put on the failures.
TEST_P(PortableDirs, MakeThenRemoveWithTheRefresh) {
  const DirCase& c = GetParam();
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = c.model;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  // The parent has to exist on the simulated disk before NEW can be made in it.
  std::filesystem::create_directory(rig.disk + "/FORMS");
  RefreshSeen refresh(rig.host.Host());

  // The 1 returned says that the task was queued, not that the folder was made: the refused
  // removal below returns 1 as well. Results are therefore read after WaitIdle.
  ASSERT_EQ(MakePortableDir(rig.cps, "A::\\FORMS\\NEW"), 1);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Errors(), IsEmpty());
  EXPECT_THAT(rig.host.Reports(), Contains(std::string("Created new directory: \"") + c.wirePath + "\""));
  EXPECT_TRUE(std::filesystem::is_directory(rig.disk + "/FORMS/NEW"));
  // Exactly one command: a second <MKDIR> would fail here.
  EXPECT_THAT(Commands(rig.Sim(), "<MKDIR>"), ElementsAre(c.wirePath));
  EXPECT_EQ(refresh.Paths(), std::vector<std::string>{"A::\\FORMS\\NEW"});

  // Not empty: refused, and no refresh follows.
  WriteBytes(rig.disk + "/FORMS/NEW/X.DAT", TextBytes("x"));
  ASSERT_EQ(RemovePortableDir(rig.cps, "A::\\FORMS\\NEW"), 1);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Errors(), Contains(std::string("Remove directory \"") + c.wirePath +
                                          "\" failed!\nDirectory must be empty to remove."));
  EXPECT_EQ(refresh.Paths().size(), 1u);

  std::filesystem::remove(rig.disk + "/FORMS/NEW/X.DAT");
  // A small drive letter is accepted and does not show in the command, but the refresh hands the
  // path back as the caller wrote it.
  ASSERT_EQ(RemovePortableDir(rig.cps, "a::\\FORMS\\NEW"), 1);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Reports(), Contains(std::string("Removed directory: \"") + c.wirePath + "\""));
  EXPECT_FALSE(std::filesystem::exists(rig.disk + "/FORMS/NEW"));
  EXPECT_EQ(refresh.Paths(), (std::vector<std::string>{"A::\\FORMS\\NEW", "a::\\FORMS\\NEW"}));

  // Making one that exists fails the same way.
  ASSERT_EQ(MakePortableDir(rig.cps, "A::\\FORMS"), 1);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Errors(), Contains(std::string("Create directory \"") + c.wireParent + "\" failed!"));
  EXPECT_EQ(refresh.Paths().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Models, PortableDirs,
                         ::testing::Values(DirCase{"KV610", "KV-610", "FORMS\\NEW", "FORMS"},
                                           DirCase{"WinCE", "WinCE", "\\FORMS\\NEW", "\\FORMS"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortableDirsArguments, RejectedPathsQueueNothing) {
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = "KV-610";
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  // The first path has the right form with its double colon, so it is the drive letter that is
  // refused. Two others have a single colon, and one is empty.
  for (const char* path : {"Z::\\X", "C:\\X", "", "A:\\X"}) {
    EXPECT_EQ(MakePortableDir(rig.cps, path), 0) << path;
    EXPECT_EQ(RemovePortableDir(rig.cps, path), 0) << path;
  }
  EXPECT_EQ(MakePortableDir(nullptr, "A::\\X"), 0);
  EXPECT_EQ(MakePortableDir(rig.cps, nullptr), 0);
  EXPECT_EQ(GetTasksNum(rig.cps), 0);
}

// A KV715-family portable cannot be asked: the task fails without a message
// of its own and without a refresh.
TEST(PortableDirsArguments, Kv715FamilyCannotMakeDirectories) {
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = "KV-715";
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  RefreshSeen refresh(rig.host.Host());
  rig.Sim().ClearTranscript();
  // Queued like for the other families; the refusal comes when the task runs.
  ASSERT_EQ(MakePortableDir(rig.cps, "A::\\NEW"), 1);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Errors(), IsEmpty());
  EXPECT_THAT(refresh.Paths(), IsEmpty());
  // The simulator would note a command that a KV-715 does not know, so a count of 0 shows that
  // none was sent.
  EXPECT_EQ(CountFromHost(rig.Sim(), "kv715 unknown command"), 0);
}

// A KV-510 names its files without folders: a folder could be made but
// nothing could use it, so none is asked for.
TEST(PortableDirsArguments, ModelsWithoutFoldersMakeNone) {
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = "KV-510";
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  RefreshSeen refresh(rig.host.Host());
  ASSERT_EQ(MakePortableDir(rig.cps, "A::\\NEW"), 1);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Errors(), ElementsAre("A KV-510 has no folders: directory \"NEW\" not created\n"));
  EXPECT_THAT(Commands(rig.Sim(), "<MKDIR>"), IsEmpty());
  EXPECT_THAT(refresh.Paths(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(rig.disk + "/NEW"));
  EXPECT_TRUE(PortableHasFolders(KV_MODEL_KV610));
  EXPECT_TRUE(PortableHasFolders(KV_MODEL_WINCE));
  EXPECT_FALSE(PortableHasFolders(151));
}

// ---------------------------------------------------------------------------
// KV715 delete
// ---------------------------------------------------------------------------
struct DeleteCase {
  const char* name;
  std::string answer;  // the portable's reply text; empty: no reply
  // 1 as soon as the portable answers, whatever the text says; 0 without a reply.
  int result;
  std::vector<std::string> reports;
};

class Kv715Delete : public ::testing::TestWithParam<DeleteCase> {};

// What stands after the answer's first line feed is reported and the part before it dropped:
// "OK\nFile deleted" gives "File deleted". With nothing behind the line feed, or no line feed at
// all, there is no report.
TEST_P(Kv715Delete, ReportsTheAnswerAsItIs) {
  const DeleteCase& c = GetParam();
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = "KV-715";
  cfg.kv715_delete_ok = c.answer;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  theReg->WriteInt("Protocol\\Formix", "TIMING_START", 10);
  WriteBytes(rig.Disk("OLD.DAT"), TextBytes("x"));
  // The reports are compared as a whole list, so what the connection reported must be gone first.
  rig.host.Host().Clear();
  DirectRun run = RunOnChannel(rig.cps, [](TAG_CMUCHANNEL* ch) { return _DeleteFileKV715(ch, "OLD.DAT"); });
  EXPECT_EQ(run.result, c.result);
  rig.host.Host().Flush();
  EXPECT_EQ(rig.host.Reports(), c.reports);
  // The portable has deleted the file in every case, even when it sends no reply.
  EXPECT_FALSE(ReadBytes(rig.Disk("OLD.DAT")));
  // One request also in the case without an answer: the delete is not repeated.
  EXPECT_EQ(CountFromHost(rig.Sim(), "kv715 delete \"OLD.DAT\""), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Kv715Delete,
    ::testing::Values(DeleteCase{"TextAfterTheFirstLine", "OK\nFile deleted", 1, {"File deleted"}},
                      DeleteCase{"NothingAfterTheLine", "OK\n", 1, {}}, DeleteCase{"NoLineFeed", "OK", 1, {}},
                      DeleteCase{"PercentSigns", "OK\n100% done, %s %d %n", 1, {"100% done, %s %d %n"}},
                      DeleteCase{"NoAnswer", "", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Through DeletePortableFile: the portable's failure text is reported as
// its answer, and the task ends as the failure it is, not "Done".
TEST(Kv715DeleteTask, FailureTextIsReportedAndTheTaskFails) {
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = "KV-705";
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  ASSERT_EQ(DeletePortableFile(rig.cps, "A::\\NONE.DAT", nullptr), 1);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Reports(), Contains("File not found"));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Not(Contains("Done\n")));
  EXPECT_THAT(rig.host.Errors(), ElementsAre("Delete file failed!\n"));
}

}  // namespace
}  // namespace kvtest
