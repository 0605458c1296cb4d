// The channel primitives: portable paths and addresses, opening a channel,
// commands and control bytes on the wire, waiting for and decoding replies,
// and pacing from the last reply.
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "media/serial.h"
#include "media/uploadtarget.h"
#include "platform/support.h"
#include "support/casename.h"
#include "support/pauseclock.h"
#include "support/ptychannel.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtest::PtyChannel;

// Reads the steady clock, so a change of the wall clock during a test cannot distort the result.
// The cast drops any fraction of a millisecond.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// ---------------------------------------------------------------------------
// Portable paths and addresses
// ---------------------------------------------------------------------------
struct PathCase {
  const char* title;
  const char* path;
  int valid;
  const char* prefix;  // "" when invalid
  // The address is the upper-case letter or digit with bit 7 set: "b::\\" gives 'B' = 0x42, so
  // 0xC2 here. Without the high bit the same call returns 0x42.
  BYTE address;        // with the high bit
};

class PortablePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PortablePath, PrefixAndAddress) {
  const PathCase& c = GetParam();
  // Filled with junk so that a refused path must actively empty the buffer: the comparison with ""
  // fails if the old text is left in place.
  char prefix[8] = "junk";
  EXPECT_EQ(GetPortablePath(c.path, prefix), c.valid);
  EXPECT_STREQ(prefix, c.prefix);
  char copy[8] = "junk";
  EXPECT_EQ(IsPortablePath(c.path, copy), c.valid);
  // The copy is compared only for accepted paths. What IsPortablePath leaves in the buffer after a
  // refusal is not pinned down here, so callers should test the result first.
  if (c.valid) {
    EXPECT_STREQ(copy, c.prefix);
  }
  // The output buffer is optional: the verdict must be the same when the caller only wants to know
  // whether the path is valid.
  EXPECT_EQ(IsPortablePath(c.path, nullptr), c.valid);
  EXPECT_EQ(GetPortableAddress(c.path, true), c.address);
  EXPECT_EQ(GetPortableAddress(c.path, false), c.address & 0x7F);
}

// The rows sit on the edges of the accepted range: Y passes and Z does not, 6 passes and 7 does
// not. For a "*" pattern the prefix is cut to four characters, the length of "A::\\", so "*.DAT"
// yields "*.DA".
INSTANTIATE_TEST_SUITE_P(
    Table, PortablePath,
    ::testing::Values(PathCase{"FileBelowAddressA", "A::\\DATA\\X.DAT", 1, "A::\\", 0xC1},
                      PathCase{"LowerCaseAddress", "b::\\", 1, "B::\\", 0xC2},
                      PathCase{"LowerCaseWithName", "y::\\x", 1, "Y::\\", 0xD9},
                      PathCase{"DigitAddress0", "0::\\", 1, "0::\\", 0xB0},
                      PathCase{"DigitAddress6", "6::\\", 1, "6::\\", 0xB6},
                      PathCase{"LetterZRefused", "Z::\\", 0, "", 0}, PathCase{"Digit7Refused", "7::\\", 0, "", 0},
                      PathCase{"Digit9Refused", "9::\\", 0, "", 0}, PathCase{"SingleColon", "A:\\X", 0, "", 0},
                      PathCase{"ForwardSlash", "A::/", 0, "", 0}, PathCase{"NoBackslash", "A::", 0, "", 0},
                      PathCase{"AtSignAddress", "@::\\", 0, "", 0}, PathCase{"Empty", "", 0, "", 0},
                      PathCase{"Null", nullptr, 0, "", 0},
                      // "*" names no particular portable: a path with address 0.
                      PathCase{"AnyPortable", "*", 1, "*", 0}, PathCase{"AnyPortablePattern", "*.DAT", 1, "*.DA", 0}),
    kvtest::CaseTitle());

// ---------------------------------------------------------------------------
// Opening a channel
// ---------------------------------------------------------------------------
class ChannelOpen : public ::testing::Test {
 protected:
  // Built anew with the fixture for each test, before the body runs, and destroyed after it, so
  // every channel below is opened and closed while it exists.
  kvtest::LibraryHome home;
};

TEST_F(ChannelOpen, InvalidPathGivesNoChannel) { EXPECT_EQ(OpenChannel(nullptr, "Z::\\", KV_MODEL_KV510), nullptr); }

