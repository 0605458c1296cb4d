// The exchange registry, the settings an exchange loads, pacing, and the
// retry rules that do not need a portable: a channel without a medium fails
// every send at once, so each attempt is one failed exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/notify.h"
#include "platform/state.h"
#include "protocol/exchange.h"
#include "support/casename.h"
#include "support/hostrecorder.h"
#include "support/library_env.h"
#include "support/pauseclock.h"

namespace {

// A channel on the recorder's window, not opened on any port.
struct TestChannel {
  // CloseChannel takes this block and not the channel itself, so it must live as long as the
  // channel does.
  TAG_CMUPARAMS params{};
  TAG_CMUCHANNEL* ch = nullptr;

  // The port is never opened. Its name and the USB flag are set by hand after OpenChannel, so that
  // BeginExchange finds the settings of the right medium: "USB1" matches on its first three
  // characters, "COM1" does not.
  TestChannel(HWND hWnd, const char* port) {
    ch = OpenChannel(hWnd, "A::\\", KV_MODEL_KV510);
    snprintf(ch->szPort, sizeof ch->szPort, "%s", port);
    ch->bUsb = strncmp(port, "USB", 3) == 0;
    params.pChannel = ch;
  }
  ~TestChannel() { CloseChannel(&params); }
};

// Counts the registered channels of the whole process under the protocol lock, so an entry that an
// earlier test left behind would show up here too.
int ActiveCount() {
  std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
  return kv::Registry().activeCount;
}

class ExchangeRegistryTest : public kvtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    host_ = std::make_unique<kvtest::HostRecorder>();
  }
  // Reverse order of SetUp: the recorder goes while the library environment it was made in still
  // stands.
  void TearDown() override {
    host_.reset();
    LibraryTest::TearDown();
  }
  // Waits until n notifications of code arrived; how many there are.
  int CountOnceAtLeast(int code, int n) {
    // The result of the wait is ignored on purpose: after a time-out the count below is simply too
    // low and the caller's check fails. It is taken afresh, so notifications beyond n that have
    // arrived show as well.
    host_->WaitFor(
        [&](const std::vector<kvtest::Note>& notes) {
          return std::count_if(notes.begin(), notes.end(), [&](const kvtest::Note& x) { return x.code == code; }) >= n;
        },
        5000);
    return host_->Count(code);
  }
  std::unique_ptr<kvtest::HostRecorder> host_;
};

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
TEST_F(ExchangeRegistryTest, RegistersOnceAndUnregistersOnce) {
  TestChannel a(host_->Window(), "COM1");
  TestChannel b(host_->Window(), "COM2");
  const int slot = BeginExchange(a.ch);
  EXPECT_GE(slot, 0);
  // Registering a channel twice gives back the slot it already holds and leaves the count at 1.
  EXPECT_EQ(BeginExchange(a.ch), slot);
  EXPECT_EQ(ActiveCount(), 1);
  EXPECT_NE(BeginExchange(b.ch), slot);
  EXPECT_EQ(ActiveCount(), 2);
  EndExchange(a.ch);
  // The unary plus makes a promoted temporary of the field, so the macro binds to a plain number
  // and not to the member itself.
  EXPECT_EQ(+a.ch->nSlot, -1);
  EXPECT_EQ(ActiveCount(), 1);
  EndExchange(b.ch);
  EXPECT_EQ(ActiveCount(), 0);
}

TEST_F(ExchangeRegistryTest, EndingAnUnregisteredChannelStillPostsAndReleasesTheStatusLine) {
  TestChannel a(host_->Window(), "COM1");
  // The status text makes this window the owner of the status line although the channel has no
  // slot. EndExchange must therefore release the line without relying on a registration.
  TaskStatus0(a.ch, "busy");
  ASSERT_EQ(kv::StatusLineOwner(), host_->Window());
  EndExchange(a.ch);
  EXPECT_EQ(ActiveCount(), 0);
  EXPECT_EQ(kv::StatusLineOwner(), nullptr);
  EXPECT_EQ(CountOnceAtLeast(KVN_EXCHANGE_END, 1), 1);
}

