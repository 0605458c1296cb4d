// AutoSeek against simulated portables: each way a portable is found, what
// is remembered for it, the raised line speed, the failure, and the re-check
// before an operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <set>

#include "families/kv715/kv715.h"
#include "media/uploadtarget.h"
#include "platform/clock.h"
#include "platform/support.h"
#include "support/simframes.h"
#include "support/simhost.h"

namespace {

using kvtest::Join;
using kvtest::SimHost;

// Test cases show by their names.
template <class Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  // The return type mentions c.name, so this template drops out for types without such a member
  // and does not get in the way of their own output.
  return os << c.name;
}

// Compared as a whole with the report that follows a failed seek, so each blank and line break
// counts.
const char kHelpText[] =
    "  Please check if the portable is connected to the PC correctly,\n"
    "and if portable is powered on,\n"
    "and if the parameters of the com-ports of the both sides are compatible,\n"
    "and if the portable using multi-point protocol\n"
    "    has been assigned a correct address,\n"
    "and for portable whose title has been customized\n"
    "    make sure to set the title when open the portable window.\n"
    "\n"
    "  To connect LX-430 or KV-430 or KV-410 or KV-510, please warm start the portable.\n"
    "  To connect KV-715 or KV-705, please set the portable at the prompt screen.\n"
    "  To connect KV-810 or KV-830, please make sure the DockRun program is running in the portable.\n"
    "  To connect KV-310, please set the portable at main menu status by pressing the menu button.\n"
    "\n"
    "  You may also try to increase the delay when select com-port.\n"
    "\n";

// Settings are kept per port. The helpers below go through this path, so a test reads and writes
// the same section as the code it checks.
std::string Section(const std::string& port) { return GetAutoSeekSettingPath(port.c_str()); }

// A missing value reads as def. Where 0 is the expected result, pass another default, or a value
// that was never written would pass the check.
DWORD StoredInt(const std::string& port, const char* key, DWORD def = 0) {
  return theReg->GetInt(Section(port).c_str(), key, def);
}

std::string StoredModel(const std::string& port) {
  return theReg->GetString(Section(port).c_str(), "PORTABLE_MODEL", "");
}

void Store(const std::string& port, const char* model, DWORD baud) {
  // With a null model the key is not touched, which is how a case starts without a remembered
  // model; the rate is written in either case.
  if (model) theReg->WriteString(Section(port).c_str(), "PORTABLE_MODEL", model);
  theReg->WriteInt(Section(port).c_str(), "PORTABLE_BAUD", baud);
}

// The last "portable connected" notification the host window got.
std::optional<kvtest::Note> Connection(SimHost& host) {
  // Later notes replace earlier ones, and the result stays empty when the host never heard of a
  // connection. Tests that connect twice clear the notes in between.
  std::optional<kvtest::Note> last;
  for (const auto& n : host.Host().Notes())
    if (n.code == KVN_CONNECTED) last = n;
  return last;
}

// Baud rate of the saved line settings, 0 when none are saved.
DWORD SavedLineBaud(const std::string& port) {
  BYTE* data = nullptr;
  UINT size = 0;
  if (!theReg->GetBinary(Section(port).c_str(), "COMMDCB", &data, &size)) return 0;
  DCB dcb{};
  // Data of another size is not copied, so the structure stays zeroed and the result is 0, as if
  // nothing were saved.
  if (size == sizeof dcb) memcpy(&dcb, data, sizeof dcb);
  // GetBinary hands over an array that the caller has to free.
  delete[] data;
  return dcb.BaudRate;
}

// ---------------------------------------------------------------------------
// The ways a portable is found
// ---------------------------------------------------------------------------
struct FindCase {
  const char* name;
  // What the portable really is and the rate it listens at; the stored pair below is what the host
  // believes at the start. The differences between the two decide which way of seeking is needed.
  const char* simModel;
  DWORD simBaud;
  const char* storedModel;  // null: nothing stored for the portable
  DWORD storedBaud;
  // Model number the connection note must carry, for example 151 for the KV-510 and 131 for the
  // KV-310.
  int model;
  bool missed;  // the host also tried rates the portable does not listen at
};

