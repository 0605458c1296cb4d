// Command catalogue, packet building in both framings, reply decoding and the
// CRC. Replies are framed here the way a portable frames them, with this
// file's own encoder and a bitwise CRC, never with the library's builder.
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/taskrecord.h"
#include "kvcmu/kvcmu.h"
#include "platform/support.h"
#include "support/codec_frames.h"

namespace {

using kvtest::BitwiseCrc;
using kvtest::Bytes;
using kvtest::EscapeCrc;
using kvtest::IsCrcControl;
using kvtest::PortableReply;

// Spaces are skipped and every two digits make one byte, so "02 1B" and "021B" read alike. A
// single digit left at the end is dropped, and other characters are not checked, so the tables
// must hold hex digits only.
Bytes Hex(const char* text) {
  Bytes out;
  unsigned v = 0;
  int digits = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ') continue;
    // Setting bit 5 folds upper case to lower: 'B' becomes 'b', which gives 11, so "1B" is 1 * 16
    // + 11 = 27.
    v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<BYTE>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

// Copies the string by its length, without a terminating zero, so the result can go straight into
// a frame.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first argument is taken by value and extended, so the caller's vector is unchanged and calls
// can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Unpacks a data packet of the host ("Y", either form) as the portable
// does, checking its frame; the data, or a failure.
::testing::AssertionResult ParseHostDataPacket(const Bytes& p, bool crc, BYTE address, Bytes* data) {
  data->clear();
  if (p.size() < 6 || p[0] != 0x02 || p[1] != 0x1B || p[2] != 'Y') return ::testing::AssertionFailure() << "header";
  size_t end;
  if (crc) {
    if (p.back() != 0x03 || p[p.size() - 2] != address) return ::testing::AssertionFailure() << "crc tail";
    // The third byte from the end holds 80 hex plus the trailer length. Two CRC bytes, each one or
    // two bytes long once escaped, with this count, the address and 03 make five to seven. A byte
    // below 80 wraps to a huge size_t and is refused by the upper bound.
    const size_t trailer = p[p.size() - 3] - 0x80;
    if (trailer < 5 || trailer > 7 || trailer >= p.size())
      return ::testing::AssertionFailure() << "trailer " << trailer;
    end = p.size() - trailer;
    Bytes covered(p.begin(), p.begin() + end);
    // The CRC also covers the address, although on the wire the address follows the CRC. It is
    // used here without its high bit, as it appears in the CRC trailer.
    covered.push_back(address);
    const uint32_t reg = BitwiseCrc(covered);
    Bytes word;
    // Only the low 16 bits of the register are sent, high byte first. Each is escaped on its own,
    // which is why the length of the trailer varies.
    EscapeCrc(word, static_cast<BYTE>(reg >> 8));
    EscapeCrc(word, static_cast<BYTE>(reg));
    if (!std::equal(word.begin(), word.end(), p.begin() + end) || word.size() + 3 != trailer)
      return ::testing::AssertionFailure() << "crc";
  } else {
    // In the checksum form the address closes the packet with its high bit set and there is no 03
    // after it, unlike the CRC form.
    if (p.back() != (address | 0x80)) return ::testing::AssertionFailure() << "address";
    // The last three bytes are the two checksum characters and the address, so the encoded data
    // ends before them.
    end = p.size() - 3;
    int sum = 0;
    for (size_t i = 1; i < end; ++i) sum += p[i];
    // Adds the number of summed bytes and the address. For the packet 02 1B 59 DC 5C 20 5C 9F 5C
    // 5C 44 49 C1 the bytes give 37F, the count 9 makes 388 and C1 makes 449; the low byte 49 is
    // sent as 44 49.
    sum = (sum + static_cast<int>(end) - 1 + (address | 0x80)) & 0xFF;
    if (p[end] != 0x40 + (sum >> 4) || p[end + 1] != 0x40 + (sum & 0x0F))
      return ::testing::AssertionFailure() << "checksum";
  }
  for (size_t i = 3; i < end; ++i) {
    BYTE b = p[i];
    // 5C is the escape in both forms and stands for itself when doubled. The CRC form only takes
    // 80 off the next byte, while the checksum form moves bit 7 either way: 5C 9F is 1F and 5C 20
    // is A0.
    if (b == 0x5C) {
      // An escape as the last data byte would otherwise take its partner from the checksum or CRC
      // behind it.
      if (++i >= end) return ::testing::AssertionFailure() << "lone escape";
      const BYTE x = p[i];
      if (crc)
        b = x == 0x5C ? 0x5C : static_cast<BYTE>(x - 0x80);
      else
        b = x == 0x5C ? 0x5C : (x >= 0x80 ? static_cast<BYTE>(x - 0x80) : static_cast<BYTE>(x + 0x80));
    } else if (crc ? IsCrcControl(b) : (b < 0x20 || (b >= 0xA0 && b != 0xDC))) {
      // In the checksum form only 20 to 9F and DC may appear bare. DC is the exception because
      // taking 80 off it gives 5C, and 5C 5C already means the escape byte itself.
      return ::testing::AssertionFailure() << "unescaped byte " << int(b);
    }
    data->push_back(b);
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// A channel to portable 'A' of a KV-510.
// ---------------------------------------------------------------------------
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel is built directly, without OpenChannel or a line, so the codec is tested on
    // memory alone and the fields it depends on have to be set here.
    ch_.reset(new TAG_CMUCHANNEL());
    ch_->nModel = KV_MODEL_KV510;
    ch_->nMaxData = 249;
    ch_->nPacketSize = 255;
    SetAddress('A');
  }
  // The builder takes the address from szPortable, so changing this text is enough to address
  // another portable. '*' leaves the channel without one.
  void SetAddress(char letter) { snprintf(ch_->szPortable, sizeof ch_->szPortable, "%c::\\", letter); }
  // Cut by nPacketLen, because CRC packets can carry bare zero bytes.
  Bytes Packet() const { return Bytes(ch_->txBuf, ch_->txBuf + ch_->nPacketLen); }
  // Empty data is passed as a null pointer with length 0, the way a command without data is sent.
  int Build(int cmd, const Bytes& data, bool rom = false) {
    return GetCmdDataPackage(ch_.get(), cmd, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()), rom);
  }
  // Puts a raw reply into rxBuf as a wait leaves it and decodes it.
  int Decode(const Bytes& reply, BYTE* endByte = nullptr) {
    // Copies the whole reply by its own length, so a test may only pass replies that fit into
    // rxBuf.
    if (!reply.empty()) memcpy(ch_->rxBuf, reply.data(), reply.size());
    ch_->nReplyLen = static_cast<int>(reply.size());
    // Cleared before each decode, so that a set flag belongs to this reply and not to an earlier
    // one.
    ch_->bBadReply = 0;
    // The last byte received stands in for the end byte a wait would report. The decoder may
    // replace it, for example with KV_NAK for a refusal, and endByte hands the new value to the
    // test.
    BYTE code = reply.empty() ? 0 : reply.back();
    const int r = DecodeCommData(ch_.get(), code);
    if (endByte) *endByte = code;
    return r;
  }
  Bytes Reply() const { return Bytes(ch_->rxBuf, ch_->rxBuf + ch_->nReplyLen); }

  std::unique_ptr<TAG_CMUCHANNEL> ch_;
};

// ===========================================================================
// Catalogue
// ===========================================================================
TEST(CatalogueTest, NamesAndWireCodes) {
  struct Row {
    int code;
    const char* name;
    const char* wire;
  };
  // An empty wire code does not mean that nothing can be sent: PC_ACK and PC_WAKEUP are empty here
  // yet build their own fixed bytes. Unknown numbers, 0 and negative ones included, get the
  // placeholder name and an empty string, not a null pointer.
  const Row rows[] = {
      {100, "PC_GETDIR", "D"},
      {115, "PC_GETDISK", "<DISK>"},
      {101, "PC_GETDIR_DIR", "<DIR>"},
      {116, "PC_MAKEDIR", "<MKDIR>"},
      {117, "PC_REMOVEDIR", "<RMDIR>"},
      {150, "PC_GETFILELENGTH", "J"},
      {151, "PC_GETFREESPACE", "G"},
      {152, "PC_GETFREESPACE2", "<GFSS>"},
      {160, "PC_GETPORTABLEINFO", "T"},
      {202, "PC_AUTOSEEK_KV510", "\x07"},
      {203, "PC_AUTOSEEK_KV715", ""},
      {301, "PC_GETPORTABLE_ID", "<GETID>"},
      {302, "PC_SETPORTABLE_ID", "<SETID>"},
      {300, "PC_GETVERSION", "v"},
      {311, "PC_SETCOMM", "C"},
      {312, "PC_SETTIME", "M"},
      {350, "PC_DOWNLOAD", ""},
      {351, "PC_DOWNLOAD_KV510", "L"},
      {352, "PC_DOWNLOAD_KV715", ""},
      {353, "PC_DOWNLOAD_KV715_C", ""},
      {370, "PC_UPLOAD", ""},
      {371, "PC_UPLOAD_KV510", "U"},
      {372, "PC_UPLOAD_KV715", ""},
      {390, "PC_TRANXDATA", "Y"},
      {392, "PC_TRANXDATA_XMODEM", ""},
      {395, "PC_ENDTRANX", "Z"},
      {396, "PC_CANCELUPLOAD", "y"},
      {397, "PC_CANCELDOWNLOAD", "z"},
      {399, "PC_PAUSE", "<PAUSE>"},
      {510, "PC_POLLING", ""},
      {611, "PC_RUNFILE", "X"},
      {610, "PC_DELETEFILE", "E"},
      {71, "PC_ACK", ""},
      {72, "PC_NAK", ""},
      {75, "PC_WAKEUP", ""},
      {999, "PC_???", ""},
      {0, "PC_???", ""},
      {-1, "PC_???", ""},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(GetCmdName(r.code), r.name) << r.code;
    EXPECT_STREQ(GetCmdCode(r.code), r.wire) << r.code;
  }
}

TEST(CatalogueTest, CodeNames) {
  // Only the control bytes with a role of their own get a name; the rest come out as two
  // upper-case hex digits, 0x02 and 0x1B included.
  const std::pair<BYTE, const char*> rows[] = {{0x03, "ETX"}, {0x04, "EOT"},  {0x05, "ENQ"}, {0x06, "ACK"},
                                               {0x11, "XON"}, {0x13, "XOFF"}, {0x15, "NAK"}, {0x02, "02"},
                                               {0x00, "00"},  {0xAB, "AB"},   {0x1B, "1B"}};
  for (const auto& [value, name] : rows) EXPECT_STREQ(GetCodeName(value), name) << int(value);
}

// ===========================================================================
// Building
// ===========================================================================
struct BuildCase {
  const char* what;
  int model;
  char address;
  // Asks for CRC framing, which changes data packets only: a version command with it set is still
  // built in the checksum form.
  bool crc;
  int cmd;
  Bytes data;
  // Adds the text /ROM behind the command code, as in the directory packet 02 1B 44 2F 52 4F 4D.
  bool rom;
  const char* packet;  // hex; "" for no packet
};

TEST_F(CodecTest, BuildsPacketsByteForByte) {
  // In the CRC packet, 00 stays bare, 02 becomes 5C 82 and 5C is doubled; then follow the CRC 27
  // E0, the count 85 for a five-byte trailer, the address 41 without its high bit, and 03. KV715
  // models use a different frame: 1B, a letter, the data and 0D, with no checksum or address.
  const BuildCase cases[] = {
      {"version", 151, 'A', false, PC_GETVERSION, {}, false, "02 1B 76 45 44 C1"},
      {"dir /ROM to B", 151, 'B', false, PC_GETDIR, {}, true, "02 1B 44 2F 52 4F 4D 44 44 C2"},
      {"crc data", 151, 'A', true, PC_TRANXDATA, Hex("00 02 41 5C"), false,
       "02 1B 59 00 5C 82 41 5C 5C 27 E0 85 41 03"},
      {"checksum escapes", 151, 'A', false, PC_TRANXDATA, Hex("DC A0 1F 5C"), false,
       "02 1B 59 DC 5C 20 5C 9F 5C 5C 44 49 C1"},
      {"crc flag ignored off data", 151, 'A', true, PC_GETVERSION, {}, false, "02 1B 76 45 44 C1"},
      {"bracketed code", 151, 'A', false, PC_GETDISK, {}, false, "02 1B 3C 44 49 53 4B 3E 48 48 C1"},
      {"digit address", 151, '0', false, PC_DELETEFILE, Text("DATA\\X.DAT"), false,
       "02 1B 45 44 41 54 41 5C 5C 58 2E 44 41 54 44 4E B0"},
      {"clock", 161, 'A', false, PC_SETTIME, Text("20261222173000"), false,
       "02 1B 4D 32 30 32 36 31 32 32 32 31 37 33 30 30 30 4F 45 C1"},
      {"wake-up", 151, 'A', false, PC_WAKEUP, {}, false, "FF FF FF"},
      {"ack", 250, 'A', false, PC_ACK, {}, false, "06"},
      {"nak", 830, 'A', false, PC_NAK, {}, false, "15"},
      {"autoseek", 151, 'C', false, PC_AUTOSEEK_KV510, {}, false, "FF FF FF E0 E0 E0 E0 E0 E0 F0 07 C3"},
      {"autoseek WinCE", 190, 'A', false, PC_AUTOSEEK_KV510, {}, false, "07 AA"},
      {"autoseek WCE810", 800, 'A', false, PC_AUTOSEEK_KV510, {}, false, "07 AA"},
      {"polling", 151, 'D', false, PC_POLLING, {}, false, "02 C4"},
      {"no wire code", 151, 'A', false, PC_DOWNLOAD, {}, false, ""},
      {"unknown command", 151, 'A', false, 999, {}, false, ""},
      {"no portable", 151, '*', false, PC_WAKEUP, {}, false, ""},
      {"no portable, version", 151, '*', false, PC_GETVERSION, {}, false, ""},
      {"unknown model", 999, 'A', false, PC_GETVERSION, {}, false, ""},
      {"no model", 0, 'A', false, PC_WAKEUP, {}, false, ""},
      {"KV715 version", 208, 'A', false, PC_GETVERSION, {}, false, "1B 56 0D"},
      {"KV715 download", 207, 'A', false, PC_DOWNLOAD_KV715, {}, false, "1B 44 0D 05"},
      {"KV715 download C", 200, 'A', false, PC_DOWNLOAD_KV715_C, {}, false, "1B 4C 0D 05"},
      {"KV715 upload", 208, 'A', false, PC_UPLOAD_KV715, Text("F\\1"), false, "1B 58 46 5C 31 0D"},
      {"KV715 delete", 208, 'A', false, PC_DELETEFILE, Text("FORM1"), false, "1B 50 46 4F 52 4D 31 0D"},
      {"KV715 no standard commands", 208, 'A', false, PC_GETDIR, {}, false, ""},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows share one channel, so model, framing and address are set again before each build.
    ch_->nModel = c.model;
    ch_->bCrcProtocol = c.crc;
    SetAddress(c.address);
    const Bytes expected = Hex(c.packet);
    EXPECT_EQ(Build(c.cmd, c.data, c.rom), static_cast<int>(expected.size()));
    EXPECT_EQ(Packet(), expected);
    // The command number is recorded even where no packet results, for example for the unknown
    // command 999.
    EXPECT_EQ(+ch_->nCmd, c.cmd);
  }
}

TEST_F(CodecTest, BuildRecordsCommandState) {
  ASSERT_GT(Build(PC_GETDISK, {}), 0);
  // Checked first so that the empty code seen after PC_DOWNLOAD proves the old text was
  // overwritten.
  EXPECT_STREQ(ch_->szCmdCode, "<DISK>");
  // A command without a wire code still updates the command state.
  EXPECT_EQ(Build(PC_DOWNLOAD, {}), 0);
  EXPECT_EQ(+ch_->nCmd, PC_DOWNLOAD);
  EXPECT_STREQ(ch_->szCmdCode, "");
  EXPECT_EQ(+ch_->nPacketLen, 0);

  // The KV715 framing clears both codes.
  strcpy(ch_->szReplyCode, "D");
  ch_->nModel = KV_MODEL_KV715;
  ASSERT_GT(Build(PC_GETVERSION, {}), 0);
  EXPECT_STREQ(ch_->szCmdCode, "");
  EXPECT_STREQ(ch_->szReplyCode, "");
}

TEST_F(CodecTest, DataLengthMinusOneStopsAtNul) {
  // The array holds five characters around an inner zero. Length -1 means up to the first zero, so
  // only "AB" is taken and "CD" is ignored.
  const char text[] = "AB\0CD";
  ASSERT_GT(GetCmdDataPackage(ch_.get(), PC_DELETEFILE, text, -1, false), 0);
  EXPECT_EQ(+ch_->nDataTaken, 2);
  EXPECT_EQ(+ch_->nPacketLen, 3 + 2 + 3);
  ch_->nModel = KV_MODEL_KV715;
  // The KV715 frame adds three bytes to the two of data: 1B and 50 in front, 0D behind.
  ASSERT_EQ(GetCmdDataPackage(ch_.get(), PC_DELETEFILE, text, -1, false), 5);
  EXPECT_EQ(Packet(), Hex("1B 50 41 42 0D"));
}

TEST_F(CodecTest, DataBudgetCountsEncodedBytes) {
  struct Case {
    const char* what;
    int escapeAt;  // source position of a 5C, or -1
    int taken;
    int encoded;
  };
  // A byte is taken only while two encoded bytes still fit. With a budget of 249, plain text stops
  // at 248. An escape at position 247 starts at 247 encoded bytes and fills all 249, whereas one
  // at position 10 costs a source byte, so 247 bytes become 248.
  const Case cases[] = {
      {"printable", -1, 248, 248},
      {"escape in the last slot", 247, 248, 249},
      {"escape earlier", 10, 247, 248},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Longer than the budget, so the budget ends the packet and not the end of the data.
    Bytes data(300, 'x');
    if (c.escapeAt >= 0) data[c.escapeAt] = 0x5C;
    ASSERT_GT(Build(PC_TRANXDATA, data), 0);
    EXPECT_EQ(+ch_->nDataTaken, c.taken);
    EXPECT_EQ(+ch_->nPacketLen, 3 + c.encoded + 3);
  }
}

TEST_F(CodecTest, OversizedBudgetIsClippedToTheBuffer) {
  // A fixed seed makes the bytes the same on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes data(20000);
  for (BYTE& b : data) b = static_cast<BYTE>(rng());
  for (bool crc : {false, true}) {
    for (bool rom : {false, true}) {
      SCOPED_TRACE(std::string(crc ? "crc" : "checksum") + (rom ? " /ROM" : ""));
      ch_->bCrcProtocol = crc;
      // Far beyond the buffer, so the size of txBuf is the only limit left to stop the encoder.
      ch_->nMaxData = 1 << 30;
      // The sanitizer build also catches any write beyond txBuf.
      ASSERT_GT(Build(PC_TRANXDATA, data, rom), 0);
      EXPECT_LE(+ch_->nPacketLen, KV_TXBUF_SIZE);
      // The lower bound catches a builder that clips too early: the packet has to come within 16
      // bytes of the full buffer.
      EXPECT_GT(+ch_->nPacketLen, KV_TXBUF_SIZE - 16);
      EXPECT_GT(+ch_->nDataTaken, 2000);
      // Only without /ROM is the payload the source bytes alone, so only then can the parsed data
      // be compared with them directly.
      if (!rom) {
        Bytes parsed;
        ASSERT_TRUE(ParseHostDataPacket(Packet(), crc, 'A', &parsed));
        EXPECT_EQ(parsed, Bytes(data.begin(), data.begin() + ch_->nDataTaken));
      }
    }
  }
}

TEST_F(CodecTest, BudgetWithoutRoomForOneByteBuildsNoPacket) {
  // Since each byte needs room for two encoded ones, a budget of 1 already takes nothing. The
  // builder then reports 0 instead of sending an empty data packet that would look like progress.
  for (int maxData : {1, 0, -1, -1000}) {
    SCOPED_TRACE(maxData);
    ch_->nMaxData = maxData;
    EXPECT_EQ(Build(PC_TRANXDATA, Text("abc")), 0);
    EXPECT_EQ(+ch_->nPacketLen, 0);
    EXPECT_EQ(+ch_->nDataTaken, 0);
    // A command without data is still built.
    EXPECT_EQ(Build(PC_GETVERSION, {}), 6);
  }
  // The smallest budget that works: two encoded bytes hold one source byte, escaped or not.
  ch_->nMaxData = 2;
  ASSERT_GT(Build(PC_TRANXDATA, Text("abc")), 0);
  EXPECT_EQ(+ch_->nDataTaken, 1);
}

TEST_F(CodecTest, XmodemBlocks) {
  ch_->nModel = KV_MODEL_KV715;
  struct Case {
    const char* what;
    BYTE nBlock;
    int len;
    int real;
  };
  // Length 200 is cut to one block of 128, and block number 255 is followed by 0. Length -1 counts
  // as no data here, not as text up to a zero: the source has its first zero at index 73 (73 * 7 +
  // 1 = 512), yet none is taken.
  const Case cases[] = {{"10 bytes", 0, 10, 10}, {"full", 4, 200, 128}, {"wraps", 255, 128, 128}, {"len -1", 1, -1, 0}};
  Bytes source(200);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<BYTE>(i * 7 + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ch_->nBlock = c.nBlock;
    // The size is the same for any amount of data: three header bytes, 128 of payload and one
    // checksum byte.
    ASSERT_EQ(GetCmdDataPackage(ch_.get(), PC_TRANXDATA_XMODEM, source.data(), c.len, false), 132);
    const Bytes p = Packet();
    const BYTE n = static_cast<BYTE>(c.nBlock + 1);
    EXPECT_EQ(p[0], 0x01);
    EXPECT_EQ(p[1], n);
    // The third byte is the complement of the block number, so the two add up to FF: after 255 the
    // pair is 00 and FF.
    EXPECT_EQ(p[2], 0xFF - n);
    Bytes payload(source.begin(), source.begin() + c.real);
    // A short block is filled with zeros, which leave the byte sum unchanged. The receiver cannot
    // tell padding from data; nDataTaken keeps the true count on the host.
    payload.resize(128, 0x00);
    EXPECT_EQ(Bytes(p.begin() + 3, p.begin() + 131), payload);
    BYTE sum = 0;
    for (BYTE b : payload) sum = static_cast<BYTE>(sum + b);
    EXPECT_EQ(p[131], sum);
    EXPECT_EQ(+ch_->nDataTaken, c.real);
    EXPECT_EQ(+ch_->nBlock, c.nBlock);  // advanced by the download, not here
  }
}

TEST_F(CodecTest, Kv715CommandTooLongForTheBufferBuildsNoPacket) {
  ch_->nModel = KV_MODEL_KV715;
  // The frame needs three bytes besides the data (1B, the letter and 0D), so this length fills the
  // buffer exactly. One byte more gives 0 rather than a shortened command.
  const Bytes fits(KV_TXBUF_SIZE - 3, 'a');
  EXPECT_EQ(Build(PC_UPLOAD_KV715, fits), KV_TXBUF_SIZE);
  const Bytes tooLong(KV_TXBUF_SIZE - 2, 'a');
  EXPECT_EQ(Build(PC_UPLOAD_KV715, tooLong), 0);
}

// ===========================================================================
// CRC
// ===========================================================================
TEST_F(CodecTest, CrcCheckValueAndTable) {
  // Comes first because the rest of the test depends on the table being filled.
  BuildCrcTable();
  CrcReset(ch_.get());
  for (char c : std::string("123456789")) CrcUpdate(ch_.get(), static_cast<BYTE>(c));
  EXPECT_EQ(CrcValue(ch_.get()), 0x89A1897Fu);
  CrcReset(ch_.get());
  // The value after a reset is 0, so the CRC of no data is 0 and nothing is mixed in at the end.
  EXPECT_EQ(CrcValue(ch_.get()), 0u);

  const DWORD* table = CrcTable();
  // Each table entry must equal the CRC of that single byte, worked out bit by bit without the
  // table. The byte-wise update relies on exactly this.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], BitwiseCrc({static_cast<BYTE>(i)})) << i;

  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 599, so empty input can occur as well.
    Bytes data(rng() % 600);
    for (BYTE& b : data) b = static_cast<BYTE>(rng());
    CrcReset(ch_.get());
    for (BYTE b : data) CrcUpdate(ch_.get(), b);
    ASSERT_EQ(CrcValue(ch_.get()), BitwiseCrc(data)) << data.size();
  }
}

