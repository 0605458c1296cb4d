// The KV715 family's portable from a raw host line: its title, the form
// stream with check bytes, the XMODEM receiver, the framed upload and the
// delete reply texts.
#include <sys/time.h>

#include <ctime>

#include "sim_fixture.h"

namespace {

using namespace simtest;

// Plays the host side of a second protocol family, whose requests start with ESC and end with CR
// instead of using the standard packets. Frame and Block build correct form frames and XMODEM
// blocks, and the tests damage copies of them to see a NAK. Where the portable sends no answer, as
// after the end of a form stream, the test waits for the transcript entry before it looks at the
// stored file.
class SimKv715 : public SimTest {
 protected:
  // A form-stream frame: the bytes and their check byte.
  static Bytes Frame(const Bytes& body) {
    Bytes f = Cat(Cat(B({0x02}), body), B({0x03}));
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    // The check byte is the sum of the whole frame, 02 and 03 included, modulo 256. For "AB" that
    // is 02 + 41 + 42 + 03 = 88 hex.
    f.push_back(static_cast<uint8_t>(sum));
    return f;
  }
  static Bytes Block(uint8_t n, const Bytes& data) {
    // The block number is followed by its complement, so block 1 starts 01 01 FE.
    Bytes b{0x01, n, static_cast<uint8_t>(0xFF - n)};
    Bytes d = data;
    // Short data are filled up with zeros to the fixed 128 bytes. The sum covers the data alone,
    // not the three header bytes.
    d.resize(128, 0x00);
    b.insert(b.end(), d.begin(), d.end());
    unsigned sum = 0;
    for (uint8_t x : d) sum += x;
    b.push_back(static_cast<uint8_t>(sum));
    return b;
  }
};

TEST_F(SimKv715, AnswersItsTitleInPlainTextAndNoStandardSeek) {
  Boot(Cfg("KV-715"));
  EXPECT_TRUE(host.Exchange(hostline::SeekFrame('A'), 300).empty());
  // A lone CR must bring no text of its own, since the read below expects the title and nothing
  // else.
  ASSERT_TRUE(host.Write(B({0x0D})));
  ASSERT_TRUE(host.Write(B({0x1B, 'V', 0x0D})));
  EXPECT_EQ(Text(host.ReadQuiet(200)), "_Vantrel KV-715_ V1.00");
}

TEST_F(SimKv715, FormStreamIsCheckedFrameByFrame) {
  Boot(Cfg("KV-705"));
  EXPECT_EQ(host.Exchange(B({0x1B, 'D', 0x0D, 0x05})), B({0x06}));
  EXPECT_EQ(host.Exchange(B({0x02, 0x41, 0x42, 0x03, 0x88})), B({0x06}));
  Bytes bad = Frame(B("XY"));
  bad.back() ^= 1;
  EXPECT_EQ(host.Exchange(bad), B({0x15}));
  const Bytes form = Frame(Cat(Cat(B({0x1D}), B("MAIN")), B({0x00, 'x', 'y'})));
  const Bytes sub = Frame(Cat(Cat(B({0x1D}), B("SUB")), B({0x00, 0x1D})));  // ends 1D 03: no name
  EXPECT_EQ(host.Exchange(form), B({0x06}));
  EXPECT_EQ(host.Exchange(sub), B({0x06}));
  ASSERT_TRUE(host.Write(B({0x04})));
  ASSERT_TRUE(
      sim->WaitFor([](const auto& t) { return !t.empty() && t.back().summary.rfind("formix end", 0) == 0; }, 2000));
  EXPECT_EQ(sim->GetStatus().forms, (std::vector<std::string>{"MAIN", "SUB"}));
  const std::string stored = Ram("FORMIX.DAT");
  EXPECT_NE(stored.find("MAIN"), std::string::npos);
  // The frames without their check bytes; the refused frame is not kept.
  EXPECT_EQ(stored.size(), 4u + (form.size() - 1) + (sub.size() - 1));
}

TEST_F(SimKv715, CanceledFormStreamIsNotStored) {
  Boot(Cfg("KV-715"));
  EXPECT_EQ(host.Exchange(B({0x1B, 'D', 0x0D, 0x05})), B({0x06}));
  EXPECT_EQ(host.Exchange(Frame(B("AB"))), B({0x06}));
  ASSERT_TRUE(host.Write(B({0x15, 0x04})));
  ASSERT_TRUE(sim->WaitFor([](const auto& t) { return !t.empty() && t.back().summary == "formix cancel"; }, 2000));
  EXPECT_FALSE(dir.Exists("ram/FORMIX.DAT"));
}

TEST_F(SimKv715, XmodemReceiver) {
  Boot(Cfg("KV-715"));
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(host.Exchange(B({0x1B, 'L', 0x0D, 0x05})), B({0x15})) << "the receiver's start signal";
  EXPECT_EQ(host.Exchange(Block(1, B(data.substr(0, 128)))), B({0x06}));
  // Damages the check byte, so block 2 is refused and has to be sent again under the same number.
  Bytes bad = Block(2, B(data.substr(128, 128)));
  bad.back() ^= 0x40;
  EXPECT_EQ(host.Exchange(bad), B({0x15}));
  EXPECT_EQ(host.Exchange(Block(2, B(data.substr(128, 128)))), B({0x06}));
  EXPECT_EQ(host.Exchange(Block(2, B(data.substr(128, 128)))), B({0x06})) << "a repeated block is acknowledged";
  EXPECT_EQ(host.Exchange(Block(3, B(data.substr(256)))), B({0x06}));
  EXPECT_EQ(host.Exchange(B({0x04})), B({0x06}));
  // The 300 bytes fill two blocks and 44 bytes of a third, whose 84 zeros stay in the file. The
  // exact content also shows that the repeated block 2 was stored once.
  EXPECT_EQ(Ram("XMODEM.DAT"), data + std::string(84, '\0'));
}

TEST_F(SimKv715, Kv705HasNoXmodem) {
  Boot(Cfg("KV-705"));
  // The same request draws a NAK from a KV-715; this model stays silent.
  EXPECT_TRUE(host.Exchange(B({0x1B, 'L', 0x0D, 0x05}), 300).empty());
}

TEST_F(SimKv715, UploadSendsOneFrameWithHeaderAndCheckByte) {
  dir.Write("ram/DATA", "hello\r\nworld\r\n");
  struct tm tm {};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 1;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  tm.tm_sec = 5;
  // Lets mktime decide about daylight saving, so that 09:30:05 local time comes back in the header
  // in whatever zone the test runs.
  tm.tm_isdst = -1;
  const time_t when = mktime(&tm);
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes(dir.Sub("ram/DATA").c_str(), tv), 0);
  struct Case {
    bool long_header;
    const char* header;
  };
  // The header is the name padded to eight characters, then month, day, year and time. The long
  // form differs in its four-digit year.
  for (const Case c : {Case{false, "DATA    070121093005"}, Case{true, "DATA    07012021093005"}}) {
    SCOPED_TRACE(c.header);
    auto cfg = Cfg("KV-715");
    cfg.kv715_long_header = c.long_header;
    Boot(cfg);
    // The portable offers the file with 05 and sends the frame after the host's 06.
    EXPECT_EQ(host.Exchange(Cat(Cat(B({0x1B, 'X'}), B("DATA")), B({0x0D}))), B({0x05}));
    ASSERT_TRUE(host.Write(B({0x06})));
    const Bytes want = Cat(Cat(Cat(B({0x01}), B(c.header)), B({0x02})), Cat(B("hello\r\nworld\r\n"), B({0x03})));
    const Bytes frame = host.ReadCount(want.size() + 1);
    ASSERT_EQ(frame.size(), want.size() + 1);
    EXPECT_EQ(Bytes(frame.begin(), frame.end() - 1), want);
    // Here the sum takes in everything from the leading 01 to the 03.
    unsigned sum = 0;
    for (uint8_t b : want) sum += b;
    EXPECT_EQ(frame.back(), sum & 0xFF);
    EXPECT_EQ(host.Exchange(B({0x06})), B({0x04}));
    TearDown();
  }
  Boot(Cfg("KV-715"));
  EXPECT_EQ(host.Exchange(Cat(Cat(B({0x1B, 'X'}), B("NONE")), B({0x0D}))), B({0x15}));
}

