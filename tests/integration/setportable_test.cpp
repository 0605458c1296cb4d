// Setting the line parameters and the clock of simulated portables: the
// parameter text each model gets, the requests refused before anything is
// sent, and both sides of the line after an accepted rate.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/support.h"
#include "support/simframes.h"
#include "support/simhost.h"
#include "support/transfer_files.h"

namespace {

using kvtest::Join;
using kvtest::SimHost;

// Test cases show by their names.
template <class Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  // The decltype return type admits only types that have a member called name, so test parameters
  // print as their case name and other types keep their usual output.
  return os << c.name;
}

// Asks the library for the section, so the tests read and change the same COMMDCB and
// PORTABLE_BAUD values that it uses for this port.
std::string Section(const std::string& port) { return GetAutoSeekSettingPath(port.c_str()); }

// Counts warning beeps while it lives.
struct BeepCounter {
  int beeps = 0;
  BeepCounter() {
    // A lambda without captures can serve as a plain callback; the counter therefore arrives
    // through self and must stay at its address while hooked. Beeps of other types add nothing.
    SetBeepHook([](UINT type, void* self) { static_cast<BeepCounter*>(self)->beeps += type == MB_ICONWARNING; }, this);
  }
  // Unhooks before the object goes, since a later beep would otherwise write to a dead counter.
  ~BeepCounter() { SetBeepHook(nullptr, nullptr); }
};

// A connected portable and the requests sent to it.
class SetPortableTest : public ::testing::Test {
 protected:
  // maxBaud is the limit of the simulated portable, not of the host: a lower value lets a request
  // reach the portable and be refused there.
  void Open(const char* model, DWORD maxBaud = 115200) {
    kvsim::Config cfg;
    cfg.model = model;
    cfg.max_baud = maxBaud;
    cfg.disk_dir = host_.MakeDir("disk");
    port_ = host_.AddPortable(cfg);
    cps_ = kvtest::ConnectFresh(host_, port_);
    ASSERT_NE(cps_, nullptr) << Join(host_.Errors());
  }

  // Runs one request as the host queues it; the two tasks have ended. (A
  // task dropped behind a failed one never ends: waiting for the queue to
  // run empty, not for two ends, shows that at once, with the line's log.)
  void Run(const TAG_SETPORTABLEDATA& request) {
    // SetPortable takes a pointer to non-const data, so it gets a copy and the caller's request,
    // often a shared test parameter, stays as it was.
    TAG_SETPORTABLEDATA copy = request;
    ASSERT_EQ(SetPortable(cps_, &copy), 1);
    ASSERT_TRUE(host_.WaitIdle(cps_)) << Join(host_.Errors());
    const std::string log = host_.LogText(cps_);
    // The count must be exactly two, so a test that calls Run again clears the recorder first. On
    // failure only the last 4000 characters of the log are shown.
    ASSERT_EQ(host_.Host().Count(KVN_TASK_END), 2) << Join(host_.Errors()) << "\n"
                                                   << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  // Rewrites the saved line settings with other data bits, parity and stop bits.
  void SaveLine(BYTE byteSize, BYTE parity, BYTE stopBits) {
    // Needs a connection made by Open, as it edits the block already stored for the port.
    // GetBinary hands over an array that is released here with delete[].
    BYTE* data = nullptr;
    UINT size = 0;
    ASSERT_TRUE(theReg->GetBinary(Section(port_).c_str(), "COMMDCB", &data, &size));
    DCB dcb{};
    // Checked before the memcpy, which would read past the end of a shorter block.
    ASSERT_EQ(size, sizeof dcb);
    memcpy(&dcb, data, sizeof dcb);
    delete[] data;
    // Only these three fields change; the rest of the stored DCB is written back as it was read.
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    theReg->WriteBinary(Section(port_).c_str(), "COMMDCB", &dcb, sizeof dcb);
  }

  // Gives 0 when no rate is stored, which no expected rate equals.
  DWORD StoredBaud() { return theReg->GetInt(Section(port_).c_str(), "PORTABLE_BAUD", 0); }
  std::vector<std::string> Sent(const char* code) { return kvtest::CommandData(host_.Sim(port_), code); }

  SimHost host_;
  std::string port_;
  TAG_CMUPARAMS* cps_ = nullptr;
};

// The zeroed structure leaves bSetTime off, so the request concerns the line alone.
TAG_SETPORTABLEDATA LineRequest(DWORD baud) {
  TAG_SETPORTABLEDATA r{};
  r.bSetComm = 1;
  r.dwBaud = baud;
  return r;
}

// Leaves bSetComm off; a test that wants both sets it and dwBaud afterwards. The time is 14
// digits, year to second, and is passed on unchecked so that bad ones can be tried.
TAG_SETPORTABLEDATA ClockRequest(const char* time) {
  TAG_SETPORTABLEDATA r{};
  r.bSetTime = 1;
  snprintf(r.szTime, sizeof r.szTime, "%s", time);
  return r;
}

// ---------------------------------------------------------------------------
// The parameter text of each model
// ---------------------------------------------------------------------------
struct TextCase {
  const char* name;
  const char* model;
  DWORD baud;
  // These go into the saved line settings through SaveLine; the request itself is given only the
  // rate.
  BYTE byteSize, parity, stopBits;
  // The text starts with rate code, stop bits, data bits and parity: 19200 with 7 data bits, even
  // parity and 2 stop bits gives 827E. The codes here run from 6 for 4800 to A for 57600, and the
  // rest depends on the model.
  const char* text;
};

class SetPortableText : public SetPortableTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SetPortableText, ReachesThePortable) {
  const TextCase& c = GetParam();
  Open(c.model);
  // Comes after Open, which needs the port's settings stored, and before Run, whose text is built
  // from them.
  SaveLine(c.byteSize, c.parity, c.stopBits);
  Run(LineRequest(c.baud));
  EXPECT_EQ(Sent("C"), std::vector<std::string>{c.text});
  // The simulator listening at the asked rate shows that it understood the text, not merely
  // received it.
  EXPECT_EQ(host_.Sim(port_).GetStatus().listen_baud, c.baud) << Join(host_.Errors());
}

