// kvcomm dock on a udev test bed: simulated portables of several families
// in emulated USB cradles, docked at once, some taken out mid-batch; the
// reports, the files on both sides, and a service that keeps serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kvsim.h"
#include "support/kvcomm_process.h"
#include "support/ptypair.h"
#include "support/tempdir.h"
#include "support/umock/cradlebed.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One docked portable: its simulator, its disk, its PC folder.
struct Portable {
  std::string model, id, bus, node;
  std::string disk, pc;
  std::string down;  // the portable's name of the file sent down
  std::unique_ptr<kvsim::Simulator> sim;
};

class DockOnUdevBed : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_CRADLE_BED();
    for (const auto& [key, value] :
         {std::pair<const char*, const char*>{"TIMING_WAKEUP", "50"}, {"TIMING_TIMEOUT", "1000"}})
      ASSERT_EQ(0, Run({"settings", "set", "Protocol\\Multipoint\\USB", key, value}).status);
  }
  Result Run(const std::vector<std::string>& args) {
    Process p(args, home_.path());
    return p.Wait(60000);
  }
  // A portable of model (with a portable ID for WinCE) in a cradle at bus;
  // its batch sends prices.dat and fetches ORDERS.DAT into its PC folder
  // (names without a folder: a KV-715 has none, and takes any file by XMODEM,
  // which names no file: it stores it as XMODEM.DAT). A WinCE portable's tty
  // takes any speed; the other families' are at 9600 baud, where every
  // family answers (a KV-715 only at 600 to 19200).
  Portable& Add(const std::string& model, const std::string& id, const std::string& bus, const CradleChip& chip,
                size_t orders, uint32_t pace = 0) {
    auto p = std::make_unique<Portable>();
    p->model = model;
    p->id = id;
    p->bus = bus;
    const bool kv715 = model == "KV-715";
    p->down = kv715 ? "XMODEM.DAT" : "PRICES.DAT";
    const std::string name = "p" + std::to_string(portables_.size());
    p->disk = home_.Join(name + "-disk");
    p->pc = home_.Join(name + "-pc");
    fs::create_directories(p->disk);
    fs::create_directories(p->pc + "/in");
    std::string data;
    for (size_t i = 0; i < orders; ++i) data += static_cast<char>('a' + (i * 7 + portables_.size()) % 26);
    WriteFile(p->disk + "/ORDERS.DAT", data);
    // Whole XMODEM blocks (3 x 128 bytes): a KV-715 keeps the padding of a
    // last block cut short.
    const std::string head = "prices for " + name + "\n";
    WriteFile(p->pc + "/prices.dat", head + std::string(384 - head.size(), 'p'));
    kvsim::Config cfg;
    cfg.model = model;
    cfg.baud = model == "WinCE" ? 0 : 9600;
    cfg.portable_id = id;
    cfg.disk_dir = p->disk;
    cfg.pace = pace;
    p->sim = std::make_unique<kvsim::Simulator>(cfg);
    std::string error;
    EXPECT_TRUE(p->sim->Start(&error)) << error;
    const auto nodes = bed_.Add(chip, bus, "S" + name);
    EXPECT_EQ(1u, nodes.size());
    p->node = nodes.empty() ? "" : nodes[0];
    EXPECT_TRUE(bed_.Attach(p->node, p->sim->SlavePath()));
    WriteFile(BatchOf(*p), std::string(kv715 ? "FILE(OVERWRITE,XMODEM): " : "FILE(OVERWRITE): ") + p->pc +
                               "/prices.dat <> " + p->down + "\nDIRECTION: upload\nDESTDIR: " + p->pc +
                               "/in\nFILE: ORDERS.DAT <> orders.dat\n");
    portables_.push_back(std::move(p));
    return *portables_.back();
  }
  std::string BatchOf(const Portable& p) const { return home_.Join(fs::path(p.pc).filename().string() + ".bat"); }
  // The configuration: WinCE portables by their ID, the others by model.
  void WriteConfig(int concurrent) {
    std::string text = "[dock]\nconcurrent = " + std::to_string(concurrent) + "\nsettle = 200\nanswer = 20\n" +
                       "reports = " + reports_ + "\n[portable]\n";
    for (const auto& p : portables_)
      if (!p->id.empty()) text += p->id + " = " + BatchOf(*p) + "\n";
    text += "[model]\n";
    for (const auto& p : portables_)
      if (p->id.empty()) text += p->model + " = " + BatchOf(*p) + "\n";
    ASSERT_TRUE(WriteFile(config_, text));
  }
  // The final objects of the reports written so far.
  std::vector<std::string> Finals() const {
    std::vector<std::string> out;
    if (!fs::exists(reports_)) return out;
    for (const auto& e : fs::directory_iterator(reports_)) {
      const std::string text = ReadFile(e.path().string());
      for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = text.substr(at, nl - at);
        if (line.find("\"statement\":") == std::string::npos) out.push_back(line);
      }
    }
    return out;
  }
  std::string FinalOf(const Portable& p) const {
    for (const std::string& f : Finals())
      if (f.find("\"tty\":\"" + p.node + "\"") != std::string::npos) return f;
    return "";
  }
  bool WaitForFinals(Process& dock, size_t n) {
    return dock.ReadUntil([&](const Result&) { return Finals().size() >= n; }, 120000);
  }

  CradleBed bed_;
  TempDir home_{"kvdock"};
  const std::string reports_ = home_.Join("reports");
  const std::string config_ = home_.Join("dock.ini");
  std::vector<std::unique_ptr<Portable>> portables_;
};

