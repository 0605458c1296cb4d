// The serial line over a pseudo-terminal pair, the test playing the
// portable: opening by port name, the wait's results and rules, stop
// requests, the broken-line latch, line errors, baud changes and purging.
#include "media/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/taskrecord.h"
#include "media/dcb.h"
#include "media/uploadtarget.h"
#include "platform/support.h"
#include "support/casename.h"
#include "support/ptychannel.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtest::PtyChannel;

// The cast drops fractions of a millisecond, so 900.9 ms reads as 900. The clock is monotonic, so
// setting the system time cannot upset the bounds checked with this.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// ---------------------------------------------------------------------------
// Opening by name
// ---------------------------------------------------------------------------
using SerialOpen = PtyChannel;

TEST_F(SerialOpen, ComNameOpensTheMappedTtyAndClearsTheAbortLatch) {
  // The latch is raised first, so the check for 0 below proves that opening cleared it rather than
  // that it was never set.
  KvFlagSet(ch->bAbort, 1);
  ASSERT_TRUE(Open());
  EXPECT_EQ(+ch->nMedia, 1);
  EXPECT_STREQ(ch->szPort, kPort);
  EXPECT_TRUE(ch->bComPort);
  EXPECT_FALSE(ch->bFixedBaud);
  EXPECT_FALSE(KvFlagGet(ch->bAbort));
  EXPECT_EQ(+ch->dwBaud, 9600u);
  EXPECT_NE(+ch->hPort, 0);
  // A second GetCommMedia keeps the open port.
  const intptr_t port = ch->hPort;
  // Success alone would not tell a reopened port from a kept one, so the handle is compared as
  // well.
  EXPECT_EQ(GetCommMedia(ch, 0), 1);
  EXPECT_EQ(+ch->hPort, port);
  EXPECT_EQ(CloseSerial(ch), 1);
  EXPECT_EQ(+ch->hPort, 0);
  EXPECT_EQ(+ch->nMedia, 0);
  // With the handle already 0, a second close gives 0 instead of 1.
  EXPECT_EQ(CloseSerial(ch), 0);
}

// The three flags are expected although the open fails: the name alone decides them.
struct NameCase {
  const char* port;
  bool message;  // "Open port [...] failed!" reaches the host
  BYTE comPort, usb, fixedBaud;
};
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// NameCase.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.port; }

class SerialOpenFails : public PtyChannel, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SerialOpenFails, ByName) {
  const NameCase& c = GetParam();
  // The mapping is written for every case, but only the COM8 case names that port.
  theReg->WriteString("Ports", "COM8", home.Join("no-such-tty").c_str());
  std::strcpy(params.szPort, c.port);
  EXPECT_FALSE(Open());
  EXPECT_EQ(+ch->nMedia, 0);
  EXPECT_EQ(+ch->hPort, 0);
  EXPECT_EQ(ch->bComPort, c.comPort);
  EXPECT_EQ(ch->bUsb, c.usb);
  EXPECT_EQ(ch->bFixedBaud, c.fixedBaud);
  const auto errors = DrainErrors();
  if (c.message) {
    ASSERT_FALSE(errors.empty());
    // Only the last message is compared, so more specific errors may come before it.
    EXPECT_EQ(errors.back(), "Open port [" + std::string(c.port) + "] failed!");
    EXPECT_NE(LogText().find("Open COM-Port error\n"), std::string::npos);
    EXPECT_NE(LogText().find("OpenSerial, failed!\n"), std::string::npos);
  } else {
    EXPECT_TRUE(errors.empty());
    // A silent refusal must also leave no trace of OpenComPort in the log, which separates it from
    // an attempt that failed without a message.
    EXPECT_EQ(LogText().find("OpenComPort"), std::string::npos);
  }
}

// The two MODEM spellings expect the same flags and the same silence, so the comparison has to
// ignore case.
INSTANTIATE_TEST_SUITE_P(Names, SerialOpenFails,
                         ::testing::Values(NameCase{"MODEM", false, 1, 0, 1}, NameCase{"modem", false, 1, 0, 1},
                                           NameCase{"LPT1", false, 0, 0, 0},
                                           // No USB medium in this build: the open fails cleanly.
                                           NameCase{"USB1", true, 0, 1, 1},
                                           // "Ports"/"COM8" names a device that does not exist.
                                           NameCase{"COM8", true, 1, 0, 0}),
                         kvtest::PrintedName());