TEST_F(SimKv715, DeleteAnswersWithItsReplyTexts) {
  dir.Write("ram/ORDERS", "x");
  auto cfg = Cfg("KV-715");
  // The line break and the percent sign must arrive unchanged, so the text may not be used as a
  // format string.
  cfg.kv715_delete_fail = "ERR\n100% missing";
  Boot(cfg);
  const Bytes del = Cat(Cat(B({0x1B, 'P'}), B("ORDERS")), B({0x0D}));
  ASSERT_TRUE(host.Write(del));
  EXPECT_EQ(Text(host.ReadQuiet(200)), "OK\nFile deleted");
  EXPECT_FALSE(dir.Exists("ram/ORDERS"));
  // The identical request now fails because the first one removed the file.
  ASSERT_TRUE(host.Write(del));
  EXPECT_EQ(Text(host.ReadQuiet(200)), "ERR\n100% missing");
}

// The family keeps its files in one folder: a name with a folder names no
// file, and the host that sent it is recorded at fault.
TEST_F(SimKv715, HasNoFolders) {
  std::filesystem::create_directories(dir.Sub("ram/SUB"));
  dir.Write("ram/SUB/X.TXT", "x");
  Boot(Cfg("KV-715"));
  ASSERT_TRUE(host.Write(Cat(Cat(B({0x1B, 'P'}), B("SUB\\X.TXT")), B({0x0D}))));
  EXPECT_EQ(Text(host.ReadQuiet(200)), "ERR\nFile not found");
  EXPECT_TRUE(dir.Exists("ram/SUB/X.TXT"));
  EXPECT_EQ(host.Exchange(Cat(Cat(B({0x1B, 'X'}), B("SUB\\X.TXT")), B({0x0D}))), B({0x15}));
  EXPECT_EQ(sim->GetCounters().bad_frames, 2u);
}

