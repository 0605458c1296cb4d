// The portable's framing on its own: the host's frames as the parser sees
// them and the replies as the builders write them, against the worked
// byte sequences of the wire tables.
#include <gtest/gtest.h>

#include "device.h"
#include "protocol/crc.h"
#include "support/hostline.h"
#include "wire.h"

namespace {

using hostline::B;
using kvsim::Bytes;
using kvsim::HostFrame;
using kvsim::HostParser;

// Feeds one fresh parser byte by byte and copies f each time Feed reports a finished frame, so one
// input can give several frames. Bytes that complete nothing leave no entry, which is why callers
// check the size before indexing.
std::vector<HostFrame> ParseAll(const Bytes& in, bool crc = false) {
  HostParser p;
  p.SetCrcData(crc);
  std::vector<HostFrame> out;
  HostFrame f;
  for (uint8_t b : in)
    if (p.Feed(b, f)) out.push_back(f);
  return out;
}

TEST(SimWireParser, WorkedHostPackets) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool crc;
    const char* code;
    Bytes data;
    bool rom;
    char address;
  };
  // In the version packet, 1B + 76 is 91; the count 2 and the address byte C1 bring it to 154, and
  // the low byte 54 is sent as 45 44. In the CRC row, 5C 82 stands for 02 and 5C 5C for 5C, and
  // the count 85 is 83 plus two CRC bytes.
  const Case cases[] = {
      {"version", B({0x02, 0x1B, 0x76, 0x45, 0x44, 0xC1}), false, "v", {}, false, 'A'},
      {"dir rom to B", B({0x02, 0x1B, 0x44, 0x2F, 0x52, 0x4F, 0x4D, 0x44, 0x44, 0xC2}), false, "D", {}, true, 'B'},
      {"crc data", B({0x02, 0x1B, 0x59, 0x00, 0x5C, 0x82, 0x41, 0x5C, 0x5C, 0x27, 0xE0, 0x85, 0x41, 0x03}), true, "Y",
       B({0x00, 0x02, 0x41, 0x5C}), false, 'A'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = ParseAll(c.bytes, c.crc);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, HostFrame::kCommand) << frames[0].error;
    EXPECT_EQ(frames[0].code, c.code);
    EXPECT_EQ(frames[0].data, c.data);
    EXPECT_EQ(frames[0].rom, c.rom);
    // The parser reports the plain letter, although the checksum form sends the address with its
    // high bit set (C1 for A).
    EXPECT_EQ(frames[0].address, static_cast<uint8_t>(c.address));
  }
}

// Every byte value survives the host's checksum-form escaping, including
// DC (sent raw), A0 (5C 20), 1F (5C 9F) and the backslash.
TEST(SimWireParser, ChecksumFormCarriesEveryByte) {
  Bytes all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  auto frames = ParseAll(hostline::Packet("Y", all, 'C'));
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].kind, HostFrame::kCommand) << frames[0].error;
  EXPECT_EQ(frames[0].data, all);
  EXPECT_EQ(frames[0].address, 'C');

  auto crc = ParseAll(hostline::CrcPacket("Y", all, 'C'), true);
  ASSERT_EQ(crc.size(), 1u);
  ASSERT_EQ(crc[0].kind, HostFrame::kCommand) << crc[0].error;
  EXPECT_EQ(crc[0].data, all);
}

TEST(SimWireParser, DamagedPacketsAreRejected) {
  Bytes sum = B({0x02, 0x1B, 0x76, 0x45, 0x45, 0xC1});  // checksum low char off by one
  Bytes crc = hostline::CrcPacket("Y", B("HELLO"));
  // Index 4 is the E of HELLO, after 02 1B 59 48. It becomes 44, an ordinary byte, so the framing
  // stays whole and only the CRC can show the damage.
  crc[4] ^= 0x01;
  auto a = ParseAll(sum);
  auto b = ParseAll(crc, true);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].kind, HostFrame::kBad);
  EXPECT_NE(a[0].error.find("checksum"), std::string::npos);
  EXPECT_EQ(b[0].kind, HostFrame::kBad);
  EXPECT_NE(b[0].error.find("CRC"), std::string::npos);
}

