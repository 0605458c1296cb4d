// The text a task ends with, as the host sees it, against a simulated
// portable: it says what the task's outcome says. A transfer stopped on
// request or skipped returns 1 as a done one does, and a KV715-family delete
// the portable answered with a failure returns 1 too; none of them may end
// with "Done", and a failed one is told with the handler's failure text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/tasks.h"
#include "support/casename.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::Not;

struct EndCase {
  const char* title;
  const char* model;
  size_t size;  // bytes of the file the case moves (0: none is written)
  bool upload;  // the file is on the portable (else on the PC)
  // Files besides the one moved.
  std::function<void(TransferRig&)> setup;
  // The exported call; 1 when it queued the work.
  std::function<int(TransferRig&)> queue;
  bool stop;  // StopChannelTask once the third data packet has gone
  int end;    // the outcome's KV_END_
  int why;    // its skip or reason code
  int code;   // where the end text goes: KVN_STATUS or KVN_ERROR
  const char* endText;
  const char* never;   // a text the task must not end with
  int absentCode = 0;  // a notification the task must not send (0: none)
};

int Download(TransferRig& rig) {
  return DownloadFile(rig.cps, rig.Pc("data.bin").c_str(), "A::\\DATA.BIN", nullptr, nullptr);
}
int Upload(TransferRig& rig) {
  return UploadFile(rig.cps, "A::\\DATA.BIN", rig.Pc("data.bin").c_str(), nullptr, nullptr);
}

const EndCase kCases[] = {
    {"Kv510UploadStoppedOnRequest", "KV-510", 200000, true, nullptr, Upload, true, KV_END_CANCELED, KV_REASON_NONE,
     KVN_STATUS, "Canceled!\n", "Done\n\n"},
    {"Kv510DownloadStoppedOnRequest", "KV-510", 200000, false, nullptr, Download, true, KV_END_CANCELED, KV_REASON_NONE,
     KVN_STATUS, "Canceled!\n", "Done\n\n"},
    {"Kv510DownloadDeclined", "KV-510", 100, false,
     [](TransferRig& rig) { WriteBytes(rig.Disk("DATA.BIN"), TextBytes("old")); }, Download, false, KV_END_SKIPPED,
     KV_SKIP_DECLINED, KVN_STATUS, "Skip the download, not overwrite the existing file\n", "Done\n\n"},
    {"Kv510UploadDeclined", "KV-510", 100, true,
     [](TransferRig& rig) { WriteBytes(rig.Pc("data.bin"), TextBytes("mine")); }, Upload, false, KV_END_SKIPPED,
     KV_SKIP_DECLINED, KVN_STATUS, "Skip the upload, not overwrite the existing file\n", "Done\n\n"},
    {"Kv510DownloadDone", "KV-510", 100, false, nullptr, Download, false, KV_END_DONE, KV_REASON_NONE, KVN_STATUS,
     "Done\n\n", "Download failed!\n\n"},
    // A batch's FILE statement runs the download handler: its skip is no
    // "Done" either (the batch itself is done).
    {"BatchFileDeclined", "KV-510", 100, false,
     [](TransferRig& rig) {
       WriteBytes(rig.Disk("DATA.BIN"), TextBytes("old"));
       WriteBytes(rig.Pc("b.bat"), TextBytes("FILE: data.bin\n"));
     },
     [](TransferRig& rig) { return BatchTransfer(rig.cps, rig.Pc("b.bat").c_str(), 0); }, false, KV_END_DONE,
     KV_REASON_NONE, KVN_STATUS, "Skip the download, not overwrite the existing file\n", "Done\n\n"},
    {"Kv715DeleteThePortableAnsweredAFailure", "KV-715", 0, false, nullptr,
     [](TransferRig& rig) { return DeletePortableFile(rig.cps, "A::\\NOPE.DAT", reinterpret_cast<void*>(7)); }, false,
     KV_END_FAILED, KV_REASON_PORTABLE_ANSWER, KVN_ERROR, "Delete file failed!\n", "Done\n", KVN_FILE_DELETED},
    {"Kv715DeleteDone", "KV-715", 0, false, [](TransferRig& rig) { WriteBytes(rig.Disk("OLD.DAT"), TextBytes("x")); },
     [](TransferRig& rig) { return DeletePortableFile(rig.cps, "A::\\OLD.DAT", reinterpret_cast<void*>(7)); }, false,
     KV_END_DONE, KV_REASON_NONE, KVN_STATUS, "Done\n", "Delete file failed!\n"},
};

class TaskEndText : public ::testing::TestWithParam<EndCase> {};

TEST_P(TaskEndText, SaysWhatTheOutcomeSays) {
  const EndCase& c = GetParam();
  HostDialogs dialogs(IDNO);
  TransferRig rig;
  kvsim::Config cfg = c.stop ? Paced(kvsim::Config{}) : kvsim::Config{};
  cfg.model = c.model;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  theReg->WriteInt("Protocol\\Formix", "TIMING_START", 10);
  if (c.size) {
    const Bytes data = RandomBytes(c.size, 41);
    WriteBytes(c.upload ? rig.Disk("DATA.BIN") : rig.Pc("data.bin"), data);
  }
  if (c.setup) c.setup(rig);
  rig.host.Host().Clear();

  std::unique_ptr<OnTranscript> stop;
  if (c.stop) stop = std::make_unique<OnTranscript>(rig.Sim(), "cmd Y", 3, [&] { StopChannelTask(rig.cps); });
  ASSERT_EQ(1, c.queue(rig));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps, 120000));
  if (stop) {
    ASSERT_TRUE(stop->Join());
  }
  ASSERT_TRUE(rig.host.Host().Flush());
  if (TAG_BATCHDEFN* batch = rig.cps->pBatch) {  // the host's, once the batch has signalled its end
    ReleaseBatchDefn(batch);
    rig.cps->pBatch = nullptr;
  }

  // The operation's own task: neither the connection check nor a refresh.
  TAG_TASKOUTCOME ended{};
  for (const TAG_TASKOUTCOME& o : rig.host.Host().Outcomes())
    if (o.nTaskCode != KVT_AUTOSEEK2 && o.nTaskCode != KVN_REFRESH_DIR && o.nTaskCode != KVN_REFRESH_HOST_DIR) {
      ended = o;
      break;
    }
  EXPECT_EQ(ended.nEnd, c.end) << ended.szTask << ": " << ended.szReason;
  EXPECT_EQ(c.end == KV_END_SKIPPED ? ended.nSkip : ended.nReason, c.why) << ended.szReason;

  EXPECT_THAT(rig.host.Texts(c.code), Contains(c.endText)) << Join(rig.host.Texts(c.code));
  for (int code : {KVN_ERROR, KVN_STATUS})
    EXPECT_THAT(rig.host.Texts(code), Not(Contains(c.never))) << Join(rig.host.Texts(code));
  if (c.absentCode) {
    EXPECT_EQ(0, rig.host.Host().Count(c.absentCode));
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, TaskEndText, ::testing::ValuesIn(kCases), CaseTitle());

}  // namespace
}  // namespace kvtest