INSTANTIATE_TEST_SUITE_P(
    Models, SetPortableText,
    ::testing::Values(TextCase{"KV510_9600_8N1", "KV-510", 9600, 8, NOPARITY, ONESTOPBIT, "718NFMA  d"},
                      TextCase{"KV510_57600", "KV-510", 57600, 8, NOPARITY, ONESTOPBIT, "A18NFMA  d"},
                      TextCase{"KV510_7E2", "KV-510", 19200, 7, EVENPARITY, TWOSTOPBITS, "827EFMA  d"},
                      TextCase{"NM250", "NM-250", 4800, 8, NOPARITY, ONESTOPBIT, "618NMA02"},
                      TextCase{"KV310_Odd", "KV-310", 9600, 8, ODDPARITY, ONESTOPBIT, "718OMA04N"},
                      TextCase{"LX380", "LX-380", 38400, 8, NOPARITY, ONESTOPBIT, "918NMA100F"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Requests refused before anything is sent
// ---------------------------------------------------------------------------
enum class Saved { kAsConnected, kNone, kShort };

struct RefusedCase {
  const char* name;
  const char* model;
  TAG_SETPORTABLEDATA request;
  // What is done to the stored COMMDCB between the connection and the request.
  Saved saved;
};

class SetPortableRefused : public SetPortableTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SetPortableRefused, SendsNothingAndFails) {
  const RefusedCase& c = GetParam();
  Open(c.model);
  if (c.saved == Saved::kNone) theReg->DeleteValue(Section(port_).c_str(), "COMMDCB");
  if (c.saved == Saved::kShort) {
    // Too short to be a DCB, so the value exists but cannot supply the line settings.
    const BYTE block[20] = {20};
    theReg->WriteBinary(Section(port_).c_str(), "COMMDCB", block, sizeof block);
  }
  // Created after the connection, so only beeps of the request count.
  BeepCounter beeps;
  Run(c.request);
  EXPECT_EQ(host_.Errors(), std::vector<std::string>{"Set portable failed!\n"});
  EXPECT_TRUE(Sent("C").empty());
  EXPECT_TRUE(Sent("M").empty());
  EXPECT_EQ(beeps.beeps, 1);
  // A refusal leaves the channel and the stored rate at the 9600 of the connection.
  EXPECT_EQ(cps_->pChannel->dwBaud, 9600u);
  EXPECT_EQ(StoredBaud(), 9600u);
  EXPECT_FALSE(cps_->pChannel->bTaskOk);
}

// The simulator's limit is 115200 here, so the refusals by rate are the host's own: 57600 has a
// code on the KV-510 but is too high for the KV-310, and 115200 fails on the KV-510 too.
INSTANTIATE_TEST_SUITE_P(
    Requests, SetPortableRefused,
    ::testing::Values(RefusedCase{"NothingAsked", "KV-510", {}, Saved::kAsConnected},
                      RefusedCase{"NoSavedLine", "KV-510", LineRequest(19200), Saved::kNone},
                      RefusedCase{"SavedLineNotADcb", "KV-510", LineRequest(19200), Saved::kShort},
                      RefusedCase{"KV310Above38400", "KV-310", LineRequest(57600), Saved::kAsConnected},
                      RefusedCase{"RateWithoutCode", "KV-510", LineRequest(115200), Saved::kAsConnected}),
    [](const auto& info) { return std::string(info.param.name); });

// Both parts of the request are valid in themselves; the model alone keeps them from being sent.
TEST_F(SetPortableTest, OtherFamiliesAreNotAsked) {
  Open("KV-610");
  BeepCounter beeps;
  TAG_SETPORTABLEDATA both = ClockRequest("20260101000000");
  both.bSetComm = 1;
  both.dwBaud = 19200;
  Run(both);
  EXPECT_TRUE(Sent("C").empty());
  EXPECT_TRUE(Sent("M").empty());
  EXPECT_EQ(beeps.beeps, 1);
  EXPECT_FALSE(cps_->pChannel->bTaskOk);
}

// ---------------------------------------------------------------------------
// The line after a request
// ---------------------------------------------------------------------------
struct RateCase {
  const char* name;
  DWORD maxBaud;  // highest rate the portable accepts
  DWORD asked;
  DWORD rate;  // where both sides run afterwards
};

class SetPortableRate : public SetPortableTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(SetPortableRate, BothSidesRunAtTheAgreedRate) {
  const RateCase& c = GetParam();
  Open("KV-510", c.maxBaud);
  Run(LineRequest(c.asked));
  // Asking 38400 of a portable limited to 9600 leaves the rate at 9600, which differs from the
  // rate asked and so expects the failure text and no "Done".
  bool accepted = c.rate == c.asked;
  EXPECT_EQ(host_.Errors(), accepted ? std::vector<std::string>{} : std::vector<std::string>{"Set portable failed!\n"});
  EXPECT_EQ(host_.Texts(KVN_STATUS), accepted ? std::vector<std::string>{"Done\n"} : std::vector<std::string>{});
  EXPECT_EQ(cps_->pChannel->dwBaud, c.rate);
  EXPECT_EQ(host_.Sim(port_).GetStatus().listen_baud, c.rate);
  EXPECT_EQ(host_.Sim(port_).GetStatus().host_baud, c.rate);
  EXPECT_EQ(StoredBaud(), c.rate);

  // The next request finds the portable at that rate.
  host_.Host().Clear();
  // A clock that arrives shows that the two sides really understand each other at the rate checked
  // above.
  Run(ClockRequest("20260315081500"));
  EXPECT_EQ(host_.Sim(port_).GetStatus().clock, "20260315081500") << Join(host_.Errors());
}

INSTANTIATE_TEST_SUITE_P(Rates, SetPortableRate,
                         ::testing::Values(RateCase{"Accepted", 115200, 19200, 19200},
                                           RateCase{"RefusedByPortable", 9600, 38400, 9600}),
                         [](const auto& info) { return std::string(info.param.name); });

// The clock alone decides when it is set with the line.
struct ClockCase {
  const char* name;
  const char* model;
  DWORD maxBaud;
  // Whether the line parameters go out at all, not whether the portable accepts them.
  bool lineSent;
};

class SetPortableClock : public SetPortableTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(SetPortableClock, SetClockMakesTheRequestSucceed) {
  const ClockCase& c = GetParam();
  Open(c.model, c.maxBaud);
  TAG_SETPORTABLEDATA both = ClockRequest("20251224183000");
  both.bSetComm = 1;
  both.dwBaud = 19200;
  Run(both);
  // With a limit of 9600 the KV-510 is sent the 19200 request and refuses it, yet the clock still
  // goes out and the task counts as successful without an error.
  EXPECT_EQ(Sent("C").size(), c.lineSent ? 1u : 0u);
  EXPECT_EQ(Sent("M"), std::vector<std::string>{"20251224183000"});
  EXPECT_EQ(host_.Sim(port_).GetStatus().clock, "20251224183000");
  EXPECT_TRUE(host_.Errors().empty()) << Join(host_.Errors());
  EXPECT_EQ(host_.Reports().back(), "Set time to 2025/12/24 18:30:00\n");
  EXPECT_TRUE(cps_->pChannel->bTaskOk);
}

// A clock time that is none is refused on the host's thread: nothing is
// queued, nothing reaches the portable; the family routine refuses it too.
TEST_F(SetPortableTest, ATimeThatIsNoneIsRefused) {
  Open("KV-510");
  // In turn: year and month out of range or impossible days, 13 digits, a letter, hour 24 with
  // minute 60, the second before 1980, the first one of 2100, and no text.
  for (const char* time : {"00000101000000", "20250230120000", "2025122418300", "2025122418300x", "20251224246000",
                           "19791231235959", "21000101000000", ""}) {
    SCOPED_TRACE(time);
    TAG_SETPORTABLEDATA request = ClockRequest(time);
    EXPECT_EQ(SetPortable(cps_, &request), 0);
    EXPECT_EQ(KvIsPortableTime(time), 0);
  }
  // Lets anything queued by mistake start before the starts are counted.
  ASSERT_TRUE(host_.WaitIdle(cps_));
  EXPECT_EQ(host_.Host().Count(KVN_TASK_START), 0);
  TAG_SETPORTABLEDATA request = ClockRequest("00000101000000");
  // Calls the family routine directly on the channel, past the check in SetPortable, to show that
  // it refuses by itself.
  EXPECT_EQ(kvtest::RunOnChannel(cps_, [&](TAG_CMUCHANNEL* ch) { return _SetPortableKV510(ch, &request); }).result, 0);
  EXPECT_TRUE(Sent("M").empty());
  // The first and last seconds of the accepted range, and a leap day.
  for (const char* time : {"19800101000000", "20240229235959", "20991231235959"}) EXPECT_EQ(KvIsPortableTime(time), 1);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SetPortableClock,
                         ::testing::Values(ClockCase{"WinCEIgnoresTheLine", "WinCE", 115200, false},
                                           ClockCase{"LineRefusedClockSet", "KV-510", 9600, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