// Frames to address A whose data bytes are written as given, not escaped,
// with a check that matches them.
Bytes RawCrcFrame(const Bytes& encoded) {
  Bytes p{0x02, 0x1B, 'Y'};
  p.insert(p.end(), encoded.begin(), encoded.end());
  // The CRC covers everything from STX to the last data byte and then the address, although the
  // address is sent only after the CRC and its count.
  const uint32_t reg = kvcrc::Update(kvcrc::Compute(p.data(), p.size()), 'A');
  const uint8_t crc[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
  const size_t before = p.size();
  kvsim::EscapeCrc(crc, 2, p);
  // An escaped CRC byte takes two places, so the count runs from 85 (none escaped) to 87 (both
  // escaped).
  p.push_back(static_cast<uint8_t>(0x83 + (p.size() - before)));
  p.push_back('A');
  p.push_back(0x03);
  return p;
}
Bytes RawChecksumFrame(const Bytes& encoded) {
  Bytes p{0x02, 0x1B, 'Y'};
  p.insert(p.end(), encoded.begin(), encoded.end());
  // Unlike a reply, a host frame also sums its address byte, C1 for A, so that is added to what
  // ReplySum gives.
  const uint8_t sum = static_cast<uint8_t>(kvsim::ReplySum(p.data() + 1, p.size() - 1) + 0xC1);
  p.push_back(0x40 + (sum >> 4));
  p.push_back(0x40 + (sum & 0x0F));
  p.push_back(0xC1);
  return p;
}

// A line control byte inside the data must come escaped: a portable refuses
// the frame even when its check matches (in the CRC form ETX itself would end
// the frame early).
TEST(SimWireParser, UnescapedControlBytesAreRefused) {
  struct Case {
    const char* name;
    bool crc;
    Bytes encoded;
    const char* error;  // null: accepted
  };
  // The CRC form lets 00, 01, 07 and 1F through as they are, but not 06 or 13. The error texts are
  // compared whole, so rewording them in the parser breaks these rows.
  const Case cases[] = {
      {"CRC form, XOFF raw", true, B({0x41, 0x13, 0x42}), "unescaped control byte 13"},
      {"CRC form, ACK raw", true, B({0x06}), "unescaped control byte 06"},
      {"CRC form, XOFF escaped", true, B({0x41, 0x5C, 0x93, 0x42}), nullptr},
      {"CRC form, other low bytes raw", true, B({0x00, 0x01, 0x07, 0x1F}), nullptr},
      {"checksum form, STX raw", false, B({0x41, 0x02}), "unescaped control byte 02"},
      {"checksum form, XON raw", false, B({0x11}), "unescaped control byte 11"},
      {"checksum form, XON escaped", false, B({0x5C, 0x91}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseAll(c.crc ? RawCrcFrame(c.encoded) : RawChecksumFrame(c.encoded), c.crc);
    ASSERT_EQ(f.size(), 1u);
    if (c.error) {
      EXPECT_EQ(f[0].kind, HostFrame::kBad);
      EXPECT_EQ(f[0].error, c.error);
    } else {
      EXPECT_EQ(f[0].kind, HostFrame::kCommand) << f[0].error;
      // The field counts data bytes as sent: 41 5C 93 42 gives 4, though it stands for three
      // bytes.
      EXPECT_EQ(f[0].encoded, c.encoded.size());
    }
  }
}

TEST(SimWireParser, SpecialFramesAndNoise) {
  // Wake-up, the seek frame, the WinCE seek, a poll, ACK and NAK, with
  // line noise in between.
  Bytes in = B({0xFF, 0xFF, 0xFF});
  in = hostline::Cat(in, hostline::SeekFrame('B'));
  in = hostline::Cat(in, B({0x41, 0x07, 0xAA, 0x02, 0xC3, 0x06, 0x15}));
  auto f = ParseAll(in);
  // The wake-up and noise bytes must vanish without a kBad frame, so exactly five entries remain.
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].kind, HostFrame::kAutoSeek);
  EXPECT_EQ(f[0].address, 'B');
  EXPECT_EQ(f[1].kind, HostFrame::kWinCESeek);
  EXPECT_EQ(f[2].kind, HostFrame::kPoll);
  // The poll is 02 C3, and C3 without its high bit is 43, the letter C.
  EXPECT_EQ(f[2].address, 'C');
  EXPECT_EQ(f[3].kind, HostFrame::kAck);
  EXPECT_EQ(f[4].kind, HostFrame::kNak);
}

TEST(SimWireParser, PartialFrameExpiresAndParserResyncs) {
  HostParser p;
  HostFrame f;
  for (uint8_t b : B({0x02, 0x1B, 0x4A, 0x41})) EXPECT_FALSE(p.Feed(b, f));
  // Expire hands out the unfinished frame once as kBad; the second call then has nothing pending
  // to report.
  ASSERT_TRUE(p.Expire(f));
  EXPECT_EQ(f.kind, HostFrame::kBad);
  EXPECT_FALSE(p.Expire(f));
  bool got = false;
  // Each byte overwrites got, so it ends up true only if the last one, C1, completes the frame.
  for (uint8_t b : B({0x02, 0x1B, 0x76, 0x45, 0x44, 0xC1})) got = p.Feed(b, f);
  ASSERT_TRUE(got);
  EXPECT_EQ(f.code, "v");
}

TEST(SimWireReplies, WorkedReplies) {
  // The bytes 1B 76 31 2E 30 add up to 120, their count 5 makes 125, and the low byte 25 is
  // written as 42 45.
  EXPECT_EQ(kvsim::BuildReply("v", B("1.0")), B({0x02, 0x1B, 0x76, 0x31, 0x2E, 0x30, 0x42, 0x45, 0x03}));
  // This reply carries its text with no checksum before the ETX.
  EXPECT_EQ(kvsim::BuildNak2("Unknown command"),
            hostline::Cat(B({0x02, 0x1B, 0x95}), hostline::Cat(B("Unknown command"), B({0x03}))));
  EXPECT_EQ(kvsim::BuildSeekReport('A', 0x97, true), B({0x02, 0x07, 0x41, 0x97, 0x03}));
  EXPECT_EQ(kvsim::BuildSeekReport('A', 0x97, false), B({0x02, 0x03}));
}

TEST(SimWireReplies, RepliesDecodeOnTheHostSide) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  std::string code;
  Bytes data;
  Bytes sum = kvsim::BuildReply("<DIR>", all);
  ASSERT_TRUE(hostline::DecodeReply(sum, &code, data)) << hostline::Hex(sum);
  EXPECT_EQ(code, "<DIR>");
  EXPECT_EQ(data, all);
  // Nothing inside a framed reply may end the host's wait early.
  for (size_t i = 0; i + 1 < sum.size(); ++i)
    for (uint8_t end : {0x03, 0x04, 0x05, 0x06, 0x15}) EXPECT_NE(sum[i], end) << "at " << i;

  Bytes crc = kvsim::BuildCrcReply("Y", all, 'D');
  ASSERT_TRUE(hostline::DecodeCrcReply(crc, code, data, 'D')) << hostline::Hex(crc);
  EXPECT_EQ(data, all);

  // A null code tells the decoder that data follows STX directly, with no ESC and no command code.
  ASSERT_TRUE(hostline::DecodeReply(kvsim::BuildPollReply(B("XYZ\x1A")), nullptr, data));
  EXPECT_EQ(data, B("XYZ\x1A"));
}

TEST(SimPortablePaths, NamesStayInsideTheDisk) {
  hostline::TempDir dir;
  dir.Write("DATA/Orders.dat", "x");
  auto hit = kvsim::ResolvePortablePath(dir.path(), "\\data\\ORDERS.DAT", true);
  ASSERT_TRUE(hit.has_value());
  // The lookup ignores case but must return the spelling found on the disk, since a case-sensitive
  // file system could not open the portable's spelling.
  EXPECT_EQ(hit->filename().string(), "Orders.dat");
  EXPECT_TRUE(kvsim::ResolvePortablePath(dir.path(), "DATA\\NEW.DAT", false).has_value());
  // The name DATA\..\..\x goes one level down and two up, so it would leave the disk's root. A
  // colon, a name without a file part and a missing directory are refused as well.
  for (const char* bad : {"..\\x", "DATA\\..\\..\\x", "", "\\", "A:B", "NODIR\\X.DAT"})
    EXPECT_FALSE(kvsim::ResolvePortablePath(dir.path(), bad, false).has_value()) << bad;
  EXPECT_FALSE(kvsim::ResolvePortablePath(dir.path(), "MISSING.DAT", true).has_value());
}

}  // namespace