TEST_F(ExchangeRegistryTest, AFullTableLeavesTheChannelUnregistered) {
  std::vector<std::unique_ptr<TestChannel>> channels;
  for (int i = 0; i < kv::kMaxActiveChannels; ++i) {
    channels.push_back(std::make_unique<TestChannel>(nullptr, "COM1"));
    // Slots are handed out from 0 upwards. The check needs an empty table at the start: a channel
    // still registered from elsewhere would shift the numbers and fail it.
    ASSERT_EQ(BeginExchange(channels.back()->ch), i);
  }
  TestChannel extra(nullptr, "COM1");
  EXPECT_EQ(BeginExchange(extra.ch), -1);
  EXPECT_EQ(ActiveCount(), kv::kMaxActiveChannels);
  // It still got its settings.
  EXPECT_EQ(+extra.ch->nRetry, 3);
  for (auto& c : channels) EndExchange(c->ch);
  EXPECT_EQ(ActiveCount(), 0);
}

// ---------------------------------------------------------------------------
// Settings of an exchange
// ---------------------------------------------------------------------------
struct SettingsCase {
  const char* title;
  const char* port;
  int storedTimeout;  // 0: none stored
  int retry, timingRetry, between, replyAck, timeout;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.title; }

// The fixture already derives from the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class ExchangeSettingsTest : public ExchangeRegistryTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(ExchangeSettingsTest, LoadsPerMediumDefaultsAndRaisesShortTimeouts) {
  const SettingsCase& c = GetParam();
  // Must be written before BeginExchange, which loads the settings into the channel. A stored 2000
  // comes out as 5000, the lowest time-out an exchange takes here, while 7000 stays.
  if (c.storedTimeout) theReg->WriteInt(GetComPortSettingPath(c.port).c_str(), "TIMING_TIMEOUT", c.storedTimeout);
  TestChannel t(nullptr, c.port);
  BeginExchange(t.ch);
  EXPECT_EQ(+t.ch->nRetry, c.retry);
  EXPECT_EQ(+t.ch->nTimingRetry, c.timingRetry);
  EXPECT_EQ(+t.ch->nTimingBetween, c.between);
  EXPECT_EQ(+t.ch->nTimingReplyAck, c.replyAck);
  EXPECT_EQ(+t.ch->nTimeout, c.timeout);
  // From here on the expected values are the same for serial and USB, so they are not part of the
  // table.
  EXPECT_EQ(+t.ch->nConcThreshold, 15);
  EXPECT_EQ(+t.ch->bPacing, 1);
  EXPECT_EQ(+t.ch->nSoloRatio, 10);
  EndExchange(t.ch);
}

INSTANTIATE_TEST_SUITE_P(Media, ExchangeSettingsTest,
                         ::testing::Values(SettingsCase{"serial defaults", "COM1", 0, 3, 100, 50, 50, 5000},
                                           SettingsCase{"USB defaults", "USB1", 0, 3, 5, 0, 0, 5000},
                                           SettingsCase{"short time-out raised", "COM1", 2000, 3, 100, 50, 50, 5000},
                                           SettingsCase{"long time-out kept", "COM1", 7000, 3, 100, 50, 50, 7000}),
                         kvtest::CaseTitle());

// ---------------------------------------------------------------------------
// Retries without a portable
// ---------------------------------------------------------------------------
struct RetryCase {
  const char* title;
  const char* port;
  int partners;        // other registered channels
  int maxConcurrents;  // "USB_MAXCONCURRENTS"
  int attempts;
  bool overRetry;  // "? Over retry!" reported
  int pauses;      // retry pauses asked, each "TIMING_RETRY" from the last reply
  int soloRatio;   // at the end, from 70: concurrent, back to 10 and 30 more per failed attempt
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.title; }

