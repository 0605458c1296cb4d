// KV715-family downloads against the simulated KV-705 and KV-715: the form
// stream byte for byte (blocks, check bytes, conversions, included files,
// form names, the end signal, the file window's edge), its refusals and its
// cancel, XMODEM blocks and retries, and the forms record both leave behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/support.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Settings section that holds the forms record: values "1", "2" and so on, one name each, and the
// count in "TOTAL". FormsRecord and SetFormsRecord both rely on this layout.
const char kForms[] = "Current Portable Forms\\KV7x5";
// Settings section for the protocol's timings, block length and retry count. Tests change it after
// Start715 and the next download already uses the new value, so no reconnect is needed.
const char kFormix[] = "Protocol\\Formix";

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}
Bytes T(const std::string& text) { return TextBytes(text); }
// A frame as the portable must see it: STX, body, ETX and the check byte.
Bytes Framed(const Bytes& body) {
  // The sum runs over STX, body and ETX and keeps only its low eight bits. For the body "AB" it is
  // 0x02 + 0x41 + 0x42 + 0x03 = 0x88. Callers pass the body as converted, because the check byte
  // covers what goes over the line and not what stands in the source file.
  Bytes f = Cat({B({0x02}), body, B({0x03})});
  unsigned sum = 0;
  for (uint8_t b : f) sum += b;
  f.push_back(static_cast<uint8_t>(sum));
  return f;
}

// The forms record: its numbered values in order, then "TOTAL=n".
std::vector<std::string> FormsRecord() {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    CString v = theReg->GetString(kForms, std::to_string(n).c_str(), "");
    if (v.empty()) break;
    out.push_back(v);
  }
  out.push_back("TOTAL=" + std::to_string(theReg->GetInt(kForms, "TOTAL", 999)));
  return out;
}
void SetFormsRecord(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i)
    theReg->WriteString(kForms, std::to_string(i + 1).c_str(), names[i].c_str());
  theReg->WriteInt(kForms, "TOTAL", static_cast<DWORD>(names.size()));
}

// A connected simulated KV715-family portable with quick form timings.
struct Kv715Rig : TransferRig {
  bool Start715(const char* model = "KV-715", kvsim::Config config = kvsim::Config{}) {
    config.model = model;
    theReg->WriteInt(kFormix, "TIMING_START", 10);
    theReg->WriteInt(kFormix, "TIMING_BETWEENBLOCKS", 0);
    theReg->WriteInt(kFormix, "TIMING_RETRY", 10);
    theReg->DeleteValue(kForms, "TOTAL");
    return Start(config);
  }
  DirectRun Download(const std::string& source, const char* options, const char* destination = "A::\\FORMS.DAT") {
    host.Host().Clear();
    Sim().ClearTranscript();
    return RunOnChannel(
        cps, [&](TAG_CMUCHANNEL* ch) { return _DownloadFileKV715(ch, source.c_str(), destination, options); });
  }
  // The bytes of the form stream as the portable received them.
  Bytes Stream() {
    Bytes out;
    for (const auto& e : Sim().Transcript())
      if (e.from_host && (e.summary.rfind("formix frame", 0) == 0 || e.summary.rfind("formix data", 0) == 0))
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
  }
  // The sizes of the host's writes to the line, start command and end
  // signal included.
  std::vector<int> Writes() {
    host.Host().Flush();
    std::vector<int> sizes;
    for (const Note& n : host.Host().Notes())
      if (n.code == KVN_SEND_ACTIVITY && n.lParam > 0) sizes.push_back(static_cast<int>(n.lParam));
    return sizes;
  }
  // The file entries (105) of the listings the host receives from now on.
  void RecordListing() {
    host.Host().SetSendHandler([this](const Note& n) -> LRESULT {
      std::lock_guard<std::mutex> lock(listedLock);
      if (n.code == KVN_DIR_105) listed.push_back(reinterpret_cast<TAG_DIRBLOCK*>(n.lParam)->szText);
      return 0;
    });
  }
  std::vector<std::string> Listed() {
    std::lock_guard<std::mutex> lock(listedLock);
    return listed;
  }
  std::mutex listedLock;
  std::vector<std::string> listed;
  std::vector<std::string> Reports() {
    host.Host().Flush();
    return host.Reports();
  }
};

// ---------------------------------------------------------------------------
// The form stream byte for byte
// ---------------------------------------------------------------------------
struct StreamCase {
  const char* name;
  // Written to LEN_BLOCK before the download. It limits the source bytes in a block; the check
  // byte comes on top, so a block can be one byte longer.
  int lenBlock;
  Bytes main;
  std::map<std::string, Bytes> included;  // files beside the main file
  Bytes expected;                         // what reaches the portable
  // In the form FormsRecord returns: the names in order, then "TOTAL=n".
  std::vector<std::string> forms;         // the record afterwards
  // Starts with the 4-byte start command and finishes with the 1-byte end signal. An empty list
  // means that the sizes are not compared.
  std::vector<int> blocks;                // the block sizes, when checked
};