// ===========================================================================
// Decoding
// ===========================================================================
struct DecodeCase {
  const char* what;
  // The decoder checks the reply against the command recorded by the last build. The same bytes
  // can thus be accepted after one command and refused after another: a "Z" reply answers a data
  // packet but not a version request.
  int sentCmd;      // the packet the reply answers (built first)
  const char* raw;  // reply as hex
  int result;
  const char* data;  // expected data (hex) when accepted
};

TEST_F(CodecTest, DecodesRepliesByteForByte) {
  // In the escapes row, DC stands bare, 5C 20 gives A0, 5C 9F gives 1F and 5C 5C gives 5C. The
  // polled record has neither 1B nor a code, so its checksum starts right after 02: the seven
  // bytes add to 19D, plus 7 is 1A4, sent as 4A 44.
  const DecodeCase cases[] = {
      {"version text", PC_GETVERSION, "02 1B 76 31 2E 30 42 45 03", 1, "31 2E 30"},
      {"FF both ends", PC_GETVERSION, "FF FF 02 1B 76 31 2E 30 42 45 03 FF", 1, "31 2E 30"},
      {"FF at the end only", PC_GETVERSION, "02 1B 76 31 2E 30 42 45 03 FF FF FF", 1, "31 2E 30"},
      {"garbage after ETX", PC_GETVERSION, "02 1B 76 31 2E 30 42 45 03 41 42", 1, "31 2E 30"},
      {"escapes", PC_GETDIR, "02 1B 44 DC 5C 20 5C 9F 5C 5C 41 4B 45 03", 1, "DC A0 1F 5C 41"},
      {"bracketed code", PC_GETDISK, "02 1B 3C 44 49 53 4B 3E 41 3A 5C 89 31 30 32 34 4F 46 03", 1,
       "41 3A 09 31 30 32 34"},
      {"end of data answers a data packet", PC_TRANXDATA, "02 1B 5A 47 47 03", 1, ""},
      {"polled record", PC_POLLING, "02 52 45 43 31 2C 34 32 4A 44 03", 1, "52 45 43 31 2C 34 32"},
      {"wrong session", PC_GETDIR, "02 1B 76 31 2E 30 42 45 03", 0, nullptr},
      {"end of data answers a version", PC_GETVERSION, "02 1B 5A 47 47 03", 0, nullptr},
      {"code case matters", PC_CANCELUPLOAD, "02 1B 59 4A 4A 03", 0, nullptr},
      {"bad checksum", PC_GETVERSION, "02 1B 76 31 2E 30 42 46 03", 0, nullptr},
      {"no ETX", PC_GETVERSION, "02 1B 76 31 2E 30 42 45", 0, nullptr},
      {"no head", PC_GETVERSION, "1B 76 31 2E 30 42 45 03", 0, nullptr},
      {"too short for a code", PC_GETDISK, "02 1B 3C 44", 0, nullptr},
      {"no room for a checksum", PC_GETVERSION, "02 1B 76 03", 0, nullptr},
      {"only FF", PC_GETVERSION, "FF FF FF", 0, nullptr},
      {"empty", PC_GETVERSION, "", 0, nullptr},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(Build(c.sentCmd, {}), 0);
    const Bytes raw = Hex(c.raw);
    ASSERT_EQ(Decode(raw), c.result);
    if (c.result) {
      EXPECT_EQ(Reply(), Hex(c.data));
      // The decoded data overwrites the raw frame in rxBuf and is closed with a zero just past its
      // length, so callers may read it as text.
      EXPECT_EQ(+ch_->rxBuf[ch_->nReplyLen], 0);
      EXPECT_EQ(+ch_->bReplied, 1);
    }
  }
}