class ExchangeRetryTest : public ExchangeRegistryTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ExchangeRetryTest, AttemptsAndPauses) {
  const RetryCase& c = GetParam();
  theReg->WriteInt("Settings", "USB_MAXCONCURRENTS", c.maxConcurrents);
  home().Reload();
  // Written after the reload and still in force, because BeginExchange reads the pacing of the
  // medium for each channel. Both media get 20, so one expected pause length fits every row.
  theReg->WriteInt("Protocol\\Multipoint\\COM", "TIMING_RETRY", 20);
  theReg->WriteInt("Protocol\\Multipoint\\USB", "TIMING_RETRY", 20);
  std::vector<std::unique_ptr<TestChannel>> partners;
  // The partners never send. Being registered is enough to put the channel under test into
  // concurrent mode, and they stay registered until its exchange has ended.
  for (int i = 0; i < c.partners; ++i) {
    partners.push_back(std::make_unique<TestChannel>(nullptr, "COM2"));
    BeginExchange(partners.back()->ch);
  }
  TestChannel t(host_->Window(), c.port);
  BeginExchange(t.ch);
  t.ch->nPacketNo = 7;
  t.ch->nSoloRatio = 70;  // as an earlier command left it
  // Has to exist before the send, since it takes over the retry pauses and records them instead of
  // letting the test sleep.
  kvtest::SteppedPauses clock;
  EXPECT_EQ(SendCmdRetry(t.ch, PC_GETFILELENGTH, "X.DAT", -1, false, true, 1, KV_ETX), 0);
  EXPECT_EQ(+t.ch->nAttempt, c.attempts);
  EXPECT_EQ(+t.ch->nRetriesTotal, c.attempts);
  EXPECT_EQ(+t.ch->nSoloRatio, c.soloRatio);
  // No reply came, so each pause is whole.
  EXPECT_EQ(clock.AskedOf(t.ch), std::vector<kvtest::SteppedPauses::Asked>(c.pauses, {t.ch, 20, true}));
  // On a serial port there is one pause fewer than attempts, as none follows the last one: 20
  // attempts give 19 pauses, 380 ms in all. The USB row asks for none.
  EXPECT_EQ(clock.SleptTotal(), static_cast<DWORD>(20 * c.pauses));
  EndExchange(t.ch);
  // One packet-sent notification per attempt, then the end of the exchange.
  CountOnceAtLeast(KVN_EXCHANGE_END, 1);
  // An exact count is possible only after the wait for the end of the exchange, which is posted
  // behind the packet notifications.
  EXPECT_EQ(host_->Count(KVN_PACKET_SENT), c.attempts);
  const auto reports = host_->Texts(KVN_REPORT);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), std::string("? Over retry! #7")), c.overRetry ? 1 : 0);
  EXPECT_EQ(host_->Count(KVN_ACTIVITY_UPDATE) > 0, c.pauses > 0);
  for (auto& p : partners) EndExchange(p->ch);
}

// A second channel raises the attempts from 3 to 20 and the solo ratio to 10 + 600 = 610. A limit
// of one exchange at a time brings the attempts back to 3, but the ratio still grows, to 100,
// because the partner is registered all the same.
INSTANTIATE_TEST_SUITE_P(Channels, ExchangeRetryTest,
                         ::testing::Values(RetryCase{"one serial channel", "COM1", 0, 10, 3, false, 2, 70},
                                           RetryCase{"one USB channel", "USB1", 0, 10, 3, false, 0, 70},
                                           RetryCase{"two channels", "COM1", 1, 10, 20, true, 19, 10 + 30 * 20},
                                           RetryCase{"two channels, one exchange at a time", "COM1", 1, 1, 3, false, 2,
                                                     10 + 30 * 3}),
                         kvtest::CaseTitle());

