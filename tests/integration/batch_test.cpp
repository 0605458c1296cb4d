// Batch files run on a simulated KV-510: transfers both ways with renames
// and destination folders, deletes, the clock and the line speed, what the
// host hears (50 at the start, 51 once at the end), and the ways a batch is
// cancelled or dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "base/taskrecord.h"
#include "platform/support.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs batch files on a rig that joins a host, a channel and a simulated portable. A test writes
// files on either side, puts the batch text into a file and passes its name in a record or
// directly. The worker runs the statements on its own thread and signals the end with
// KVN_BATCH_SIGNAL, whose lParam is the record's address. A record on the test's stack must
// outlive that signal and the worker's return to idle, so the helpers wait for both before
// anything is checked.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.Start(config)) << Join(rig.host.Errors()); }
  // The hook is set without naming a channel, so one left behind would be called for the batches
  // of the next test as well.
  void TearDown() override { SetBatchStatementHook(nullptr, nullptr); }

  std::string WriteBatch(const std::string& text, const std::string& name = "shift.bat") {
    const std::string path = rig.Pc(name);
    std::ofstream(path) << text;
    return path;
  }
  // Runs a batch record and waits for its notification 51; the worker's
  // result of the batch task.
  bool RunRecord(TAG_BATCHDEFN& batch, int deleteFlag = 0) {
    // Removes earlier signals, so that the wait cannot be satisfied by a batch that ran before.
    rig.host.Host().Clear();
    if (BatchTransfer(rig.cps, &batch, deleteFlag) != 1) return false;
    return WaitForSignal(&batch);
  }
  bool WaitForSignal(const TAG_BATCHDEFN* batch) {
    const bool signalled = rig.host.Host().WaitFor(
        [&](const std::vector<Note>& notes) {
          // Matched by the record's address and not by the code alone, so another batch's signal
          // does not count.
          for (const Note& n : notes)
            if (n.code == KVN_BATCH_SIGNAL && n.lParam == reinterpret_cast<LPARAM>(batch)) return true;
          return false;
        },
        120000);
    // The signal alone is not enough: WaitIdle also gives the result of the task, which is what
    // the caller gets.
    return signalled && rig.host.WaitIdle(rig.cps);
  }
  int Count(int code) { return rig.host.Host().Count(code); }

  kvsim::Config config;
  TransferRig rig;
};

