// kvcomm as a separate process against the simulator on a pseudo-terminal:
// every command's success and failure paths with their exit status, the
// JSON stream, Ctrl-C during a paced download, the sim command and the demo.

#include "cli/kvcomm_fixture.h"

namespace {

using namespace kvcli;
namespace fs = std::filesystem;

// ===========================================================================
// Usage
// ===========================================================================
TEST_F(KvcommTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool onStdout;
    const char* fragment;
  };
  const Case cases[] = {
      {{"--help"}, 0, true, "usage: kvcomm"},
      {{"help", "dir"}, 0, true, "kvcomm [global options] dir"},
      {{}, 2, false, "usage: kvcomm"},
      {{"fly"}, 2, false, "unknown command fly"},
      {{"--fast", "seek"}, 2, false, "unknown option --fast"},
      {{"--port"}, 2, false, "--port needs a value"},
      {{"dir", "A::\\", "B::\\"}, 2, false, "usage: kvcomm dir"},
      {{"download", "x"}, 2, false, "usage: kvcomm download"},
      {{"dir", "Z::\\"}, 2, false, "not a portable path"},
      {{"--portable", "Q", "seek"}, 2, false, "not a portable path prefix"},
      {{"settime", "2025"}, 2, false, "14 digits"},
      {{"settime", "99999999999999"}, 2, false, "not a valid time (YYYYMMDDhhmmss): 99999999999999"},
      {{"settime", "20230229120000"}, 2, false, "not a valid time"},
      {{"setbaud", "fast"}, 2, false, "positive number"},
      {{"info", "AB"}, 2, false, "one letter"},
      {{"settings", "frob"}, 2, false, "usage: kvcomm settings"},
      {{"sim", "--model"}, 2, false, ""},
  };
  for (const Case& c : cases) {
    const Result r = RunKvcomm(c.args, home_);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE((c.onStdout ? r.out : r.err).find(c.fragment), std::string::npos) << Show(r);
  }
  for (const char* name : {"seek", "info", "dir", "download", "upload", "delete", "run", "poll", "settime",
                           "setbaud", "settings", "sim", "demo"}) {
    const Result r = RunKvcomm({name, "--help"}, home_);
    EXPECT_EQ(r.status, 0) << name << Show(r);
    EXPECT_NE(r.out.find(std::string("usage: kvcomm [global options] ") + name), std::string::npos) << Show(r);
  }
}

// ===========================================================================
// Connecting
// ===========================================================================
TEST_F(KvcommTest, SeekPrintsThePortable) {
  StartSim(Config());
  const Result r = Kv({"seek"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("Model:      KV-510 (151)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Title:      KV-510 V2.10"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Address:    A"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Line speed: 9600 baud on COM1"), std::string::npos) << r.out;
}

TEST_F(KvcommTest, SeekFailsWithoutAPortable) {
  // A line nobody answers on.
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const Result silent = RunKvcomm({"--device", name, "seek"}, home_);
  close(slave);
  close(master);
  EXPECT_EQ(silent.status, 1) << Show(silent);
  EXPECT_NE(silent.err.find("no portable found on COM1"), std::string::npos) << Show(silent);

  const Result missing = RunKvcomm({"--device", dir_.Join("no-such-tty"), "seek"}, home_);
  EXPECT_EQ(missing.status, 1) << Show(missing);
  EXPECT_NE(missing.err.find("no such device"), std::string::npos) << Show(missing);

  const Result notCom = RunKvcomm({"--port", "USB0", "--device", name, "seek"}, home_);
  EXPECT_EQ(notCom.status, 1) << Show(notCom);
  EXPECT_NE(notCom.err.find("--device needs a COM port name"), std::string::npos) << Show(notCom);
}

// ===========================================================================
// Directory and disk information
// ===========================================================================
TEST_F(KvcommTest, DirListsAlignedColumns) {
  StartSim(Config());
  const Result r = Kv({"dir"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("Directory of A::\\\n"), std::string::npos) << r.out;
  // Names left-aligned, lengths right-aligned in one column.
  EXPECT_NE(r.out.find("  HELLO.TXT   16\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  MAIN.EXE   700\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 files, 4096 KB free"), std::string::npos) << r.out;
}

TEST_F(KvcommTest, InfoShowsTheFreeSpace) {
  kvsim::Config cfg = Config();
  cfg.free_kb = 1234;
  StartSim(cfg);
  const Result r = Kv({"info"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("Free space: 1234 KB"), std::string::npos) << r.out;
}

// The models that name files by their whole path on the portable: a
// sub-folder is listed with path records, and a download into it sends the
// path from its backslash on.
class KvcommPathModelTest : public KvcommTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KvcommPathModelTest, SubFolderListingAndDownload) {
  fs::create_directories(disk_ + "/DATA/SUB");
  kvtest::WriteFile(disk_ + "/DATA/A.TXT", "abc");
  kvsim::Config cfg = Config();
  cfg.model = GetParam();
  StartSim(cfg);
  ASSERT_EQ(Kv({"settings", "set", "AutoSeek\\COM1", "PORTABLE_MODEL", GetParam()}).status, 0);

  const Result before = Kv({"dir", "A::\\DATA\\"});
  ASSERT_EQ(before.status, 0) << Show(before);
  EXPECT_NE(before.out.find("Directory of A::\\DATA\\\n"), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("  SUB "), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("  A.TXT "), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("1 file, 1 directory"), std::string::npos) << before.out;

  const std::string data(700, 'd');
  kvtest::WriteFile(pc_ + "/UP.DAT", data);
  const Result down = Kv({"download", pc_ + "/UP.DAT", "A::\\DATA\\"});
  ASSERT_EQ(down.status, 0) << Show(down);
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/DATA/UP.DAT"), data);
  EXPECT_FALSE(fs::exists(disk_ + "/UP.DAT")) << "stored in the root instead of the folder";

  const Result after = Kv({"dir", "DATA"});
  ASSERT_EQ(after.status, 0) << Show(after);
  EXPECT_NE(after.out.find("  UP.DAT "), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("2 files, 1 directory"), std::string::npos) << after.out;
}

INSTANTIATE_TEST_SUITE_P(Models, KvcommPathModelTest, ::testing::Values("KV-610", "WinCE"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c; ++c)
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// ===========================================================================
// Transfers
// ===========================================================================
TEST_F(KvcommTest, DownloadAndOverwriteAnswers) {
  StartSim(Config());
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  kvtest::WriteFile(pc_ + "/ORDERS.DAT", data);
  kvtest::WriteFile(pc_ + "/NEW.DAT", "new contents");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string onPortable;  // ORDERS.DAT on the portable afterwards
    const char* errFragment;
  };
  const Case cases[] = {
      {"new file", {"download", pc_ + "/ORDERS.DAT", "A::\\ORDERS.DAT"}, 0, data, ""},
      {"exists, no answer: No", {"download", pc_ + "/NEW.DAT", "A::\\ORDERS.DAT"}, 1, data, "not overwritten"},
      {"exists, --no", {"--no", "download", pc_ + "/NEW.DAT", "ORDERS.DAT"}, 1, data, "not overwritten"},
      {"exists, --yes", {"--yes", "download", pc_ + "/NEW.DAT", "ORDERS.DAT"}, 0, "new contents", ""},
      {"OVERWRITE option", {"--options", "OVERWRITE", "download", pc_ + "/ORDERS.DAT", "ORDERS.DAT"}, 0, data, ""},
      {"missing PC file", {"download", pc_ + "/NONE.DAT", "A::\\ORDERS.DAT"}, 1, data, "Open source file failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Kv(c.args);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.err.find(c.errFragment), std::string::npos) << Show(r);
    EXPECT_EQ(kvtest::ReadFile(disk_ + "/ORDERS.DAT"), c.onPortable);
  }
}

TEST_F(KvcommTest, TerminalShowsABarAndAsksBeforeOverwriting) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/OLD.DAT", "old");
  kvtest::WriteFile(pc_ + "/NEW.DAT", std::string(3000, 'n'));
  ASSERT_EQ(Kv({"download", pc_ + "/OLD.DAT", "A::\\F.DAT"}).status, 0);

  struct Case {
    const char* answer;
    int status;
    std::string onPortable;
  };
  const Case cases[] = {{"n\n", 1, "old"}, {"y\n", 0, std::string(3000, 'n')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const Result r = RunOnTerminal(With({"download", pc_ + "/NEW.DAT", "A::\\F.DAT"}), home_, "[y/N] ", c.answer);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.out.find("Overwrite existing file? [y/N] "), std::string::npos) << Show(r);
    EXPECT_EQ(kvtest::ReadFile(disk_ + "/F.DAT"), c.onPortable);
    if (c.status == 0) {
      // The bar is redrawn in place on one line.
      EXPECT_NE(r.out.find("\r\033[K[##############################] 3000 B / 3000 B  100%"), std::string::npos)
          << Show(r);
    }
  }
}

TEST_F(KvcommTest, UploadFetchesTheFileWhole) {
  kvsim::Config cfg = Config();
  cfg.proto = 1;  // CRC data packets
  cfg.packet = 512;
  StartSim(cfg);
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 13 + 1));
  kvtest::WriteFile(disk_ + "/DATA.DAT", data);

  const Result ok = Kv({"upload", "A::\\DATA.DAT", pc_ + "/data.dat"});
  ASSERT_EQ(ok.status, 0) << Show(ok);
  EXPECT_EQ(kvtest::ReadFile(pc_ + "/data.dat"), data);

  const Result missing = Kv({"upload", "A::\\NONE.DAT", pc_ + "/none.dat"});
  EXPECT_EQ(missing.status, 1) << Show(missing);
  EXPECT_NE(missing.err.find("Upload failed!"), std::string::npos) << Show(missing);
  EXPECT_FALSE(fs::exists(pc_ + "/none.dat"));
}

TEST_F(KvcommTest, CtrlCCancelsAPacedDownloadOnThePortable) {
  kvsim::Config cfg = Config();
  cfg.pace = 1200;  // about 120 bytes a second: the download would take a minute
  StartSim(cfg);
  kvtest::WriteFile(pc_ + "/BIG.DAT", std::string(8000, 'b'));
  Process p(With({"download", pc_ + "/BIG.DAT", "A::\\BIG.DAT"}), home_);
  // Interrupt once data packets travel.
  ASSERT_TRUE(WaitForDataPackets(2));
  p.Signal(SIGINT);
  const Result r = p.Wait(60000);
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << Show(r);
  // The portable was told: a cancel command reached it, and it kept no file.
  EXPECT_TRUE(PortableGotCancel());
  EXPECT_EQ(sim_->GetCounters().downloads, 0u);
  EXPECT_NE(kvtest::ReadFile(disk_ + "/BIG.DAT"), std::string(8000, 'b'));
}

// ===========================================================================
// Delete, run, poll, clock and speed
// ===========================================================================
TEST_F(KvcommTest, DeleteAndRun) {
  StartSim(Config());
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* errFragment;
  };
  const Case cases[] = {
      {{"delete", "A::\\HELLO.TXT"}, 0, ""},
      {{"delete", "A::\\HELLO.TXT"}, 1, "Delete file failed!"},
      {{"run", "MAIN.EXE"}, 0, ""},
      {{"run", "NONE.EXE"}, 1, "Run file failed!"},
  };
  for (const Case& c : cases) {
    const Result r = Kv(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.err.find(c.errFragment), std::string::npos) << Show(r);
  }
  EXPECT_FALSE(fs::exists(disk_ + "/HELLO.TXT"));
  EXPECT_NE(sim_->GetStatus().last_run.find("MAIN.EXE"), std::string::npos) << sim_->GetStatus().last_run;
}

TEST_F(KvcommTest, PollCollectsTheRecords) {
  StartSim(Config());
  const Result r = Kv({"poll", pc_ + "/polled.txt"});
  ASSERT_EQ(r.status, 0) << Show(r);
  const std::string polled = kvtest::ReadFile(pc_ + "/polled.txt");
  EXPECT_NE(polled.find("R1;111"), std::string::npos) << polled;
  EXPECT_NE(polled.find("R2;222"), std::string::npos) << polled;

  const Result nowhere = Kv({"poll", pc_ + "/no-such-dir/polled.txt"});
  EXPECT_EQ(nowhere.status, 1) << Show(nowhere);
  EXPECT_NE(nowhere.err.find("Poll data failed!"), std::string::npos) << Show(nowhere);
}

TEST_F(KvcommTest, CtrlCEndsAPollWithoutEndMark) {
  kvsim::Config cfg = Config();
  cfg.poll_end_mark = false;  // the poll would go on for ever
  StartSim(cfg);
  Process p(With({"poll", pc_ + "/polled.txt"}), home_);
  ASSERT_TRUE(sim_->WaitFor(
      [](const std::vector<kvsim::TranscriptEntry>& t) {
        int polls = 0;
        for (const auto& e : t) polls += !e.from_host && e.summary.find("R2;222") != std::string::npos;
        return polls >= 1;
      },
      30000));
  p.Signal(SIGINT);
  const Result r = p.Wait(60000);
  EXPECT_EQ(r.status, 1) << Show(r);
  // What was collected stays in the PC file.
  const std::string polled = kvtest::ReadFile(pc_ + "/polled.txt");
  EXPECT_NE(polled.find("R1;111"), std::string::npos) << polled;
  EXPECT_NE(polled.find("R2;222"), std::string::npos) << polled;
}

TEST_F(KvcommTest, SetTimeAndSpeed) {
  StartSim(Config());
  const Result time = Kv({"settime", "20250102030405"});
  ASSERT_EQ(time.status, 0) << Show(time);
  EXPECT_EQ(sim_->GetStatus().clock, "20250102030405");

  const Result now = Kv({"settime"});
  ASSERT_EQ(now.status, 0) << Show(now);
  EXPECT_EQ(sim_->GetStatus().clock.size(), 14u);
  EXPECT_NE(sim_->GetStatus().clock, "20250102030405");

  const Result baud = Kv({"setbaud", "19200"});
  ASSERT_EQ(baud.status, 0) << Show(baud);
  EXPECT_EQ(sim_->GetStatus().listen_baud, 19200u);
  // The next run finds the portable at its new speed.
  const Result seek = Kv({"seek"});
  ASSERT_EQ(seek.status, 0) << Show(seek);
  EXPECT_NE(seek.out.find("Line speed: 19200 baud"), std::string::npos) << seek.out;
}

// ===========================================================================
// Settings
// ===========================================================================
TEST_F(KvcommTest, SettingsListGetSet) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* outFragment;
  };
  const Case cases[] = {
      {{"settings", "set", "Settings", "LOG_PACKET", "1"}, 0, ""},
      {{"settings", "get", "Settings", "LOG_PACKET"}, 0, "1\n"},
      {{"settings", "set", "Settings", "TEMPDIR", "/var/tmp"}, 0, ""},
      {{"settings", "get", "Settings", "TEMPDIR"}, 0, "/var/tmp\n"},
      {{"settings", "set", "Portables\\X", "NOTE", "12 boxes"}, 0, ""},
      {{"settings", "get", "Portables\\X", "NOTE"}, 0, "12 boxes\n"},
      {{"settings", "get", "Settings", "REPORTCTRL"}, 1, ""},
      {{"settings", "set", "Settings", "LOG_ALL", "yes"}, 2, ""},
      {{"settings", "list"}, 0, "  LOG_PACKET                   = 1\n"},
      {{"settings", "list"}, 0, "[Protocol\\Multipoint\\COM1]\n  TIMING_WAKEUP                = 50\n"},
      {{"--port", "COM7", "settings", "list"}, 0, "[AutoSeek\\COM7]"},
      // A USB line pauses less; the medium is found in any case of the name.
      {{"--port", "usb2", "settings", "list"},
       0,
       "[Protocol\\Multipoint\\USB]\n  TIMING_WAKEUP                = 3000   (default)\n"
       "  TIMING_BETWEENPACKAGES       = 0   (default)\n  TIMING_REPLYACK              = 0   (default)\n"
       "  TIMING_RETRY                 = 5 (polling: 100)   (default)\n"},
  };
  for (const Case& c : cases) {
    const Result r = RunKvcomm(c.args, home_);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.out.find(c.outFragment), std::string::npos) << Show(r);
  }
}