struct StopCase {
  const char* title;
  // A pointer to member, so that each row names its flag and the loop applies it to a fresh
  // channel.
  uint8_t TAG_CMUCHANNEL::*flag;  // raised before the call
  // 0 where the flag is honoured before the first packet, 1 where it is looked at only after an
  // attempt has failed.
  int packets;                    // attempts made
  const char* report;
};

TEST_F(ExchangeRegistryTest, NoRetryAfterAStopABrokenLineOrAnUnknownCommand) {
  const StopCase cases[] = {
      {"cancel", &TAG_CMUCHANNEL::bCancel, 0, nullptr},
      {"broken line", &TAG_CMUCHANNEL::bAbort, 0, nullptr},
      {"stop", &TAG_CMUCHANNEL::bStopTask, 1, nullptr},
      {"unknown command", &TAG_CMUCHANNEL::bUnknownCmd, 1, "Error: Transfer aborted!"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Each row gets its own recorder, as the counts below would otherwise include the packets and
    // reports of the rows before it.
    kvtest::HostRecorder host;
    TestChannel t(host.Window(), "COM1");
    BeginExchange(t.ch);
    RaiseChannelFlag(t.ch, t.ch->*c.flag);
    EXPECT_EQ(SendCmdRetry(t.ch, PC_GETFILELENGTH, "X.DAT", -1, false, true, 1, KV_ETX), 0);
    // Stays 0 even in the rows that sent one packet: an attempt ended by a flag does not enter the
    // retry total, unlike the plain failures in AttemptsAndPauses.
    EXPECT_EQ(+t.ch->nRetriesTotal, 0);
    EndExchange(t.ch);
    ASSERT_TRUE(host.WaitForCode(KVN_EXCHANGE_END, 5000));
    EXPECT_EQ(host.Count(KVN_PACKET_SENT), c.packets);
    const auto reports = host.Texts(KVN_REPORT);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), std::string(c.report ? c.report : "")), c.report ? 1 : 0);
  }
}

TEST_F(ExchangeRegistryTest, NothingToSendIsAFailureWithoutAnAttempt) {
  TestChannel t(host_->Window(), "COM1");
  BeginExchange(t.ch);
  t.ch->nModel = KV_MODEL_NONE;  // no framing: no packet can be built
  // Five bytes: the four characters and the terminating NUL.
  memcpy(t.ch->szPortable, "*::\\", 5);
  EXPECT_EQ(SendCmdRetry(t.ch, PC_GETFILELENGTH, "X.DAT", -1, false, true, 1, KV_ETX), 0);
  EndExchange(t.ch);
  CountOnceAtLeast(KVN_EXCHANGE_END, 1);
  EXPECT_EQ(host_->Count(KVN_PACKET_SENT), 0);
}

// ---------------------------------------------------------------------------
// Pacing
// ---------------------------------------------------------------------------
struct PaceCase {
  const char* title;
  std::vector<DWORD> othersAvg;  // each other channel: its exchange estimate, started just now
  int ownRatio;
  const char* report;  // regex of the report, nullptr: none and no wait
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.title; }