TEST_F(ChannelOpen, StartsWithTheProtocolDefaultsAndTheStoredSwitches) {
  // Both switches have to be stored before OpenChannel, because the test expects to find them in
  // the channel as soon as it is returned.
  theReg->WriteInt("Settings", "REPORTCTRL", 1);
  theReg->WriteInt("Settings", "LOG_PACKET", 1);
  TAG_CMUCHANNEL* ch = OpenChannel(nullptr, "b::\\DIR", KV_MODEL_KV715);
  ASSERT_NE(ch, nullptr);
  EXPECT_STREQ(ch->szPortable, "B::\\");
  // EXPECT_EQ binds its arguments by reference. The unary plus passes a temporary value instead of
  // the field itself, a form used for many channel fields in these tests.
  EXPECT_EQ(+ch->nModel, KV_MODEL_KV715);
  EXPECT_EQ(+ch->fVersion, 100.0f);
  // Packet size and data limit differ by six: three bytes in front of the data (02, 1B and a
  // one-letter code) and three behind it (two checksum characters and the address).
  EXPECT_EQ(+ch->nPacketSize, 255);
  EXPECT_EQ(+ch->nMaxData, 249);
  EXPECT_EQ(+ch->nSlot, -1);
  EXPECT_EQ(ch->bReportCtrl, 1);
  EXPECT_EQ(ch->bLogPacket, 1);
  EXPECT_EQ(+ch->nMedia, 0) << "the medium is opened by the thread channel";
  EXPECT_GT(+ch->nWakeFd, 0);
  // CloseChannel takes the parameter block, not the channel, so a zeroed block carrying just the
  // channel pointer is enough to close it.
  TAG_CMUPARAMS params{};
  params.pChannel = ch;
  CloseChannel(&params);
}

// A line broken off (bAbort) needs no pause: a pause asked then returns
// without sleeping, so a task unwinds at once.
TEST_F(ChannelOpen, APauseOnABrokenLineIsNotSlept) {
  TAG_CMUCHANNEL* ch = OpenChannel(nullptr, "A::\\", KV_MODEL_KV510);
  ASSERT_NE(ch, nullptr);
  // Has to exist before the first CommDelay: it records the pauses, which lets the test count 3000
  // ms asked for on the intact line.
  kvtest::SteppedPauses clock;
  CommDelay(ch, 3000, false);
  EXPECT_EQ(clock.SleptTotal(), 3000u);
  RaiseChannelFlag(ch, ch->bAbort);
  // The total already holds the first pause, so the second one is judged by the difference: the
  // sum must stay at 3000 instead of growing to 6000.
  const DWORD before = clock.SleptTotal();
  CommDelay(ch, 3000, false);
  EXPECT_EQ(clock.SleptTotal(), before);
  TAG_CMUPARAMS params{};
  params.pChannel = ch;
  CloseChannel(&params);
}

TEST_F(ChannelOpen, AddressFromTheChannelAndSetOnBoth) {
  TAG_CMUCHANNEL* ch = OpenChannel(nullptr, "*", KV_MODEL_KV510);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(GetPortableAddress(ch, true), 0);
  // "*" builds no standard packet until it has an address.
  EXPECT_EQ(GetCmdDataPackage(ch, PC_GETVERSION, nullptr, 0, false), 0);
  TAG_CMUPARAMS params{};
  params.pChannel = ch;
  // Sets the address in the parameter block and in the open channel alike. 'C' is 0x43, so the
  // address read back with its high bit is 0xC3, and the version command that gave no packet
  // before can now be built.
  EXPECT_EQ(SetChannelAddress(&params, 'C'), 1);
  EXPECT_STREQ(params.szPortable, "C::\\");
  EXPECT_STREQ(ch->szPortable, "C::\\");
  EXPECT_EQ(GetPortableAddress(ch, true), 0xC3);
  EXPECT_GT(GetCmdDataPackage(ch, PC_GETVERSION, nullptr, 0, false), 0);
  EXPECT_EQ(CloseChannel(&params), 1);
  // Closing clears the pointer in the caller's block. That makes a second close harmless: it finds
  // no channel and returns 0, as does a null block.
  EXPECT_EQ(params.pChannel, nullptr);
  EXPECT_EQ(CloseChannel(&params), 0);
  EXPECT_EQ(CloseChannel(nullptr), 0);
}

// ---------------------------------------------------------------------------
// On the wire
// ---------------------------------------------------------------------------
class ChannelWire : public PtyChannel {
 protected:
  void SetUp() override {
    PtyChannel::SetUp();
    // A fatal failure in SetUp makes googletest skip the test body, so the wire tests can use the
    // line without checking it again.
    ASSERT_TRUE(Open());
  }
  // Takes the length from nReplyLen instead of looking for a terminator, so zero bytes inside a
  // raw reply would be kept.
  std::string Reply() const { return std::string(reinterpret_cast<const char*>(ch->rxBuf), ch->nReplyLen); }
};

TEST_F(ChannelWire, CommandGoesOutByteExact) {
  ASSERT_EQ(SendCommCmd(ch, PC_GETVERSION, nullptr, 0, false), 1);
  // The checksum adds the bytes after 02, their count and the address: 1B + 76 + 2 + C1 = 154 hex.
  // The low byte 54 is sent as two characters, 40 + 5 and 40 + 4.
  EXPECT_EQ(pty.Read(6, 2000), "\x02\x1b\x76\x45\x44\xc1");
  ASSERT_EQ(SendCommCmd(ch, PC_WAKEUP, nullptr, 0, false), 1);
  EXPECT_EQ(pty.Read(3, 2000), "\xff\xff\xff");
  EXPECT_NE(LogText().find("SendCommCmd, delay 10ms for wakeup\n"), std::string::npos);
}

TEST_F(ChannelWire, CommandWithoutPacketSendsNothing) {
  // PC_DOWNLOAD has no wire code on a KV510-family portable.
  EXPECT_EQ(SendCommCmd(ch, PC_DOWNLOAD, nullptr, 0, false), 0);
  // A short read that comes back empty shows that a refused command leaves no partial bytes on the
  // line.
  EXPECT_EQ(pty.Read(1, 100), "");
}

// Releasing the medium leaves the line open: the channel keeps talking.
TEST_F(ChannelWire, ReleasingTheMediumKeepsTheLine) {
  EXPECT_EQ(ReleaseCommMedia(ch), 1);
  EXPECT_EQ(+ch->nMedia, 1);
  ASSERT_EQ(SendCommCmd(ch, PC_GETVERSION, nullptr, 0, false), 1);
  EXPECT_EQ(pty.Read(6, 2000), "\x02\x1b\x76\x45\x44\xc1");
  EXPECT_EQ(GetCommMedia(ch, 180000), 1);  // still open: nothing to do
}