class AutoSeekFinds : public ::testing::TestWithParam<FindCase> {};

// Checks that the rate agrees in four places, namely channel, portable, stored value and saved
// line settings, and that the stored model is the one found, even where the store began with
// another or none.
TEST_P(AutoSeekFinds, ConnectsAndRemembersRateAndModel) {
  const FindCase& c = GetParam();
  SimHost host;
  kvsim::Config cfg;
  cfg.model = c.simModel;
  cfg.baud = c.simBaud;
  cfg.disk_dir = host.MakeDir("disk");
  std::string port = host.AddPortable(cfg, false);
  // Has to happen before Connect, which starts the seek from the stored values.
  Store(port, c.storedModel, c.storedBaud);

  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << "\n" << host.LogText(cps);
  // The results are read only after the seek task has ended, since a worker thread writes them.
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));

  std::optional<kvtest::Note> connected = Connection(host);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->value, (uint32_t)c.model);
  EXPECT_EQ(connected->text, kvsim::DefaultTitle(c.model));
  EXPECT_EQ(cps->pChannel->dwBaud, c.simBaud);
  EXPECT_EQ(host.Sim(port).GetStatus().host_baud, c.simBaud);
  EXPECT_EQ(StoredInt(port, "PORTABLE_BAUD"), c.simBaud);
  EXPECT_EQ(SavedLineBaud(port), c.simBaud);
  EXPECT_EQ(StoredModel(port), GetPortableModelName(c.model));
  // Read with a default of 1, so the 0 must really have been stored by the seek.
  EXPECT_EQ(StoredInt(port, "AUTODETECTPORTABLE", 1), 0u);
  // The portable's record of requests sent at a rate it does not listen at. It must be empty
  // exactly when the stored rate was right at once, so a needless scan fails the test just as a
  // missing one does.
  EXPECT_EQ(!kvtest::IgnoredRates(host.Sim(port), "\xff\xff\xff").empty(), c.missed);
}

// In the first case model and rate both fit. The second has no model and the wrong rate, 9600
// against 4800. The third knows the model but must look for 19200, and the fourth has the right
// rate but finds a KV-310 where a KV-510 is stored.
INSTANTIATE_TEST_SUITE_P(
    Ways, AutoSeekFinds,
    ::testing::Values(FindCase{"KnownModelAtStoredRate", "KV-510", 19200, "KV-510", 19200, 151, false},
                      FindCase{"NoModelStoredFoundBySeekPasses", "KV-510", 4800, nullptr, 9600, 151, true},
                      FindCase{"RateChangedFoundByBaudScan", "KV-510", 19200, "KV-510", 9600, 151, true},
                      FindCase{"ModelChangedIdentifiedByTitle", "KV-310", 9600, "KV-510", 9600, 131, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With the rate search and the identification both switched off, the stored
// model and rate are taken as they are: nothing goes to the portable.
TEST(AutoSeekStored, DetectionOffSendsNothing) {
  SimHost host;
  kvsim::Config cfg;
  std::string port = host.AddPortable(cfg);
  theReg->WriteInt(Section(port).c_str(), "AUTODETECTBAUDRATE", 0);

  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  std::optional<kvtest::Note> connected = Connection(host);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->value, 151u);
  // The title stays empty because only the portable could have supplied it.
  EXPECT_EQ(connected->text, "");
  EXPECT_EQ(cps->pChannel->dwBaud, 9600u);
  // The strongest form of the check: not one entry in the portable's transcript came from the
  // host.
  for (const auto& e : host.Sim(port).Transcript()) EXPECT_FALSE(e.from_host) << e.summary;
}

TEST(AutoSeekKV715, ProbedOnlyFrom600To19200) {
  SimHost host;
  kvsim::Config cfg;
  cfg.model = "KV-715";
  // The lowest rate of the range, so the pass has to go through all the higher ones and is missed
  // at each before it succeeds.
  cfg.baud = 600;
  std::string port = host.AddPortable(cfg, false);
  Store(port, "KV-715", 9600);

  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << "\n" << host.LogText(cps);
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  std::optional<kvtest::Note> connected = Connection(host);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->value, 208u);
  EXPECT_EQ(StoredInt(port, "PORTABLE_BAUD"), 600u);

  // Version requests the portable missed: the quick test at 9600, then the
  // pass from 19200 down to 1200; none above 19200.
  std::vector<uint32_t> rates = kvtest::IgnoredRates(host.Sim(port), "\x1bV\r");
  // A set, because 9600 can be missed twice, by the quick test and again in the pass. 600 is
  // absent since the portable hears that request, and a probe at 38400 would show up as an extra
  // member.
  std::set<uint32_t> seen(rates.begin(), rates.end());
  EXPECT_EQ(seen, (std::set<uint32_t>{1200, 2400, 4800, 9600, 19200}));
}

TEST(AutoSeekWinCE, ProbedOnlyAt57600WhenSeeking) {
  SimHost host;
  kvsim::Config cfg;
  cfg.model = "WinCE";
  cfg.baud = 57600;
  std::string port = host.AddPortable(cfg, false);
  // The stored rate is deliberately wrong, so the quick test fails and the seek has to begin.
  Store(port, "WinCE", 9600);

  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << "\n" << host.LogText(cps);
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  std::optional<kvtest::Note> connected = Connection(host);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->value, 190u);
  EXPECT_EQ(StoredInt(port, "PORTABLE_BAUD"), 57600u);
  // Missed only by the quick test at the stored rate.
  std::vector<uint32_t> rates = kvtest::IgnoredRates(host.Sim(port), "\x07\xaa");
  // Exactly 9600: had the seek tried further rates on its way to 57600, they would be in the set
  // as well.
  EXPECT_EQ(std::set<uint32_t>(rates.begin(), rates.end()), std::set<uint32_t>{9600});
}

