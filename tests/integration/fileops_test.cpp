// The host's file operations against a simulated portable: argument checks
// on the host's thread, what the queued tasks carry, the model dispatch of
// the handlers and what they tell the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/support.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors()); }
  TransferRig rig;
};

// Calls that are refused on the host's thread queue nothing; only the
// download and the upload tell the user, with a message box.
struct RefusedCase {
  const char* name;
  std::function<int(TransferRig&)> call;
  const char* box;  // null: no message box
};

const std::string kLongName = "A::\\" + std::string(300, 'X');

const RefusedCase kRefused[] = {
    {"DownloadBadAddress",
     [](TransferRig& r) {
       WriteBytes(r.Pc("A.TXT"), Bytes(3, 'a'));
       return DownloadFile(r.cps, r.Pc("A.TXT").c_str(), "Z::\\A.TXT", nullptr, nullptr);
     },
     "Invalid portable address!\t"},
    {"DownloadMissingSource",
     [](TransferRig& r) { return DownloadFile(r.cps, r.Pc("NONE.TXT").c_str(), "A::\\A.TXT", nullptr, nullptr); },
     "Open source file failed!\t"},
    {"DownloadNullChannel",
     [](TransferRig& r) { return DownloadFile(nullptr, r.Pc("A.TXT").c_str(), "A::\\A.TXT", nullptr, nullptr); },
     nullptr},
    {"UploadBadAddress",
     [](TransferRig& r) { return UploadFile(r.cps, "A:\\A.TXT", r.Pc("A.TXT").c_str(), nullptr, nullptr); },
     "Invalid portable address!\t"},
    {"UploadNameTooLong",
     [](TransferRig& r) { return UploadFile(r.cps, kLongName.c_str(), r.Pc("A.TXT").c_str(), nullptr, nullptr); },
     nullptr},
    {"DeleteBadAddress", [](TransferRig& r) { return DeletePortableFile(r.cps, "Z::\\X.DAT", nullptr); }, nullptr},
    {"RunBadAddress", [](TransferRig& r) { return RunPortableApp(r.cps, "A:PROG.EXE"); }, nullptr},
    {"PollNullChannel", [](TransferRig& r) { return PollData(nullptr, r.Pc("P.TXT").c_str(), nullptr); }, nullptr},
};

class FileOpsRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(FileOpsRefused, NothingIsQueued) {
  const RefusedCase& c = GetParam();
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  HostDialogs dialogs;
  rig.Sim().ClearTranscript();
  EXPECT_EQ(0, c.call(rig));
  EXPECT_EQ(0, GetTasksNum(rig.cps));
  EXPECT_FALSE(IsChannelBusy(rig.cps));
  if (c.box) {
    EXPECT_THAT(dialogs.Boxes(), ElementsAre(std::make_pair(std::string(c.box), UINT(MB_OK | MB_ICONSTOP))));
  } else {
    EXPECT_THAT(dialogs.Boxes(), IsEmpty());
  }
  EXPECT_THAT(rig.Sim().Transcript(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, FileOpsRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A name longer than a task record's field is refused, and the host is
// told why.
TEST_F(FileOps, NamesTooLongAreRefusedWithTheReason) {
  WriteBytes(rig.Pc("A.TXT"), Bytes(3, 'a'));
  const std::string pcLong = rig.pc + "/" + std::string(300, 'p');
  const std::string portableLong = kLongName;  // 304 characters
  const std::string a = rig.Pc("A.TXT");
  struct Case {
    const char* name;
    std::function<int()> call;
    size_t length;
  };
  const Case cases[] = {
      {"download destination", [&] { return DownloadFile(rig.cps, a.c_str(), portableLong.c_str(), nullptr, nullptr); },
       portableLong.size()},
      {"download source", [&] { return DownloadFile(rig.cps, pcLong.c_str(), "A::\\A.TXT", nullptr, nullptr); },
       pcLong.size()},
      {"upload source", [&] { return UploadFile(rig.cps, portableLong.c_str(), a.c_str(), nullptr, nullptr); },
       portableLong.size()},
      {"upload destination", [&] { return UploadFile(rig.cps, "A::\\A.TXT", pcLong.c_str(), nullptr, nullptr); },
       pcLong.size()},
      {"delete", [&] { return DeletePortableFile(rig.cps, portableLong.c_str(), nullptr); }, portableLong.size()},
      {"run", [&] { return RunPortableApp(rig.cps, portableLong.c_str()); }, portableLong.size()},
      {"poll", [&] { return PollData(rig.cps, pcLong.c_str(), nullptr); }, pcLong.size()},
      {"directory", [&] { return GetPortableDir(rig.cps, (portableLong + "\\").c_str(), nullptr); },
       portableLong.size() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rig.host.Errors().size();
    EXPECT_EQ(0, c.call());
    rig.host.Host().WaitFor(
        [&](const std::vector<Note>& notes) {
          return static_cast<size_t>(std::count_if(notes.begin(), notes.end(),
                                                   [](const Note& n) { return n.code == KVN_ERROR; })) > before;
        },
        5000);
    const auto errors = rig.host.Errors();
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_EQ(errors.back().rfind("Name too long (" + std::to_string(c.length) + " characters, at most 259): \"", 0),
              0u)
        << errors.back();
    EXPECT_EQ(0, GetTasksNum(rig.cps));
  }
}

// The PC destination is not checked when the upload is queued; the upload
// itself finds that its folder does not exist.
TEST_F(FileOps, UploadToAMissingFolderFailsInTheTask) {
  WriteBytes(rig.Disk("A.TXT"), Bytes(10, 'a'));
  const std::string destination = rig.pc + "/missing/A.TXT";
  ASSERT_EQ(1, UploadFile(rig.cps, "A::\\A.TXT", destination.c_str(), nullptr, nullptr));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Errors(),
              Contains("Create/open destination file \"" + destination + "\" failed: No such file or directory"));
  EXPECT_THAT(rig.host.Errors(), Contains("Upload failed!\n\n"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// The delete task names the file without its portable prefix, the run task
// with it; a caller value comes back once the file is gone.
TEST_F(FileOps, DeleteAndRunTasksCarryTheirNames) {
  WriteBytes(rig.Disk("DATA/X.DAT"), Bytes(10, 'a'));
  WriteBytes(rig.Disk("PROG.EXE"), Bytes(10, 'p'));
  int caller = 0;
  ASSERT_EQ(1, DeletePortableFile(rig.cps, "A::\\DATA\\X.DAT", &caller));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  ASSERT_EQ(1, RunPortableApp(rig.cps, "A::\\PROG.EXE"));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  const auto status = rig.host.Texts(KVN_STATUS);
  EXPECT_THAT(status, Contains("\nDelete file DATA\\X.DAT..."));
  EXPECT_THAT(status, Contains("\nRun file A::\\PROG.EXE..."));
  bool deletedSent = false;
  for (const Note& n : rig.host.Host().Notes())
    if (n.code == KVN_FILE_DELETED) deletedSent = n.sent && n.lParam == reinterpret_cast<LPARAM>(&caller);
  EXPECT_TRUE(deletedSent);
}

TEST_F(FileOps, DeleteWithoutCallerValueSendsNothingAndDoesNotBeep) {
  WriteBytes(rig.Disk("X.DAT"), Bytes(10, 'a'));
  HostDialogs dialogs;
  ASSERT_EQ(1, DeletePortableFile(rig.cps, "A::\\X.DAT", nullptr));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_FALSE(ReadBytes(rig.Disk("X.DAT")));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Contains("Done\n"));
  EXPECT_EQ(0, rig.host.Host().Count(KVN_FILE_DELETED));
  EXPECT_THAT(dialogs.Beeps(), IsEmpty());
}

// The refresh task after a download carries the shown name and the
// download's caller value; the host reads them while the message is sent.
TEST_F(FileOps, DownloadRefreshCarriesShownNameAndCallerValue) {
  struct Seen {
    std::string name;
    LPARAM caller = 0;
  } seen;
  rig.host.Host().SetSendHandler([&](const Note& n) -> LRESULT {
    if (n.code == KVN_REFRESH_DIR) {
      auto* task = reinterpret_cast<const TAG_CMUTASK*>(n.lParam);
      seen.name = task->szFirstName;
      seen.caller = task->lCallerValue;
    }
    return 0;
  });
  const std::string source = rig.Pc("ORDERS.DAT");
  WriteBytes(source, Bytes(100, 'o'));
  int caller = 0;
  ASSERT_EQ(1, DownloadFile(rig.cps, source.c_str(), "A::\\", "OVERWRITE", &caller));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_TRUE(rig.host.WaitForCode(KVN_REFRESH_DIR, 5000));
  EXPECT_EQ("A::\\ORDERS.DAT", seen.name);
  EXPECT_EQ(reinterpret_cast<LPARAM>(&caller), seen.caller);
}

// An upload stopped on request returns 1 as a done one does, but ends
// "Canceled!", and the host is not asked to list its folder again.
TEST_F(FileOps, StoppedUploadEndsCanceledWithoutRefresh) {
  rig.Reconfigure([](kvsim::Config& c) { c.pace = 115200; });  // slow enough to be stopped
  WriteBytes(rig.Disk("DATA.BIN"), RandomBytes(100000, 31));
  OnTranscript stop(rig.Sim(), "cmd Y", 3, [&] { StopChannelTask(rig.cps); });
  ASSERT_EQ(1, UploadFile(rig.cps, "A::\\DATA.BIN", rig.Pc("DATA.BIN").c_str(), nullptr, nullptr));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  ASSERT_TRUE(stop.Join());
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Contains("Canceled!\n"));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Not(Contains("Done\n\n")));
  EXPECT_THAT(rig.host.Errors(), IsEmpty());
  EXPECT_EQ(0, rig.host.Host().Count(KVN_REFRESH_HOST_DIR));
  EXPECT_FALSE(ReadBytes(rig.Pc("DATA.BIN")));
}

// While a poll runs, every submission is ignored, though the call says 1.
TEST_F(FileOps, SubmissionsWhilePollingAreIgnored) {
  rig.Reconfigure([](kvsim::Config& c) { c.poll_end_mark = false; });  // EOT answers, endlessly
  ASSERT_EQ(1, PollData(rig.cps, rig.Pc("POLL.TXT").c_str(), nullptr));
  ASSERT_TRUE(rig.Sim().WaitFor([](const auto& t) { return CountFromHost(t, "poll") >= 1; }, 20000));
  const std::string source = rig.Pc("ORDERS.DAT");
  WriteBytes(source, Bytes(100, 'o'));
  EXPECT_EQ(1, DownloadFile(rig.cps, source.c_str(), "A::\\ORDERS.DAT", nullptr, nullptr));
  EXPECT_EQ(0, GetTasksNum(rig.cps));
  StopChannelTask(rig.cps);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd L"));
  EXPECT_FALSE(ReadBytes(rig.Disk("ORDERS.DAT")));
}

// Models without a routine for an operation: the handler fails in the
// operation's own words, and nothing of the operation reaches the portable.
struct DispatchCase {
  const char* name;
  const char* model;
  std::function<int(TransferRig&)> call;
  const char* error;
  const char* forbidden;  // a frame the portable must not see
};
const DispatchCase kDispatch[] = {
    {"DownloadKV310", "KV-310",
     [](TransferRig& r) {
       WriteBytes(r.Pc("A.TXT"), Bytes(3, 'a'));
       return DownloadFile(r.cps, r.Pc("A.TXT").c_str(), "A::\\A.TXT", nullptr, nullptr);
     },
     "Download failed!\n\n", "cmd J"},
    {"PollKV610", "KV-610", [](TransferRig& r) { return PollData(r.cps, r.Pc("P.TXT").c_str(), nullptr); },
     "Poll data failed!\n\n", "poll"},
    {"PollNM250", "NM-250", [](TransferRig& r) { return PollData(r.cps, r.Pc("P.TXT").c_str(), nullptr); },
     "Poll data failed!\n\n", "poll"},
    {"PollWinCE", "WinCE", [](TransferRig& r) { return PollData(r.cps, r.Pc("P.TXT").c_str(), nullptr); },
     "Poll data failed!\n\n", "poll"},
    {"RunWinCE", "WinCE", [](TransferRig& r) { return RunPortableApp(r.cps, "A::\\PROG.EXE"); }, "Run file failed!\n",
     "cmd X"},
    {"RunXRM3300", "XRM-3300", [](TransferRig& r) { return RunPortableApp(r.cps, "A::\\PROG.EXE"); },
     "Run file failed!\n", "cmd X"},
};

class FileOpsDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(FileOpsDispatch, ModelWithoutRoutineFails) {
  const DispatchCase& c = GetParam();
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = c.model;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  HostDialogs dialogs;
  ASSERT_EQ(1, c.call(rig));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Errors(), Contains(c.error));
  EXPECT_THAT(dialogs.Beeps(), Contains(48u));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), c.forbidden));
  if (std::string(c.error) == "Download failed!\n\n") {
    // Even so the host lists the portable again and shows "Error!".
    EXPECT_TRUE(rig.host.WaitForCode(KVN_REFRESH_DIR, 5000));
    EXPECT_THAT(rig.host.Texts(KVN_STATUS1), Contains("Error!"));
  }
}

INSTANTIATE_TEST_SUITE_P(Models, FileOpsDispatch, ::testing::ValuesIn(kDispatch),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvtest
