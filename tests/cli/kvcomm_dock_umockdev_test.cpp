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
#include "support/tempdir.h"
#include "support/umock/cradlebed.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One docked portable: its simulator, its disk, its PC folder.
struct Portable {
  std::string model, id, bus, node;
  std::string disk, pc;
  std::unique_ptr<kvsim::Simulator> sim;
};

class DockOnUdevBed : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_CRADLE_BED();
    for (const auto& [key, value] : {std::pair<const char*, const char*>{"TIMING_WAKEUP", "50"},
                                     {"TIMING_TIMEOUT", "1000"}})
      ASSERT_EQ(0, Run({"settings", "set", "Protocol\\Multipoint\\USB", key, value}).status);
  }
  Result Run(const std::vector<std::string>& args) {
    Process p(args, home_.path());
    return p.Wait(60000);
  }
  // A portable of model (with a portable ID for WinCE) in a cradle at bus;
  // its batch sends prices.dat and fetches ORDERS.DAT into its PC folder.
  Portable& Add(const std::string& model, const std::string& id, const std::string& bus, const CradleChip& chip,
                size_t orders, uint32_t pace = 0) {
    auto p = std::make_unique<Portable>();
    p->model = model;
    p->id = id;
    p->bus = bus;
    const std::string name = "p" + std::to_string(portables_.size());
    p->disk = home_.Join(name + "-disk");
    p->pc = home_.Join(name + "-pc");
    fs::create_directories(p->disk);
    fs::create_directories(p->pc + "/in");
    std::string data;
    for (size_t i = 0; i < orders; ++i) data += static_cast<char>('a' + (i * 7 + portables_.size()) % 26);
    WriteFile(p->disk + "/ORDERS.DAT", data);
    WriteFile(p->pc + "/prices.dat", "prices for " + name + "\n" + std::string(300, 'p'));
    kvsim::Config cfg;
    cfg.model = model;
    cfg.baud = 0;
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
    WriteFile(BatchOf(*p), "FILE(OVERWRITE): " + p->pc + "/prices.dat <> PRICES.DAT\nDIRECTION: upload\nDESTDIR: " +
                               p->pc + "/in\nFILE: ORDERS.DAT <> orders.dat\n");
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
  Add("WinCE", "P0001", "1-1.1", kCp210x, 5000);
  Add("WinCE", "P0002", "1-1.2", kFt232r, 7000);
  Add("WinCE", "P0003", "1-1.3", kFtX, 6000);
  Add("WinCE", "P0004", "1-2", kPl2303, 1500);
  Add("WinCE", "P0005", "1-3", kCh340, 4000);
  Add("WinCE", "P0006", "1-4", kCdcAcm, 2000);
  // Paced lines with a long upload: taken out while the data move.
  Portable& slow1 = Add("WinCE", "P0007", "1-5", kFt232h, 60000, 19200);
  Portable& slow2 = Add("WinCE", "P0008", "1-6", kCp210x, 60000, 19200);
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
        << p->model << "\n" << dock.Snapshot().err << ::testing::PrintToString(Finals());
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
    EXPECT_THAT(final, HasSubstr("\"portable_id\":\"" + p->id + "\""));
    if (p.get() == &slow1 || p.get() == &slow2) {
      EXPECT_THAT(final, HasSubstr("\"outcome\":\"removed\""));
      // The download went through, the upload was cut off: no PC file.
      EXPECT_THAT(final, HasSubstr("\"done_lines\":[1,2,3]"));
      EXPECT_EQ(ReadFile(p->pc + "/prices.dat"), ReadFile(p->disk + "/PRICES.DAT"));
      EXPECT_TRUE(fs::is_empty(p->pc + "/in")) << "a partial PC file";
    } else {
      EXPECT_THAT(final, HasSubstr("\"outcome\":\"done\""));
      EXPECT_THAT(final, HasSubstr("\"bytes_down\":" + std::to_string(fs::file_size(p->pc + "/prices.dat"))));
      EXPECT_THAT(final, HasSubstr("\"bytes_up\":" + std::to_string(fs::file_size(p->disk + "/ORDERS.DAT"))));
      EXPECT_EQ(ReadFile(p->pc + "/prices.dat"), ReadFile(p->disk + "/PRICES.DAT"));
      EXPECT_EQ(ReadFile(p->disk + "/ORDERS.DAT"), ReadFile(p->pc + "/in/orders.dat"));
    }
  }
  // Still serving: the first one docked again, and a newcomer in a new cradle.
  Portable& later = Add("WinCE", "P0009", "1-7", kFt232r, 1000);
  WriteConfig(8);
  dock.Signal(SIGHUP);  // the newcomer's batch is in the configuration read again
  ASSERT_TRUE(dock.ReadUntil([](const Result& r) { return r.err.find("configuration read again") != std::string::npos; },
                             30000))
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

}  // namespace
}  // namespace kvtest
