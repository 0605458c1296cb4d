// Transfers that a faulty or hostile portable must not turn into a success
// with the wrong data: a reply that comes after the reply time-out (it must
// never be taken for the answer to a later request), a data packet stored
// twice after its acknowledgement was lost (the checksum form has no packet
// numbers, so the download asks the portable for the stored length), and an
// upload that sends more than the portable said the file holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/support.h"
#include "support/casename.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

// Letters only: no byte is escaped, so each packet carries its whole data
// budget (249 bytes in the checksum form, 245 in the CRC form at size 255).
Bytes Letters(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
  return b;
}

struct LateCase {
  const char* title;
  int proto;  // -1 a bare ACK (checksum form), 1 CRC frames
  // What the download must end with: the repeated data packet was stored
  // twice, which the CRC form's count at the close shows, and the stored
  // length shows in the checksum form.
  const char* downloadError;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.title; }

const LateCase kLate[] = {
    {"Checksum", -1, "Stored bytes not equal to the file length!"},
    {"Crc", 1, "Close download failed!"},
};

class LateReply : public ::testing::TestWithParam<LateCase> {
 protected:
  // A portable whose reply number `nth` (counted from now) comes 6 s late,
  // after the 5 s time-out, and that pauses 100 ms before every reply, so
  // that the answer to the repeated request follows the late one apart.
  // delayMs: 5300 comes while the reply is still waited for after the
  // time-out; 9500 after that, when the request has gone again.
  void Start(int nth, int delayMs) {
    kvsim::Config cfg = FormConfig(Form{"", GetParam().proto, 255});
    cfg.turnaround_ms = 100;
    ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
    const uint64_t late = rig.RepliesSoFar() + static_cast<uint64_t>(nth);
    rig.Reconfigure([&](kvsim::Config& c) {
      c.faults.delay_reply = static_cast<int>(late);
      c.faults.delay_ms = delayMs;
    });
  }
  TransferRig rig;
};

// Today's fault: the answer to the repeated data packet was read as the
// answer to the close, so the download ended "Done" with nothing (CRC form)
// or twice the data (checksum form) on the portable.
TEST_P(LateReply, DownloadIsNeverCalledGoodWithOtherData) {
  // The replies of a download: file length, free space, start, then the
  // first data packet's acknowledgement, which comes late.
  Start(4, 9500);
  const std::string source = rig.Pc("TWO.DAT");
  WriteBytes(source, TextBytes("hi"));
  DirectRun run = RunOnChannel(rig.cps, [&](TAG_CMUCHANNEL* ch) {
    return _DownloadFileKV510_v2(ch, source.c_str(), "A::\\TWO.DAT", "OVERWRITE");
  });
  EXPECT_EQ(2, CountFromHost(rig.Sim(), "cmd Y"));  // the packet was sent again
  EXPECT_EQ(0, run.result);
  EXPECT_THAT(rig.host.Errors(), Contains(GetParam().downloadError));
  const auto stored = ReadBytes(rig.Disk("TWO.DAT"));
  if (stored) {
    EXPECT_NE(*stored,
              TextBytes("hi"));  // the failure is real: the portable holds other data
  }
}

// The late data packet answers the request it belongs to; the answer to
// the repeated request is read off, so no packet is taken twice.
TEST_P(LateReply, UploadTakesEachPacketOnce) {
  // The replies of an upload: file length, start, then the first packet.
  Start(3, 9500);
  const Bytes data = Letters(1000);
  WriteBytes(rig.Disk("UP.DAT"), data);
  const std::string copy = rig.Pc("up.dat");
  DirectRun run = RunOnChannel(
      rig.cps, [&](TAG_CMUCHANNEL* ch) { return _UploadFileKV510_v2(ch, "A::\\UP.DAT", copy.c_str(), "OVERWRITE"); });
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_THAT(rig.host.Errors(), IsEmpty());
  EXPECT_EQ(ReadBytes(copy), data);
  EXPECT_EQ(6, CountSummaries(rig.Sim(),
                              "reply Y"));  // five packets, the first one twice
}

// An acknowledgement a little late (after the time-out, before the request
// would go again) answers its packet: nothing is sent twice, the download
// and the upload end good with the exact data (an upload packet asked
// again is read off, as a late one always was).
TEST_P(LateReply, ALittleLateReplyIsTakenAndNothingIsSentTwice) {
  Start(4, 5300);
  const Bytes data = Letters(600);
  const std::string source = rig.Pc("LATE.DAT");
  WriteBytes(source, data);
  DirectRun down = RunOnChannel(rig.cps, [&](TAG_CMUCHANNEL* ch) {
    return _DownloadFileKV510_v2(ch, source.c_str(), "A::\\LATE.DAT", "OVERWRITE");
  });
  EXPECT_EQ(1, down.result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(rig.Disk("LATE.DAT")), data);
  EXPECT_EQ(3, CountFromHost(rig.Sim(), "cmd Y"));  // three packets, each once

  const uint64_t late = rig.RepliesSoFar() + 3;  // length, start, then the first packet
  rig.Reconfigure([&](kvsim::Config& c) {
    c.faults.delay_reply = static_cast<int>(late);
    c.faults.delay_ms = 5300;
  });
  rig.Sim().ClearTranscript();
  const std::string copy = rig.Pc("late.copy");
  DirectRun up = RunOnChannel(
      rig.cps, [&](TAG_CMUCHANNEL* ch) { return _UploadFileKV510_v2(ch, "A::\\LATE.DAT", copy.c_str(), "OVERWRITE"); });
  EXPECT_EQ(1, up.result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(copy), data);
}