// A KV-430 on a multipoint line answers only at its own address: the scan
// finds it and the host learns the address.
struct AddressCase {
  const char* name;
  bool report;        // the answer carries address and model
  // With a report the title becomes KV430, without the hyphen; without one it is the title the
  // simulator has by default.
  const char* title;  // title the host ends with; null: the portable's own
};

class AutoSeekKV430 : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AutoSeekKV430, FoundByAddressScan) {
  SimHost host;
  kvsim::Config cfg;
  cfg.model = "KV-430";
  cfg.multipoint = true;
  cfg.address = 'C';
  cfg.seek_report = GetParam().report;
  std::string port = host.AddPortable(cfg, false);
  Store(port, "KV-430", 9600);
  // The stored rate is already right. Switching the rate search off leaves the address as the only
  // thing to find.
  theReg->WriteInt(Section(port).c_str(), "AUTODETECTBAUDRATE", 0);

  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << "\n" << host.LogText(cps);
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  std::vector<kvtest::Note> notes = host.Host().Notes();
  // Points into the local vector of notes, which therefore must not be changed or go away while
  // the pointer is in use.
  const kvtest::Note* address = nullptr;
  for (const auto& n : notes)
    if (n.code == KVN_ADDRESS_FOUND) address = &n;
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->value, (uint32_t)'C');
  // The address found becomes the prefix of the portable's paths: address C gives C::\.
  EXPECT_STREQ(cps->szPortable, "C::\\");
  std::optional<kvtest::Note> connected = Connection(host);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->value, 143u);
  EXPECT_EQ(connected->text, GetParam().title ? GetParam().title : kvsim::DefaultTitle(143));
}