const Bytes kFrameAB = B({0x02, 0x41, 0x42, 0x03});
// Holds each of the three separators once and both kinds of line end, so one text shows which
// separator a directive turns into a zero byte. In an included file CR LF and a lone LF both
// become CR, while the main file keeps a lone LF.
const Bytes kIncludedText = T("a,b;c d\r\ne\nf");

// Builds a main file with one include directive: 0x17, the separator digit, one more character,
// the file name and 0x80. Nothing of the directive itself reaches the portable; the converted text
// takes its place between X and Y, and the check byte covers all of it.
StreamCase IncludeCase(const char* name, char digit, const Bytes& convertedText) {
  return StreamCase{name,
                    10,
                    Cat({B({0x02}), T("X"), B({0x17, digit}), T("xD.TXT"), B({0x80}), T("Y"), B({0x03})}),
                    {{"D.TXT", kIncludedText}},
                    Framed(Cat({T("X"), convertedText, T("Y")})),
                    {"ROP", "TOTAL=1"},
                    {}};
}

const StreamCase kStreamCases[] = {
    {"OneFrameDefaultBlock", 10, kFrameAB, {}, B({0x02, 0x41, 0x42, 0x03, 0x88}), {"ROP", "TOTAL=1"}, {4, 5, 1}},
    {"OneFrameInBlocksOfTwo", 2, kFrameAB, {}, B({0x02, 0x41, 0x42, 0x03, 0x88}), {"ROP", "TOTAL=1"}, {4, 2, 3, 1}},
    {"TwoFramesInBlocksOfTen",
     10,
     Cat({kFrameAB, T("\x02"), T("0123456789ABC"), B({0x03})}),
     {},
     Cat({B({0x02, 0x41, 0x42, 0x03, 0x88}), Framed(T("0123456789ABC"))}),
     {"ROP", "TOTAL=1"},
     {4, 5, 10, 6, 1}},
    {"ByteEightySentAsZero",
     10,
     B({0x02, 0x41, 0x80, 0x42, 0x03}),
     {},
     Framed(B({0x41, 0x00, 0x42})),
     {"ROP", "TOTAL=1"},
     {}},
    {"LineEndsOfTheMainFile",
     10,
     Cat({B({0x02}), T("A\r\nB\nC"), B({0x03})}),
     {},
     Framed(T("A\rB\nC")),
     {"ROP", "TOTAL=1"},
     {}},
    IncludeCase("IncludeWithCommas", '0', Cat({T("a"), B({0}), T("b;c d\re\rf")})),
    IncludeCase("IncludeWithSemicolons", '1', Cat({T("a,b"), B({0}), T("c d\re\rf")})),
    IncludeCase("IncludeWithSpaces", '2', Cat({T("a,b;c"), B({0}), T("d\re\rf")})),
    IncludeCase("IncludeWithoutSeparator", '7', T("a,b;c d\re\rf")),
    // The separator is that of the file opened last: B.TXT's ';' stays in
    // force for the rest of A.TXT.
    {"NestedIncludesKeepTheInnerSeparator",
     10,
     Cat({B({0x02}), T("<"), B({0x17, '0', 'x'}), T("A.TXT"), B({0x80}), T(">"), B({0x03})}),
     {{"A.TXT", Cat({T("p,q"), B({0x17, '1', 'x'}), T("B.TXT"), B({0x80}), T("r,s;t")})}, {"B.TXT", T("u;v,w")}},
     Framed(Cat({T("<p"), B({0}), T("qu"), B({0}), T("v,wr,s"), B({0}), T("t>")})),
     {"ROP", "TOTAL=1"},
     {}},
    {"FormNamesAndTheirRecord",
     10,
     Cat({B({0x02, 0x1D}), T("main"), B({0x80}), T("x"), B({0x03, 0x02, 0x1D}), T("SUB"),
          B({0x80, 0x03, 0x02, 0x1D, 0x03})}),
     {},
     Cat({Framed(Cat({B({0x1D}), T("main"), B({0}), T("x")})), Framed(Cat({B({0x1D}), T("SUB"), B({0})})),
          Framed(B({0x1D}))}),
     {"MAIN", "SUB", "ROP", "TOTAL=3"},
     {}},
    // The end signal is not sent; what was read with it still is.
    {"EndSignalSendsWhatIsBuffered",
     10,
     Cat({kFrameAB, B({0x1A}), T("\x02Z\x03")}),
     {},
     Cat({B({0x02, 0x41, 0x42, 0x03, 0x88}), Framed(T("Z"))}),
     {"ROP", "TOTAL=1"},
     {}},
};

class FormStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FormStream, ReachesThePortableByteForByte) {
  const StreamCase& c = GetParam();
  Kv715Rig rig;
  // These cases run against the KV-705; the other form stream tests use the KV-715, so both models
  // are covered.
  ASSERT_TRUE(rig.Start715("KV-705")) << Join(rig.host.Errors());
  theReg->WriteInt(kFormix, "LEN_BLOCK", c.lenBlock);
  WriteBytes(rig.Pc("MAIN.FRM"), c.main);
  // Included files go beside the main file because a directive's name is looked up from the main
  // file's folder.
  for (const auto& [name, data] : c.included) WriteBytes(rig.Pc(name), data);