TEST_F(CodecTest, ReplyCodeIsKeptOnlyWithASessionCheck) {
  ASSERT_GT(Build(PC_TRANXDATA, Text("x")), 0);
  ASSERT_EQ(Decode(Hex("02 1B 5A 47 47 03")), 1);
  EXPECT_STREQ(ch_->szReplyCode, "Z");
  ASSERT_GT(Build(PC_POLLING, {}), 0);
  ASSERT_EQ(Decode(Hex("02 52 45 43 31 2C 34 32 4A 44 03")), 1);
  // A polled record carries no command code, so the "Z" of the earlier reply stays. A caller must
  // not take szReplyCode as belonging to the latest reply after polling.
  EXPECT_STREQ(ch_->szReplyCode, "Z");
}

TEST_F(CodecTest, BadChecksumFlagsTheReply) {
  ASSERT_GT(Build(PC_GETVERSION, {}), 0);
  EXPECT_EQ(Decode(Hex("02 1B 76 31 2E 31 42 45 03")), 0);
  EXPECT_EQ(+ch_->bBadReply, 1);
  // The sum of this reply is wrong too: with 44 as the code it would be F3, not 25. The flag
  // staying 0 shows that the code is compared before the sum.
  EXPECT_EQ(Decode(Hex("02 1B 44 31 2E 30 42 45 03")), 0);  // wrong session, not a bad sum
  EXPECT_EQ(+ch_->bBadReply, 0);
}

TEST_F(CodecTest, Nak2Refusals) {
  struct Case {
    const char* what;
    Bytes raw;
    const char* nakText;
    int replyLen;
    bool unknownCmd;
  };
  const std::string longText(300, 'e');
  // A refusal is 02 1B 95, the text and 03, with no checksum. Without the closing 03 the text is
  // not trusted and comes out empty, and so does the unknown-command mark that depends on it. The
  // wording is compared without regard to case.
  const Case cases[] = {
      {"unknown command", Cat(Hex("02 1B 95"), Cat(Text("Unknown command"), Hex("03"))), "Unknown command", 15, true},
      {"any case", Cat(Hex("02 1B 95"), Cat(Text("UNKNOWN COMMAND"), Hex("03"))), "UNKNOWN COMMAND", 15, true},
      {"other text", Cat(Hex("02 1B 95"), Cat(Text("Disk full"), Hex("03"))), "Disk full", 9, false},
      {"longer than 255", Cat(Hex("02 1B 95"), Cat(Text(longText), Hex("03"))), nullptr, 255, false},
      {"no text", Hex("02 1B 95 03"), "", 0, false},
      {"only the head", Hex("02 1B 95"), "", 0, false},
      {"no ETX", Cat(Hex("02 1B 95"), Text("Unknown command")), "", 0, false},
      {"padded", Cat(Hex("FF 02 1B 95"), Cat(Text("Unknown command"), Hex("03 FF"))), "Unknown command", 15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(Build(PC_GETDIR, {}), 0);
    // Old text is planted so that the rows expecting an empty string fail if the decoder forgets
    // to clear the field.
    strcpy(ch_->szNakText, "old");
    ch_->bUnknownCmd = 0;
    BYTE code = 0;
    // A refusal counts as a decoded reply and returns 1. Callers have to look at the end byte,
    // which is now KV_NAK, to see that the command was turned down.
    ASSERT_EQ(Decode(c.raw, &code), 1);
    EXPECT_EQ(code, KV_NAK);
    EXPECT_EQ(+ch_->nReplyLen, c.replyLen);
    EXPECT_EQ(+ch_->bUnknownCmd, c.unknownCmd);
    // A null nakText marks the overlong row: only the first 255 of its 300 characters are kept, in
    // szNakText and in rxBuf alike.
    const std::string expected = c.nakText ? c.nakText : longText.substr(0, 255);
    EXPECT_EQ(std::string(ch_->szNakText), expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ch_->rxBuf), c.replyLen), expected);
    EXPECT_EQ(+ch_->rxBuf[c.replyLen], 0);
  }
}

TEST_F(CodecTest, AutoSeekReports) {
  struct Case {
    const char* raw;
    int result;
    char address;
    int model;
  };
  // After 02 07 come the address and one byte with the model: 41 97 is 'A' and 151, 43 09 is 'C'
  // and 9. A bare 02 03 is accepted but names no portable, so address and model stay 0. Without
  // the 07, the 02 or the 03 the report is refused.
  const Case cases[] = {
      {"02 07 41 97 03", 1, 'A', 151},
      {"FF FF 02 07 43 09 03", 1, 'C', 9},
      {"E0 E0 02 07 42 2B 03", 1, 'B', 43},
      {"02 03", 1, 0, 0},
      {"30 31 02 03 FF", 1, 0, 0},
      {"02 41 97 03", 0, 0, 0},
      {"07 41 97 03", 0, 0, 0},
      {"02 07 41 97", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    ASSERT_GT(Build(PC_AUTOSEEK_KV510, {}), 0);
    // Cleared before each decode, so the zeros expected from refused and empty reports are not
    // mixed with the previous row's values.
    ch_->cSeekAddress = 0;
    ch_->nSeekModel = 0;
    const Bytes raw = Hex(c.raw);
    ASSERT_EQ(Decode(raw), c.result);
    EXPECT_EQ(+ch_->cSeekAddress, c.address);
    EXPECT_EQ(+ch_->nSeekModel, c.model);
    if (c.result) {
      // Taken as it is: the FF-stripped reply up to its last ETX.
      Bytes kept = raw;
      while (!kept.empty() && kept.back() == 0xFF) kept.pop_back();
      while (!kept.empty() && kept.front() == 0xFF) kept.erase(kept.begin());
      EXPECT_EQ(Reply(), kept);
    }
  }
}

TEST_F(CodecTest, CrcReplies) {
  ch_->bCrcProtocol = 1;
  ASSERT_GT(Build(PC_TRANXDATA, Text("d")), 0);
  // Chosen from the bytes that framing has to treat with care: the start, end and NAK codes, the
  // escape 5C, FF and DC.
  const Bytes data = Hex("00 02 41 5C 03 FF 15 DC");
  const Bytes good = PortableReply("Y", data, true);
  ASSERT_EQ(Decode(good), 1);
  EXPECT_EQ(Reply(), data);

  struct Case {
    const char* what;
    Bytes raw;
    bool badReply;
  };
  Bytes badCrc = good;
  // Position 3 is the first byte after 02 1B 59, so the damage is in the data and only the CRC can
  // reveal it.
  badCrc[3] ^= 0x01;
  Bytes otherAddress = PortableReply("Y", data, true, 'B');
  Bytes longTrailer = good;
  // The count claims a trailer as long as the whole reply, which would place the CRC in front of
  // the first byte if it were believed.
  longTrailer[longTrailer.size() - 3] = static_cast<BYTE>(0x80 + longTrailer.size());
  Bytes shortTrailer = good;
  shortTrailer[shortTrailer.size() - 3] = 0x81;
  Bytes lowTrailer = good;
  lowTrailer[lowTrailer.size() - 3] = 0x10;
  // Only damaged content sets bBadReply. A reply from another portable, or one whose trailer count
  // makes no sense, is refused without the flag.
  const Case cases[] = {
      {"corrupted data", badCrc, true},
      {"another portable", otherAddress, false},
      {"trailer longer than the reply", longTrailer, false},
      {"trailer without its bytes", shortTrailer, false},
      {"count byte without bit 7", lowTrailer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(c.raw), 0);
    EXPECT_EQ(+ch_->bBadReply, c.badReply);
  }

  // Without CRC frames agreed, a "Y" reply is read in the checksum form.
  ch_->bCrcProtocol = 0;
  ASSERT_GT(Build(PC_TRANXDATA, Text("d")), 0);
  // The same bytes that were accepted above are refused once CRC frames are off: the host's own
  // setting decides how a reply is read, not the look of the frame.
  EXPECT_EQ(Decode(good), 0);
  ASSERT_EQ(Decode(PortableReply("Y", data, false)), 1);
  EXPECT_EQ(Reply(), data);
}

TEST_F(CodecTest, RoutingByModel) {
  // Built once under the KV-510 model, and then only the model is changed. Building again as a
  // KV715 would clear the command code that the standard decoder compares with.
  ASSERT_GT(Build(PC_GETVERSION, {}), 0);
  const Bytes raw = Hex("02 1B 76 31 2E 30 42 45 03");
  struct Case {
    int model;
    int result;
    bool untouched;
  };
  // The KV715 models 207, 208 and 200 accept the reply and leave it raw. Models 300 and 800 go
  // through the standard decoder, while 999 and 0 are unknown and refused with the buffer
  // unchanged.
  const Case cases[] = {{207, 1, true},  {208, 1, true}, {200, 1, true}, {300, 1, false},
                        {800, 1, false}, {999, 0, true}, {0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    ch_->nModel = c.model;
    EXPECT_EQ(Decode(raw), c.result);
    if (c.untouched) {
      EXPECT_EQ(Reply(), raw);
    }
  }
}

TEST_F(CodecTest, ReplyLengthOutsideTheBufferIsRejected) {
  ASSERT_GT(Build(PC_GETVERSION, {}), 0);
  // A length equal to the buffer size is refused as well, because the terminating zero would then
  // have no room. The length is set by hand, without filling the buffer, so a decoder that trusted
  // it would read out of bounds.
  for (int len : {-1, int{KV_RXBUF_SIZE}, KV_RXBUF_SIZE + 100, 1 << 30}) {
    ch_->nReplyLen = len;
    BYTE code = KV_ETX;
    EXPECT_EQ(DecodeCommData(ch_.get(), code), 0) << len;
  }
  // A full buffer of FF is stripped to nothing.
  memset(ch_->rxBuf, 0xFF, KV_RXBUF_SIZE);
  // The longest length allowed, one below the buffer size, and every byte is filler, so stripping
  // has to stop when nothing is left.
  ch_->nReplyLen = KV_RXBUF_SIZE - 1;
  BYTE code = KV_ETX;
  EXPECT_EQ(DecodeCommData(ch_.get(), code), 0);
  EXPECT_EQ(+ch_->nReplyLen, 0);
}

// ===========================================================================
// Round trips: data cut into packets by the library, read back by the
// portable's side, and answered with the same data in the portable's frame.
// ===========================================================================
TEST_F(CodecTest, DataPacketsRoundTrip) {
  struct Case {
    int maxData;
    int maxLen;
  };
  // A budget of 8 forces many tiny packets and puts escapes on nearly every boundary. The larger
  // budgets run up to 3000 bytes and so cross several full packets.
  const Case cases[] = {{8, 400}, {249, 3000}, {502, 3000}, {1014, 3000}};
  std::mt19937 rng(2026);
  Bytes source(3000);
  for (BYTE& b : source) b = static_cast<BYTE>(rng());

  for (bool crc : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(crc ? "crc" : "checksum") + " nMaxData " + std::to_string(c.maxData));
      ch_->bCrcProtocol = crc;
      ch_->nMaxData = c.maxData;
      // Every length from 0 up is tried, so the last packet takes on each possible size, including
      // exactly full and one byte over.
      for (int len = 0; len <= c.maxLen; ++len) {
        Bytes received;
        int offset = 0;
        // The loop runs at least once, so length 0 still sends and answers one empty data packet.
        do {
          ASSERT_GT(GetCmdDataPackage(ch_.get(), PC_TRANXDATA, source.data() + offset, len - offset, false), 0)
              << len << "@" << offset;
          // Kept in a local before the reply is decoded, since it is needed afterwards to move the
          // offset.
          const int taken = ch_->nDataTaken;
          // Without progress the offset would stay put and the loop would not end, so a packet
          // that takes nothing is fatal unless there was nothing to send.
          ASSERT_TRUE(len == 0 || taken > 0) << len;
          // The fixed part is three bytes in front plus the trailer. For CRC the trailer length is
          // read from its count byte: 85 gives 3 + 3 + 2 = 8, and each escaped CRC byte adds one.
          const int overhead = crc ? 3 + 3 + (ch_->txBuf[ch_->nPacketLen - 3] - 0x83) : 3 + 3;
          // The budget counts encoded bytes, so what remains after the frame is taken off must fit
          // it, escapes included.
          ASSERT_LE(ch_->nPacketLen - overhead, c.maxData) << len << "@" << offset;
          Bytes chunk;
          ASSERT_TRUE(ParseHostDataPacket(Packet(), crc, 'A', &chunk)) << len << "@" << offset;
          ASSERT_EQ(chunk, Bytes(source.begin() + offset, source.begin() + offset + taken));
          received.insert(received.end(), chunk.begin(), chunk.end());

          ASSERT_EQ(Decode(PortableReply("Y", chunk, crc)), 1) << len << "@" << offset;
          ASSERT_EQ(Reply(), chunk);
          offset += taken;
        } while (offset < len);
        ASSERT_EQ(received, Bytes(source.begin(), source.begin() + len));
      }
    }
  }
}

