// Uploads from a simulated KV510-family portable to the PC over a
// pseudo-terminal: byte-identical files in both receive forms, the options
// and the overwrite question, the file-name prefix from the portable's
// title, and faults that must leave the destination as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "platform/support.h"
#include "support/casename.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const Form kChecksum{"Checksum", -1, 255};
// The checksum form answers every packet with a control byte, which the
// line needs 100 ms to follow; large checksum-form files are fetched with
// the biggest packets a portable announces, so that they take seconds.
const Form kChecksumLarge{"ChecksumLarge", 0, 4096};
const Form kCrcForms[] = {{"Crc128", 1, 128}, {"Crc255", 1, 255}, {"Crc512", 1, 512}, {"Crc1024", 1, 1024}};
const size_t kSmallSizes[] = {0, 1, 248, 249, 250};
const size_t kLargeSizes[] = {65535, 65536, 65537, 1 << 20};

DirectRun Upload(TransferRig& rig, const char* source, const std::string& destination, const char* options) {
  return RunOnChannel(
      rig.cps, [&](TAG_CMUCHANNEL* ch) { return _UploadFileKV510_v2(ch, source, destination.c_str(), options); });
}

class UploadRoundTrip : public ::testing::TestWithParam<std::tuple<Form, size_t>> {};

TEST_P(UploadRoundTrip, ArrivesByteIdenticalAndLeavesTheLineAsItWas) {
  const auto& [form, size] = GetParam();
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(form))) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(size, static_cast<uint32_t>(size * 13 + form.packet));
  WriteBytes(rig.Disk("DATA.BIN"), data);
  const std::string destination = rig.Pc("DATA.BIN");

  ASSERT_EQ(1, UploadFile(rig.cps, "A::\\DATA.BIN", destination.c_str(), nullptr, nullptr));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps, 180000));
  if (size == 0) {
    // An empty portable file counts as missing; no destination is made.
    EXPECT_THAT(rig.host.Errors(), Contains("File \"A::\\DATA.BIN\" not found in the portable!"));
    EXPECT_THAT(rig.host.Errors(), Contains("Upload failed!\n\n"));
    EXPECT_FALSE(ReadBytes(destination));
  } else {
    EXPECT_THAT(rig.host.Errors(), IsEmpty());
    EXPECT_THAT(rig.host.Texts(KVN_STATUS), Contains("Done\n\n"));
    EXPECT_EQ(ReadBytes(destination), data);
    int packets = 0;
    for (const auto& e : rig.Sim().Transcript()) packets += !e.from_host && e.summary.rfind("reply Y", 0) == 0;
    EXPECT_TRUE(ShowedProgress(rig.host.Host(), size, packets, form.packet, "Uploaded bytes"));
    // CRC-form requests carry "A"; checksum-form requests carry nothing.
    EXPECT_EQ(0, CountFromHost(rig.Sim(), form.proto > 0 ? "cmd Y 0 bytes" : "cmd Y 1 bytes"));
    EXPECT_TRUE(rig.host.WaitForCode(KVN_REFRESH_HOST_DIR, 5000));
  }
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
  EXPECT_EQ(DirEntries(rig.pc), size ? std::vector<std::string>{"DATA.BIN"} : std::vector<std::string>{});
  EXPECT_EQ(kDefaultLine, LineValuesOf(rig.Channel()));
}

std::string RoundTripName(const ::testing::TestParamInfo<std::tuple<Form, size_t>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(ChecksumSmall, UploadRoundTrip,
                         ::testing::Combine(::testing::Values(kChecksum), ::testing::ValuesIn(kSmallSizes)),
                         RoundTripName);
INSTANTIATE_TEST_SUITE_P(ChecksumLarge, UploadRoundTrip,
                         ::testing::Combine(::testing::Values(kChecksumLarge), ::testing::ValuesIn(kLargeSizes)),
                         RoundTripName);
INSTANTIATE_TEST_SUITE_P(Crc, UploadRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kCrcForms), ::testing::ValuesIn(kTransferSizes)),
                         RoundTripName);

// The bare-ACK checksum form across the receive window: more than 64 KiB
// in many small packets, each acknowledged by a control byte.
TEST(UploadRoundTrip, ChecksumBareAckBeyondTheWindow) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(kChecksum))) << Join(rig.host.Errors());
  // Text data, a few more bytes than the window holds.
  Bytes data(66000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('0' + i % 64);
  WriteBytes(rig.Disk("TEXT.TXT"), data);
  DirectRun run = Upload(rig, "A::\\TEXT.TXT", rig.Pc("TEXT.TXT"), nullptr);
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_EQ(KV_TASK_COMPLETED, run.taskState);
  EXPECT_EQ(ReadBytes(rig.Pc("TEXT.TXT")), data);
}