  DirectRun run = rig.Download(rig.Pc("MAIN.FRM"), "Formix (Protocol On)");
  EXPECT_EQ(run.result, 1) << Join(rig.Reports()) << Join(rig.host.Errors());
  EXPECT_EQ(run.taskState, KV_TASK_COMPLETED);
  EXPECT_EQ(rig.Stream(), c.expected);
  EXPECT_EQ(FormsRecord(), c.forms);
  if (!c.blocks.empty()) {
    EXPECT_EQ(rig.Writes(), c.blocks);
  }
  // One ACK for the start and one per frame; the check bytes all matched.
  EXPECT_EQ(rig.Sim().GetCounters().bad_frames, 0u);
  EXPECT_EQ(CountFromHost(rig.Sim(), "formix end"), 1);
  for (const auto& [name, data] : c.included)
    EXPECT_THAT(rig.Reports(), Contains("Download data file: \"" + rig.Pc(name) + "\"\n"));
}

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, FormStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A form name and an include directive that the 64 KiB file window cuts are
// read whole: the window is refilled first. Blocks of 16 bytes end exactly
// at the window's end, so the window is not refilled before.
TEST(FormStreamWindow, NameAndDirectiveAtTheWindowEdgeAreReadWhole) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  theReg->WriteInt(kFormix, "LEN_BLOCK", 16);
  // Three bytes short of the window: the 0x1D stands at offset 65533, "LO" fills the last two
  // places and "NGNAME" lies beyond the edge. A name read without refilling would be recorded cut
  // off.
  const Bytes filler(65536 - 3, 'Z');
  WriteBytes(rig.Pc("NAME.FRM"), Cat({filler, B({0x1D}), T("LONGNAME"), B({0x80}), T("\x02Q\x03")}));
  // The options are in capitals here to show that their case does not matter.
  DirectRun run = rig.Download(rig.Pc("NAME.FRM"), "FORMIX (PROTOCOL ON)");
  ASSERT_EQ(run.result, 1) << Join(rig.Reports());
  EXPECT_EQ(rig.Stream(), Cat({filler, B({0x1D}), T("LONGNAME"), B({0}), Framed(T("Q"))}));
  EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"LONGNAME", "ROP", "TOTAL=2"}));

  WriteBytes(rig.Pc("D.TXT"), T("1,2"));
  // Here 0x17, '0' and 'x' are the window's last three bytes, so the whole file name lies beyond
  // the edge.
  WriteBytes(rig.Pc("INC.FRM"), Cat({filler, B({0x17, '0', 'x'}), T("D.TXT"), B({0x80}), T("\x02R\x03")}));
  run = rig.Download(rig.Pc("INC.FRM"), "Formix (Protocol On)");
  ASSERT_EQ(run.result, 1) << Join(rig.Reports());
  EXPECT_EQ(rig.Stream(), Cat({filler, T("1"), B({0}), T("2"), Framed(T("R"))}));
}

// After an end signal no more is read from the file: of a file larger than
// the window only the window's bytes go.
TEST(FormStreamWindow, EndSignalStopsReadingTheFile) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  theReg->WriteInt(kFormix, "LEN_BLOCK", 4000);
  // The frame and the end signal take 5 bytes of the window, which leaves room for 65536 - 5 =
  // 65531 of the 70000 Z bytes. The remaining Z bytes and the W frame must not be sent.
  const Bytes main = Cat({kFrameAB, B({0x1A}), Bytes(70000, 'Z'), T("\x02W\x03")});
  WriteBytes(rig.Pc("END.FRM"), main);
  ASSERT_EQ(rig.Download(rig.Pc("END.FRM"), "Formix (Protocol On)").result, 1);
  EXPECT_EQ(rig.Stream(), Cat({B({0x02, 0x41, 0x42, 0x03, 0x88}), Bytes(65536 - 5, 'Z')}));

  // Also when an included file comes in between: the file resumes only up to
  // where it had been read.
  const Bytes directive = Cat({B({0x17, '9', 'x'}), T("D.TXT"), B({0x80})});
  WriteBytes(rig.Pc("D.TXT"), T("inc"));
  WriteBytes(rig.Pc("END2.FRM"), Cat({kFrameAB, B({0x1A}), directive, Bytes(70000, 'Z'), T("\x02W\x03")}));
  ASSERT_EQ(rig.Download(rig.Pc("END2.FRM"), "Formix (Protocol On)").result, 1);
  EXPECT_EQ(rig.Stream(), Cat({B({0x02, 0x41, 0x42, 0x03, 0x88}), T("inc"), Bytes(65536 - 5 - 9, 'Z')}));
}