INSTANTIATE_TEST_SUITE_P(Forms, LateReply, ::testing::ValuesIn(kLate), CaseTitle());

// A polled packet that comes after the time-out is acknowledged once; the
// copy the portable sends for the next request is read off, not written to
// the file a second time.
TEST(LatePoll, PacketIsWrittenOnce) {
  TransferRig rig;
  kvsim::Config cfg;
  cfg.poll_records = {"AB", "CD"};
  cfg.turnaround_ms = 100;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  const uint64_t late = rig.RepliesSoFar() + 1;  // the first answer
  rig.Reconfigure([&](kvsim::Config& c) {
    c.faults.delay_reply = static_cast<int>(late);
    c.faults.delay_ms = 6000;
  });
  const std::string file = rig.Pc("polled.dat");
  DirectRun run =
      RunOnChannel(rig.cps, [&](TAG_CMUCHANNEL* ch) { return _PollDataKV510(ch, "A::\\", file.c_str(), nullptr); });
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(ReadBytes(file), TextBytes("ABCD"));
  EXPECT_EQ(2, CountSummaries(rig.Sim(), "poll data 2 bytes \"AB\""));  // it was sent twice
}

// A lost acknowledgement in the checksum form: the portable stores the
// repeated packet a second time and acknowledges the close that carries no
// count; only the length it reports afterwards shows the fault.
TEST(ChecksumDownload, PacketStoredTwiceIsReported) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(Form{"", -1, 255}))) << Join(rig.host.Errors());
  const uint64_t ack = rig.RepliesSoFar() + 4;  // the first data packet's ACK
  rig.Reconfigure([&](kvsim::Config& c) { c.faults.drop_reply = static_cast<int>(ack); });
  const Bytes data = Letters(600);
  const std::string source = rig.Pc("DATA.BIN");
  WriteBytes(source, data);
  DirectRun run = RunOnChannel(rig.cps, [&](TAG_CMUCHANNEL* ch) {
    return _DownloadFileKV510_v2(ch, source.c_str(), "A::\\DATA.BIN", "OVERWRITE");
  });
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(KV_TASK_FAILED, run.taskState);
  EXPECT_THAT(rig.host.Errors(), Contains("Stored bytes not equal to the file length!"));
  EXPECT_THAT(rig.host.Reports(),
              Contains("848 <> 600"));  // the first packet took 248 bytes
  // The length was asked after the close.
  const auto t = rig.Sim().Transcript();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2].summary, "cmd J \"DATA.BIN\"");
}

// A good download asks for the stored length once more and stays good; a
// portable that then reports no such file fails it.
TEST(ChecksumDownload, StoredLengthIsAskedAfterTheClose) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(Form{"", -1, 255}))) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(300, 23);
  const std::string source = rig.Pc("DATA.BIN");
  WriteBytes(source, data);
  DirectRun run = RunOnChannel(rig.cps, [&](TAG_CMUCHANNEL* ch) {
    return _DownloadFileKV510_v2(ch, source.c_str(), "A::\\DATA.BIN", "OVERWRITE");
  });
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), data);
  EXPECT_EQ(2, CountFromHost(rig.Sim(), "cmd J \"DATA.BIN\""));

  // The portable loses the file as it closes it.
  OnTranscript lose(rig.Sim(), "cmd Z", 2, [&] { std::filesystem::remove(rig.Disk("DATA.BIN")); });
  rig.Reconfigure([](kvsim::Config& c) { c.turnaround_ms = 200; });  // room for the watcher
  run = RunOnChannel(rig.cps, [&](TAG_CMUCHANNEL* ch) {
    return _DownloadFileKV510_v2(ch, source.c_str(), "A::\\DATA.BIN", "OVERWRITE");
  });
  ASSERT_TRUE(lose.Join());
  EXPECT_EQ(0, run.result);
  EXPECT_THAT(rig.host.Errors(), Contains("File \"A::\\DATA.BIN\" not found in the portable after the download!"));
}

// A hostile portable that reports 1000 bytes and then never ends the
// transfer: the upload stops at the first packet beyond the length, tells
// the portable, and nothing reaches the destination.
TEST(HostileUpload, MoreThanTheReportedLengthFailsAtOnce) {
  for (int proto : {-1, 1}) {
    SCOPED_TRACE(proto);
    TransferRig rig;
    kvsim::Config cfg = FormConfig(Form{"", proto, 255});
    cfg.faults.endless_upload = true;
    ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
    WriteBytes(rig.Disk("BIG.DAT"), Letters(1000));
    const std::string copy = rig.Pc("big.dat");
    DirectRun run = RunOnChannel(
        rig.cps, [&](TAG_CMUCHANNEL* ch) { return _UploadFileKV510_v2(ch, "A::\\BIG.DAT", copy.c_str(), nullptr); });
    EXPECT_EQ(0, run.result);
    EXPECT_EQ(KV_TASK_FAILED, run.taskState);
    EXPECT_THAT(rig.host.Errors(), Contains("Received more bytes than the file length!"));
    // 1000 bytes are five packets; the sixth is the first too many.
    EXPECT_EQ(6, CountSummaries(rig.Sim(), "reply Y"));
    EXPECT_EQ(1, CountFromHost(rig.Sim(), "cmd y"));
    EXPECT_FALSE(ReadBytes(copy));
    EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
  }
}

}  // namespace
}  // namespace kvtest