TEST_F(SerialOpen, MissingDeviceIsQuietWithQuietOpen) {
  theReg->WriteString("Ports", "COM8", home.Join("no-such-tty").c_str());
  std::strcpy(params.szPort, "COM8");
  // Quiet opening hides the messages only; the caller still gets the failure.
  ch->bQuietOpen = 1;
  EXPECT_FALSE(Open());
  EXPECT_TRUE(DrainErrors().empty());
}

TEST_F(SerialOpen, ModemLineIsTheHostsDescriptorAndStaysOpen) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. O_CLOEXEC
  // also sets the descriptor flag that is read back after the close.
  const int fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ch->hModem = KvFdHandle(fd);
  ASSERT_TRUE(Open());
  EXPECT_TRUE(ch->bModemOnline);
  // The channel has to use the host's own descriptor, not a duplicate, so the numbers are equal.
  EXPECT_EQ(KvPortFd(ch), fd);
  EXPECT_NE(LogText().find("modem is online!\n"), std::string::npos);
  ASSERT_EQ(SendSerialData(ch, "hi", 2), 1);
  EXPECT_EQ(pty.Read(2, 1000), "hi");
  EXPECT_EQ(CloseSerial(ch), 1);
  // On a closed descriptor fcntl gives -1. Getting FD_CLOEXEC back shows that it is still open and
  // that its flag was not changed.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the modem line must stay open";
  // CloseSerial leaves this descriptor to its owner, so the test closes it itself.
  close(fd);
}

// ---------------------------------------------------------------------------
// Waiting for reply bytes
// ---------------------------------------------------------------------------
class SerialWait : public PtyChannel {
 protected:
  void SetUp() override {
    PtyChannel::SetUp();
    ASSERT_TRUE(Open());
  }
  // The length is passed explicitly because a reply may hold zero bytes, and bytes past nReplyLen
  // are not part of it.
  std::string Reply() const { return std::string(reinterpret_cast<const char*>(ch->rxBuf), ch->nReplyLen); }
};