// ---------------------------------------------------------------------------
// What the form stream refuses or stops on
// ---------------------------------------------------------------------------
class IncludedNameRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(IncludedNameRefused, FailsWithoutSendingTheFile) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  const std::string name = GetParam();
  // The file the name would reach holds a marker that must never be sent.
  WriteBytes(rig.host.Dir() + "/SECRET.TXT", T("SECRET"));
  WriteBytes(rig.Pc("SUB/SECRET.TXT"), T("SECRET"));
  WriteBytes(rig.Pc("MAIN.FRM"), Cat({T("\x02<"), B({0x17, '0', 'x'}), T(name), B({0x80}), T(">\x03")}));

  DirectRun run = rig.Download(rig.Pc("MAIN.FRM"), "Formix (Protocol On)");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.taskState, KV_TASK_FAILED);
  EXPECT_THAT(rig.Reports(), Contains(HasSubstr("is not in the folder of")));
  for (const auto& e : rig.Sim().Transcript())
    EXPECT_EQ(std::string(e.bytes.begin(), e.bytes.end()).find("SECRET"), std::string::npos) << e.summary;
  EXPECT_EQ(CountFromHost(rig.Sim(), "formix end"), 0);
  EXPECT_EQ(CountFromHost(rig.Sim(), "formix cancel"), 1) << "the portable is taken out of the stream";
}

// The names cover climbing with either slash, climbing after first going down into SUB, paths from
// the root, a drive letter without a backslash, and the empty name, which is refused with the same
// report.
INSTANTIATE_TEST_SUITE_P(Names, IncludedNameRefused,
                         ::testing::Values("../SECRET.TXT", "..\\SECRET.TXT", "SUB\\..\\..\\SECRET.TXT", "/etc/passwd",
                                           "\\SECRET.TXT", "C:SECRET.TXT", ""));

// Counterpart to the refused names: a path that stays below the main file's folder is accepted,
// with a backslash as separator.
TEST(FormStreamRefusals, IncludedFileInASubfolderIsSent) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  WriteBytes(rig.Pc("SUB/D.TXT"), T("ok"));
  WriteBytes(rig.Pc("MAIN.FRM"), Cat({T("\x02<"), B({0x17, '9', 'x'}), T("SUB\\D.TXT"), B({0x80}), T(">\x03")}));
  ASSERT_EQ(rig.Download(rig.Pc("MAIN.FRM"), "Formix (Protocol On)").result, 1) << Join(rig.Reports());
  EXPECT_EQ(rig.Stream(), Framed(T("<ok>")));
}

TEST(FormStreamRefusals, OptionsChooseTheProtocol) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  WriteBytes(rig.Pc("MAIN.FRM"), kFrameAB);
  // None of these holds the full protocol phrase, and "formix" alone is not enough. The call must
  // fail before a single byte goes out, the start command included.
  for (const char* options : {"", "OVERWRITE", "formix"}) {
    EXPECT_EQ(rig.Download(rig.Pc("MAIN.FRM"), options).result, 0) << options;
    EXPECT_THAT(rig.Sim().Transcript(), IsEmpty()) << options;
  }
  // The phrase may stand anywhere in the options, with other text around it.
  EXPECT_EQ(rig.Download(rig.Pc("MAIN.FRM"), "x formix (protocol on) y").result, 1);
  EXPECT_EQ(rig.Stream(), Framed(T("AB")));
}

// An empty file counts as success, yet not even the start command goes out. The record stays as it
// was, without the "ROP" entry that a sent stream adds.
TEST(FormStreamRefusals, EmptySourceSendsNothingAndKeepsTheRecord) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  SetFormsRecord({"OLD"});
  WriteBytes(rig.Pc("EMPTY.FRM"), {});
  DirectRun run = rig.Download(rig.Pc("EMPTY.FRM"), "Formix (Protocol On)");
  EXPECT_EQ(run.result, 1);
  EXPECT_THAT(rig.Sim().Transcript(), IsEmpty());
  EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"OLD", "TOTAL=1"}));
}

TEST(FormStreamRefusals, BlockLargerThanThePacketBufferIsClamped) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  theReg->WriteInt(kFormix, "LEN_BLOCK", 100000);
  // The frame has 9002 source bytes. Two blocks of 4111 take 8222 of them, and the remaining 780
  // go with the check byte as 781.
  const Bytes body(9000, 'M');
  WriteBytes(rig.Pc("BIG.FRM"), Cat({B({0x02}), body, B({0x03})}));
  ASSERT_EQ(rig.Download(rig.Pc("BIG.FRM"), "Formix (Protocol On)").result, 1);
  EXPECT_THAT(rig.Reports(), Contains("LEN_BLOCK 100000 does not fit the packet buffer: 4111 is used"));
  EXPECT_EQ(rig.Writes(), (std::vector<int>{4, 4111, 4111, 781, 1}));
  EXPECT_EQ(rig.Stream(), Framed(body));
}

TEST(FormStreamRefusals, NakedCheckByteFailsAndKeepsTheRecord) {
  Kv715Rig rig;
  kvsim::Config cfg;
  // The second frame is refused, after the first was accepted. One NAK is enough to fail the form
  // stream, unlike XMODEM, which sends the block again.
  cfg.faults.nak_data = 2;
  ASSERT_TRUE(rig.Start715("KV-715", cfg)) << Join(rig.host.Errors());
  SetFormsRecord({"OLD"});
  WriteBytes(rig.Pc("TWO.FRM"), Cat({kFrameAB, kFrameAB}));
  DirectRun run = rig.Download(rig.Pc("TWO.FRM"), "Formix (Protocol On)");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.taskState, KV_TASK_FAILED);
  EXPECT_THAT(rig.Reports(), Contains("Error: NAK! Data checking failed!"));
  // The record changes only once the download succeeds, so the accepted first frame leaves no
  // trace in it.
  EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"OLD", "TOTAL=1"}));
}

// An include is looked up below the source's own folder by real path: a
// bare source name takes the working folder, a link (to a file or a
// folder) leading out of it is refused, a FIFO is refused without waiting,
// and a file that includes itself (directly or through another) or a chain
// deeper than the bound fails with a clear error, nothing of the refused
// file sent.
struct IncludeRefusal {
  const char* name;
  std::function<std::string(Kv715Rig&)> make;  // makes the files; the include name
  const char* report;                          // in the refusal's report
};

class IncludeRefused : public ::testing::TestWithParam<IncludeRefusal> {};

TEST_P(IncludeRefused, FailsWithoutSendingTheFile) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  WriteBytes(rig.host.Dir() + "/out/SECRET.TXT", T("SECRET"));
  const std::string include = GetParam().make(rig);
  WriteBytes(rig.Pc("MAIN.FRM"), Cat({T("\x02<"), B({0x17, '9', 'x'}), T(include), B({0x80}), T(">\x03")}));
  // Run by its bare name from the source's folder, as a batch or a library
  // host without '/' gives it.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(rig.pc.c_str()), 0);
  const DirectRun run = rig.Download("MAIN.FRM", "Formix (Protocol On)");
  EXPECT_EQ(chdir(old), 0);
  free(old);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.taskState, KV_TASK_FAILED);
  EXPECT_THAT(rig.Reports(), Contains(HasSubstr(GetParam().report)));
  for (const auto& e : rig.Sim().Transcript())
    EXPECT_EQ(std::string(e.bytes.begin(), e.bytes.end()).find("SECRET"), std::string::npos) << e.summary;
  // The portable was taken out of the stream: it answers the next command.
  EXPECT_EQ(CountFromHost(rig.Sim(), "formix cancel"), 1);
  EXPECT_EQ(CountFromHost(rig.Sim(), "formix end"), 0);
  WriteBytes(rig.Pc("NEXT.FRM"), kFrameAB);
  EXPECT_EQ(rig.Download(rig.Pc("NEXT.FRM"), "Formix (Protocol On)").result, 1) << Join(rig.Reports());
}

std::string Chain(Kv715Rig& rig, int files) {
  for (int i = 0; i < files; ++i)
    WriteBytes(rig.Pc("C" + std::to_string(i) + ".TXT"),
               i + 1 < files ? Cat({T("lvl"), B({0x17, '9', 'x'}), T("C" + std::to_string(i + 1) + ".TXT"), B({0x80})})
                             : T("end"));
  return "C0.TXT";
}

const IncludeRefusal kIncludeCases[] = {
    // The test folder's path below "/" names the secret from the root.
    {"BareSourceNameIsNotTakenFromTheRoot",
     [](Kv715Rig& rig) { return (rig.host.Dir() + "/out/SECRET.TXT").substr(1); }, "No such file or directory"},
    {"LinkOutOfTheFolder",
     [](Kv715Rig& rig) {
       EXPECT_EQ(symlink((rig.host.Dir() + "/out/SECRET.TXT").c_str(), rig.Pc("LINK.TXT").c_str()), 0);
       return std::string("LINK.TXT");
     },
     "is outside"},
    {"LinkedFolder",
     [](Kv715Rig& rig) {
       EXPECT_EQ(symlink((rig.host.Dir() + "/out").c_str(), rig.Pc("SUB").c_str()), 0);
       return std::string("SUB\\SECRET.TXT");
     },
     "is outside"},
    {"Fifo",
     [](Kv715Rig& rig) {
       EXPECT_EQ(mkfifo(rig.Pc("F.TXT").c_str(), 0644), 0);
       return std::string("F.TXT");
     },
     "FIFO"},
    {"IncludesItself", [](Kv715Rig&) { return std::string("MAIN.FRM"); }, "includes itself"},
    {"TwoIncludeEachOther",
     [](Kv715Rig& rig) {
       WriteBytes(rig.Pc("A.TXT"), Cat({B({0x17, '9', 'x'}), T("B.TXT"), B({0x80})}));
       WriteBytes(rig.Pc("B.TXT"), Cat({B({0x17, '9', 'x'}), T("A.TXT"), B({0x80})}));
       return std::string("A.TXT");
     },
     "includes itself"},
    {"NestedTooDeep", [](Kv715Rig& rig) { return Chain(rig, 40); }, "nested deeper than 16 levels"},
};

INSTANTIATE_TEST_SUITE_P(Includes, IncludeRefused, ::testing::ValuesIn(kIncludeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormStreamRefusals, ABareSourceNameTakesItsIncludesFromTheWorkingFolder) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  WriteBytes(rig.Pc("D.TXT"), T("ok"));
  WriteBytes(rig.Pc("MAIN.FRM"), Cat({T("\x02<"), B({0x17, '9', 'x'}), T("D.TXT"), B({0x80}), T(">\x03")}));
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(rig.pc.c_str()), 0);
  const DirectRun run = rig.Download("MAIN.FRM", "Formix (Protocol On)");
  EXPECT_EQ(chdir(old), 0);
  free(old);
  EXPECT_EQ(run.result, 1) << Join(rig.Reports());
  EXPECT_EQ(rig.Stream(), Framed(T("<ok>")));
}

