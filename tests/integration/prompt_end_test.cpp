// Deleting a thread channel while its worker moves a file: after a short
// grace the line is broken off, the worker comes back (the record is not
// left to a worker still running), and the PC destination stays as it was
// with no temporary file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(DeleteBusyChannel, BreaksTheLineOffAndKeepsThePcFile) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(Paced(kvsim::Config{}, 9600))) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("BIG.DAT"), RandomBytes(200000, 3));  // minutes at 9600 bd
  const std::string keep = rig.Pc("keep.dat");
  WriteBytes(keep, TextBytes("the PC's own copy"));
  ASSERT_EQ(UploadFile(rig.cps, "A::\\BIG.DAT", keep.c_str(), "OVERWRITE", nullptr), 1);
  ASSERT_TRUE(rig.host.WaitForCode(KVN_PROGRESS_POS, 60000));
  const std::string logFile = rig.host.Dir() + "/" + rig.port + ".log";
  rig.host.Disconnect(rig.cps);
  rig.cps = nullptr;
  EXPECT_THAT(ReadFile(logFile), Not(HasSubstr("still running, released when it ends")));
  EXPECT_EQ(ReadBytes(keep), TextBytes("the PC's own copy"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// A stopped form stream tells the portable and then pauses seconds for it:
// a deletion does not wait for that pause, it breaks the line off.
TEST(DeleteBusyChannel, DoesNotWaitOutTheStopsPause) {
  TransferRig rig;
  kvsim::Config cfg = Paced(kvsim::Config{}, 19200);
  cfg.model = "KV-715";
  theReg->WriteInt("Protocol\\Formix", "TIMING_START", 10);
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  Bytes main;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "F" + std::to_string(i);
    main.insert(main.end(), {0x02, 0x1D});
    main.insert(main.end(), name.begin(), name.end());
    main.insert(main.end(), {0x80, 0x03});
  }
  WriteBytes(rig.Pc("MANY.FRM"), main);
  const std::string logFile = rig.host.Dir() + "/" + rig.port + ".log";
  rig.Sim().ClearTranscript();
  // The stop first: once the portable has its cancel, the worker is in the
  // pause after it, and the channel is deleted then.
  bool cancelSeen = false;
  // The host's thread owns the channel: it is deleted only once the call
  // that queued the download has returned.
  std::atomic<bool> queued{false};
  OnTranscript stop(rig.Sim(), "formix frame", 5, [&] {
    while (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    StopChannelTask(rig.cps);
    cancelSeen = rig.Sim().WaitFor([](const auto& t) { return CountFromHost(t, "formix cancel") >= 1; }, 60000);
    rig.host.Disconnect(rig.cps);
    rig.cps = nullptr;
  });
  const int queuedOk = DownloadFile(rig.cps, rig.Pc("MANY.FRM").c_str(), "A::\\", "Formix (Protocol On)", nullptr);
  queued = true;
  ASSERT_EQ(queuedOk, 1);
  ASSERT_TRUE(stop.Join());
  EXPECT_TRUE(cancelSeen);
  const std::string log = ReadFile(logFile);
  EXPECT_THAT(log, HasSubstr("thread-channel busy at its deletion: the line is broken off"));
  EXPECT_THAT(log, Not(HasSubstr("still running, released when it ends")));
  EXPECT_THAT(log, HasSubstr("thread-channel ended"));
}

}  // namespace
}  // namespace kvtest