TEST_F(SerialWait, EachChunkRestartsTheInactivityClock) {
  // Seven chunks, 300 ms between them: the reply takes at least 1800 ms, longer
  // than the 1500 ms time-out, which therefore counts from the last byte,
  // not from the start. A gap would have to grow fivefold on a loaded
  // machine to end the wait early.
  const auto start = std::chrono::steady_clock::now();
  std::thread peer([&] {
    pty.Write("\x02\x1b");
    for (const char* chunk : {"ab", "cd", "ef", "gh", "ij", "\x03"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pty.Write(chunk);
    }
  });
  BYTE end = 0xFF;
  const int r = WaitForSerialData(ch, -1, end, 1500);
  const auto took = std::chrono::steady_clock::now() - start;
  peer.join();
  EXPECT_EQ(r, KV_WAIT_OK);
  EXPECT_EQ(end, KV_ETX);
  EXPECT_EQ(Reply(),
            "\x02\x1b"
            "abcdefghij\x03");
  EXPECT_EQ(+ch->nBytesReceived, 13);
  EXPECT_GT(took, std::chrono::milliseconds(1500));
}

// endIn and endOut are the same variable before and after the wait. They differ only where an end
// byte was found.
struct WaitCase {
  const char* name;
  std::string sent;  // queued before the wait starts: one chunk
  int expected;
  BYTE endIn;
  int result;
  BYTE endOut;
  int replyLen;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class SerialWaitRules : public SerialWait, public ::testing::WithParamInterface<WaitCase> {};

// Cases that must time out get 300 ms to keep the run short. The others get 3000 ms, so a slow
// machine does not turn their result into a time-out.
TEST_P(SerialWaitRules, ResultEndByteAndLength) {
  const WaitCase& c = GetParam();
  ASSERT_TRUE(pty.Write(c.sent));
  BYTE end = c.endIn;
  // A wait that misses its rule runs into the time-out and gives 2.
  EXPECT_EQ(WaitForSerialData(ch, c.expected, end, c.result == KV_WAIT_TIMEOUT ? 300 : 3000), c.result);
  EXPECT_EQ(end, c.endOut);
  EXPECT_EQ(+ch->nReplyLen, c.replyLen);
}

INSTANTIATE_TEST_SUITE_P(Rules, SerialWaitRules,
                         ::testing::Values(
                             // Ten bytes with no end byte among them end a wait for ten.
                             WaitCase{"ExpectedCount", "0123456789", 10, 0xFF, KV_WAIT_OK, 0xFF, 10},
                             // The scan runs from the end of the chunk: ETX after ACK wins.
                             WaitCase{"ScanFromTheEnd", std::string("x\x06y\x03z", 5), -1, 0xFF, KV_WAIT_OK, KV_ETX, 5},
                             WaitCase{"LoneAck", std::string("\x06", 1), -1, 0xFF, KV_WAIT_OK, KV_ACK, 1},
                             WaitCase{"EnqEnds", std::string("ab\x05", 3), -1, 0xFF, KV_WAIT_OK, KV_ENQ, 3},
                             // End byte 0 turns the rule off: only the time-out ends the wait.
                             WaitCase{"EndByteZeroNeverScans", std::string("ab\x03", 3), -1, 0, KV_WAIT_TIMEOUT, 0, 3},
                             WaitCase{"NoEndByteTimesOut", "abc", -1, 0xFF, KV_WAIT_TIMEOUT, 0xFF, 3},
                             WaitCase{"NothingTimesOut", "", -1, 0xFF, KV_WAIT_TIMEOUT, 0xFF, 0},
                             // The window holds 4096 bytes; more waiting with no count gives 3.
                             WaitCase{"FullWindow", std::string(4200, 'x'), -1, 0, KV_WAIT_FULL, 0, 4096}),
                         [](const ::testing::TestParamInfo<WaitCase>& i) { return i.param.name; });

TEST_F(SerialWait, CancelFromAnotherThreadEndsTheWaitAtOnce) {
  Clock::time_point raised;
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The time is taken just before the flag is raised. The test reads it only after the join, so
    // the two threads never touch it at once.
    raised = Clock::now();
    RaiseChannelFlag(ch, ch->bCancel);
  });
  BYTE end = 0xFF;
  const int r = WaitForSerialData(ch, -1, end, 20000);
  // Taken before the join, so the time the other thread needs to finish is not counted as part of
  // the wait.
  const auto ended = Clock::now();
  host.join();
  EXPECT_EQ(r, KV_WAIT_STOPPED);
  // Long before the 20 s the wait was given, also on a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - raised).count(), 2000);
  // bCancel stays: sends fail at once too.
  EXPECT_EQ(SendSerialData(ch, "x", 1), 0);
  // The return value of 0 is not enough: the far end must not have received the byte either.
  EXPECT_EQ(pty.Read(1, 100), "");
}

TEST_F(SerialWait, StopTaskWakesButDoesNotEndTheWait) {
  // A stopped task still waits for the answer to its cancel command.
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RaiseChannelFlag(ch, ch->bStopTask);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The answer comes about 50 ms after the stop. Had the stop ended the wait, the result would
    // not be KV_WAIT_OK and no ACK would be reported.
    pty.Write("\x06");
  });
  BYTE end = 0xFF;
  EXPECT_EQ(WaitForSerialData(ch, -1, end, 5000), KV_WAIT_OK);
  host.join();
  EXPECT_EQ(end, KV_ACK);
}

TEST_F(SerialWait, WithoutWakeDescriptorAStopIsStillSeen) {
  // A record not made by OpenChannel has no wake-up descriptor.
  const int wake = ch->nWakeFd;
  // 0 stands for no descriptor. The real one is put back after the thread has been joined, so the
  // rest of the fixture finds the channel as it was.
  ch->nWakeFd = 0;
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RaiseChannelFlag(ch, ch->bCancel);
  });
  BYTE end = 0xFF;
  const auto start = Clock::now();
  EXPECT_EQ(WaitForSerialData(ch, -1, end, 20000), KV_WAIT_STOPPED);
  // The limit lies far below the 20 s time-out. Without a descriptor to wake it, the wait must
  // look at the flag at intervals and may not sleep through the whole time-out.
  EXPECT_LT(MsSince(start), 5000);
  host.join();
  ch->nWakeFd = wake;
}

// A reply handed over one byte at a time, as a UART without a FIFO does: the
// wait then reads after short pauses, several bytes at once. What it returns
// must not depend on how the bytes were grouped, and a line that vanishes
// in the middle must still end the wait.
struct TrickleCase {
  const char* name;
  std::string sent;  // written one byte at a time, 200 us apart
  bool vanish;       // the line vanishes after the last byte
  int expected;
  BYTE endIn;
  int timeoutMs;
  int result;
  BYTE endOut;
  int replyLen;  // -1: what was read before the line vanished
};
void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

class SerialTrickle : public SerialWait, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(SerialTrickle, ReplyIsTheSameAsInOneChunk) {
  const TrickleCase& c = GetParam();
  std::thread peer([&] {
    for (char b : c.sent) {
      pty.Write(std::string(1, b));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (c.vanish) {
      // A hung-up tty drops what it held: most of the bytes are read first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pty.Vanish();
    }
  });
  BYTE end = c.endIn;
  const int r = WaitForSerialData(ch, c.expected, end, c.timeoutMs);
  peer.join();
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(end, c.endOut);
  if (c.replyLen >= 0) {
    EXPECT_EQ(+ch->nReplyLen, c.replyLen);
  }
  EXPECT_EQ(Reply(), c.sent.substr(0, Reply().size()));
  EXPECT_EQ(KvFlagGet(ch->bAbort) != 0, c.vanish);
}

const std::string kLetters120 = std::string(60, 'a') + std::string(60, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialTrickle,
    ::testing::Values(TrickleCase{"EndByteAfterManyBytes", "\x02\x1b" + kLetters120 + "\x03", false, -1, 0xFF, 5000,
                                  KV_WAIT_OK, KV_ETX, 123},
                      // Fewer bytes due than a pause would wait for.
                      TrickleCase{"CountBelowABatch", "abc", false, 3, 0xFF, 5000, KV_WAIT_OK, 0xFF, 3},
                      TrickleCase{"CountOfMany", kLetters120, false, 120, 0xFF, 5000, KV_WAIT_OK, 0xFF, 120},
                      // The bytes stop without an end byte: the time-out counts from the last.
                      TrickleCase{"StopsWithoutEndByte", kLetters120, false, -1, 0xFF, 2000, KV_WAIT_TIMEOUT, 0xFF,
                                  120},
                      TrickleCase{"FullWindow", std::string(4200, 'x'), false, -1, 0, 10000, KV_WAIT_FULL, 0, 4096},
                      TrickleCase{"LineVanishes", kLetters120, true, -1, 0xFF, 10000, KV_WAIT_STOPPED, 0xFF, -1}),
    [](const ::testing::TestParamInfo<TrickleCase>& i) { return i.param.name; });

TEST_F(SerialWait, StopEndsAWaitWhileBytesKeepComing) {
  // Bytes without an end byte keep the inactivity clock from running out, so
  // only the stop can end this wait before the peer gives up.
  std::atomic<bool> waitEnded{false};
  std::atomic<int> written{0};
  constexpr int kGiveUp = 100000;  // 20 s of bytes
  std::thread peer([&] {
    for (int i = 0; i < kGiveUp && !waitEnded; ++i) {
      pty.Write("a");
      written = i + 1;
      if (i == 100) RaiseChannelFlag(ch, ch->bCancel);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  BYTE end = 0xFF;
  const int r = WaitForSerialData(ch, -1, end, 20000);
  waitEnded = true;
  peer.join();
  EXPECT_EQ(r, KV_WAIT_STOPPED);
  EXPECT_LT(written.load(), kGiveUp);
}

TEST_F(SerialWait, ActivityIsPostedUnlessUsb) {
  // Opening may have posted notes of its own; they are dropped so that the indexes below start at
  // the send.
  DrainNotes();
  ASSERT_EQ(SendSerialData(ch, "abc", 3), 1);
  const auto notes = DrainNotes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].code, (WPARAM)KVN_RECV_ACTIVITY);
  EXPECT_EQ(notes[0].value, -1);
  EXPECT_EQ(notes[1].code, (WPARAM)KVN_SEND_ACTIVITY);
  // The value is the number of bytes sent, while the receive note carries -1.
  EXPECT_EQ(notes[1].value, 3);
  EXPECT_EQ(notes[2].code, (WPARAM)KVN_ACTIVITY_UPDATE);

  pty.Write("\x06");
  BYTE end = 0xFF;
  ASSERT_EQ(WaitForSerialData(ch, -1, end, 2000), KV_WAIT_OK);
  const auto waitNotes = DrainNotes();
  // The number of earlier notes is left open, so only the last two are checked. At least two must
  // exist before they are indexed.
  ASSERT_GE(waitNotes.size(), 2u);
  EXPECT_EQ(waitNotes.back().code, (WPARAM)KVN_ACTIVITY_UPDATE);
  EXPECT_EQ(waitNotes[waitNotes.size() - 2].code, (WPARAM)KVN_RECV_ACTIVITY);
  EXPECT_EQ(waitNotes[waitNotes.size() - 2].value, -1);

  // Only the flag changes and the line is still the tty, so the send succeeds as before and just
  // the notes disappear.
  ch->bUsb = 1;
  ASSERT_EQ(SendSerialData(ch, "abc", 3), 1);
  EXPECT_TRUE(DrainNotes().empty());
}

TEST_F(SerialWait, PurgeDropsQueuedInput) {
  // The stale text ends in ETX, so if the purge missed it the wait would return KV_WAIT_OK instead
  // of timing out.
  ASSERT_TRUE(pty.Write("stale\x03"));
  // Let the bytes reach the tty before purging them.
  pollfd pfd{KvPortFd(ch), POLLIN, 0};
  // A purge that ran before the bytes arrived would drop nothing, and they would turn up in the
  // wait afterwards.
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  EXPECT_EQ(PurgeSerial(ch, PURGE_RXABORT | PURGE_RXCLEAR), 1);
  BYTE end = 0xFF;
  EXPECT_EQ(WaitForSerialData(ch, -1, end, 200), KV_WAIT_TIMEOUT);
  EXPECT_EQ(+ch->nReplyLen, 0);
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------
TEST_F(SerialWait, SendWritesEveryByteAndCounts) {
  std::string big(3000, '\0');
  // As 7 is odd, the pattern goes through all 256 byte values before it repeats. It therefore
  // includes 0, CR, LF and the XON and XOFF codes, which a tty in the wrong mode would change or
  // swallow.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(SendSerialData(ch, big.data(), static_cast<int>(big.size())), 1);
  EXPECT_EQ(pty.Read(big.size(), 2000), big);
  // Length -1 takes the text up to its terminating zero. Here that is 4 bytes, which brings the
  // total to 3000 + 4 = 3004.
  ASSERT_EQ(SendSerialData(ch, "text", -1), 1);
  EXPECT_EQ(pty.Read(4, 1000), "text");
  EXPECT_EQ(+ch->nBytesSent, 3004);
  // An empty text measured with -1 comes to length 0 and is refused just like an explicit 0.
  EXPECT_EQ(SendSerialData(ch, "", -1), 0);
  EXPECT_EQ(SendSerialData(ch, "x", 0), 0);
}

// A line whose far end has stopped it with XOFF: the tty takes no bytes.
class SerialStalled : public PtyChannel {
 protected:
  // The settings are stored under the port's key before the open, because the line has to come up
  // with fOutX set. Without output flow control the tty would ignore the XOFF and the sends would
  // not stall.
  void SetUp() override {
    PtyChannel::SetUp();
    DCB d = kv::DefaultDcb();
    d.fOutX = 1;
    ASSERT_TRUE(theReg->WriteBinary(GetAutoSeekSettingPath(kPort).c_str(), "COMMDCB", &d, sizeof d));
    ASSERT_TRUE(Open());
    ASSERT_TRUE(pty.Write("\x13"));
    // Wait until the stop has reached the tty.
    for (int i = 0; i < 2000; ++i) {
      pollfd pfd{KvPortFd(ch), POLLOUT, 0};
      // With a time-out of 0, poll returns 0 as soon as the tty is no longer writable, which is
      // the sign that the XOFF has taken effect.
      if (poll(&pfd, 1, 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DrainNotes();
  }
};

TEST_F(SerialStalled, SendFailsWhenTheLineTakesNothingForASecondPerByte) {
  const auto start = Clock::now();
  EXPECT_EQ(SendSerialData(ch, "x", 1), 0);
  EXPECT_GE(MsSince(start), 900);
  EXPECT_EQ(DrainErrors(),
            std::vector<std::string>{"Communication error (110): " + std::string(std::strerror(ETIMEDOUT)) + "\n"});
  EXPECT_NE(LogText().find("(WriteFile, 0 bytes)"), std::string::npos);
  EXPECT_FALSE(KvFlagGet(ch->bAbort)) << "a slow line is not a broken one";
  // XON lets the next send through.
  ASSERT_TRUE(pty.Write("\x11"));
  EXPECT_EQ(SendSerialData(ch, "y", 1), 1);
  EXPECT_EQ(pty.Read(1, 1000), "y");
}

TEST_F(SerialStalled, StopEndsAStalledSendAtOnceWithoutAnError) {
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RaiseChannelFlag(ch, ch->bCancel);
  });
  const auto start = Clock::now();
  EXPECT_EQ(SendSerialData(ch, "abcdefgh", 8), 0);  // would take 8 s
  EXPECT_LT(MsSince(start), 4000);
  host.join();
  // A stop asked for by the host is not a line fault, so unlike the time-out it reports nothing.
  EXPECT_TRUE(DrainErrors().empty());
}

// ---------------------------------------------------------------------------
// The broken-line latch
// ---------------------------------------------------------------------------
TEST_F(SerialWait, VanishedLineLatchesAbort) {
  pty.Vanish();
  BYTE end = 0xFF;
  const auto start = Clock::now();
  // A broken line gives the same result as a cancel; bAbort is what tells the two apart.
  EXPECT_EQ(WaitForSerialData(ch, -1, end, 10000), KV_WAIT_STOPPED);
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_TRUE(KvFlagGet(ch->bAbort));
  EXPECT_EQ(+ch->dwLastError, (DWORD)EIO);
  EXPECT_EQ(SendSerialData(ch, "x", 1), 0);
  const auto errors = DrainErrors();
  ASSERT_FALSE(errors.empty());
  // rfind with position 0 tests for a prefix only, so the system's wording after the number does
  // not matter.
  EXPECT_EQ(errors.front().rfind("Communication error (5): ", 0), 0u) << errors.front();
}

TEST_F(SerialWait, VanishedLineFailsTheSend) {
  pty.Vanish();
  // No wait has run before, so the send has to discover the broken line and set the latch by
  // itself.
  EXPECT_EQ(SendSerialData(ch, "abc", 3), 0);
  EXPECT_TRUE(KvFlagGet(ch->bAbort));
}

TEST_F(SerialWait, AbortLatchStopsEverySendAndWaitUntilCleared) {
  // The error is only reported, while the pseudo-terminal stays intact. What follows therefore
  // tests the latch itself and not a dead line.
  ReportCommError(ch, "WriteFile", EIO);
  ASSERT_TRUE(KvFlagGet(ch->bAbort));
  pty.Write("\x06");
  BYTE end = 0xFF;
  // The second round shows that a refused call does not use up the latch.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(SendSerialData(ch, "x", 1), 0);
    EXPECT_EQ(WaitForSerialData(ch, -1, end, 5000), KV_WAIT_STOPPED);
  }
  EXPECT_EQ(pty.Read(1, 100), "") << "nothing may go out on a broken line";
  KvFlagSet(ch->bAbort, 0);
  EXPECT_EQ(SendSerialData(ch, "y", 1), 1);
  EXPECT_EQ(pty.Read(1, 1000), "y");
  // The ACK written while the latch was set is still there: the refused waits did not read it
  // away.
  EXPECT_EQ(WaitForSerialData(ch, -1, end, 2000), KV_WAIT_OK);
  EXPECT_EQ(end, KV_ACK);
}

struct ErrorCase {
  int code;
  bool breaksLine;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "errno " << c.code; }

class SerialErrorClass : public PtyChannel, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SerialErrorClass, ReportedWithItsTextAndLatchOnlyWhenTheLineIsGone) {
  const ErrorCase& c = GetParam();
  ReportCommError(ch, "ReadFile", static_cast<DWORD>(c.code));
  EXPECT_EQ(+ch->dwLastError, static_cast<DWORD>(c.code));
  // EIO, ENXIO, ENODEV and EBADF mean that the device or descriptor is gone. The other codes can
  // occur on a working line and must not block later calls.
  EXPECT_EQ(KvFlagGet(ch->bAbort) != 0, c.breaksLine);
  const std::string text = std::strerror(c.code);
  const auto errors = DrainErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Communication error (" + std::to_string(c.code) + "): " + text + "\n");
  // The log line also names the failed call, which the message to the host leaves out.
  EXPECT_NE(LogText().find("Error: Communication error (" + std::to_string(c.code) + ") (ReadFile): " + text),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Errno, SerialErrorClass,
                         ::testing::Values(ErrorCase{EIO, true}, ErrorCase{ENXIO, true}, ErrorCase{ENODEV, true},
                                           ErrorCase{EBADF, true}, ErrorCase{EINVAL, false},
                                           ErrorCase{ETIMEDOUT, false}, ErrorCase{EAGAIN, false}),
                         kvtest::PrintedName());

TEST_F(SerialOpen, LineErrorsInOrderAndSilentWhileProbing) {
  // Framing 0x08, break 0x10 and parity 0x04 add up to the 1C in the first message. The texts
  // follow in a fixed order, break before framing before parity, whatever order the flags are
  // written in.
  ReportLineErrors(ch, CE_FRAME | CE_BREAK | CE_RXPARITY);
  const std::vector<std::string> want = {"error detected: 1C\n", "The hardware detected a break condition\n",
                                         "The hardware detected a framing error\n",
                                         "The hardware detected a parity error\n"};
  EXPECT_EQ(DrainErrors(), want);
  ch->bNoErrorReport = 1;
  ReportLineErrors(ch, CE_OVERRUN);
  EXPECT_TRUE(DrainErrors().empty());
}

// ---------------------------------------------------------------------------
// Baud changes
// ---------------------------------------------------------------------------
class SerialBaud : public SerialWait, public ::testing::WithParamInterface<DWORD> {};

TEST_P(SerialBaud, EveryAutoSeekRateIsSetOnTheTty) {
  const DWORD rate = GetParam();
  ASSERT_EQ(ModifySerialBaud(ch, rate), 1);
  EXPECT_EQ(+ch->dwBaud, rate);
  termios tio;
  // Both ends of a pseudo-terminal share one set of terminal settings, so the master shows what
  // was set on the slave.
  ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
  // termios speeds are codes, not necessarily rates, so they are converted before comparing.
  EXPECT_EQ(kv::SpeedToBaud(cfgetospeed(&tio)), rate);
  DCB now;
  ASSERT_EQ(GetSerialState(ch, &now), 1);
  EXPECT_EQ(+now.BaudRate, rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialBaud,
                         ::testing::Values(115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 600, 300, 150, 110),
                         kvtest::PrintedName());

TEST_F(SerialWait, BaudLeftAloneOnFixedLinesAndRefusedWithoutTermiosSpeed) {
  ch->bFixedBaud = 1;
  // Success here means only that nothing went wrong: dwBaud keeps its 9600, so a caller cannot
  // take 1 as proof of the new rate.
  EXPECT_EQ(ModifySerialBaud(ch, 57600), 1);
  EXPECT_EQ(+ch->dwBaud, 9600u);
  EXPECT_NE(LogText().find("ModifySerialBaud, with modem/USB fixed baudrate, do nothing\n"), std::string::npos);
  ch->bFixedBaud = 0;

  // There is no termios constant for 14400. The call fails, but the old rate stays recorded and
  // the line remains usable.
  EXPECT_EQ(ModifySerialBaud(ch, 14400), 0);
  EXPECT_EQ(+ch->dwBaud, 9600u);
  EXPECT_FALSE(KvFlagGet(ch->bAbort));
  EXPECT_NE(LogText().find("ModifySerialBaud, comm call failed!\n"), std::string::npos);

  // A USB channel's device is not touched.
  ch->nMedia = 2;
  EXPECT_EQ(ModifySerialBaud(ch, 57600), 1);
  // Put back to the serial medium, since the port is still open and has to be closed as one.
  ch->nMedia = 1;
  termios tio;
  ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
  // Read from the tty itself: none of the three calls above may have changed its speed.
  EXPECT_EQ(cfgetospeed(&tio), (speed_t)B9600);
}

}  // namespace