// "LOG_AUTOSEEK" widens the log of the connection's commands, "LOG_GETDIR"
// that of the listing's, "LOG_PACKET" that of every other command, and
// "LOG_ALL" that of all.
TEST_F(ChannelWire, EachLogSwitchWidensTheLogOfItsCommands) {
  struct Case {
    const char* title;
    // A pointer to member picks the switch, so one loop can set a different field of the same
    // channel for each row; null stands for the row with no switch set.
    uint8_t TAG_CMUCHANNEL::*flag;
    std::vector<int> logged;
  };
  // The two free-space commands fall into different groups: PC_GETFREESPACE belongs to the
  // listing, PC_GETFREESPACE2 to the other commands.
  const std::vector<int> seek{PC_GETVERSION, PC_GETPORTABLEINFO}, dir{PC_GETDIR, PC_GETFILELENGTH, PC_GETFREESPACE},
      other{PC_RUNFILE, PC_DELETEFILE, PC_GETFREESPACE2};
  // Commands are sent in this order and the vectors are compared element by element, so the
  // expected list for "LOG_ALL" must be this same vector.
  std::vector<int> all = seek;
  all.insert(all.end(), dir.begin(), dir.end());
  all.insert(all.end(), other.begin(), other.end());
  const Case cases[] = {{"none", nullptr, {}},
                        {"LOG_AUTOSEEK", &TAG_CMUCHANNEL::bLogSeek, seek},
                        {"LOG_GETDIR", &TAG_CMUCHANNEL::bLogDir, dir},
                        {"LOG_PACKET", &TAG_CMUCHANNEL::bLogPacket, other},
                        {"LOG_ALL", &TAG_CMUCHANNEL::bLogAll, all}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The rows share one channel, so the switches of the previous row have to be cleared first or
    // its commands would still be logged.
    ch->bLogAll = ch->bLogSeek = ch->bLogDir = ch->bLogPacket = 0;
    if (c.flag) ch->*c.flag = 1;
    std::vector<int> logged;
    for (int cmd : all) {
      // The log keeps growing through the test. Searching from its length before the send ignores
      // the matching lines of earlier commands.
      const size_t from = LogText().size();
      ASSERT_EQ(SendCommCmd(ch, cmd, "X.DAT", -1, false), 1);
      if (LogText().find("SendSerialData...(total:", from) != std::string::npos) logged.push_back(cmd);
    }
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(ChannelWire, SendWithoutMediumFails) {
  CloseSerial(ch);
  EXPECT_EQ(SendCommData(ch, "x", 1), 0);
  EXPECT_NE(LogText().find("Error: SendCommData failed!\n"), std::string::npos);
  BYTE end = 0xFF;
  // With no medium the wait reports KV_WAIT_STOPPED, not a timeout, so a caller can tell a missing
  // line from a silent portable.
  EXPECT_EQ(WaitForReply(ch, -1, end, 1000), KV_WAIT_STOPPED);
}

struct EchoCase {
  BYTE code;
  int ok;
};
// googletest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// EchoCase. The conversion to int prints a number where a BYTE would come out as a raw character.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << "byte " << int{c.code}; }

class ChannelEcho : public ChannelWire, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(ChannelEcho, ControlByteAndThePauseAfterIt) {
  const EchoCase& c = GetParam();
  kvtest::SteppedPauses clock;
  EXPECT_EQ(SendCommEcho(ch, c.code), c.ok);
  // The 100 ms pause is expected for refused codes too: KV_ENQ and 0x00 return 0 and put nothing
  // on the line, yet still cost the full pause.
  EXPECT_EQ(clock.Slept(), std::vector<DWORD>{100});
  EXPECT_EQ(pty.Read(1, c.ok ? 1000 : 100), c.ok ? std::string(1, static_cast<char>(c.code)) : "");
}

INSTANTIATE_TEST_SUITE_P(Codes, ChannelEcho,
                         ::testing::Values(EchoCase{KV_EOT, 1}, EchoCase{KV_ACK, 1}, EchoCase{KV_XON, 1},
                                           EchoCase{KV_XOFF, 1}, EchoCase{KV_NAK, 1}, EchoCase{KV_ENQ, 0},
                                           EchoCase{0x00, 0}),
                         kvtest::PrintedName());

TEST_F(ChannelWire, FramedReplyIsDecoded) {
  ASSERT_EQ(SendCommCmd(ch, PC_GETVERSION, nullptr, 0, false), 1);
  // Takes the command off the host side of the line before the reply is written, so that later
  // reads start with fresh bytes.
  pty.Read(6, 2000);
  EXPECT_EQ(+ch->dwReplyTime, 0u);
  // A reply's checksum leaves out the address: 1B + 76 + 31 + 2E + 30 plus the count 5 is 125 hex,
  // and its low byte 25 becomes 42 45.
  pty.Write("\x02\x1b\x76\x31\x2e\x30\x42\x45\x03");
  BYTE end = 0xFF;
  ASSERT_EQ(WaitForReply(ch, -1, end, 2000), KV_WAIT_OK);
  EXPECT_EQ(Reply(), "1.0");
  EXPECT_NE(+ch->dwReplyTime, 0u);
  // Every send forgets the reply time.
  ASSERT_EQ(SendCommData(ch, "x", 1), 1);
  EXPECT_EQ(+ch->dwReplyTime, 0u);
}

TEST_F(ChannelWire, CorruptReplyIsRejected) {
  ASSERT_EQ(SendCommCmd(ch, PC_GETVERSION, nullptr, 0, false), 1);
  pty.Read(6, 2000);
  // The last data byte is 31 instead of 30, so the sum would be 26 and its characters 42 46; the
  // 42 45 sent is off by one.
  pty.Write("\x02\x1b\x76\x31\x2e\x31\x42\x45\x03");  // checksum of "1.0"
  BYTE end = 0xFF;
  // A corrupt reply gives the same result as a cancelled wait. Only bBadReply tells them apart,
  // and the reply time stays 0 as if nothing had come.
  EXPECT_EQ(WaitForReply(ch, -1, end, 2000), KV_WAIT_STOPPED);
  EXPECT_TRUE(ch->bBadReply);
  EXPECT_EQ(+ch->dwReplyTime, 0u);
}

TEST_F(ChannelWire, RawRepliesAreLeftAsTheyCame) {
  // End byte 0: never decoded, even when the bytes end with ETX.
  const std::string framed("\x02\x1b\x76\x31\x2e\x30\x42\x45\x03", 9);
  pty.Write(framed);
  BYTE end = 0;
  EXPECT_EQ(WaitForReply(ch, static_cast<int>(framed.size()), end, 2000), KV_WAIT_OK);
  EXPECT_EQ(Reply(), framed);
  // An ACK ends the wait and stays raw.
  pty.Write("\x06");
  end = 0xFF;
  EXPECT_EQ(WaitForReply(ch, -1, end, 2000), KV_WAIT_OK);
  // The end byte works both ways: the caller passes in what to wait for and reads back the byte
  // that ended the wait.
  EXPECT_EQ(end, KV_ACK);
  EXPECT_EQ(Reply(), "\x06");
  // A wait that ends by its count stays raw, whatever end byte it was given.
  SendCommCmd(ch, PC_GETVERSION, nullptr, 0, false);
  pty.Read(6, 2000);
  pty.Write("xyz");
  end = KV_ETX;
  EXPECT_EQ(WaitForReply(ch, 3, end, 2000), KV_WAIT_OK);
  EXPECT_EQ(Reply(), "xyz");
}

TEST_F(ChannelWire, TimeOutAndStopReachTheCaller) {
  BYTE end = 0xFF;
  EXPECT_EQ(WaitForReply(ch, -1, end, 100), KV_WAIT_TIMEOUT);
  // The flag is raised from a second thread because the waiting call blocks this one. The 50 ms
  // delay gives the wait time to begin.
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RaiseChannelFlag(ch, ch->bCancel);
  });
  const auto start = Clock::now();
  EXPECT_EQ(WaitForReply(ch, -1, end, 20000), KV_WAIT_STOPPED);
  // The bound lies far below the 20000 ms timeout, so it holds only if the flag ended the wait.
  EXPECT_LT(MsSince(start), 5000);
  // The thread must be joined before it leaves scope, since destroying a joinable std::thread
  // terminates the program. The checks above are EXPECT, not ASSERT, so a failure still reaches
  // this line.
  host.join();
}

// ---------------------------------------------------------------------------
// Pacing
// ---------------------------------------------------------------------------
struct DelayCase {
  int ms;
  bool fromLastReply;
  int sinceReply;  // ms since the last reply; -1: no reply yet
  int waited;      // the value returned, and the time slept
};
void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << c.ms << " ms, " << (c.fromLastReply ? "from" : "not from") << " the reply " << c.sinceReply << " ms ago";
}

class ChannelDelay : public PtyChannel, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ChannelDelay, WaitsWhatIsLeftOfTheDelay) {
  const DelayCase& c = GetParam();
  kvtest::SteppedPauses clock;
  // A reply time of 0 means that no reply has come yet, so the -1 rows store 0 instead of a time
  // worked out from the clock.
  ch->dwReplyTime = c.sinceReply < 0 ? 0 : clock.Now() - static_cast<DWORD>(c.sinceReply);
  EXPECT_EQ(CommDelay(ch, c.ms, c.fromLastReply), c.waited);
  EXPECT_EQ(clock.SleptTotal(), static_cast<DWORD>(c.waited));
  // In steps of at most 15 ms, so that the activity indicators stay fresh.
  for (DWORD step : clock.Slept()) EXPECT_LE(step, 15u);
}

// With 200 of 500 ms gone, 300 are left; after 500 or 600 nothing is left and the result is 0, not
// negative. Without a reply, or when the reply is not to be counted, the full delay is slept.
INSTANTIATE_TEST_SUITE_P(Table, ChannelDelay,
                         ::testing::Values(DelayCase{500, true, 200, 300}, DelayCase{500, true, 600, 0},
                                           DelayCase{500, true, 500, 0}, DelayCase{100, true, -1, 100},
                                           DelayCase{100, false, 50, 100}, DelayCase{0, false, -1, 0}),
                         kvtest::PrintedName());

TEST_F(PtyChannel, DelayRefreshesActivityUnlessUsb) {
  // Throws away the notes posted while the line was opened, so that index 0 below is the first
  // note of the delay itself.
  DrainNotes();
  EXPECT_EQ(CommDelay(ch, 45, false), 45);
  const auto notes = DrainNotes();
  // The update first, then three groups of idle, idle, update.
  ASSERT_GE(notes.size(), 1u + 3 * 3);
  EXPECT_EQ(notes[0].code, (WPARAM)KVN_ACTIVITY_UPDATE);
  EXPECT_EQ(notes[1].code, (WPARAM)KVN_SEND_ACTIVITY);
  EXPECT_EQ(notes[1].value, -1);
  EXPECT_EQ(notes[2].code, (WPARAM)KVN_RECV_ACTIVITY);
  EXPECT_EQ(notes[2].value, -1);
  EXPECT_EQ(notes[3].code, (WPARAM)KVN_ACTIVITY_UPDATE);
  // On USB the delay is still waited in full, as the returned 30 shows; only the notes are left
  // out.
  ch->bUsb = 1;
  EXPECT_EQ(CommDelay(ch, 30, false), 30);
  EXPECT_TRUE(DrainNotes().empty());
}

}  // namespace
