// Downloads from the PC to a simulated KV510-family portable over a
// pseudo-terminal: byte-identical files in every frame form, the options
// and the overwrite question, free space, names, and recovery from faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "base/taskrecord.h"
#include "platform/support.h"
#include "support/casename.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const Form kForms[] = {
    {"Checksum", -1, 255}, {"Crc128", 1, 128}, {"Crc255", 1, 255}, {"Crc512", 1, 512}, {"Crc1024", 1, 1024}};

DirectRun Download(TransferRig& rig, const std::string& source, const char* destination, const char* options) {
  return RunOnChannel(
      rig.cps, [&](TAG_CMUCHANNEL* ch) { return _DownloadFileKV510_v2(ch, source.c_str(), destination, options); });
}

class DownloadRoundTrip : public ::testing::TestWithParam<std::tuple<Form, size_t>> {};

TEST_P(DownloadRoundTrip, ArrivesByteIdenticalAndLeavesTheLineAsItWas) {
  const auto& [form, size] = GetParam();
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(form))) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(size, static_cast<uint32_t>(size * 7 + form.packet));
  const std::string source = rig.Pc("SOURCE.BIN");
  WriteBytes(source, data);

  ASSERT_EQ(1, DownloadFile(rig.cps, source.c_str(), "A::\\DATA.BIN", nullptr, nullptr));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps, 180000));
  EXPECT_THAT(rig.host.Errors(), IsEmpty());
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Contains("Done\n\n"));
  kvsim::Simulator& sim = rig.Sim();
  if (size == 0) {
    // An empty file is complete as it is: nothing goes to the portable.
    EXPECT_FALSE(ReadBytes(rig.Disk("DATA.BIN")));
    EXPECT_EQ(0, CountFromHost(sim, "cmd L"));
  } else {
    EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), data);
    const int packets = CountFromHost(sim, "cmd Y");
    EXPECT_TRUE(ShowedProgress(rig.host.Host(), size, packets, form.packet, "Downloaded bytes"));
    // A portable that announced a protocol gets the byte count with the close.
    if (form.proto > 0) {
      EXPECT_EQ(packets, CountSummaries(sim, " crc"));
      EXPECT_EQ(1, CountSummaries(sim, "cmd Z \"" + std::to_string(size) + "\""));
    } else {
      EXPECT_EQ(0, CountSummaries(sim, " crc"));
      EXPECT_EQ(1, CountFromHost(sim, "cmd Z"));
      EXPECT_EQ(0, CountFromHost(sim, "cmd Z \""));
    }
  }
  EXPECT_EQ(kDefaultLine, LineValuesOf(rig.Channel()));
}

std::string RoundTripName(const ::testing::TestParamInfo<std::tuple<Form, size_t>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Forms, DownloadRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kForms), ::testing::ValuesIn(kTransferSizes)),
                         RoundTripName);

// A start reply that announces the packet size sets the data budget of the
// packets; the portable sees no packet above its size.
TEST(DownloadParameters, PacketsKeepToTheAnnouncedSize) {
  TransferRig rig;
  kvsim::Config cfg;
  cfg.proto = 0;  // checksum form with a data reply
  cfg.packet = 128;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  const std::string source = rig.Pc("TEXT.TXT");
  WriteBytes(source, Bytes(1000, 'x'));  // printable: one encoded byte each
  DirectRun run = Download(rig, source, "A::\\TEXT.TXT", nullptr);
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(KV_TASK_COMPLETED, run.taskState);
  // 128 - 6 = 122 encoded bytes: the last slot stays free for an escape.
  EXPECT_EQ(8, CountFromHost(rig.Sim(), "cmd Y 121 bytes"));
  EXPECT_EQ(1, CountFromHost(rig.Sim(), "cmd Y 32 bytes"));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd Z \""));
  EXPECT_EQ(ReadBytes(rig.Disk("TEXT.TXT")), Bytes(1000, 'x'));
}

// An existing file on the portable: the question and the options.
struct ExistingCase {
  const char* name;
  const char* options;
  int answer;       // answer to the question
  bool sameLength;  // the portable's copy has the PC file's length
  bool asked;       // the question was shown
  bool replaced;    // the portable holds the PC file afterwards
  const char* report;
};
const ExistingCase kExisting[] = {
    {"NoOptionAnswerNo", "", IDNO, false, true, false, "Skip the download, not overwrite the existing file"},
    {"NoOptionAnswerYes", "", IDYES, false, true, true, "Overwrite the existing file"},
    {"Overwrite", "OVERWRITE", IDNO, false, false, true, "Overwrite the existing file"},
    {"UpdateSameLength", "UPDATE", IDYES, true, false, false, "File already exists in the portable"},
    {"UpdateOtherLengthOverwrite", "UPDATE OVERWRITE", IDNO, false, false, true, "Overwrite the existing file"},
    {"LowerCaseOptionsDoNotCount", "overwrite", IDNO, false, true, false,
     "Skip the download, not overwrite the existing file"},
};

class DownloadExisting : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(DownloadExisting, QuestionAndOptionsDecide) {
  const ExistingCase& c = GetParam();
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(1000, 1);
  const Bytes old = c.sameLength ? RandomBytes(1000, 2) : RandomBytes(999, 2);
  WriteBytes(rig.Disk("DATA.BIN"), old);
  const std::string source = rig.Pc("DATA.BIN");
  WriteBytes(source, data);

  HostDialogs dialogs(c.answer);
  DirectRun run = Download(rig, source, "A::\\DATA.BIN", c.options);
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(KV_TASK_COMPLETED, run.taskState);
  EXPECT_THAT(rig.host.Reports(), Contains(c.report));
  EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), c.replaced ? data : old);
  EXPECT_EQ(c.replaced ? 1 : 0, CountFromHost(rig.Sim(), "cmd L"));
  const auto boxes = dialogs.Boxes();
  if (c.asked) {
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("File \"A::\\DATA.BIN\" already exists in the portable.\nOverwrite existing file?\t", boxes[0].first);
    EXPECT_EQ(MB_YESNO | MB_ICONQUESTION, boxes[0].second);
  } else {
    EXPECT_THAT(boxes, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Options, DownloadExisting, ::testing::ValuesIn(kExisting),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy only in the portable's ROM is looked for with "CHECKROM" and
// replaced without a question: the RAM file is a new one.
TEST(DownloadRom, RomOnlyCopyAsksNothing) {
  for (const char* options : {"CHECKROM", ""}) {
    SCOPED_TRACE(options);
    TransferRig rig;
    kvsim::Config cfg;
    cfg.rom_dir = rig.host.MakeDir("rom");
    ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
    WriteBytes(cfg.rom_dir + "/DATA.BIN", RandomBytes(700, 3));
    const Bytes data = RandomBytes(500, 4);
    const std::string source = rig.Pc("DATA.BIN");
    WriteBytes(source, data);

    HostDialogs dialogs(IDNO);
    DirectRun run = Download(rig, source, "A::\\DATA.BIN", options);
    EXPECT_EQ(1, run.result);
    EXPECT_THAT(dialogs.Boxes(), IsEmpty());
    EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), data);
    EXPECT_THAT(rig.host.Reports(), Not(Contains("Overwrite the existing file")));
    EXPECT_EQ(*options ? 1 : 0, CountSummaries(rig.Sim(), "/ROM"));
  }
}

TEST(DownloadSpace, RefusedWhenTheFileDoesNotFit) {
  struct Case {
    uint64_t freeKb;
    bool fits;
  };
  for (Case c : {Case{10, false}, Case{20, true}}) {  // 20000 bytes against 10240 and 20480
    SCOPED_TRACE(c.freeKb);
    TransferRig rig;
    kvsim::Config cfg;
    cfg.free_kb = c.freeKb;
    ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
    const std::string source = rig.Pc("BIG.DAT");
    WriteBytes(source, RandomBytes(20000, 5));
    ASSERT_EQ(1, DownloadFile(rig.cps, source.c_str(), "A::\\BIG.DAT", nullptr, nullptr));
    ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
    if (c.fits) {
      EXPECT_THAT(rig.host.Errors(), IsEmpty());
      EXPECT_TRUE(ReadBytes(rig.Disk("BIG.DAT")));
    } else {
      EXPECT_THAT(rig.host.Errors(), Contains("No enough space in the portable!"));
      EXPECT_THAT(rig.host.Errors(), Contains("Download failed!\n\n"));
      EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd L"));
    }
  }
}

// The name sent to the portable and the name shown to the user.
struct NameCase {
  const char* title;
  const char* model;
  const char* destination;
  const char* stored;  // where the file lands on the portable's disk
  const char* shown;
};
const NameCase kNames[] = {
    {"KV510RootKeepsTheName", "KV-510", "A::\\", "ORDERS.DAT", "A::\\ORDERS.DAT"},
    {"KV510FolderDropped", "KV-510", "A::\\SUB\\X.DAT", "X.DAT", "A::\\X.DAT"},
    {"KV610FolderKept", "KV-610", "A::\\DATA\\", "DATA/ORDERS.DAT", "A::\\DATA\\ORDERS.DAT"},
    {"WinCEFolderKept", "WinCE", "A::\\DATA\\", "DATA/ORDERS.DAT", "A::\\DATA\\ORDERS.DAT"},
};

class DownloadNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DownloadNames, FolderAndDirectoryRules) {
  const NameCase& c = GetParam();
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = c.model;
  std::filesystem::create_directories(rig.Disk("DATA"));
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  const std::string source = rig.Pc("ORDERS.DAT");
  const Bytes data = RandomBytes(300, 6);
  WriteBytes(source, data);
  DirectRun run = Download(rig, source, c.destination, "OVERWRITE");
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(rig.Disk(c.stored)), data);
  EXPECT_THAT(rig.host.Texts(KVN_STATUS),
              Contains("\nDownload from \"" + source + "\" to \"" + std::string(c.shown) + "\"...\n"));
  EXPECT_STREQ(c.shown, rig.Channel()->szShownName);
}

INSTANTIATE_TEST_SUITE_P(Models, DownloadNames, ::testing::ValuesIn(kNames), CaseTitle());

TEST(DownloadNames, IllegalPortableNameSendsNothing) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  const std::string source = rig.Pc("X.DAT");
  WriteBytes(source, Bytes(10, 'a'));
  rig.Sim().ClearTranscript();
  DirectRun run = Download(rig, source, "A::\\LONGFILENAME.DAT", nullptr);
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(0, run.taskState);  // nothing began: the state stays
  EXPECT_THAT(rig.host.Errors(), Contains("Illegal portable file name: \"LONGFILENAME.DAT\""));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd"));
}

// Faults the simulator injects, in the checksum and the CRC form.
class DownloadFaults : public ::testing::TestWithParam<Form> {};

TEST_P(DownloadFaults, RefusedAndCorruptedPacketsAreSentAgain) {
  TransferRig rig;
  kvsim::Config cfg = FormConfig(GetParam());
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  rig.Reconfigure([](kvsim::Config& c) {
    c.faults.nak_data = 3;  // the portable refuses the third data packet
    c.faults.to_portable.corrupt = 0.00005;
    c.faults.seed = 7;
  });
  const Bytes data = RandomBytes(70000, 8);
  const std::string source = rig.Pc("DATA.BIN");
  WriteBytes(source, data);
  DirectRun run = Download(rig, source, "A::\\DATA.BIN", nullptr);
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_EQ(KV_TASK_COMPLETED, run.taskState);
  EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), data);
  EXPECT_EQ(1, CountSummaries(rig.Sim(), "nak (fault)"));
  EXPECT_GE(CountSummaries(rig.Sim(), "bad frame"), 1);
  EXPECT_GE(int{rig.Channel()->nRetriesTotal}, 1);
}

TEST_P(DownloadFaults, LostStartAckIsRecovered) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(GetParam()))) << Join(rig.host.Errors());
  // The replies of a download: file length, free space, then the start.
  const uint64_t start = rig.RepliesSoFar() + 3;
  rig.Reconfigure([&](kvsim::Config& c) { c.faults.drop_reply = static_cast<int>(start); });
  const Bytes data = RandomBytes(5000, 9);
  const std::string source = rig.Pc("DATA.BIN");
  WriteBytes(source, data);
  DirectRun run = Download(rig, source, "A::\\DATA.BIN", nullptr);
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(rig.Disk("DATA.BIN")), data);
  EXPECT_EQ(1, CountSummaries(rig.Sim(), "dropped: "));
  EXPECT_EQ(2, CountFromHost(rig.Sim(), "cmd L"));
}

TEST_P(DownloadFaults, ExhaustedRetriesCancelTheTransfer) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(Paced(FormConfig(GetParam())))) << Join(rig.host.Errors());
  theReg->WriteInt("Protocol\\Multipoint\\COM", "RETRY", 1);
  const std::string source = rig.Pc("DATA.BIN");
  WriteBytes(source, RandomBytes(30000, 10));
  // After the third data packet the portable answers nothing more.
  OnTranscript silence(rig.Sim(), "cmd Y", 3, [&] {
    rig.Reconfigure([&](kvsim::Config& c) { c.faults.silent_after = (int)rig.Sim().GetCounters().frames_in; });
  });
  ASSERT_EQ(1, DownloadFile(rig.cps, source.c_str(), "A::\\DATA.BIN", nullptr, nullptr));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  ASSERT_TRUE(silence.Join());
  EXPECT_THAT(rig.host.Errors(), Contains("Download failed!\n\n"));
  EXPECT_THAT(rig.host.Reports(), Contains("Cancel the download..."));
  EXPECT_EQ(1, CountFromHost(rig.Sim(), "cmd z"));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd Z"));
  // With RETRY 1: one attempt of the data packet, one of the cancel.
  EXPECT_EQ(2, CountSummaries(rig.Sim(), "withheld (silent): "));
  EXPECT_FALSE(ReadBytes(rig.Disk("DATA.BIN")));
  // The failed download still has the host list the portable again.
  EXPECT_TRUE(rig.host.WaitForCode(KVN_REFRESH_DIR, 5000));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS1), Contains("Error!"));
}

TEST_P(DownloadFaults, StopMidTransferCancelsAndCountsAsDone) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(Paced(FormConfig(GetParam())))) << Join(rig.host.Errors());
  const std::string source = rig.Pc("DATA.BIN");
  WriteBytes(source, RandomBytes(200000, 11));
  OnTranscript stop(rig.Sim(), "cmd Y", 3, [&] { StopChannelTask(rig.cps); });
  DirectRun run = Download(rig, source, "A::\\DATA.BIN", nullptr);
  ASSERT_TRUE(stop.Join());
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(KV_TASK_CANCELED, run.taskState);
  EXPECT_THAT(rig.host.Reports(), Contains("Cancel the download..."));
  EXPECT_EQ(1, CountFromHost(rig.Sim(), "cmd z"));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd Z"));
  EXPECT_FALSE(ReadBytes(rig.Disk("DATA.BIN")));
  EXPECT_EQ(kDefaultLine, LineValuesOf(rig.Channel()));
}

// A source that shrinks while it is sent: the count at the end disagrees
// with the size announced, and the transfer is abandoned.
TEST_P(DownloadFaults, ByteCountThatDisagreesIsRefused) {
  TransferRig rig;
  kvsim::Config cfg = FormConfig(GetParam());
  cfg.pace = 230400;  // the first 64 KiB window takes seconds on the line
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  const std::string source = rig.Pc("DATA.BIN");
  WriteBytes(source, RandomBytes(200000, 12));
  OnTranscript shrink(rig.Sim(), "cmd Y", 1, [&] { EXPECT_EQ(0, truncate(source.c_str(), 1000)); });
  DirectRun run = Download(rig, source, "A::\\DATA.BIN", nullptr);
  ASSERT_TRUE(shrink.Join());
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(KV_TASK_FAILED, run.taskState);
  EXPECT_THAT(rig.host.Errors(), Contains("Sent bytes not equal to the file length!"));
  EXPECT_THAT(rig.host.Reports(), Contains("65536 <> 200000"));
  EXPECT_EQ(1, CountFromHost(rig.Sim(), "cmd z"));
  EXPECT_FALSE(ReadBytes(rig.Disk("DATA.BIN")));
}

INSTANTIATE_TEST_SUITE_P(Forms, DownloadFaults, ::testing::Values(kForms[0], kForms[2]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvtest
