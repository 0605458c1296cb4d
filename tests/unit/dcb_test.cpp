// Line settings: the setting text, the mapping of the 28-byte block to
// termios and back, and the stored "COMMDCB" value on a port's open.
#include "media/dcb.h"

#include <termios.h>

#include <cstring>
#include <string>

#include "media/serial.h"
#include "media/uploadtarget.h"
#include "platform/support.h"
#include "support/casename.h"
#include "support/ptychannel.h"

namespace {

using kvtest::PtyChannel;

// Every byte is zero, DCBlength included, so a test can tell whether the parser filled the block
// in or left it alone.
DCB Zero() {
  DCB d;
  std::memset(&d, 0, sizeof d);
  return d;
}

// ---------------------------------------------------------------------------
// The setting text
// ---------------------------------------------------------------------------
struct SettingCase {
  const char* text;
  // The rate expected in the block, which need not be the number in the text: "baud=96" is to come
  // out as 9600.
  DWORD baud;
  BYTE size, parity, stop;
  // outX is checked against both fOutX and fInX, as xon= switches the two directions together.
  bool outX, ctsFlow;
  DWORD rtsControl;
};
// GoogleTest finds this by argument-dependent lookup and shows the setting text for a case instead
// of its raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.text; }

class BuildDcb : public ::testing::TestWithParam<SettingCase> {};

TEST_P(BuildDcb, Parses) {
  const SettingCase& c = GetParam();
  DCB d = Zero();
  d.fOutX = d.fInX = 1;  // flow control is off unless the text asks for it
  ASSERT_TRUE(BuildCommDCBA(c.text, &d)) << c.text;
  // Unary plus passes the macro a plain value, not a reference to the field inside the block.
  EXPECT_EQ(+d.DCBlength, 28u);
  EXPECT_EQ(d.fBinary, 1u);
  EXPECT_EQ(+d.BaudRate, c.baud);
  EXPECT_EQ(d.ByteSize, c.size);
  EXPECT_EQ(d.Parity, c.parity);
  EXPECT_EQ(d.StopBits, c.stop);
  EXPECT_EQ(d.fOutX != 0, c.outX);
  EXPECT_EQ(d.fInX != 0, c.outX);
  EXPECT_EQ(d.fOutxCtsFlow != 0, c.ctsFlow);
  EXPECT_EQ(d.fRtsControl, c.rtsControl);
}

INSTANTIATE_TEST_SUITE_P(Texts, BuildDcb,
                         ::testing::Values(SettingCase{"baud=9600 parity=N data=8 stop=1", 9600, 8, NOPARITY,
                                                       ONESTOPBIT, false, false, RTS_CONTROL_ENABLE},
                                           SettingCase{"BAUD=19200 PARITY=e DATA=7 STOP=2", 19200, 7, EVENPARITY,
                                                       TWOSTOPBITS, false, false, RTS_CONTROL_ENABLE},
                                           SettingCase{"COM1: baud=96 parity=o data=5 stop=1.5", 9600, 5, ODDPARITY,
                                                       ONE5STOPBITS, false, false, RTS_CONTROL_ENABLE},
                                           SettingCase{"baud=110 parity=m data=8", 110, 8, MARKPARITY, TWOSTOPBITS,
                                                       false, false, RTS_CONTROL_ENABLE},
                                           SettingCase{"baud=115200 parity=s data=8 stop=1 xon=on", 115200, 8,
                                                       SPACEPARITY, ONESTOPBIT, true, false, RTS_CONTROL_ENABLE},
                                           SettingCase{"baud=57600 parity=n data=8 stop=1 octs=on rts=hs to=off", 57600,
                                                       8, NOPARITY, ONESTOPBIT, false, true, RTS_CONTROL_HANDSHAKE}),
                         kvtest::PrintedName());

TEST(BuildDcbRefuses, BadTextsLeaveTheBlockAlone) {
  for (const char* text : {"baud=fast", "baud=0", "parity=X data=8", "data=9", "data=4", "stop=3", "speed=9600", "baud",
                           "=9600", "xon=maybe", "rts=xx"}) {
    DCB d = Zero();
    d.BaudRate = 1234;
    EXPECT_FALSE(BuildCommDCBA(text, &d)) << text;
    EXPECT_EQ(+d.BaudRate, 1234u) << text;
    EXPECT_EQ(+d.DCBlength, 0u) << text;
  }
  EXPECT_FALSE(BuildCommDCBA(nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Block and termios
// ---------------------------------------------------------------------------
struct LineCase {
  DWORD baud;
  speed_t speed;
  BYTE size, parity, stop;
  tcflag_t cflags;  // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB
};
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.baud << " baud, " << int{c.size} << " bits, parity " << int{c.parity} << ", stop " << int{c.stop};
}

class TermiosMapping : public ::testing::TestWithParam<LineCase> {};

// Sends one block to termios and back. The first half checks the flags, the second that the return
// trip restores the block byte for byte.
TEST_P(TermiosMapping, ToTermiosAndBack) {
  const LineCase& c = GetParam();
  DCB d = kv::DefaultDcb();
  d.BaudRate = c.baud;
  d.ByteSize = c.size;
  d.Parity = c.parity;
  d.StopBits = c.stop;
  termios t;
  std::memset(&t, 0, sizeof t);
  // These start out set so that the checks below prove the mapping clears them; in an all-zero
  // termios they would pass unearned.
  t.c_lflag = ICANON | ECHO;
  t.c_oflag = OPOST;
  ASSERT_TRUE(kv::DcbToTermios(d, &t));
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflags);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "raw line";
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, even nothing.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  // The copy keeps the fields termios cannot hold, which must come through untouched. Rate, size
  // and parity are spoiled first, so they match again only if the mapping writes them. Parity gets
  // 0xEE because NOPARITY is itself 0 and a zero there would hide a missing write.
  DCB back = d;
  back.BaudRate = 0;
  back.ByteSize = 0;
  back.Parity = 0xEE;
  kv::TermiosToDcb(t, &back);
  EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
}

// With CMSPAR set, PARODD chooses mark and its absence space. CSTOPB serves for both 1.5 and 2
// stop bits, as the 4800 and 2400 baud cases show.
INSTANTIATE_TEST_SUITE_P(
    Lines, TermiosMapping,
    ::testing::Values(LineCase{115200, B115200, 8, NOPARITY, ONESTOPBIT, CS8},
                      LineCase{57600, B57600, 8, EVENPARITY, ONESTOPBIT, CS8 | PARENB},
                      LineCase{38400, B38400, 7, ODDPARITY, TWOSTOPBITS, CS7 | PARENB | PARODD | CSTOPB},
                      LineCase{19200, B19200, 7, MARKPARITY, ONESTOPBIT, CS7 | PARENB | PARODD | CMSPAR},
                      LineCase{9600, B9600, 6, SPACEPARITY, ONESTOPBIT, CS6 | PARENB | CMSPAR},
                      LineCase{4800, B4800, 5, NOPARITY, ONE5STOPBITS, CS5 | CSTOPB},
                      LineCase{2400, B2400, 8, NOPARITY, TWOSTOPBITS, CS8 | CSTOPB},
                      LineCase{1200, B1200, 8, NOPARITY, ONESTOPBIT, CS8},
                      LineCase{600, B600, 8, NOPARITY, ONESTOPBIT, CS8},
                      LineCase{300, B300, 8, NOPARITY, ONESTOPBIT, CS8},
                      LineCase{150, B150, 8, NOPARITY, ONESTOPBIT, CS8},
                      LineCase{110, B110, 8, NOPARITY, TWOSTOPBITS, CS8 | CSTOPB}),
    kvtest::PrintedName());

TEST(TermiosFlow, RtsCtsAndXonXoffWithTheBlocksCharacters) {
  DCB d = kv::DefaultDcb();
  d.fOutxCtsFlow = 1;
  d.fRtsControl = RTS_CONTROL_HANDSHAKE;
  d.fOutX = 1;
  d.fInX = 1;
  // Deliberately not the usual 0x11 and 0x13, so a mapping with fixed characters would fail.
  d.XonChar = 0x21;
  d.XoffChar = 0x22;
  termios t;
  std::memset(&t, 0, sizeof t);
  ASSERT_TRUE(kv::DcbToTermios(d, &t));
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE(t.c_iflag & IXON);
  EXPECT_TRUE(t.c_iflag & IXOFF);
  EXPECT_EQ(t.c_cc[VSTART], 0x21);
  EXPECT_EQ(t.c_cc[VSTOP], 0x22);
  // Starts from the defaults, not from a copy of d, so the flow flags and both characters can only
  // come from the termios.
  DCB back = kv::DefaultDcb();
  kv::TermiosToDcb(t, &back);
  EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);

  // t still carries the flow flags from the first mapping, so this proves that they are cleared as
  // well as set.
  d.fOutX = d.fInX = d.fOutxCtsFlow = 0;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  ASSERT_TRUE(kv::DcbToTermios(d, &t));
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
}

TEST(TermiosRefuses, ValuesWithoutTermiosEquivalent) {
  termios t;
  std::memset(&t, 0, sizeof t);
  const termios before = t;
  for (auto change :
       {+[](DCB& d) { d.BaudRate = 14400; }, +[](DCB& d) { d.BaudRate = 0; }, +[](DCB& d) { d.ByteSize = 9; },
        +[](DCB& d) { d.Parity = 5; }, +[](DCB& d) { d.StopBits = 3; }}) {
    DCB d = kv::DefaultDcb();
    change(d);
    EXPECT_FALSE(kv::DcbToTermios(d, &t));
    EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
  }
}

// ---------------------------------------------------------------------------
// The stored block on open
// ---------------------------------------------------------------------------
class StoredDcb : public PtyChannel {
 protected:
  const std::string section = GetAutoSeekSettingPath(kPort);