TEST_F(DockOnUdevBed, EightCradlesAtOnceTwoTakenOutMidBatch) {
  // Portables of every family, none of them known to the store before: the
  // dock's default seeks each cradle's portable in every family.
  Add("WinCE", "P0001", "1-1.1", kCp210x, 5000);
  Add("KV-510", "", "1-1.2", kFt232r, 7000);
  Add("KV-715", "", "1-1.3", kFtX, 6000);
  Add("WinCE", "P0004", "1-2", kPl2303, 1500);
  Add("WinCE", "P0005", "1-3", kCh340, 4000);
  Add("WinCE", "P0006", "1-4", kCdcAcm, 2000);
  // Paced lines with a long upload: taken out while the data move.
  Portable& slow1 = Add("WinCE", "P0007", "1-5", kFt232h, 60000, 19200);
  Portable& slow2 = Add("KV-610", "", "1-6", kCp210x, 60000, 9600);
  WriteConfig(8);
  Process dock({"dock", config_}, home_.path());
  for (const auto& p : portables_) bed_.Plug(p->bus);
  // Both slow ones are mid-upload: their orders are coming.
  for (Portable* p : {&slow1, &slow2})
    ASSERT_TRUE(p->sim->WaitFor(
        [](const std::vector<kvsim::TranscriptEntry>& t) {
          int data = 0;
          for (const auto& e : t) data += !e.from_host && e.bytes.size() > 100;
          return data >= 3;
        },
        60000))
        << p->model << "\n"
        << dock.Snapshot().err << ::testing::PrintToString(Finals());
  for (Portable* p : {&slow1, &slow2}) {
    bed_.Unplug(p->bus);
    p->sim->Stop();
  }
  ASSERT_TRUE(WaitForFinals(dock, 8)) << dock.Snapshot().err;
  for (const auto& p : portables_) {
    const std::string final = FinalOf(*p);
    SCOPED_TRACE(p->model + " " + p->bus + "\n" + final + "\n" + dock.Snapshot().err);
    EXPECT_THAT(final, HasSubstr("\"cradle\":\"" + p->bus + "/"));
    EXPECT_THAT(final, HasSubstr("\"model\":\"" + p->model + "\""));
    if (!p->id.empty()) {
      EXPECT_THAT(final, HasSubstr("\"portable_id\":\"" + p->id + "\""));
    }
    if (p.get() == &slow1 || p.get() == &slow2) {
      EXPECT_THAT(final, HasSubstr("\"outcome\":\"removed\""));
      // The download went through, the upload was cut off: no PC file.
      EXPECT_THAT(final, HasSubstr("\"done_lines\":[1,2,3]"));
      EXPECT_EQ(ReadFile(p->pc + "/prices.dat"), ReadFile(p->disk + "/" + p->down));
      EXPECT_TRUE(fs::is_empty(p->pc + "/in")) << "a partial PC file";
    } else {
      EXPECT_THAT(final, HasSubstr("\"outcome\":\"done\""));
      EXPECT_THAT(final, HasSubstr("\"bytes_down\":" + std::to_string(fs::file_size(p->pc + "/prices.dat"))));
      // A KV-715's upload counts its stream: a header, then the file.
      const long long orders = static_cast<long long>(fs::file_size(p->disk + "/ORDERS.DAT"));
      std::smatch up;
      ASSERT_TRUE(std::regex_search(final, up, std::regex("\"bytes_up\":([0-9]+)")));
      if (p->model == "KV-715")
        EXPECT_GE(std::stoll(up[1]), orders);
      else
        EXPECT_EQ(std::stoll(up[1]), orders);
      EXPECT_EQ(ReadFile(p->pc + "/prices.dat"), ReadFile(p->disk + "/" + p->down));
      EXPECT_EQ(ReadFile(p->disk + "/ORDERS.DAT"), ReadFile(p->pc + "/in/orders.dat"));
    }
  }
  // Still serving: the first one docked again, and a newcomer in a new cradle.
  Portable& later = Add("WinCE", "P0009", "1-7", kFt232r, 1000);
  WriteConfig(8);
  dock.Signal(SIGHUP);  // the newcomer's batch is in the configuration read again
  ASSERT_TRUE(dock.ReadUntil(
      [](const Result& r) { return r.err.find("configuration read again") != std::string::npos; }, 30000))
      << dock.Snapshot().err;
  bed_.Plug(later.bus);
  ASSERT_TRUE(WaitForFinals(dock, 9)) << dock.Snapshot().err;
  EXPECT_THAT(FinalOf(later), HasSubstr("\"outcome\":\"done\"")) << dock.Snapshot().err;
  EXPECT_EQ(ReadFile(later.disk + "/ORDERS.DAT"), ReadFile(later.pc + "/in/orders.dat"));
  dock.Signal(SIGTERM);
  const Result r = dock.Wait(60000);
  EXPECT_EQ(0, r.status) << r.err;
  // One line per docking on standard error.
  size_t lines = 0;
  for (size_t at = 0; (at = r.err.find("kvcomm dock: 1-", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(9u, lines) << r.err;
}

// Every fault of a docking is one line and one report, and the service goes
// on: a portable that does not answer, one without a batch, a batch file
// that is missing, one whose statements fail, a cradle that comes and goes
// within the settle time; a good docking after them all.
TEST_F(DockOnUdevBed, FaultsGiveOneLineAndAReportEachAndTheServiceGoesOn) {
  PtyPair silent;
  const auto nodes = bed_.Add(kCh340, "1-9");
  ASSERT_EQ(1u, nodes.size());
  ASSERT_TRUE(bed_.Attach(nodes[0], silent.slavePath()));
  Portable& unlisted = Add("WinCE", "P0100", "1-1.1", kCp210x, 100);
  Portable& missing = Add("WinCE", "P0101", "1-1.2", kFt232r, 100);
  Portable& failing = Add("WinCE", "P0102", "1-1.3", kFtX, 100);
  Portable& brief = Add("WinCE", "P0103", "1-2", kPl2303, 100);
  Portable& good = Add("WinCE", "P0104", "1-3", kCdcAcm, 100);
  WriteFile(BatchOf(failing), "FILE: " + failing.pc + "/nothere.dat <> NOTHERE.DAT\nFROB: 1\n");
  ASSERT_TRUE(WriteFile(config_, "[dock]\nsettle = 1500\nanswer = 3\nreports = " + reports_ + "\n[portable]\n" +
                                     "P0101 = " + home_.Join("gone.bat") + "\nP0102 = " + BatchOf(failing) + "\n" +
                                     "P0103 = " + BatchOf(brief) + "\nP0104 = " + BatchOf(good) + "\n"));
  Process dock({"dock", config_}, home_.path());
  ASSERT_TRUE(dock.ReadUntil([](const Result& r) { return r.err.find("serving cradles") != std::string::npos; }, 30000))
      << dock.Snapshot().err;
  for (const char* bus : {"1-9", "1-1.1", "1-1.2", "1-1.3", "1-2"}) bed_.Plug(bus);
  bed_.Unplug(brief.bus);  // within the settle time
  ASSERT_TRUE(WaitForFinals(dock, 5)) << dock.Snapshot().err;
  bed_.Plug(good.bus);
  ASSERT_TRUE(WaitForFinals(dock, 6)) << dock.Snapshot().err;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/dev/ttyUSB0\"", "\"outcome\":\"no-answer\""},
      {"\"portable_id\":\"P0100\"", "\"outcome\":\"no-batch\""},
      {"\"portable_id\":\"P0101\"", "\"outcome\":\"bad-batch\",\"reason\":\"cannot read the batch file " +
                                        home_.Join("gone.bat") + ": No such file or directory\""},
      {"\"portable_id\":\"P0102\"", "\"outcome\":\"failed\",\"reason\":\"line 1: "},
      {brief.node + "\"", "\"outcome\":\"gone\""},
      {"\"portable_id\":\"P0104\"", "\"outcome\":\"done\""}};
  const std::vector<std::string> finals = Finals();
  for (const auto& [who, what] : expected) {
    int found = 0;
    for (const std::string& f : finals) found += f.find(who) != std::string::npos && f.find(what) != std::string::npos;
    EXPECT_EQ(1, found) << who << " " << what << "\n" << ::testing::PrintToString(finals);
  }
  (void)unlisted;
  (void)missing;
  EXPECT_EQ(ReadFile(good.disk + "/ORDERS.DAT"), ReadFile(good.pc + "/in/orders.dat"));
  dock.Signal(SIGTERM);
  const Result r = dock.Wait(60000);
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* outcome : {": no-answer", ": no-batch", ": bad-batch", ": failed", ": gone", ": done"})
    EXPECT_THAT(r.err, HasSubstr(outcome));
}