TEST_F(CodecTest, CorruptedRepliesAreRejected) {
  std::mt19937 rng(99);
  Bytes data(160);
  for (BYTE& b : data) b = static_cast<BYTE>(rng());
  for (bool crc : {false, true}) {
    SCOPED_TRACE(crc ? "crc" : "checksum");
    ch_->bCrcProtocol = crc;
    ASSERT_GT(Build(PC_TRANXDATA, Text("d")), 0);
    const Bytes good = PortableReply("Y", data, crc);
    ASSERT_EQ(Decode(good), 1);
    const size_t n = good.size();
    // Data and checksum characters, or data and CRC bytes: a sum/CRC failure.
    const size_t flaggedEnd = crc ? n - 3 : n - 1;
    for (size_t pos = 0; pos < n; ++pos) {
      // None of the masks is zero, so each one really changes the byte; together they flip a low
      // bit, a middle bit, the high bit and all bits.
      for (BYTE flip : {0x01, 0x10, 0x80, 0xFF}) {
        Bytes bad = good;
        bad[pos] ^= flip;
        ASSERT_EQ(Decode(bad), 0) << "position " << pos << " xor " << int(flip);
        // Damage to data or check bytes must set the flag, damage to the start or the very end
        // must not. The command code, and in the CRC form the count byte, only have to be refused,
        // whatever the flag says.
        if (pos >= 3 && pos < flaggedEnd) {
          EXPECT_EQ(+ch_->bBadReply, 1) << "position " << pos << " xor " << int(flip);
        } else if (pos < 2 || pos >= n - 2) {
          EXPECT_EQ(+ch_->bBadReply, 0) << "position " << pos << " xor " << int(flip);
        }
      }
    }
  }
}