TEST_F(Batch, MovesFilesBothWaysAndTellsTheHostOnce) {
  const Bytes a = RandomBytes(3000, 1), b = TextBytes("second file\n"), orders = RandomBytes(700, 2);
  WriteBytes(rig.Pc("a.txt"), a);
  WriteBytes(rig.Pc("b.dat"), b);
  WriteBytes(rig.Disk("ORDERS.DAT"), orders);
  WriteBytes(rig.Disk("OLD.DAT"), TextBytes("x"));
  rig.host.MakeDir("pc/in");
  const std::string text = "; end of shift\n\n  ECHO: shift end\r\nFILE(OVERWRITE): " + rig.Pc("a.txt") +
                           " <> NEWA.TXT /HTLI=5\nDESTDIR: A::\\\nFILE: " + rig.Pc("b.dat") +
                           "\nDIRECTION: upload\nDESTDIR: " + rig.Pc("in") +
                           "\nFILE: ORDERS.DAT <> orders.txt\nDELETE: ORDERS.DAT\nDELETE: A::\\OLD.DAT\nSETTIME\n";
  TAG_BATCHDEFN batch{};
  snprintf(batch.szFileName, sizeof batch.szFileName, "%s", WriteBatch(text).c_str());
  memset(batch.hostData, 0xA5, sizeof batch.hostData);
  std::atomic<int> sentWithRecord{0};
  std::vector<LPARAM> refreshItems;  // written on the host window's thread, read after WaitIdle
  rig.host.Host().SetSendHandler([&](const Note& n) -> LRESULT {
    if (n.code == KVN_BATCH && n.lParam == reinterpret_cast<LPARAM>(&batch)) ++sentWithRecord;
    if (n.code == KVN_REFRESH_DIR)  // a copy: the packed field may be misaligned
      refreshItems.push_back(LPARAM{reinterpret_cast<const TAG_CMUTASK*>(n.lParam)->lCallerValue});
    return 0;
  });
  ASSERT_TRUE(RunRecord(batch)) << Join(rig.host.Errors());

  EXPECT_THAT(rig.host.Errors(), IsEmpty());
  EXPECT_EQ(batch.nErrors, 0);
  EXPECT_FALSE(KvFlagGet(batch.bCancel));
  EXPECT_EQ(ReadBytes(rig.Disk("NEWA.TXT")), a);
  EXPECT_EQ(ReadBytes(rig.Disk("b.dat")), b);
  EXPECT_EQ(ReadBytes(rig.Pc("in/orders.txt")), orders);
  EXPECT_FALSE(ReadBytes(rig.Disk("ORDERS.DAT"))) << "deleted after its good upload";
  EXPECT_FALSE(ReadBytes(rig.Disk("OLD.DAT")));
  EXPECT_EQ(rig.Sim().GetStatus().clock.size(), 14u);
  const std::vector<std::string> reports = rig.host.Reports();
  EXPECT_THAT(reports, Contains(">shift end\n"));
  EXPECT_EQ(reports.back(), "Batch scheduled\n");
  EXPECT_EQ(sentWithRecord.load(), 1);
  EXPECT_EQ(Count(KVN_BATCH_SIGNAL), 1);
  for (BYTE byte : batch.hostData) ASSERT_EQ(byte, 0xA5) << "the host's own data";
  // The initialisation file names the batch.
  EXPECT_EQ(theReg->GetStringIni("KVCommBatch", "BatchName", "?"), batch.szFileName);
  EXPECT_EQ(theReg->GetStringIni("KVCommBatch", "BatchDone", "?"), "");
  // The download's refresh carries the item handle of /HTLI=.
  EXPECT_THAT(refreshItems, Contains(5));
  rig.host.Host().SetSendHandler(nullptr);
  EXPECT_THAT(rig.host.LogText(rig.cps), HasSubstr("- batch scheduled [batch process], succeeded"));
}

TEST_F(Batch, ADeleteAfterAFailedTransferIsNotRun) {
  WriteBytes(rig.Disk("KEEP.DAT"), TextBytes("keep me"));
  WriteBytes(rig.Disk("GONE.DAT"), TextBytes("x"));
  const std::string text =
      "DELETE: GONE.DAT\nFILE: " + rig.Pc("missing.txt") + "\nDELETE: KEEP.DAT\nBOGUS: 1\nDIRECTION: sideways\n";
  TAG_BATCHDEFN batch{};
  snprintf(batch.szFileName, sizeof batch.szFileName, "%s", WriteBatch(text).c_str());
  ASSERT_TRUE(RunRecord(batch));
  EXPECT_FALSE(ReadBytes(rig.Disk("GONE.DAT"))) << "done before the failure";
  EXPECT_TRUE(ReadBytes(rig.Disk("KEEP.DAT")));
  EXPECT_THAT(rig.host.Reports(), Contains("error occurred in file transfer, delete is canceled\n"));
  const std::vector<std::string> errors = rig.host.Errors();
  EXPECT_THAT(errors, Contains("Download failed!\n\n"));
  EXPECT_THAT(errors, Contains("Unknown command: 'BOGUS: 1'\n"));
  EXPECT_THAT(errors, Contains("Invalid parameter: 'DIRECTION: sideways'\n"));
  EXPECT_EQ(errors.back(), "Batch error!\n");
  EXPECT_EQ(batch.nErrors, 4);  // the failed download twice (result and task state), the two bad lines
}