// A reply time-out below 3000 ms is used as 3000: an ACK two seconds late
// still counts.
TEST(FormStreamRefusals, TimeoutHasAFloorOfThreeSeconds) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  theReg->WriteInt(kFormix, "TIMING_TIMEOUT", 1000);
  WriteBytes(rig.Pc("ONE.FRM"), kFrameAB);
  // The start's ACK is the next reply; the frame's ACK the one after.
  rig.Reconfigure([&](kvsim::Config& c) {
    c.faults.delay_reply = static_cast<int>(rig.RepliesSoFar()) + 2;
    // Two seconds lie between the configured 1000 ms and the floor of 3000 ms, so the run passes
    // only if the floor is applied.
    c.faults.delay_ms = 2000;
  });
  DirectRun run = rig.Download(rig.Pc("ONE.FRM"), "Formix (Protocol On)");
  EXPECT_EQ(run.result, 1) << Join(rig.Reports());
  EXPECT_THAT(rig.Reports(), Not(Contains("Error: Timeout!")));
}

TEST(FormStreamCancel, StopEmptiesTheFormsRecord) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715("KV-715", Paced(kvsim::Config{}, 19200))) << Join(rig.host.Errors());
  SetFormsRecord({"OLD", "FORMS"});
  Bytes main;
  for (int i = 0; i < 400; ++i) main = Cat({main, B({0x02, 0x1D}), T("F" + std::to_string(i)), B({0x80, 0x03})});
  WriteBytes(rig.Pc("MANY.FRM"), main);
  // Through the task engine: its worker runs the download and the stop.
  rig.Sim().ClearTranscript();
  OnTranscript stop(rig.Sim(), "formix frame", 5, [&] { StopChannelTask(rig.cps); });
  ASSERT_EQ(DownloadFile(rig.cps, rig.Pc("MANY.FRM").c_str(), "A::\\", "Formix (Protocol On)", nullptr), 1);
  ASSERT_TRUE(stop.Join());
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.Reports(), Contains("Canceled!\n"));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Contains("Canceled!\n"));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Not(Contains("Done\n\n")));
  EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"TOTAL=0"}));
  EXPECT_EQ(CountFromHost(rig.Sim(), "formix cancel"), 1);
  EXPECT_EQ(CountFromHost(rig.Sim(), "formix end"), 0);
}

// ---------------------------------------------------------------------------
// XMODEM
// ---------------------------------------------------------------------------
TEST(Xmodem, ThreeHundredBytesInThreeBlocksThenTheListing) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  rig.RecordListing();
  const Bytes data = RandomBytes(300, 7);
  WriteBytes(rig.Pc("data.bin"), data);

  DirectRun run = rig.Download(rig.Pc("data.bin"), "XMODEM", "A::\\Inventry.dat");
  ASSERT_EQ(run.result, 1) << Join(rig.Reports());
  EXPECT_EQ(run.taskState, KV_TASK_COMPLETED);
  std::vector<Bytes> blocks;
  for (const auto& e : rig.Sim().Transcript())
    if (e.from_host && e.summary.rfind("xmodem block", 0) == 0) blocks.push_back(e.bytes);
  ASSERT_EQ(blocks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(blocks[i].size(), 132u);
    EXPECT_EQ(blocks[i][1], i + 1);
    EXPECT_EQ(blocks[i][2], 0xFE - i);
  }
  Bytes padded = data;
  padded.resize(384, 0x00);
  Bytes sent;
  for (const Bytes& b : blocks) sent.insert(sent.end(), b.begin() + 3, b.begin() + 131);
  EXPECT_EQ(sent, padded);
  EXPECT_EQ(CountFromHost(rig.Sim(), "xmodem end"), 1);
  EXPECT_EQ(ReadBytes(rig.Disk("XMODEM.DAT")), padded);
  // The start command names no file: the record and the listing hold the
  // name the portable stored it under, not the destination's.
  EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"XMODEM.DAT", "TOTAL=1"}));
  EXPECT_EQ(rig.Listed(), (std::vector<std::string>{"XMODEM.DAT\t"}));
  EXPECT_EQ(std::string(rig.Channel()->szPortable), "A::\\");
}

TEST(Xmodem, NakedBlockIsSentAgain) {
  Kv715Rig rig;
  kvsim::Config cfg;
  cfg.faults.nak_data = 2;
  ASSERT_TRUE(rig.Start715("KV-715", cfg)) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(300, 9);
  WriteBytes(rig.Pc("DATA.BIN"), data);
  DirectRun run = rig.Download(rig.Pc("DATA.BIN"), "Xmodem");
  ASSERT_EQ(run.result, 1) << Join(rig.Reports());
  EXPECT_THAT(rig.Reports(), Contains("Error: NAK!"));
  EXPECT_THAT(rig.Reports(), Contains("Retry..."));
  std::vector<int> numbers;
  for (const auto& e : rig.Sim().Transcript())
    if (e.from_host && e.summary.rfind("xmodem block", 0) == 0) numbers.push_back(e.bytes[1]);
  // The second block was refused once, so it goes again under the same number and the count then
  // moves on to 3.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 2, 3}));
  Bytes padded = data;
  padded.resize(384, 0x00);
  EXPECT_EQ(ReadBytes(rig.Disk("XMODEM.DAT")), padded);
}