INSTANTIATE_TEST_SUITE_P(Reports, AutoSeekKV430,
                         ::testing::Values(AddressCase{"WithReport", true, "KV430"},
                                           AddressCase{"WithoutReport", false, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// WinCE identity
// ---------------------------------------------------------------------------
TEST(AutoSeekWinCE, PortableWithoutIdGetsNewOne) {
  SimHost host;
  kvsim::Config cfg;
  cfg.model = "WinCE";
  cfg.disk_dir = host.MakeDir("disk");
  std::string port = host.AddPortable(cfg);

  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors()) << "\n" << host.LogText(cps);
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  std::string id = host.Sim(port).GetStatus().portable_id;
  // Lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12, braces included; upper-case
  // digits would not match.
  EXPECT_TRUE(std::regex_match(id, std::regex("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}")))
      << id;
  // Both sides must hold the same new ID, so it was sent to the portable and not just made up for
  // the channel.
  EXPECT_EQ(id, cps->pChannel->szPortableID);
  EXPECT_TRUE(cps->pChannel->bIdMatched);
  std::optional<kvtest::Note> connected = Connection(host);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->value, 190u);
  EXPECT_EQ(connected->text, kvsim::DefaultTitle(190));
}

TEST(AutoSeekWinCE, OtherIdConnectsWithoutTitle) {
  SimHost host;
  kvsim::Config cfg;
  cfg.model = "WinCE";
  cfg.portable_id = "{00000000-0000-4000-8000-000000000001}";
  cfg.title = "Stock room CE";
  std::string port = host.AddPortable(cfg);

  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  // On the first connection the channel takes over the ID the portable already has, and no new one
  // is made.
  EXPECT_STREQ(cps->pChannel->szPortableID, cfg.portable_id.c_str());
  ASSERT_TRUE(Connection(host));
  EXPECT_EQ(Connection(host)->text, "Stock room CE");

  // The channel remembers another portable: this one still connects, but
  // neither its ID nor its title is taken.
  const char other[] = "{00000000-0000-4000-8000-000000000002}";
  // Changes the remembered ID in place between two seeks, when the task has ended, so the same
  // portable now looks like a stranger to the channel.
  snprintf(cps->pChannel->szPortableID, sizeof cps->pChannel->szPortableID, "%s", other);
  // Without this the wait below would count the first task's end, and Connection could return the
  // first connection's title.
  host.Host().Clear();
  ASSERT_EQ(AutoSeek(cps), 1);
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  EXPECT_FALSE(cps->pChannel->bIdMatched);
  EXPECT_STREQ(cps->pChannel->szPortableID, other);
  // The portable keeps its own ID as well: a mismatch does not lead the host to overwrite it.
  EXPECT_EQ(host.Sim(port).GetStatus().portable_id, cfg.portable_id);
  ASSERT_TRUE(Connection(host));
  // The bare model name stands in for the title that was not taken.
  EXPECT_EQ(Connection(host)->text, "WinCE");
}

// ---------------------------------------------------------------------------
// No answer at all
// ---------------------------------------------------------------------------
TEST(AutoSeekFails, PortableThatNeverAnswers) {
  SimHost host;
  kvsim::Config cfg;
  cfg.multipoint = true;  // answers only its own address, which the host never uses
  cfg.address = 'Q';
  std::string port = host.AddPortable(cfg, false);

  TAG_CMUPARAMS* cps = host.Connect(port, false);
  ASSERT_NE(cps, nullptr);
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  EXPECT_FALSE(SimHost::Connected(cps));
  // The task's end is reported before the worker has quite finished, so its flag is polled for up
  // to ten seconds, 1000 times 10 ms.
  for (int i = 0; i < 1000 && KvFlagGet(cps->bRunning); i++) Sleep(10);
  EXPECT_FALSE(KvFlagGet(cps->bRunning)) << "the worker ends after a failed connection";
  EXPECT_EQ(cps->pChannel->nModel, 0);
  EXPECT_EQ(StoredModel(port), "Unknown");
  // A failed seek must not produce a connection note at any point, not even one that is later
  // withdrawn.
  EXPECT_EQ(host.Host().Count(KVN_CONNECTED), 0);

  // The failure, then the help text as the next message.
  std::vector<kvtest::Note> notes = host.Host().Notes();
  // Looks for the exact failure text; i equals the size of the list when it is missing, which the
  // assertion after the loop catches.
  size_t i = 0;
  while (i < notes.size() && !(notes[i].code == KVN_ERROR && notes[i].text == "AutoSeek, failed!\n\n")) i++;
  ASSERT_LT(i, notes.size()) << Join(host.Errors());
  // Status and other notes in between are passed over; only errors and reports count as messages,
  // so a second error here would fail the check of the code below.
  size_t next = i + 1;
  while (next < notes.size() && notes[next].code != KVN_ERROR && notes[next].code != KVN_REPORT) next++;
  ASSERT_LT(next, notes.size());
  EXPECT_EQ(notes[next].code, KVN_REPORT);
  EXPECT_EQ(notes[next].text, kHelpText);

  // Asking again on the ended worker answers at once.
  EXPECT_EQ(AutoSeek(cps), 0);
  EXPECT_EQ(GetTasksNum(cps), 0);
}

TEST(AutoSeekFails, StoppedWhileSeeking) {
  SimHost host;
  kvsim::Config cfg;
  cfg.multipoint = true;
  cfg.address = 'Q';
  std::string port = host.AddPortable(cfg, false);

  TAG_CMUPARAMS* cps = host.Connect(port, false);
  ASSERT_NE(cps, nullptr);
  // Waits until the search is under way, so the stop reaches a running task and not one still in
  // the queue.
  ASSERT_TRUE(host.WaitForCode(KVN_STATUS0, 20000, "AutoSeek, seek..."));
  StopChannelTask(cps);
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  std::vector<std::string> reports = host.Reports();
  // A stop by the user is a report and not an error, which is why the error list has to stay
  // empty.
  EXPECT_NE(std::find(reports.begin(), reports.end(), "Canceled!\n"), reports.end()) << Join(reports);
  EXPECT_TRUE(host.Errors().empty()) << Join(host.Errors());
  EXPECT_EQ(host.Host().Count(KVN_CONNECTED), 0);
  EXPECT_EQ(cps->pChannel->nModel, 0);
}

// ---------------------------------------------------------------------------
// Raising the line speed after connecting
// ---------------------------------------------------------------------------
struct SpeedCase {
  const char* name;
  DWORD simBaud;
  DWORD maxBaud;  // highest rate the portable accepts
  // The host's upper limit, from which it tries downwards.
  DWORD fastest;  // "FASTESTSPEED"
  DWORD rate;     // where both sides end
  // The rates the host announces, in order; empty when no change is attempted.
  std::vector<DWORD> tried;
};

class ApplyFastSpeedTo : public ::testing::TestWithParam<SpeedCase> {};

// The outcome is checked from both ends, and then a command is sent at the new rate, because two
// matching numbers alone would not prove that the line still works.
TEST_P(ApplyFastSpeedTo, HighestAcceptedRateNeverLower) {
  const SpeedCase& c = GetParam();
  SimHost host;
  kvsim::Config cfg;
  cfg.baud = c.simBaud;
  cfg.max_baud = c.maxBaud;
  cfg.disk_dir = host.MakeDir("disk");
  std::string port = host.AddPortable(cfg);
  theReg->WriteInt(Section(port).c_str(), "FASTESTSPEED", c.fastest);
  // The limit alone is not enough for this test; the switch that turns the raising on is stored
  // separately.
  theReg->WriteInt(Section(port).c_str(), "FASTESTSPEED_ENABLE", 1);

  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  std::vector<std::string> expected;
  for (DWORD r : c.tried) expected.push_back("Apply fast baud rate: " + std::to_string(r) + "\n");
  std::vector<std::string> applied;
  // Keeps only reports that begin with this text. The lists are then compared in order, so a rate
  // tried twice or out of turn is noticed.
  for (const auto& r : host.Reports())
    if (r.rfind("Apply fast baud rate", 0) == 0) applied.push_back(r);
  EXPECT_EQ(applied, expected);
  EXPECT_EQ(cps->pChannel->dwBaud, c.rate);
  // The rate the portable listens at and the rate the host sends at are separate values; they must
  // agree, or the next command would go unheard.
  EXPECT_EQ(host.Sim(port).GetStatus().listen_baud, c.rate);
  EXPECT_EQ(host.Sim(port).GetStatus().host_baud, c.rate);
  EXPECT_EQ(StoredInt(port, "PORTABLE_BAUD"), c.rate);

  // Both sides still understand each other.
  TAG_SETPORTABLEDATA clock{};
  clock.bSetTime = 1;
  snprintf(clock.szTime, sizeof clock.szTime, "%s", "20260704101500");
  ASSERT_EQ(SetPortable(cps, &clock), 1);
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_EQ(host.Sim(port).GetStatus().clock, "20260704101500") << Join(host.Errors());
}

// With a limit of 115200 and a portable that accepts 38400 at most, 115200 and 57600 are refused
// and 38400 is kept. A limit of 19200 below the current 38400 tries nothing. When nothing faster
// is accepted, the list runs down to the 9600 already in use and ends there.
INSTANTIATE_TEST_SUITE_P(
    Speeds, ApplyFastSpeedTo,
    ::testing::Values(SpeedCase{"RaisedToHighestAccepted", 9600, 38400, 115200, 38400, {115200, 57600, 38400}},
                      SpeedCase{"NeverLowered", 38400, 115200, 19200, 38400, {}},
                      SpeedCase{"NothingFasterAccepted", 9600, 9600, 38400, 9600, {38400, 19200, 9600}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// AutoSeek2: the re-check before an operation
// ---------------------------------------------------------------------------
TEST(AutoSeek2, ChecksThePortableBeforeTheOperation) {
  SimHost host;
  kvsim::Config cfg;
  std::string port = host.AddPortable(cfg);
  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));
  // Drops the traffic of the connection, so the first entry from the host is the first one sent
  // for the operation.
  host.Sim(port).ClearTranscript();

  TAG_SETPORTABLEDATA clock{};
  clock.bSetTime = 1;
  snprintf(clock.szTime, sizeof clock.szTime, "%s", "20261231235959");
  ASSERT_EQ(SetPortable(cps, &clock), 1);
  ASSERT_TRUE(host.WaitIdle(cps));
  std::vector<std::string> summaries;
  for (const auto& e : host.Sim(port).Transcript())
    if (e.from_host) summaries.push_back(e.summary);
  // At least the check and the command itself. It has to be fatal, since front() of an empty
  // vector is undefined.
  ASSERT_GE(summaries.size(), 2u);
  // Searching backwards from position 0 can only match at the start, so this asks whether the
  // first summary begins with autoseek.
  EXPECT_EQ(summaries.front().rfind("autoseek", 0), 0u) << Join(summaries);
  // The whole list is compared, so the clock must be set exactly once.
  EXPECT_EQ(kvtest::CommandData(host.Sim(port), "M"), std::vector<std::string>{"20261231235959"});
  EXPECT_EQ(cps->pChannel->nModel, 151);
}

struct ChangeCase {
  const char* name;
  bool report;  // the portable reports its model in the AutoSeek answer
};

class AutoSeek2Change : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(AutoSeek2Change, OtherPortableStopsTheOperation) {
  SimHost host;
  kvsim::Config cfg;
  cfg.seek_report = GetParam().report;
  std::string port = host.AddPortable(cfg);
  TAG_CMUPARAMS* cps = host.Connect(port);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  ASSERT_TRUE(kvtest::WaitTaskEnds(host.Host(), 1));

  // Exchanges the portable behind the host's back: the channel still believes in the model it
  // connected to.
  cfg.model = "KV-310";
  host.Sim(port).SetConfig(cfg);
  host.Sim(port).ClearTranscript();
  TAG_SETPORTABLEDATA clock{};
  clock.bSetTime = 1;
  snprintf(clock.szTime, sizeof clock.szTime, "%s", "20261231235959");
  // Still 1, because the call only queues the work; the change of model is noticed later, on the
  // worker.
  ASSERT_EQ(SetPortable(cps, &clock), 1);
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_NE(host.LogText(cps).find("AutoSeek2, model changed?!\n"), std::string::npos);
  // The model is forgotten, so the channel no longer counts as connected to the old one.
  EXPECT_EQ(cps->pChannel->nModel, 0);
  EXPECT_TRUE(kvtest::CommandData(host.Sim(port), "M").empty()) << "the operation behind the check is dropped";
}

// The check has to notice the change both when the answer names the model and when only the title
// can tell.
INSTANTIATE_TEST_SUITE_P(Ways, AutoSeek2Change,
                         ::testing::Values(ChangeCase{"ByReport", true}, ChangeCase{"ByTitle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
