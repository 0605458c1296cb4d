// KV715-family uploads from the simulated KV-715: the frame's header and
// its time stamp, the check byte over the whole frame, the options, and the
// ways out that must leave the destination as it was and no temporary file
// behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/chanlog.h"
#include "base/tasks.h"
#include "platform/support.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs KV-715 uploads against the simulator and compares the result, the host's messages and the
// files left on disk. A test brings up an UploadRig with Start715(), which has to succeed first,
// and then lets the simulator frame a file from its own disk or gives it a ready frame from
// Frame() through SendsFrame(). Upload() then runs the library's routine directly on the channel.
// A frame once set stays in the simulator for later uploads in the same rig. StopMidFrame alone
// goes through the task queue.
const char kFormix[] = "Protocol\\Formix";

// A frame as the portable sends it: SOH, header, STX, data, ETX and the sum
// of all of them; `check` adds to the check byte (a wrong one when not 0).
Bytes Frame(const std::string& header, const std::string& data, int check = 0, bool soh = true) {
  Bytes f;
  if (soh) f.push_back(0x01);
  f.insert(f.end(), header.begin(), header.end());
  f.push_back(0x02);
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(0x03);
  unsigned sum = 0;
  // SOH, when present, counts like STX and ETX, and the cast below keeps the low eight bits. An
  // empty header with the data "x" gives 1 + 2 + 120 + 3 = 126, so the check byte is 0x7E; with
  // check at 1 it would be 0x7F.
  for (uint8_t b : f) sum += b;
  f.push_back(static_cast<uint8_t>(sum + check));
  return f;
}

struct UploadRig : TransferRig {
  // The config comes by value, so a caller can preset pacing or a wrong end byte while the model
  // is still forced to KV-715. On false the line did not come up and no DATA file is written.
  bool Start715(kvsim::Config config = kvsim::Config{}) {
    config.model = "KV-715";
    theReg->WriteInt(kFormix, "TIMING_START", 10);
    if (!Start(config)) return false;
    WriteBytes(Disk("DATA"), TextBytes("portable file"));
    return true;
  }
  void SendsFrame(const Bytes& frame) {
    Reconfigure([&](kvsim::Config& c) { c.kv715_upload_frame = frame; });
  }
  // With options left null neither APPEND nor OVERWRITE is asked for, so a destination that exists
  // brings up the question to the user. The default source is the DATA file that Start715()
  // writes.
  DirectRun Upload(const std::string& destination, const char* options = nullptr, const char* source = "A::\\DATA") {
    // Without this, a report from an earlier upload in the same rig could satisfy a check meant
    // for this one.
    host.Host().Clear();
    return RunOnChannel(cps,
                        [&](TAG_CMUCHANNEL* ch) { return _UploadFileKV715(ch, source, destination.c_str(), options); });
  }
  std::vector<std::string> Reports() {
    host.Host().Flush();
    return host.Reports();
  }
};

// ---------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------
struct HeaderCase {
  const char* name;
  // Eight characters of name, padded with blanks, then MMDDYYhhmmss (20 in all) or MMDDYYYYhhmmss
  // (22): 070121093005 stands for 2021/07/01 09:30:05.
  std::string header;
  std::vector<std::string> reports;  // what the header makes the upload report
};

// The stamp expected after a refused year: the current year takes its place and the rest is kept.
// tm_year counts from 1900, hence the sum.
std::string ThisYearStamp(const char* rest) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return "Header: INVENTRY, " + std::to_string(tm.tm_year + 1900) + rest;
}