// A KV-715 runs at 600 to 19200 baud: it is not started at another rate,
// and one that answers at any rate answers only at those.
TEST_F(SimKv715, RunsOnlyAtTheFamilysRates) {
  kvsim::Config fast = Cfg("KV-715");
  fast.baud = 38400;
  kvsim::Simulator refused(fast);
  std::string error;
  EXPECT_FALSE(refused.Start(&error));
  EXPECT_EQ(error, "the KV715 family runs at 600 to 19200 baud, not 38400");

  kvsim::Config any = Cfg("KV-715");
  any.baud = 0;
  Boot(any);
  const Bytes title = B({0x1B, 'V', 0x0D});
  for (uint32_t rate : {38400u, 300u, 19200u, 600u}) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(host.SetBaud(rate));
    ASSERT_TRUE(host.Write(title));
    EXPECT_EQ(Text(host.ReadQuiet(200)).empty(), rate < 600 || rate > 19200);
  }
}

// An ETX outside a frame (no STX before it) is not what a host sends: the
// stream's end records it at fault.
TEST_F(SimKv715, EtxOutsideAFrameIsRecorded) {
  Boot(Cfg("KV-715"));
  EXPECT_EQ(host.Exchange(B({0x1B, 'D', 0x0D, 0x05})), B({0x06}));
  EXPECT_EQ(host.Exchange(Frame(B("AB"))), B({0x06}));
  EXPECT_TRUE(host.Exchange(B({'x', 0x03}), 200).empty()) << "an ETX outside a frame is not acknowledged";
  ASSERT_TRUE(host.Write(B({0x04})));
  ASSERT_TRUE(
      sim->WaitFor([](const auto& t) { return !t.empty() && t.back().summary.rfind("formix end", 0) == 0; }, 2000));
  EXPECT_EQ(sim->GetCounters().bad_frames, 1u);
}

// The receiver's start signal and its answer to the end are as configured:
// a CRC receiver refuses checksum blocks, an end not acknowledged keeps no
// file.
TEST_F(SimKv715, XmodemStartAndEndAnswersAsConfigured) {
  kvsim::Config cfg = Cfg("KV-715");
  cfg.kv715_xmodem_start = 'C';
  Boot(cfg);
  EXPECT_EQ(host.Exchange(B({0x1B, 'L', 0x0D, 0x05})), B({'C'}));
  EXPECT_EQ(host.Exchange(Block(1, B("data"))), B({0x15}));
  EXPECT_EQ(sim->GetCounters().bad_frames, 1u);

  cfg.kv715_xmodem_start = 0x15;
  cfg.kv715_xmodem_end_reply = 0x18;
  sim->SetConfig(cfg);
  ASSERT_TRUE(host.Write(B({0x18})));  // the first transfer is canceled
  EXPECT_EQ(host.Exchange(B({0x1B, 'L', 0x0D, 0x05})), B({0x15}));
  EXPECT_EQ(host.Exchange(Block(1, B("data"))), B({0x06}));
  EXPECT_EQ(host.Exchange(B({0x04})), B({0x18}));
  EXPECT_FALSE(dir.Exists("ram/XMODEM.DAT"));
}

// A portable that repeats its last answer, unasked.
TEST_F(SimKv715, RepeatsItsLastReplyOnRequest) {
  Boot(Cfg("KV-715"));
  EXPECT_FALSE(sim->RepeatLastReply()) << "nothing was answered yet";
  ASSERT_TRUE(host.Write(B({0x1B, 'V', 0x0D})));
  const std::string title = Text(host.ReadQuiet(200));
  ASSERT_FALSE(title.empty());
  ASSERT_TRUE(sim->RepeatLastReply());
  EXPECT_EQ(Text(host.ReadQuiet(200)), title);
}

}  // namespace