// An existing PC file: the question and the options.
struct ExistingCase {
  const char* name;
  const char* options;
  int answer;
  bool asked;
  const char* report;  // null: none of the three reports
  enum { kOld, kNew, kOldThenNew } result;
};
const ExistingCase kExisting[] = {
    {"NoOptionAnswerNo", "", IDNO, true, "Skip the upload, not overwrite the existing file", ExistingCase::kOld},
    {"NoOptionAnswerYes", "", IDYES, true, nullptr, ExistingCase::kNew},
    {"Overwrite", "OVERWRITE", IDNO, false, "Overwrite the existing file", ExistingCase::kNew},
    {"Append", "APPEND", IDNO, false, "Append to the existing file", ExistingCase::kOldThenNew},
};

class UploadExisting : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(UploadExisting, QuestionAndOptionsDecide) {
  const ExistingCase& c = GetParam();
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(500, 21), old = TextBytes("old content\n");
  WriteBytes(rig.Disk("ORDERS.DAT"), data);
  const std::string destination = rig.Pc("ORDERS.DAT");
  WriteBytes(destination, old);

  HostDialogs dialogs(c.answer);
  DirectRun run = Upload(rig, "A::\\ORDERS.DAT", destination, c.options);
  EXPECT_EQ(1, run.result);
  Bytes expected = c.result == ExistingCase::kOld ? old : c.result == ExistingCase::kNew ? data : old;
  if (c.result == ExistingCase::kOldThenNew) expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(ReadBytes(destination), expected);
  const auto reports = rig.host.Reports();
  for (const char* r : {"Skip the upload, not overwrite the existing file", "Overwrite the existing file",
                        "Append to the existing file"}) {
    if (c.report && std::string(r) == c.report)
      EXPECT_THAT(reports, Contains(r));
    else
      EXPECT_THAT(reports, Not(Contains(r)));
  }
  if (c.result == ExistingCase::kOld) {
    EXPECT_EQ(0, run.taskState);
    EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd U"));
  } else {
    EXPECT_EQ(KV_TASK_COMPLETED, run.taskState);
  }
  const auto boxes = dialogs.Boxes();
  if (c.asked) {
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("File \"" + destination + "\" already exists in PC.\nOverwrite existing file?\t", boxes[0].first);
    EXPECT_EQ(MB_YESNO | MB_ICONQUESTION, boxes[0].second);
  } else {
    EXPECT_THAT(boxes, IsEmpty());
  }
  EXPECT_THAT(DirEntries(rig.pc), ElementsAre("ORDERS.DAT"));
}

INSTANTIATE_TEST_SUITE_P(Options, UploadExisting, ::testing::ValuesIn(kExisting),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UploadOptions, AppendCreatesAMissingDestination) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(700, 22);
  WriteBytes(rig.Disk("ORDERS.DAT"), data);
  DirectRun run = Upload(rig, "A::\\ORDERS.DAT", rig.Pc("ORDERS.DAT"), "APPEND");
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(ReadBytes(rig.Pc("ORDERS.DAT")), data);
}

// "ADDR-PREFIX": the file name gets the address letter, the portable's
// title and the port; a title cannot add a directory level.
struct PrefixCase {
  const char* name;
  const char* title;
  const char* fileName;
};
const PrefixCase kPrefixes[] = {
    {"OrdinaryTitle", "KV-510 V2.10", "A-KV-510 V2.10-COM1.ORDERS.DAT"},
    {"TitleWithSlashesAndDots", "KV-510 ../../x/y", "A-KV-510 .._.._x_y-COM1.ORDERS.DAT"},
    {"TitleWithControlBytes",
     "KV-510 \x01\t\x7f"
     "V2",
     "A-KV-510 ___V2-COM1.ORDERS.DAT"},
};

class UploadPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(UploadPrefix, NameStaysInTheDestinationFolder) {
  const PrefixCase& c = GetParam();
  TransferRig rig;
  kvsim::Config cfg;
  cfg.title = c.title;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  ASSERT_STREQ(c.title, rig.Channel()->szTitle);
  const Bytes data = RandomBytes(300, 23);
  WriteBytes(rig.Disk("ORDERS.DAT"), data);
  DirectRun run = Upload(rig, "A::\\ORDERS.DAT", rig.pc + "/", "ADDR-PREFIX");
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_THAT(DirEntries(rig.pc), ElementsAre(c.fileName));
  EXPECT_EQ(ReadBytes(rig.Pc(c.fileName)), data);
  EXPECT_THAT(DirEntries(rig.host.Dir()), Not(Contains("x")));
}