// The years lie on both sides of each limit. With two digits, 37 is 2037 and 70 is 1970, while 38
// and 50 are refused; with four digits, 1970 and 2038 pass, 1969 and 2039 do not. A refused year
// gives two reports, the error and then the stamp with the current year. A wrong length or month
// gives the error alone, with no stamp after it.
const HeaderCase kHeaders[] = {
    {"TwentyCharacters", "INVENTRY070121093005", {"Header: INVENTRY, 2021/07/01 09:30:05\n"}},
    {"TwentyTwoCharacters", "ORD     12312037235958", {"Header: ORD, 2037/12/31 23:59:58\n"}},
    {"TwoDigitYear70", "INVENTRY010170000000", {"Header: INVENTRY, 1970/01/01 00:00:00\n"}},
    {"TwoDigitYear37", "INVENTRY123137235959", {"Header: INVENTRY, 2037/12/31 23:59:59\n"}},
    {"TwoDigitYear50",
     "INVENTRY070150093005",
     {"Error: illegal year number (2n): 50\n", ThisYearStamp("/07/01 09:30:05\n")}},
    {"TwoDigitYear38",
     "INVENTRY070138093005",
     {"Error: illegal year number (2n): 38\n", ThisYearStamp("/07/01 09:30:05\n")}},
    {"FourDigitYear1970", "INVENTRY01021970030405", {"Header: INVENTRY, 1970/01/02 03:04:05\n"}},
    {"FourDigitYear2038", "INVENTRY01022038030405", {"Header: INVENTRY, 2038/01/02 03:04:05\n"}},
    {"FourDigitYear1969",
     "INVENTRY01021969030405",
     {"Error: illegal year number (4n): 1969\n", ThisYearStamp("/01/02 03:04:05\n")}},
    {"FourDigitYear2039",
     "INVENTRY01022039030405",
     {"Error: illegal year number (4n): 2039\n", ThisYearStamp("/01/02 03:04:05\n")}},
    {"TwentyOneCharacters", "INVENTRY0701210930051", {"Error: Unknown header format!"}},
    {"MonthThirteen", "INVENTRY130121093005", {"Error: Illegal time in the header of \"INVENTRY\"!"}},
};

class UploadHeader : public ::testing::TestWithParam<HeaderCase> {};

// Every case expects result 1 and the full data, even those with an error in the header: a bad
// stamp is reported but does not fail the upload.
TEST_P(UploadHeader, IsReportedAndTheDataStored) {
  const HeaderCase& c = GetParam();
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  rig.SendsFrame(Frame(c.header, "line 1\r\nline 2\r\n"));
  DirectRun run = rig.Upload(rig.Pc("OUT.TXT"));
  EXPECT_EQ(run.result, 1) << Join(rig.Reports()) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(rig.Pc("OUT.TXT")), TextBytes("line 1\r\nline 2\r\n"));
  std::vector<std::string> headerReports;
  // Picks out the header's reports by word. The error for a year contains neither "Header" nor
  // "header", so "year" is looked for as well.
  for (const std::string& r : rig.Reports())
    if (r.find("Header") != std::string::npos || r.find("year") != std::string::npos ||
        r.find("header") != std::string::npos)
      headerReports.push_back(r);
  EXPECT_EQ(headerReports, c.reports);
  EXPECT_THAT(rig.Reports(), Contains("Uploaded bytes: 16"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadHeader, ::testing::ValuesIn(kHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

// A header of 30 characters puts the STX at index 31, past the default limit of 24, so it is not
// found although it is there. OVERWRITE rules out the question to the user as the reason why the
// old file stays.
TEST(UploadHeaderLimit, StxBeyondLenHeaderIsNotFound) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  WriteBytes(rig.Pc("OUT.TXT"), TextBytes("before"));
  rig.SendsFrame(Frame(std::string(30, 'H'), "data"));
  DirectRun run = rig.Upload(rig.Pc("OUT.TXT"), "OVERWRITE");
  EXPECT_EQ(run.result, 0);
  EXPECT_THAT(rig.Reports(), Contains("Error: Header not found!"));
  EXPECT_EQ(ReadBytes(rig.Pc("OUT.TXT")), TextBytes("before"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
  // The portable is told to stop.
  EXPECT_EQ(CountFromHost(rig.Sim(), "nak (upload abandoned)"), 1);

  // A short frame whose SOH no STX follows at all.
  Bytes noStx = {0x01, 'A', 'B', 0x03};
  // The check byte is right (1 + 65 + 66 + 3 = 135), so the sum cannot be what fails this frame.
  noStx.push_back(static_cast<uint8_t>(0x01 + 'A' + 'B' + 0x03));
  rig.SendsFrame(noStx);
  EXPECT_EQ(rig.Upload(rig.Pc("OUT.TXT"), "OVERWRITE").result, 0);
  EXPECT_THAT(rig.Reports(), Contains("Error: Header not found!"));
  EXPECT_EQ(ReadBytes(rig.Pc("OUT.TXT")), TextBytes("before"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// The STX must stand below index LEN_HEADER (the SOH is index 0): with the
// default 24, a header of 22 characters is the longest found.
TEST(UploadHeaderLimit, StxAtLenHeaderIsNotFound) {
  struct Case {
    size_t headerLength;
    int result;
  };
  // 22 characters put the STX at index 23, which passes; 23 put it at 24, which fails. The header
  // of 22 ones also carries the year 1111, far outside the accepted years, and that does not stop
  // the upload.
  for (const Case c : {Case{22, 1}, Case{23, 0}}) {
    SCOPED_TRACE(c.headerLength);
    UploadRig rig;
    ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
    WriteBytes(rig.Pc("OUT.TXT"), TextBytes("before"));
    rig.SendsFrame(Frame(std::string(c.headerLength, '1'), "some data"));
    DirectRun run = rig.Upload(rig.Pc("OUT.TXT"), "OVERWRITE");
    EXPECT_EQ(run.result, c.result) << Join(rig.Reports());
    EXPECT_EQ(ReadBytes(rig.Pc("OUT.TXT")), TextBytes(c.result ? "some data" : "before"));
    EXPECT_EQ(c.result == 0, ::testing::Value(rig.Reports(), Contains("Error: Header not found!")));
  }
}

// ---------------------------------------------------------------------------
// The frame and the destination
// ---------------------------------------------------------------------------
TEST(UploadFrame, FromTheSimulatedDiskUnderTheDestinationRule) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  // No frame is set here, so the simulator makes it from BIG.DAT. With arbitrary byte values, an
  // SOH or STX inside the data has to pass as data.
  const Bytes data = RandomBytes(100000, 5);
  Bytes clean;
  for (uint8_t b : data) clean.push_back(b == 0x03 ? 0x33 : b);  // a frame ends at its first ETX
  WriteBytes(rig.Disk("BIG.DAT"), clean);
  for (const char* destination : {"/", "/NAMED.CSV"}) {
    const std::string dest = rig.pc + destination;
    DirectRun run = rig.Upload(dest, nullptr, "A::\\BIG.DAT");
    EXPECT_EQ(run.result, 1) << Join(rig.Reports());
    EXPECT_EQ(run.taskState, KV_TASK_COMPLETED);
  }
  EXPECT_EQ(ReadBytes(rig.Pc("BIG.DAT")), clean);  // a folder gets the name, which has an extension
  EXPECT_EQ(ReadBytes(rig.Pc("NAMED.CSV")), clean);
  WriteBytes(rig.Disk("NOEXT"), TextBytes("x"));
  EXPECT_EQ(rig.Upload(rig.pc + "/", nullptr, "A::\\NOEXT").result, 1);
  EXPECT_EQ(ReadBytes(rig.Pc("NOEXT.TXT")), TextBytes("x"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

TEST(UploadFrame, WrongCheckByteLeavesTheDestinationAsItWas) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  WriteBytes(rig.Pc("KEEP.TXT"), TextBytes("old content"));
  rig.SendsFrame(Frame("INVENTRY070121093005", "new content", 1));
  // The check byte comes after the data, so with APPEND too the old file must not have grown by
  // the time the sum turns out wrong.
  for (const char* options : {"OVERWRITE", "APPEND"}) {
    DirectRun run = rig.Upload(rig.Pc("KEEP.TXT"), options);
    EXPECT_EQ(run.result, 0) << options;
    EXPECT_EQ(run.taskState, KV_TASK_FAILED);
    EXPECT_THAT(rig.Reports(), Contains("Error: Data checking (check sum, BCC) failed!"));
    EXPECT_EQ(ReadBytes(rig.Pc("KEEP.TXT")), TextBytes("old content")) << options;
  }
  // A destination that did not exist is not left behind empty.
  EXPECT_EQ(rig.Upload(rig.Pc("NEW.TXT")).result, 0);
  EXPECT_FALSE(ReadBytes(rig.Pc("NEW.TXT")));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
  EXPECT_EQ(DirEntries(rig.pc), std::vector<std::string>{"KEEP.TXT"});
}

// A frame that never ends (no ETX) stops at the bound of LEN_MAXUPLOAD:
// the destination is not made and the temporary file goes.
TEST(UploadFrame, AFrameWithoutItsEndIsBounded) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  // Below the 5000 data bytes sent, so the bound is reached before the data runs out and the
  // upload does not depend on a time-out to end.
  theReg->WriteInt(kFormix, "LEN_MAXUPLOAD", 2000);
  Bytes frame = Frame("INVENTRY070121093005", std::string(5000, 'd'));
  frame.resize(frame.size() - 2);  // no ETX, no check byte
  rig.SendsFrame(frame);
  const DirectRun run = rig.Upload(rig.Pc("ENDLESS.TXT"));
  EXPECT_EQ(run.result, 0);
  EXPECT_THAT(rig.Reports(), Contains("Error: No end of data within 2,000 bytes (Protocol\\Formix LEN_MAXUPLOAD)!"));
  EXPECT_FALSE(ReadBytes(rig.Pc("ENDLESS.TXT")));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
  theReg->DeleteValue(kFormix, "LEN_MAXUPLOAD");
}

TEST(UploadFrame, FrameWithoutSohIsWrittenAsReceived) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  rig.SendsFrame(Frame("", "plain data", 0, false));
  ASSERT_EQ(rig.Upload(rig.Pc("PLAIN.TXT")).result, 1) << Join(rig.Reports());
  // Without an SOH no header is stripped, so the STX is stored as the first byte, while ETX and
  // check byte are still taken off. The escape ends at the p because that is no hex digit; a
  // letter from a to f would be read into it.
  Bytes expected = TextBytes("\x02plain data");
  EXPECT_EQ(ReadBytes(rig.Pc("PLAIN.TXT")), expected);
}

TEST(UploadFrame, BytesAfterTheCheckByteAreNoData) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  Bytes frame = Frame("INVENTRY070121093005", std::string(5000, 'd'));
  // The frame proper is 1 + 20 + 1 + 5000 + 1 + 1 = 5024 bytes. The 3000 after it must neither be
  // stored nor spoil the check.
  const Bytes junk(3000, 'j');
  frame.insert(frame.end(), junk.begin(), junk.end());
  rig.SendsFrame(frame);
  ASSERT_EQ(rig.Upload(rig.Pc("D.TXT")).result, 1) << Join(rig.Reports());
  EXPECT_EQ(ReadBytes(rig.Pc("D.TXT")), Bytes(5000, 'd'));
}

TEST(UploadFrame, AppendAndOverwrite) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  rig.SendsFrame(Frame("INVENTRY070121093005", "+more"));
  // The three uploads build on this one file: "start" becomes "start+more", then "+more", and
  // stays that way when the user answers No.
  WriteBytes(rig.Pc("LOG.TXT"), TextBytes("start"));
  ASSERT_EQ(rig.Upload(rig.Pc("LOG.TXT"), "APPEND").result, 1);
  EXPECT_THAT(rig.Reports(), Contains("Append to the existing file"));
  EXPECT_EQ(ReadBytes(rig.Pc("LOG.TXT")), TextBytes("start+more"));
  ASSERT_EQ(rig.Upload(rig.Pc("LOG.TXT"), "OVERWRITE").result, 1);
  EXPECT_THAT(rig.Reports(), Contains("Overwrite the existing file"));
  EXPECT_EQ(ReadBytes(rig.Pc("LOG.TXT")), TextBytes("+more"));
  {
    HostDialogs dialogs(IDNO);
    DirectRun run = rig.Upload(rig.Pc("LOG.TXT"));
    // Declining is not a failure: the result is 1 although nothing was stored.
    EXPECT_EQ(run.result, 1);
    EXPECT_THAT(rig.Reports(), Contains("Skip the upload, not overwrite the existing file"));
    ASSERT_EQ(dialogs.Boxes().size(), 1u);
    EXPECT_EQ(dialogs.Boxes()[0].first,
              "File \"" + rig.Pc("LOG.TXT") + "\" already exists in PC.\nOverwrite existing file?\t");
  }
  EXPECT_EQ(ReadBytes(rig.Pc("LOG.TXT")), TextBytes("+more"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// The portable confirms the end with EOT; any other answer means it did not
// finish, and the destination keeps what it held.
TEST(UploadFrame, EndWithoutEotIsNotStored) {
  UploadRig rig;
  kvsim::Config cfg;
  // 0x15 is NAK. The frame made from DATA arrives whole and with a right check byte, so the answer
  // at the end is what keeps it from being stored.
  cfg.kv715_upload_end = 0x15;
  ASSERT_TRUE(rig.Start715(cfg)) << Join(rig.host.Errors());
  WriteBytes(rig.Pc("OUT.TXT"), TextBytes("before"));
  DirectRun run = rig.Upload(rig.Pc("OUT.TXT"), "OVERWRITE");
  EXPECT_EQ(run.result, 0);
  EXPECT_NE(run.taskState, KV_TASK_COMPLETED);
  rig.host.Host().Flush();
  EXPECT_THAT(rig.host.Errors(), Contains(HasSubstr("End upload failed!")));
  EXPECT_EQ(ReadBytes(rig.Pc("OUT.TXT")), TextBytes("before"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

TEST(UploadFrame, PortableWithoutTheFileFailsTheStart) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  DirectRun run = rig.Upload(rig.Pc("X.TXT"), nullptr, "A::\\MISSING");
  EXPECT_EQ(run.result, 0);
  rig.host.Host().Flush();
  EXPECT_THAT(rig.host.Errors(), Contains("Start upload failed!"));
  EXPECT_FALSE(ReadBytes(rig.Pc("X.TXT")));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// A stop while the frame comes in: result 1, the task ending "Canceled!",
// the destination as it was, the portable told with XOFF and NAK. Run by the task engine, whose
// worker owns the stop flag.
TEST(UploadFrame, StopMidFrame) {
  UploadRig rig;
  ASSERT_TRUE(rig.Start715(Paced(kvsim::Config{}))) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("BIG.DAT"), Bytes(30000, 'q'));
  WriteBytes(rig.Pc("BIG.DAT"), TextBytes("old"));
  rig.host.Host().Clear();
  // A position above 1000 shows that the frame is coming in, so the stop cannot fall before its
  // start. The pacing and the 30000 bytes leave time for it before the end.
  auto progressed = [](const std::vector<Note>& notes) {
    for (const Note& n : notes)
      if (n.code == KVN_PROGRESS_POS && n.lParam > 1000) return true;
    return false;
  };
  ASSERT_EQ(UploadFile(rig.cps, "A::\\BIG.DAT", rig.Pc("BIG.DAT").c_str(), "OVERWRITE", nullptr), 1);
  ASSERT_TRUE(rig.host.Host().WaitFor(progressed, 30000));
  StopChannelTask(rig.cps);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.Reports(), Contains("Canceled!\n"));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Contains("Canceled!\n"));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Not(Contains("Done\n\n")));
  // Nothing in the PC folder changed, so the host must not be asked to read it again.
  EXPECT_EQ(rig.host.Host().Count(KVN_REFRESH_HOST_DIR), 0);
  EXPECT_EQ(ReadBytes(rig.Pc("BIG.DAT")), TextBytes("old"));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
  // The simulator reads the host's bytes once its paced frame is out.
  EXPECT_TRUE(rig.Sim().WaitFor([](const auto& t) { return CountFromHost(t, "xoff") == 1; }, 20000));
}

}  // namespace
}  // namespace kvtest