// ===========================================================================
// JSON
// ===========================================================================
TEST_F(KvcommTest, JsonStreamIsOneObjectPerLine) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/J.DAT", std::string(1000, 'j'));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fragments;  // each on some line
  };
  const Case cases[] = {
      {{"--json", "dir"},
       {"{\"code\":109,\"name\":\"dir begin\"", "\"name\":\"dir file\",\"sent\":true,\"text\":\"HELLO.TXT\\t16\\t\","
        "\"columns\":[\"HELLO.TXT\",\"16\"]",
        "{\"code\":300,\"name\":\"connected\",\"model\":151,\"model_name\":\"KV-510\",\"title\":\"KV-510 V2.10\"}",
        "{\"event\":\"result\",\"command\":\"dir\",\"ok\":true,\"exit\":0}"}},
      {{"--json", "download", pc_ + "/J.DAT", "A::\\J.DAT"},
       {"{\"code\":3212,\"name\":\"progress range\",\"value\":1000}",
        "{\"code\":3213,\"name\":\"progress position\",\"value\":1000}", "\"ok\":true"}},
      {{"--json", "upload", "A::\\NONE.DAT", pc_ + "/x"},
       {"{\"code\":3205,\"name\":\"error\",\"text\":\"Upload failed!", "\"ok\":false,\"exit\":1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = Kv(c.args);
    ASSERT_FALSE(r.out.empty()) << Show(r);
    for (const std::string& line : Lines(r.out)) EXPECT_TRUE(Json::Valid(line)) << line;
    for (const std::string& f : c.fragments) EXPECT_NE(r.out.find(f), std::string::npos) << f << "\n" << r.out;
  }
}

// ===========================================================================
// A portable that falls silent after the connection: every operation fails
// with the library's error text and exit status 1. (A poll is the exception:
// it asks a silent portable again until it is stopped.)
// ===========================================================================
struct SilentCase {
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class KvcommSilentTest : public KvcommTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(KvcommSilentTest, OperationFails) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/UP.DAT", "data");
  ASSERT_EQ(Kv({"seek"}).status, 0);
  // The next connection still gets its answers, the operation none.
  const uint64_t perConnection = sim_->GetCounters().frames_in;
  kvsim::Config cfg = Config();
  cfg.faults.silent_after = static_cast<int>(2 * perConnection);
  sim_->SetConfig(cfg);
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args)
    if (a.rfind("PC/", 0) == 0) a = pc_ + a.substr(2);
  const Result r = Kv(args, 240000);
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find(std::string("error: ") + GetParam().error), std::string::npos) << Show(r);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KvcommSilentTest,
    ::testing::Values(SilentCase{"dir", {"dir"}, "Retrieve directory failed!"},
                      SilentCase{"info", {"info"}, "Retrieve disk info failed!"},
                      SilentCase{"download", {"download", "PC/UP.DAT", "UP.DAT"}, "Download failed!"},
                      SilentCase{"upload", {"upload", "HELLO.TXT", "PC/hello.txt"}, "Upload failed!"},
                      SilentCase{"delete", {"delete", "HELLO.TXT"}, "Delete file failed!"},
                      SilentCase{"run", {"run", "MAIN.EXE"}, "Run file failed!"},
                      SilentCase{"settime", {"settime", "20250102030405"}, "Set portable failed!"},
                      SilentCase{"setbaud", {"setbaud", "19200"}, "Set portable failed!"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// ===========================================================================
// The simulator command and the demo
// ===========================================================================
TEST_F(KvcommTest, SimCommandServesAnotherRun) {
  Process sim({"--port", "COM2", "sim", "--model", "KV-610", "--disk", disk_}, home_);
  ASSERT_TRUE(sim.ReadUntil([](const Result& r) { return r.out.find('\n') != std::string::npos; }, 20000));
  ASSERT_EQ(RunKvcomm({"settings", "set", "Protocol\\Multipoint\\COM2", "TIMING_WAKEUP", "50"}, home_).status, 0);
  // The port is mapped to the simulator's device in the store.
  const Result seek = RunKvcomm({"--port", "COM2", "seek"}, home_);
  EXPECT_EQ(seek.status, 0) << Show(seek);
  EXPECT_NE(seek.out.find("KV-610"), std::string::npos) << Show(seek);
  sim.Signal(SIGTERM);
  const Result r = sim.Wait(20000);
  EXPECT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(r.out.rfind("/dev/", 0), 0u) << r.out;
}

// Without a disk directory the simulated portable still reports a disk and
// its free space but keeps no file; the user is told so at the start.
TEST_F(KvcommTest, SimCommandWarnsWithoutADisk) {
  struct Case {
    std::vector<std::string> args;
    bool warned;
  };
  const Case cases[] = {
      {{"--port", "COM2", "sim", "--model", "KV-610"}, true},
      {{"--port", "COM2", "sim", "--model", "KV-610", "--disk", disk_}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Process sim(c.args, home_);
    ASSERT_TRUE(sim.ReadUntil([](const Result& r) { return r.err.find("Ctrl-C ends it\n") != std::string::npos; },
                              20000));
    sim.Signal(SIGTERM);
    const Result r = sim.Wait(20000);
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.err.find("kvcomm sim: no --disk given") != std::string::npos, c.warned) << Show(r);
  }
}

TEST_F(KvcommTest, DemoPasses) {
  const Result r = RunKvcomm({"demo"}, home_, 120000);
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("identical: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 of 3 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo passed"), std::string::npos) << r.out;
  // The demo keeps to its own temporary home: its port mapping is not here.
  const Result mapped = RunKvcomm({"settings", "get", "Ports", "COM1"}, home_);
  EXPECT_EQ(mapped.status, 1) << Show(mapped);
}

}  // namespace