  // The stored value and its size.
  std::string Stored() {
    // GetBinary hands over a new[] buffer that the caller must free. The string is built with the
    // explicit size because the block contains zero bytes.
    BYTE* data = nullptr;
    UINT size = 0;
    if (!theReg->GetBinary(section.c_str(), "COMMDCB", &data, &size)) return "";
    std::string s(reinterpret_cast<char*>(data), size);
    delete[] data;
    return s;
  }
  // The size is separate from the data so that a test can store a truncated block.
  void Store(const void* data, UINT size) { ASSERT_TRUE(theReg->WriteBinary(section.c_str(), "COMMDCB", data, size)); }

  // Reads the value back from the registry, so it proves the defaults were saved and not merely
  // used. The size is asserted before the memcpy, which would otherwise read past a short value.
  void ExpectDefaultsBuiltAndStored() {
    const std::string v = Stored();
    ASSERT_EQ(v.size(), 28u);
    DCB d;
    std::memcpy(&d, v.data(), sizeof d);
    EXPECT_EQ(+d.DCBlength, 28u);
    EXPECT_EQ(+d.BaudRate, 9600u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_EQ(+ch->dwBaud, 9600u);
    const std::string log = LogText();
    EXPECT_NE(log.find("DCB N/A, build a one\n"), std::string::npos);
    EXPECT_NE(log.find("BuildCommDCB, setting: baud=9600 parity=N data=8 stop=1\n"), std::string::npos);
  }
};

TEST_F(StoredDcb, NoneStoredBuildsDefaultsAndStoresThem) {
  ASSERT_TRUE(Open());
  // The newline matters: this is a separate log line from "DCB N/A, build a one", which the helper
  // looks for.
  EXPECT_NE(LogText().find("DCB N/A\n"), std::string::npos);
  ExpectDefaultsBuiltAndStored();
}

TEST_F(StoredDcb, WrongLengthIsRefusedAndRebuiltAs28Bytes) {
  DCB d = kv::DefaultDcb();
  d.BaudRate = 57600;
  // Only 20 of the 28 bytes are stored. The helper then expects 9600, so nothing of the 57600
  // block may be carried over.
  Store(&d, 20);
  ASSERT_TRUE(Open());
  EXPECT_NE(LogText().find("DCB corrupted! (len!=28)\n"), std::string::npos);
  ExpectDefaultsBuiltAndStored();
}

TEST_F(StoredDcb, StoredBlockIsAppliedAndReadsBackUnchanged) {
  DCB d = kv::DefaultDcb();
  d.BaudRate = 19200;
  d.StopBits = TWOSTOPBITS;
  d.fOutX = d.fInX = 1;
  d.fOutxCtsFlow = 1;
  d.fRtsControl = RTS_CONTROL_HANDSHAKE;
  d.fDtrControl = DTR_CONTROL_DISABLE;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.XonChar = 0x31;  // the open puts the protocol's own characters in
  Store(&d, sizeof d);
  ASSERT_TRUE(Open());

  // These five fields are the ones the open overrides. Everything else must arrive as stored,
  // including limits such as XonLim 2048.
  DCB want = d;
  want.fBinary = 1;
  want.fAbortOnError = 1;
  want.fTXContinueOnXoff = 0;
  want.XonChar = 0x11;
  want.XoffChar = 0x13;
  EXPECT_EQ(std::memcmp(&ch->dcb, &want, sizeof want), 0);
  DCB now;
  ASSERT_EQ(GetSerialState(ch, &now), 1);
  EXPECT_EQ(std::memcmp(&now, &want, sizeof want), 0);
  EXPECT_EQ(+ch->dwBaud, 19200u);

  // What the tty itself holds, seen from the far end.
  termios t;
  // On Linux both ends of a pty share one set of line settings, so the master shows what the open
  // applied to the slave.
  ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE(t.c_iflag & IXON);
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  // Compared with d, not want: XonChar is still 0x31 in the registry, so the overrides are not
  // written back.
  EXPECT_EQ(Stored(), std::string(reinterpret_cast<const char*>(&d), sizeof d)) << "the stored value is kept";
}

// The length is right, so the block is not rebuilt from defaults; 14400 fails only when it is
// applied to the line. The failed open must then leave the channel with no medium and no port
// handle.
TEST_F(StoredDcb, BlockWithoutTermiosRateFailsTheOpen) {
  DCB d = kv::DefaultDcb();
  d.BaudRate = 14400;
  Store(&d, sizeof d);
  EXPECT_FALSE(Open());
  EXPECT_NE(LogText().find("Set COM-Port error\n"), std::string::npos);
  const auto errors = DrainErrors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Open port [COM7] failed!");
  EXPECT_EQ(+ch->nMedia, 0);
  EXPECT_EQ(+ch->hPort, 0);
}

}  // namespace