// A block's ACK that comes after the time-out: the block goes again, and
// what is still coming is read off before, so that the late ACK is taken
// neither for the repeated block's nor, one behind, each later ACK for the
// next block's. A block refused later is then sent again, and the file
// arrives whole.
TEST(Xmodem, ALateAckIsNotTakenForALaterBlock) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(700, 11);
  WriteBytes(rig.Pc("DATA.BIN"), data);
  // The replies: the start signal, then one per block. Block 2's comes
  // half a second after the time-out; block 4, the fifth block received (block 2
  // came twice), is refused once.
  const uint64_t before = rig.RepliesSoFar();
  rig.Reconfigure([&](kvsim::Config& c) {
    c.turnaround_ms = 30;  // each ACK on its own, none read with the one before
    c.faults.delay_reply = static_cast<int>(before) + 3;
    c.faults.delay_ms = 3500;
    c.faults.nak_data = 5;
  });
  DirectRun run = rig.Download(rig.Pc("DATA.BIN"), "Xmodem");
  ASSERT_EQ(run.result, 1) << Join(rig.Reports());
  EXPECT_THAT(rig.Reports(), Contains("Error: Timeout!"));
  EXPECT_THAT(rig.Reports(), Contains("Error: NAK!"));
  std::vector<int> numbers;
  for (const auto& e : rig.Sim().Transcript())
    if (e.from_host && e.summary.rfind("xmodem block", 0) == 0) numbers.push_back(e.bytes[1]);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 2, 3, 4, 4, 5, 6}));
  Bytes padded = data;
  padded.resize(768, 0x00);
  EXPECT_EQ(ReadBytes(rig.Disk("XMODEM.DAT")), padded);
}

TEST(Xmodem, RetryBudgetIsSharedByTheWholeTransfer) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  // With no retries allowed, the NAK for the first block ends the transfer. The report shows the
  // NAK but no "Retry...", and the old record stays.
  theReg->WriteInt(kFormix, "RETRY", 0);
  rig.Reconfigure([](kvsim::Config& c) { c.faults.nak_data = 1; });
  WriteBytes(rig.Pc("DATA.BIN"), RandomBytes(200, 3));
  SetFormsRecord({"OLD"});
  DirectRun run = rig.Download(rig.Pc("DATA.BIN"), "Xmodem");
  EXPECT_EQ(run.result, 0);
  EXPECT_THAT(rig.Reports(), Contains("Error: NAK!"));
  EXPECT_THAT(rig.Reports(), Not(Contains("Retry...")));
  EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"OLD", "TOTAL=1"}));
}

// A stop ends the transfer with EOT and returns 1, the task ending
// "Canceled!"; the forms record is left empty. Through the task engine, whose worker owns the stop flag.
TEST(Xmodem, StopEndsWithEotAndEmptiesTheRecord) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715("KV-715", Paced(kvsim::Config{}, 19200))) << Join(rig.host.Errors());
  SetFormsRecord({"OLD"});
  WriteBytes(rig.Pc("BIG.BIN"), RandomBytes(40000, 4));
  rig.Sim().ClearTranscript();
  OnTranscript stop(rig.Sim(), "xmodem block", 3, [&] { StopChannelTask(rig.cps); });
  ASSERT_EQ(DownloadFile(rig.cps, rig.Pc("BIG.BIN").c_str(), "A::\\", "Xmodem", nullptr), 1);
  ASSERT_TRUE(stop.Join());
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.Reports(), Contains("Canceled!\n"));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Contains("Canceled!\n"));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Not(Contains("Done\n\n")));
  EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"TOTAL=0"}));
  EXPECT_EQ(CountFromHost(rig.Sim(), "xmodem end"), 1);
  EXPECT_LT(CountFromHost(rig.Sim(), "xmodem block"), 40000 / 128);
}

// Past block 255 the numbers go on 0, 1, 2 (the low 8 bits of the count):
// the receiver takes the blocks in order only so.
TEST(Xmodem, MoreThan255BlocksArriveWholeAndInOrder) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(300 * 128 - 50, 11);
  WriteBytes(rig.Pc("BIG.BIN"), data);
  DirectRun run = rig.Download(rig.Pc("BIG.BIN"), "Xmodem");
  ASSERT_EQ(run.result, 1) << Join(rig.Reports());
  std::vector<int> numbers;
  for (const auto& e : rig.Sim().Transcript())
    if (e.from_host && e.summary.rfind("xmodem block", 0) == 0) numbers.push_back(e.bytes[1]);
  ASSERT_EQ(numbers.size(), 300u);
  for (int i = 254; i < 258; ++i) EXPECT_EQ(numbers[i], (i + 1) % 256) << "block " << i + 1;
  Bytes padded = data;
  padded.resize(300 * 128, 0x00);
  EXPECT_EQ(ReadBytes(rig.Disk("XMODEM.DAT")), padded);
}