TEST_F(CodecTest, ArbitraryRepliesStayInsideTheBuffer) {
  // The sanitizer build turns any stray access into a failure.
  std::mt19937 rng(5);
  const int models[] = {151, 190, 208, 999};
  const int cmds[] = {PC_GETVERSION, PC_TRANXDATA, PC_AUTOSEEK_KV510, PC_POLLING, PC_GETDISK, PC_DOWNLOAD};
  // Mostly framing bytes: starts, ends, escapes, codes and a plausible trailer count. Two out of
  // three bytes come from here, which leads the decoder into its inner branches far more often
  // than pure noise would.
  const BYTE alphabet[] = {0x02, 0x03, 0x1B, 0x5C, 0xFF, 0x95, '<', '>', 'Y', 'Z', 'A', 0x85, 0x40, 0x07};
  for (int round = 0; round < 3000; ++round) {
    ch_->nModel = models[rng() % 4];
    ch_->bCrcProtocol = rng() % 2;
    // The result is ignored, since some pairs of model and command build no packet. The decoder
    // must cope with the state that leaves behind.
    Build(cmds[rng() % 6], Text("x"));
    // Drawn again after the build, so a reply can also meet a command state that was made under
    // another model.
    ch_->nModel = models[rng() % 4];
    // At most one below the buffer size, the longest reply the decoder accepts, which leaves room
    // for the terminating zero.
    const int len = static_cast<int>(rng() % KV_RXBUF_SIZE);
    for (int i = 0; i < len; ++i)
      ch_->rxBuf[i] = rng() % 3 ? alphabet[rng() % sizeof alphabet] : static_cast<BYTE>(rng());
    ch_->nReplyLen = len;
    BYTE code = KV_ETX;
    if (DecodeCommData(ch_.get(), code)) {
      ASSERT_GE(+ch_->nReplyLen, 0);
      // Decoding can only shorten a reply: frames are removed and escapes shrink. A longer result
      // would mean bytes that were never received.
      ASSERT_LE(+ch_->nReplyLen, len);
    }
    // A length below the array size shows that the text is still terminated inside its own field,
    // whatever the reply contained.
    ASSERT_LT(strlen(ch_->szReplyCode), sizeof ch_->szReplyCode);
    ASSERT_LT(strlen(ch_->szNakText), sizeof ch_->szNakText);
  }
}

}  // namespace