class ExchangePaceTest : public ExchangeRegistryTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(ExchangePaceTest, HoldsBackWhileOthersAreInTheirSoloWindow) {
  const PaceCase& c = GetParam();
  theReg->WriteInt("Settings", "REPORTCTRL", 1);
  kvtest::SteppedPauses clock;
  std::vector<std::unique_ptr<TestChannel>> others;
  for (DWORD avg : c.othersAvg) {
    others.push_back(std::make_unique<TestChannel>(nullptr, "COM2"));
    BeginExchange(others.back()->ch);
    std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
    others.back()->ch->dwAvgExchange = avg;
    // Taken from the same stepped clock that pacing runs on, so no time has passed since the start
    // and the whole window is still to be waited.
    others.back()->ch->dwExchStart = clock.Now();
  }
  TestChannel t(host_->Window(), "COM1");
  BeginExchange(t.ch);
  t.ch->nPacketNo = 4;
  t.ch->nSoloRatio = c.ownRatio;
  // The longest window of the others: 10 per cent of their estimate.
  DWORD longest = 0;
  for (DWORD avg : c.othersAvg) longest = std::max(longest, avg / 10);
  // The result is the longest window, not the sum: 1000 and 1500 give 150, not 250. It is returned
  // even when it is not waited: an estimate of 150 returns 15 while the slept time stays 0. The
  // channel's own ratio of 40 does not change the wait.
  EXPECT_EQ(PaceConcurrent(t.ch), static_cast<int>(longest));
  if (c.report) {
    EXPECT_EQ(clock.SleptTotal(), longest);
    EXPECT_EQ(+t.ch->dwPaceDelay, longest);
    // An assertion, because front() on an empty list of reports would be undefined.
    ASSERT_TRUE(host_->WaitForCode(KVN_REPORT, 5000));
    const std::string text = host_->Texts(KVN_REPORT).front();
    EXPECT_TRUE(std::regex_match(text, std::regex(c.report))) << text;
  } else {
    EXPECT_EQ(clock.SleptTotal(), 0u);
    EXPECT_EQ(+t.ch->dwPaceDelay, 0u);
  }
  EndExchange(t.ch);
  for (auto& o : others) EndExchange(o->ch);
  CountOnceAtLeast(KVN_EXCHANGE_END, 1);
  EXPECT_EQ(host_->Count(KVN_REPORT), c.report ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, ExchangePaceTest,
                         ::testing::Values(
                             // 10 per cent of 150 ms is the 15 ms threshold: not waited.
                             PaceCase{"short window", {150}, 10, nullptr},
                             // 10 per cent of 1000 ms: 100 ms to wait.
                             PaceCase{"one busy channel", {1000}, 10, "-c: #4, r=10, dly=100\n"},
                             PaceCase{"two busy channels", {1000, 1500}, 10, "-c: #4, dly=150, o=2\n"},
                             PaceCase{
                                 "two busy channels after a retry", {1000, 1500}, 40, "-c: #4, r=40, dly=150, o=2\n"},
                             // An estimate of 0 (no good exchange yet) opens no window.
                             PaceCase{"no estimate", {0, 0}, 10, nullptr}),
                         kvtest::CaseTitle());

TEST_F(ExchangeRegistryTest, ABusyChannelBehindAnEmptySlotStillHoldsBack) {
  // Slots: the pacing channel, a channel that has left, a busy channel.
  TestChannel t(host_->Window(), "COM1");
  TestChannel gone(nullptr, "COM2");
  TestChannel busy(nullptr, "COM3");
  ASSERT_EQ(BeginExchange(t.ch), 0);
  ASSERT_EQ(BeginExchange(gone.ch), 1);
  ASSERT_EQ(BeginExchange(busy.ch), 2);
  // Slot 1 is now free while the busy channel keeps slot 2, and the active count is 2. A scan that
  // stopped at the first empty slot, or looked at only as many slots as there are active channels,
  // would miss the busy one.
  EndExchange(gone.ch);
  kvtest::SteppedPauses clock;
  {
    std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
    busy.ch->dwAvgExchange = 1000;  // 10 per cent: 100 ms to wait
    busy.ch->dwExchStart = clock.Now();
  }
  EXPECT_EQ(PaceConcurrent(t.ch), 100);
  EXPECT_EQ(clock.SleptTotal(), 100u);
  EndExchange(busy.ch);
  EndExchange(t.ch);
}

TEST_F(ExchangeRegistryTest, PacingNeedsConcurrentMode) {
  TestChannel t(host_->Window(), "COM1");
  BeginExchange(t.ch);
  // With no other channel registered there is nobody to hold back for, so the result is 0.
  EXPECT_EQ(PaceConcurrent(t.ch), 0);
  EndExchange(t.ch);
}

}  // namespace