// SIGTERM while a docking's transfer runs: the transfer is cancelled on the
// portable, the PC side keeps no part of it, the report says "stopped", and
// the service ends with 0.
TEST_F(DockOnUdevBed, SigtermCancelsTheRunningTransferAndEndsWithZero) {
  Portable& p = Add("WinCE", "P0200", "1-4", kCp210x, 60000, 19200);
  WriteConfig(2);
  Process dock({"dock", config_}, home_.path());
  bed_.Plug(p.bus);
  ASSERT_TRUE(p.sim->WaitFor(
      [](const std::vector<kvsim::TranscriptEntry>& t) {
        int data = 0;
        for (const auto& e : t) data += !e.from_host && e.bytes.size() > 100;
        return data >= 3;
      },
      60000))
      << dock.Snapshot().err;
  dock.Signal(SIGTERM);
  const Result r = dock.Wait(90000);
  EXPECT_EQ(0, r.status) << r.err;
  const std::string final = FinalOf(p);
  EXPECT_THAT(final, HasSubstr("\"outcome\":\"stopped\"")) << r.err;
  bool cancel = false;
  for (const auto& e : p.sim->Transcript())
    cancel = cancel || (e.from_host && (e.summary.rfind("cmd z", 0) == 0 || e.summary.rfind("cmd y", 0) == 0));
  EXPECT_TRUE(cancel) << "the portable was told";
  EXPECT_TRUE(fs::is_empty(p.pc + "/in")) << "a partial PC file";
}

// As a system service starts it: no HOME, no KVCOMM_HOME, the state folder
// from STATE_DIRECTORY. Without one it says so and does not start; usb watch
// under the same empty environment keeps its store in a folder of its own
// and tells an arrival.
TEST_F(DockOnUdevBed, RunsWithAnEmptyEnvironmentAndAStateFolder) {
  Portable& p = Add("WinCE", "P0300", "1-5", kFt232r, 2000);
  const std::string state = home_.Join("state");
  fs::create_directories(state);
  ASSERT_TRUE(WriteFile(config_, "[dock]\nsettle = 100\n[portable]\nP0300 = " + BatchOf(p) + "\n"));
  const char* bed = getenv("UMOCKDEV_DIR");
  ASSERT_NE(nullptr, bed);
  const std::vector<std::string> env = {"/usr/bin/env", "-i", "LD_PRELOAD=libumockdev-preload.so.0",
                                        std::string("UMOCKDEV_DIR=") + bed};
  auto command = [&](std::vector<std::string> extra, std::vector<std::string> args) {
    std::vector<std::string> all = env;
    all.insert(all.end(), extra.begin(), extra.end());
    all.push_back(KVCOMM_BIN);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  {
    Process none(command({}, {"dock", config_}), home_.path(), {}, true);
    const Result r = none.Wait(30000);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_THAT(r.err,
                HasSubstr("no state folder: give --home DIR, or run it as a systemd service with StateDirectory="));
  }
  Process dock(command({"STATE_DIRECTORY=" + state}, {"dock", config_}), home_.path(), {}, true);
  ASSERT_TRUE(dock.ReadUntil([](const Result& r) { return r.err.find("serving cradles") != std::string::npos; }, 30000))
      << dock.Snapshot().err;
  bed_.Plug(p.bus);
  ASSERT_TRUE(
      dock.ReadUntil([](const Result& r) { return r.err.find("kvcomm dock: 1-5") != std::string::npos; }, 60000))
      << dock.Snapshot().err;
  dock.Signal(SIGTERM);
  const Result r = dock.Wait(60000);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("settings store \"\"")));
  EXPECT_THAT(r.err, HasSubstr("reports in " + state + "/reports"));
  std::string report;
  for (const auto& e : fs::directory_iterator(state + "/reports")) report += ReadFile(e.path().string());
  EXPECT_THAT(report, HasSubstr("\"portable_id\":\"P0300\""));
  EXPECT_THAT(report, HasSubstr("\"outcome\":\"done\""));
  EXPECT_EQ(ReadFile(p.disk + "/ORDERS.DAT"), ReadFile(p.pc + "/in/orders.dat"));

  Process watch(command({}, {"--json", "usb", "watch"}), home_.path(), {}, true);
  ASSERT_TRUE(
      watch.ReadUntil([](const Result& w) { return w.out.find("\"usb-devices\"") != std::string::npos; }, 30000))
      << watch.Snapshot().err;
  const auto later = bed_.Add(kCh340, "1-6");
  ASSERT_EQ(1u, later.size());
  bed_.Plug("1-6");
  EXPECT_TRUE(
      watch.ReadUntil([&](const Result& w) { return w.out.find("\"usb-arrived\"") != std::string::npos; }, 30000))
      << watch.Snapshot().out << watch.Snapshot().err;
  watch.Signal(SIGINT);
  const Result w = watch.Wait(20000);
  EXPECT_EQ(0, w.status) << w.err;
  EXPECT_THAT(w.err, Not(HasSubstr("settings store \"\"")));
}

// A batch that says "rerun failed": after a docking that was cut off, the
// next docking of the same portable leaves out what was done (the prices
// went down already) and runs the rest (the orders come up).
TEST_F(DockOnUdevBed, ABatchThatSaysSoRerunsOnlyWhatWasNotDone) {
  Portable& p = Add("WinCE", "P0400", "1-4", kCp210x, 30000, 19200);
  const std::string batch = "; kvcomm dock: rerun failed\nFILE(OVERWRITE): " + p.pc +
                            "/prices.dat <> PRICES.DAT\nDIRECTION: upload\nDESTDIR: " + p.pc +
                            "/in\nFILE: ORDERS.DAT <> orders.dat\n";
  ASSERT_TRUE(WriteFile(BatchOf(p), batch));
  WriteConfig(2);
  Process dock({"dock", config_}, home_.path());
  bed_.Plug(p.bus);
  ASSERT_TRUE(p.sim->WaitFor(
      [](const std::vector<kvsim::TranscriptEntry>& t) {
        int data = 0;
        for (const auto& e : t) data += !e.from_host && e.bytes.size() > 100;
        return data >= 3;
      },
      60000))
      << dock.Snapshot().err;
  bed_.Unplug(p.bus);
  p.sim->Stop();
  ASSERT_TRUE(WaitForFinals(dock, 1)) << dock.Snapshot().err;
  EXPECT_THAT(FinalOf(p), HasSubstr("\"outcome\":\"removed\"")) << FinalOf(p);
  EXPECT_EQ(ReadFile(p.pc + "/prices.dat"), ReadFile(p.disk + "/PRICES.DAT"));
  // Docked again (on an unpaced line, in another cradle), with the prices
  // changed on the portable.
  ASSERT_TRUE(WriteFile(p.disk + "/PRICES.DAT", "changed on the portable"));
  kvsim::Config cfg = p.sim->GetConfig();
  cfg.pace = 0;
  p.sim = std::make_unique<kvsim::Simulator>(cfg);
  std::string error;
  ASSERT_TRUE(p.sim->Start(&error)) << error;
  p.bus = "1-8";  // another cradle: the portable is known by its ID
  const auto nodes = bed_.Add(kCp210x, p.bus);
  ASSERT_EQ(1u, nodes.size());
  p.node = nodes[0];
  ASSERT_TRUE(bed_.Attach(p.node, p.sim->SlavePath()));
  bed_.Plug(p.bus);
  ASSERT_TRUE(WaitForFinals(dock, 2)) << dock.Snapshot().err;
  const std::string final = FinalOf(p);
  EXPECT_THAT(final, HasSubstr("\"outcome\":\"done\""));
  EXPECT_THAT(final, HasSubstr("\"carried_lines\":[2]"));
  EXPECT_EQ("changed on the portable", ReadFile(p.disk + "/PRICES.DAT")) << "the download ran again";
  EXPECT_EQ(ReadFile(p.disk + "/ORDERS.DAT"), ReadFile(p.pc + "/in/orders.dat"));
  dock.Signal(SIGTERM);
  EXPECT_EQ(0, dock.Wait(60000).status);
}

}  // namespace
}  // namespace kvtest