INSTANTIATE_TEST_SUITE_P(Titles, UploadPrefix, ::testing::ValuesIn(kPrefixes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UploadNames, PrefixNeedsAFullPath) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("ORDERS.DAT"), Bytes(10, 'a'));
  DirectRun run = Upload(rig, "A::\\ORDERS.DAT", "ORDERS.DAT", "ADDR-PREFIX");
  EXPECT_EQ(0, run.result);
  EXPECT_THAT(rig.host.Errors(), Contains("Illegal file name: \"ORDERS.DAT\", make sure it is a full path name"));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd U"));
}

// The name the portable is asked for, by model, and the completed PC name.
struct NameCase {
  const char* title;
  const char* model;
  const char* source;
  const char* asked;  // the name in the start command
};
const NameCase kNames[] = {
    {"KV510AsksForTheBareName", "KV-510", "A::\\DATA\\ORDERS.DAT", "cmd U \"ORDERS.DAT\""},
    {"KV610AsksForTheFolderPath", "KV-610", "A::\\DATA\\ORDERS.DAT", "cmd U \"DATA\\ORDERS.DAT\""},
};

class UploadNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(UploadNames, FolderDestinationTakesTheFileName) {
  const NameCase& c = GetParam();
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = c.model;
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(400, 24);
  WriteBytes(rig.Disk("ORDERS.DAT"), data);
  WriteBytes(rig.Disk("DATA/ORDERS.DAT"), data);
  DirectRun run = Upload(rig, c.source, rig.pc + "/", nullptr);
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(rig.Pc("ORDERS.DAT")), data);
  EXPECT_EQ(1, CountFromHost(rig.Sim(), c.asked));
  EXPECT_EQ(rig.pc + "/", rig.Channel()->szShownName);
}

INSTANTIATE_TEST_SUITE_P(Models, UploadNames, ::testing::ValuesIn(kNames), CaseTitle());

// Faults the simulator injects, in the checksum and the CRC form.
class UploadFaults : public ::testing::TestWithParam<Form> {};