// The end counts only when the receiver acknowledges the EOT: a NAK or a
// cancel leaves the portable without the file, so the forms record stays.
TEST(Xmodem, EndNotAcknowledgedFailsAndKeepsTheRecord) {
  for (uint8_t answer : {uint8_t{0x15}, uint8_t{0x18}}) {
    SCOPED_TRACE(static_cast<int>(answer));
    Kv715Rig rig;
    kvsim::Config cfg;
    cfg.kv715_xmodem_end_reply = answer;
    ASSERT_TRUE(rig.Start715("KV-715", cfg)) << Join(rig.host.Errors());
    SetFormsRecord({"OLD"});
    WriteBytes(rig.Pc("DATA.BIN"), RandomBytes(300, 5));
    DirectRun run = rig.Download(rig.Pc("DATA.BIN"), "Xmodem");
    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.taskState, KV_TASK_COMPLETED);
    EXPECT_THAT(rig.Reports(), Contains("Error: End transmission failed!"));
    EXPECT_EQ(CountFromHost(rig.Sim(), "xmodem end"), 1);
    EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"OLD", "TOTAL=1"}));
  }
}

// A receiver that starts with 'C' asks for CRC blocks, which this download
// does not send: it does not start, rather than send checksum blocks.
TEST(Xmodem, ReceiverAskingForCrcIsNotSentChecksumBlocks) {
  Kv715Rig rig;
  kvsim::Config cfg;
  cfg.kv715_xmodem_start = 'C';
  ASSERT_TRUE(rig.Start715("KV-715", cfg)) << Join(rig.host.Errors());
  SetFormsRecord({"OLD"});
  WriteBytes(rig.Pc("DATA.BIN"), RandomBytes(300, 6));
  DirectRun run = rig.Download(rig.Pc("DATA.BIN"), "Xmodem");
  EXPECT_EQ(run.result, 0);
  rig.host.Host().Flush();
  EXPECT_THAT(rig.host.Errors(), Contains(HasSubstr("Start download failed!")));
  EXPECT_EQ(CountFromHost(rig.Sim(), "xmodem block"), 0);
  EXPECT_EQ(FormsRecord(), (std::vector<std::string>{"OLD", "TOTAL=1"}));
}

// The family code itself takes the form stream, not XMODEM.
TEST(Xmodem, FamilyCodeHasOnlyTheFormStream) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  // Replaces the model found on connecting, since the choice of protocol depends on it.
  rig.Channel()->nModel = KV_FAM_KV715;
  WriteBytes(rig.Pc("MAIN.FRM"), kFrameAB);
  EXPECT_EQ(rig.Download(rig.Pc("MAIN.FRM"), "Xmodem").result, 0);
  EXPECT_THAT(rig.Sim().Transcript(), IsEmpty());
  EXPECT_EQ(rig.Download(rig.Pc("MAIN.FRM"), "Formix (Protocol On)").result, 1);
  EXPECT_EQ(rig.Stream(), Framed(T("AB")));
  // Puts the real model back before the rig is torn down. The checks above do not leave the test
  // when they fail, so this line is reached either way.
  rig.Channel()->nModel = KV_MODEL_KV715;
}

// The refusal shows only in the result: nothing goes over the line and no error is notified.
TEST(Xmodem, Kv705HasNone) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715("KV-705")) << Join(rig.host.Errors());
  WriteBytes(rig.Pc("DATA.BIN"), RandomBytes(10, 1));
  DirectRun run = rig.Download(rig.Pc("DATA.BIN"), "Xmodem");
  EXPECT_EQ(run.result, 0);
  EXPECT_THAT(rig.Sim().Transcript(), IsEmpty());
  rig.host.Host().Flush();
  EXPECT_THAT(rig.host.Errors(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Through the download task and the listing
// ---------------------------------------------------------------------------
TEST(Kv715Task, DownloadThenListingShowsTheForms) {
  Kv715Rig rig;
  ASSERT_TRUE(rig.Start715()) << Join(rig.host.Errors());
  rig.RecordListing();
  WriteBytes(rig.Pc("MAIN.FRM"), Cat({B({0x02, 0x1D}), T("Orders"), B({0x80, 0x03})}));
  ASSERT_EQ(DownloadFile(rig.cps, rig.Pc("MAIN.FRM").c_str(), "A::\\", "Formix (Protocol On)", nullptr), 1);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  EXPECT_THAT(rig.host.Texts(KVN_STATUS), Contains("Done\n\n"));
  // The finished task asks for a refresh but does not list the forms itself, so the test requests
  // the listing next.
  EXPECT_TRUE(rig.host.WaitForCode(KVN_REFRESH_DIR, 5000));
  GetPortableDir(rig.cps, "A::\\", nullptr);
  ASSERT_TRUE(rig.host.WaitIdle(rig.cps));
  // Exactly two entries, although recording began before the download: they come from the
  // requested listing and match the names the download recorded.
  EXPECT_EQ(rig.Listed(), (std::vector<std::string>{"ORDERS\t", "ROP\t"}));
}

}  // namespace
}  // namespace kvtest