TEST_F(Batch, OptionWordsReachTheTransferWhateverTheirOrderButNotInLowerCase) {
  // Both files are on the portable already with the size of the PC's.
  WriteBytes(rig.Pc("a.txt"), TextBytes("new a"));
  WriteBytes(rig.Pc("b.txt"), TextBytes("new b"));
  WriteBytes(rig.Disk("A.TXT"), TextBytes("old a"));
  WriteBytes(rig.Disk("B.TXT"), TextBytes("old b"));
  // Answers No to each question, so a file that was asked about stays as it was.
  HostDialogs dialogs(IDNO);
  TAG_BATCHDEFN batch{};
  // The contents are all five bytes long, so UPDATE sees equal sizes for A.TXT and skips it
  // although OVERWRITE is given too. SETTIMEX sets the clock without counting as an error.
  snprintf(batch.szFileName, sizeof batch.szFileName, "%s",
           WriteBatch("FILE(UPDATE,OVERWRITE): a.txt <> A.TXT\nfile(overwrite): b.txt <> B.TXT\nSETTIMEX\n").c_str());
  ASSERT_TRUE(RunRecord(batch));
  EXPECT_EQ(batch.nErrors, 0) << Join(rig.host.Errors());
  // UPDATE came through (same size: skipped); the lower-case word is no
  // option, so the existing B.TXT was asked about, and kept.
  EXPECT_THAT(rig.host.Reports(), Contains("File already exists in the portable"));
  // One box only: it belongs to B.TXT, as A.TXT was settled by its options.
  EXPECT_EQ(dialogs.Boxes().size(), 1u);
  EXPECT_EQ(ReadBytes(rig.Disk("A.TXT")), TextBytes("old a"));
  EXPECT_EQ(ReadBytes(rig.Disk("B.TXT")), TextBytes("old b"));
  EXPECT_EQ(rig.Sim().GetStatus().clock.size(), 14u);
}

TEST_F(Batch, FastSpeedStoresTheSwitchAndRaisesTheLine) {
  const std::string section = GetAutoSeekSettingPath(rig.port.c_str());
  const DWORD before = rig.Channel()->dwBaud;
  TAG_BATCHDEFN batch{};
  snprintf(batch.szFileName, sizeof batch.szFileName, "%s", WriteBatch("FASTSPEED: maybe\nFASTSPEED: NO\n").c_str());
  ASSERT_TRUE(RunRecord(batch));
  // The default of 9 tells a stored 0 from a missing value. The unusable word maybe only adds an
  // error; the NO after it is still carried out.
  EXPECT_EQ(theReg->GetInt(section.c_str(), "FASTESTSPEED_ENABLE", 9), 0u);
  EXPECT_EQ(rig.Channel()->dwBaud, before);
  EXPECT_THAT(rig.host.Errors(), ElementsAre("Invalid parameter: 'FASTSPEED: maybe'\n", "Batch error!\n"));

  TAG_BATCHDEFN second{};
  snprintf(second.szFileName, sizeof second.szFileName, "%s", WriteBatch("FASTSPEED: yes\n").c_str());
  ASSERT_TRUE(RunRecord(second));
  EXPECT_EQ(theReg->GetInt(section.c_str(), "FASTESTSPEED_ENABLE", 9), 1u);
  // The batch does not just store the switch for the next connection; the line is already faster
  // when it ends, on both sides.
  EXPECT_EQ(rig.Channel()->dwBaud, 38400u);
  EXPECT_EQ(rig.Sim().GetStatus().listen_baud, 38400u);
  EXPECT_EQ(second.nErrors, 0);
}

TEST_F(Batch, TheRecordsCancelFlagEndsItBetweenStatements) {
  WriteBytes(rig.Pc("one.txt"), TextBytes("1"));
  WriteBytes(rig.Pc("two.txt"), TextBytes("2"));
  TAG_BATCHDEFN batch{};
  snprintf(batch.szFileName, sizeof batch.szFileName, "%s",
           WriteBatch("FILE: " + rig.Pc("one.txt") + "\nFILE: " + rig.Pc("two.txt") + "\n").c_str());
  SetBatchStatementHook(
      [](const TAG_BATCHSTATEMENT* s, void*) {
        // The hook is called for statements still running as well. Setting the flag only after an
        // outcome lets one.txt arrive whole, and the batch then stops before two.txt.
        if (s->nOutcome != KV_BATCH_RUNNING) KvFlagSet(s->pBatch->bCancel, 1);
      },
      nullptr);
  ASSERT_TRUE(RunRecord(batch));
  EXPECT_TRUE(ReadBytes(rig.Disk("one.txt")));
  EXPECT_FALSE(ReadBytes(rig.Disk("two.txt")));
  const std::vector<std::string> reports = rig.host.Reports();
  EXPECT_THAT(reports, Contains("\nBatch been canceled!\n"));
  EXPECT_EQ(reports.back(), "Batch canceled!\n");
  EXPECT_EQ(Count(KVN_BATCH_SIGNAL), 1);
  EXPECT_THAT(rig.host.LogText(rig.cps), HasSubstr("- batch scheduled [batch process], failed"));
}

TEST_F(Batch, ShutdownStopsTheRunningTransferAndStillSignals) {
  // Slows the simulated line down, so the large file is still under way when the shutdown comes.
  rig.Reconfigure([](kvsim::Config& c) { c.pace = 38400; });
  WriteBytes(rig.Pc("big.bin"), RandomBytes(60000, 3));
  WriteBytes(rig.Pc("next.txt"), TextBytes("n"));
  TAG_BATCHDEFN batch{};
  snprintf(batch.szFileName, sizeof batch.szFileName, "%s",
           WriteBatch("FILE: " + rig.Pc("big.bin") + " <> BIG.BIN\nFILE: " + rig.Pc("next.txt") + "\n").c_str());
  rig.host.Host().Clear();
  // Set up before the batch is queued, so that the transcript entries it waits for cannot pass
  // unnoticed.
  OnTranscript stop(rig.Sim(), "cmd Y", 3, [&] { ShutdownThreadChannel(rig.cps); });
  ASSERT_EQ(BatchTransfer(rig.cps, &batch, 0), 1);
  // Makes sure the shutdown was really called before the outcome is judged.
  ASSERT_TRUE(stop.Join());
  ASSERT_TRUE(WaitForSignal(&batch));
  EXPECT_EQ(Count(KVN_BATCH_SIGNAL), 1);
  EXPECT_FALSE(ReadBytes(rig.Disk("BIG.BIN"))) << "no partial file passed off as whole";
  EXPECT_FALSE(ReadBytes(rig.Disk("next.txt")));
  EXPECT_TRUE(KvFlagGet(batch.bCancel));
  EXPECT_EQ(rig.host.Reports().back(), "Batch canceled!\n");
}

TEST_F(Batch, AFailedAutoSeek2DropsTheBatchAndStillSignals) {
  // Changes the model after the connection, so the check that precedes the batch fails.
  rig.Reconfigure([](kvsim::Config& c) { c.model = "KV-410"; });
  TAG_BATCHDEFN batch{};
  snprintf(batch.szFileName, sizeof batch.szFileName, "%s", WriteBatch("ECHO: never\n").c_str());
  ASSERT_TRUE(RunRecord(batch));
  // The batch never began, so there is no start notification; the signal still comes exactly once,
  // and a host waiting for it is not left hanging.
  EXPECT_EQ(Count(KVN_BATCH), 0);
  EXPECT_EQ(Count(KVN_BATCH_SIGNAL), 1);
  EXPECT_THAT(rig.host.Reports(), Not(Contains(">never\n")));
  // AutoSeek2 saw another model: the channel lost its connection, and the
  // batch behind it was dropped.
  EXPECT_THAT(rig.host.LogText(rig.cps), HasSubstr("AutoSeek2, done, failed"));
  EXPECT_THAT(rig.host.LogText(rig.cps), HasSubstr("[batch process] dropped because"));
}

TEST_F(Batch, FileNameFormOwnsItsRecordAndDeletesTheFileAfterwards) {
  const std::string path = WriteBatch("ECHO: done\n", "once.bat");
  rig.host.Host().Clear();
  ASSERT_EQ(BatchTransfer(rig.cps, path.c_str(), 1), 1);
  // With the file name form the library makes the record and leaves it in the channel, where the
  // test picks it up to recognise the signal.
  TAG_BATCHDEFN* batch = rig.cps->pBatch;
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->pOwner, rig.cps);
  EXPECT_STREQ(batch->szFileName, path.c_str());
  ASSERT_TRUE(WaitForSignal(batch));
  EXPECT_EQ(batch->nErrors, 0);
  EXPECT_FALSE(ReadBytes(path)) << "deleted when done";
  // The record is released only after its signal. Clearing the pointer keeps the channel from
  // holding freed memory, and lets the last checks show that no refused call made a new record.
  ReleaseBatchDefn(batch);
  rig.cps->pBatch = nullptr;

  // Refused: nothing is queued and no record is made.
  EXPECT_EQ(BatchTransfer(rig.cps, std::string(300, 'x').c_str(), 0), 0);
  EXPECT_EQ(BatchTransfer(nullptr, path.c_str(), 0), 0);
  EXPECT_EQ(BatchTransfer(rig.cps, static_cast<const char*>(nullptr), 0), 0);
  TAG_BATCHDEFN unterminated{};
  // Fills the whole array without a terminating zero, so the name has no end inside the record and
  // must be refused.
  memset(unterminated.szFileName, 'x', sizeof unterminated.szFileName);
  EXPECT_EQ(BatchTransfer(rig.cps, &unterminated, 0), 0);
  EXPECT_EQ(rig.cps->pBatch, nullptr);
  EXPECT_EQ(GetTasksNum(rig.cps), 0);
}

// The same batch on each family: an upload skipped because its PC copy
// exists and is not to be overwritten (no question hook: the answer is No)
// keeps the DELETE after it from removing the portable's only copy.
class BatchFamilies : public ::testing::TestWithParam<const char*> {};

TEST_P(BatchFamilies, ADeclinedUploadKeepsThePortablesFile) {
  kvsim::Config config;
  config.model = GetParam();
  theReg->WriteInt("Protocol\\Formix", "TIMING_START", 10);
  TransferRig rig;
  ASSERT_TRUE(rig.Start(config)) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("ORDERS.DAT"), TextBytes("the portable's orders"));
  WriteBytes(rig.Pc("orders.txt"), TextBytes("yesterday"));
  const std::string path = rig.Pc("shift.bat");
  std::ofstream(path) << "DIRECTION: upload\nFILE: ORDERS.DAT <> " + rig.Pc("orders.txt") + "\nDELETE: ORDERS.DAT\n";
  TAG_BATCHDEFN batch{};
  snprintf(batch.szFileName, sizeof batch.szFileName, "%s", path.c_str());
  ASSERT_EQ(BatchTransfer(rig.cps, &batch, 0), 1);
  ASSERT_TRUE(rig.host.Host().WaitFor(
      [&](const std::vector<Note>& notes) {
        for (const Note& n : notes)
          if (n.code == KVN_BATCH_SIGNAL && n.lParam == reinterpret_cast<LPARAM>(&batch)) return true;
        return false;
      },
      120000));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_EQ(ReadBytes(rig.Disk("ORDERS.DAT")), TextBytes("the portable's orders"));
  EXPECT_EQ(ReadBytes(rig.Pc("orders.txt")), TextBytes("yesterday"));
  EXPECT_THAT(rig.host.Reports(), Contains("error occurred in file transfer, delete is canceled\n"));
  EXPECT_GT(batch.nErrors, 0) << "a skipped file was not fetched";
}

INSTANTIATE_TEST_SUITE_P(Families, BatchFamilies, ::testing::Values("KV-510", "KV-715"),
                         [](const auto& info) { return std::string(info.param[3] == '5' ? "KV510" : "KV715"); });

}  // namespace
}  // namespace kvtest