TEST_P(UploadFaults, CorruptedAndLostPacketsAreRequestedAgain) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(GetParam()))) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(20000, 25);
  WriteBytes(rig.Disk("DATA.BIN"), data);
  // Replies of an upload: file length, start, then the data packets; the
  // fifth data packet is lost and some bytes of others arrive damaged.
  const uint64_t lost = rig.RepliesSoFar() + 2 + 5;
  rig.Reconfigure([&](kvsim::Config& c) {
    c.faults.drop_reply = static_cast<int>(lost);
    c.faults.to_host.corrupt = 0.0002;
    c.faults.seed = 3;
  });
  DirectRun run = Upload(rig, "A::\\DATA.BIN", rig.Pc("DATA.BIN"), nullptr);
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_EQ(KV_TASK_COMPLETED, run.taskState);
  EXPECT_EQ(ReadBytes(rig.Pc("DATA.BIN")), data);
  EXPECT_EQ(1, CountSummaries(rig.Sim(), "dropped: reply Y"));
  EXPECT_GE(CountSummaries(rig.Sim(), "mangled: reply Y"), 1);
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// The three ways an upload breaks off: retries exhausted, a stop on request
// and a byte count that disagrees. Each leaves an existing destination as it
// was and no temporary file behind.
TEST_P(UploadFaults, ExhaustedRetriesCancelAndLeaveTheDestination) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(Paced(FormConfig(GetParam())))) << Join(rig.host.Errors());
  theReg->WriteInt("Protocol\\Multipoint\\COM", "RETRY", 1);
  WriteBytes(rig.Disk("DATA.BIN"), RandomBytes(30000, 26));
  const std::string destination = rig.Pc("DATA.BIN");
  WriteBytes(destination, TextBytes("keep me"));
  OnTranscript silence(rig.Sim(), "cmd Y", 3, [&] {
    rig.Reconfigure([&](kvsim::Config& c) { c.faults.silent_after = (int)rig.Sim().GetCounters().frames_in; });
  });
  ASSERT_EQ(1, UploadFile(rig.cps, "A::\\DATA.BIN", destination.c_str(), "OVERWRITE", nullptr));
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  ASSERT_TRUE(silence.Join());
  EXPECT_THAT(rig.host.Errors(), Contains("Upload failed!\n\n"));
  EXPECT_THAT(rig.host.Reports(), Contains("Cancel the upload..."));
  EXPECT_EQ(1, CountFromHost(rig.Sim(), "cmd y"));
  // With RETRY 1 the checksum form asks twice (RETRY + 1), the CRC form once.
  EXPECT_EQ(GetParam().proto > 0 ? 1 : 2, CountSummaries(rig.Sim(), "withheld (silent): reply Y"));
  EXPECT_EQ(ReadBytes(destination), TextBytes("keep me"));
  EXPECT_THAT(DirEntries(rig.pc), ElementsAre("DATA.BIN"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
  EXPECT_EQ(0, rig.host.Host().Count(KVN_REFRESH_HOST_DIR));
}

TEST_P(UploadFaults, StopMidTransferCancelsAndCountsAsDone) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(Paced(FormConfig(GetParam())))) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("DATA.BIN"), RandomBytes(200000, 27));
  const std::string destination = rig.Pc("DATA.BIN");
  std::vector<unsigned> tempModes;
  OnTranscript stop(rig.Sim(), "cmd Y", 3, [&] {
    // While data arrive they gather in a temporary file only the user can read.
    for (const std::string& name : DirEntries(rig.temp)) tempModes.push_back(FileMode(rig.temp + "/" + name));
    StopChannelTask(rig.cps);
  });
  DirectRun run = Upload(rig, "A::\\DATA.BIN", destination, nullptr);
  ASSERT_TRUE(stop.Join());
  EXPECT_EQ(1, run.result);
  EXPECT_EQ(KV_TASK_CANCELED, run.taskState);
  EXPECT_THAT(tempModes, ElementsAre(0600u));
  EXPECT_THAT(rig.host.Reports(), Contains("Cancel the upload..."));
  EXPECT_EQ(1, CountFromHost(rig.Sim(), "cmd y"));
  EXPECT_FALSE(ReadBytes(destination));
  EXPECT_THAT(DirEntries(rig.pc), IsEmpty());
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// The portable's file grows between the length question and the transfer:
// the first packet beyond the announced length ends the transfer (the
// portable is told), and nothing reaches the destination.
TEST_P(UploadFaults, ByteCountThatDisagreesIsRefused) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(GetParam()))) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("DATA.BIN"), RandomBytes(1000, 28));
  const std::string destination = rig.Pc("DATA.BIN");
  WriteBytes(destination, TextBytes("keep me"));
  const uint64_t lengthReply = rig.RepliesSoFar() + 1;
  rig.Reconfigure([&](kvsim::Config& c) {
    c.faults.delay_reply = static_cast<int>(lengthReply);
    c.faults.delay_ms = 500;
  });
  OnTranscript grow(rig.Sim(), "cmd J", 1, [&] { WriteBytes(rig.Disk("DATA.BIN"), RandomBytes(1200, 29)); });
  DirectRun run = Upload(rig, "A::\\DATA.BIN", destination, "OVERWRITE");
  ASSERT_TRUE(grow.Join());
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(KV_TASK_FAILED, run.taskState);
  EXPECT_THAT(rig.host.Errors(), Contains("Received more bytes than the file length!"));
  EXPECT_THAT(rig.host.Reports(), Contains(::testing::EndsWith(" <> 1000")));
  EXPECT_EQ(1, CountFromHost(rig.Sim(), "cmd y"));
  EXPECT_EQ(ReadBytes(destination), TextBytes("keep me"));
  EXPECT_THAT(DirEntries(rig.pc), ElementsAre("DATA.BIN"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// The portable's end packet counts 999 bytes after 1000 arrived: the count
// of the portable's own is checked too.
TEST_P(UploadFaults, EndPacketWithAnotherCountIsRefused) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(FormConfig(GetParam()))) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("DATA.BIN"), RandomBytes(1000, 30));
  const std::string destination = rig.Pc("DATA.BIN");
  WriteBytes(destination, TextBytes("keep me"));
  rig.Reconfigure([](kvsim::Config& c) { c.faults.end_count_delta = -1; });
  DirectRun run = Upload(rig, "A::\\DATA.BIN", destination, "OVERWRITE");
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(0, run.taskState);
  EXPECT_EQ(1, CountSummaries(rig.Sim(), "reply Z 999"));
  EXPECT_THAT(rig.host.Errors(), Contains("Received bytes not equal to the file length!"));
  EXPECT_THAT(rig.host.Reports(), Contains("1000 <> 1000"));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd y"));
  EXPECT_EQ(ReadBytes(destination), TextBytes("keep me"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Forms, UploadFaults, ::testing::Values(kChecksum, kCrcForms[1]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvtest
