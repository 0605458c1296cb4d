// kvcomm as a separate process against the simulator on a pseudo-terminal:
// every command's success and failure paths with their exit status, the
// JSON stream, Ctrl-C during a paced download, the sim command and the demo.
#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/kvcomm_fixture.h"
#include "support/ptypair.h"
#include "support/spawn_home.h"

namespace {

using namespace kvcli;
namespace fs = std::filesystem;

// ===========================================================================
// Usage
// ===========================================================================
TEST_F(KvcommTest, UsageErrorsAndHelp) {
  // onStdout chooses the stream in which the fragment is looked for. When it is false, standard
  // output must also be empty, so a script that reads it never takes an error for data.
  struct Case {
    std::vector<std::string> args;
    int status;
    bool onStdout;
    const char* fragment;
  };
  // After -- a leading dash no longer makes an option, so -weird is a file name and the status is
  // 1 for a missing file, not 2 for usage. The three times with 14 digits pass the length check
  // and fail as dates: month 99, the year 0, and 29 February in 2023, which is no leap year. The
  // empty fragment of the last case is found in any text, so there only the status and the empty
  // standard output count.
  const Case cases[] = {
      {{"--help"}, 0, true, "usage: kvcomm"},
      {{"help", "dir"}, 0, true, "kvcomm [options] dir"},
      {{}, 2, false, "usage: kvcomm"},
      {{"fly"}, 2, false, "unknown command fly"},
      {{"--fast", "seek"}, 2, false, "unknown option --fast"},
      {{"--port"}, 2, false, "--port needs a value"},
      {{"-p"}, 2, false, "-p needs a value"},
      {{"--port=FOO", "seek"}, 2, false, "kvcomm: FOO: not a port name (COM1, COM2, ... or USB0, USB1, ...)\n"},
      {{"seek", "-x"}, 2, false, "unknown option -x"},
      {{"--timeout", "soon", "seek"}, 2, false, "--timeout takes a number of seconds: soon"},
      {{"--version"}, 0, true, "kvcomm "},
      {{"download", "--", "-weird", "A::\\X.DAT"}, 1, false, "kvcomm: cannot open -weird: No such file or directory\n"},
      {{"--", "download", "-weird", "A::\\X.DAT"}, 1, false, "kvcomm: cannot open -weird: No such file or directory\n"},
      {{"-h"}, 0, true, "exit status:\n  0    done\n"},
      {{"dir", "A::\\", "B::\\"}, 2, false, "usage: kvcomm dir"},
      {{"download", "x"}, 2, false, "usage: kvcomm download"},
      {{"dir", "Z::\\"}, 2, false, "not a portable path"},
      {{"--portable", "Q", "seek"}, 2, false, "not a portable path prefix"},
      {{"settime", "2025"}, 2, false, "14 digits"},
      {{"settime", "99999999999999"},
       2,
       false,
       "not a valid time (YYYYMMDDhhmmss, the year 1980 to 2099): 99999999999999"},
      {{"settime", "00000101000000"},
       2,
       false,
       "not a valid time (YYYYMMDDhhmmss, the year 1980 to 2099): 00000101000000"},
      {{"settime", "20230229120000"}, 2, false, "not a valid time"},
      {{"setbaud", "fast"}, 2, false, "positive number"},
      {{"info", "AB"}, 2, false, "one letter"},
      {{"settings", "frob"}, 2, false, "usage: kvcomm settings"},
      {{"sim", "--model"}, 2, false, ""},
  };
  for (const Case& c : cases) {
    // No simulator is started in this test, so each case must reach its result without a portable.
    const Result r = RunKvcomm(c.args, home_);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE((c.onStdout ? r.out : r.err).find(c.fragment), std::string::npos) << Show(r);
    if (!c.onStdout) {
      EXPECT_EQ(r.out, "") << "a usage error writes nothing on standard output";
    }
  }
  // Every command named here must answer --help with status 0 and its own usage line, even those
  // that otherwise need arguments.
  for (const char* name : {"seek", "info", "dir", "download", "upload", "delete", "run", "poll", "settime", "setbaud",
                           "settings", "sim", "demo"}) {
    const Result r = RunKvcomm({name, "--help"}, home_);
    EXPECT_EQ(r.status, 0) << name << Show(r);
    EXPECT_NE(r.out.find(std::string("usage: kvcomm [options] ") + name), std::string::npos) << Show(r);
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
  EXPECT_NE(r.out.find("Line speed: 9600 baud on " + sim_->SlavePath() + " (COM1)"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "") << "status lines on a pipe are left out";
}

TEST_F(KvcommTest, SeekFailsWithoutAPortable) {
  // A line nobody answers on.
  int master = -1, slave = -1;
  // Both ends stay open until the run is over. Closing the master would hang up the line, and
  // kvcomm would meet a dead device instead of a silent one. The limit of the run is long so that
  // the search can come to its own end and report status 4.
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const Result silent = RunKvcomm({"--device", name, "seek"}, home_, 240000);
  close(slave);
  close(master);
  EXPECT_EQ(silent.status, 4) << Show(silent);
  // A search with rfind from position 0 can match only at the start, so a result of 0 means
  // "starts with". What follows "(tried " is left open. The same form is used throughout these
  // tests.
  EXPECT_EQ(Lines(silent.err)[0].rfind(std::string("kvcomm: ") + name + " (COM1): no portable answered (tried ", 0), 0u)
      << Show(silent);
  EXPECT_EQ(Lines(silent.err).size(), 2u) << "one line and one hint:\n" << Show(silent);

  // The pseudo-terminal has been closed by now, so a run that tried to open it would fail with
  // status 5. Status 2 shows that the pair of options is refused before the device is looked at.
  const Result notCom = RunKvcomm({"--port", "USB0", "--device", name, "seek"}, home_);
  EXPECT_EQ(notCom.status, 2) << Show(notCom);
  EXPECT_NE(notCom.err.find("--device names the tty of a COM port, not of USB0"), std::string::npos) << Show(notCom);
}

// ===========================================================================
// Directory and disk information
// ===========================================================================
TEST_F(KvcommTest, DirListsAlignedColumns) {
  StartSim(Config());
  const Result r = Kv({"dir"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("Directory of A::\\\n"), std::string::npos) << r.out;
  // A header; names left-aligned, lengths right-aligned in one column.
  EXPECT_NE(r.out.find("  NAME       SIZE  TYPE  DISK\n"), std::string::npos) << r.out;
  // The spaces follow from the widest entries: HELLO.TXT has 9 characters, SIZE has 4, and two
  // spaces part the columns. So 16 comes after 2 + 2 spaces, and 700 after 1 + 2 + 1, since
  // MAIN.EXE is one character shorter. Other files on the disk would shift these columns.
  EXPECT_NE(r.out.find("  HELLO.TXT    16  file  RAM\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  MAIN.EXE    700  file  RAM\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 files, 4096 KB free"), std::string::npos) << r.out;
}

TEST_F(KvcommTest, InfoShowsTheFreeSpace) {
  kvsim::Config cfg = Config();
  // The value differs from the 4096 KB that the listing test sees with the plain configuration, so
  // a fixed number in the output would not pass.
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
  // The simulator and the settings of COM1 get the same model from the test parameter, so that
  // both ends agree on how files are named before the first listing.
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
  // The target ends in a backslash, so it names a folder and the file keeps its PC name, UP.DAT.
  // Looking in the root as well catches a path that lost its folder on the way, which a check for
  // success alone would miss.
  ASSERT_EQ(down.status, 0) << Show(down);
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/DATA/UP.DAT"), data);
  EXPECT_FALSE(fs::exists(disk_ + "/UP.DAT")) << "stored in the root instead of the folder";

  // DATA without address or backslashes must lead to the same folder as A::\DATA\. The count goes
  // from 1 file to 2 because of the download, while SUB stays the one directory.
  const Result after = Kv({"dir", "DATA"});
  ASSERT_EQ(after.status, 0) << Show(after);
  EXPECT_NE(after.out.find("  UP.DAT "), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("2 files, 1 directory"), std::string::npos) << after.out;

  // An empty folder lists empty; a missing one fails.
  const Result empty = Kv({"dir", "A::\\DATA\\SUB"});
  EXPECT_EQ(empty.status, 0) << Show(empty);
  EXPECT_NE(empty.out.find("0 files"), std::string::npos) << empty.out;
  const Result missing = Kv({"dir", "A::\\DATA\\NOPE"});
  EXPECT_EQ(missing.status, 1) << Show(missing);
  // The argument has no closing backslash, but the message shows one: the path is completed as a
  // folder before it is looked up. The folder SUB, which is empty but exists, gives status 0
  // instead.
  EXPECT_EQ(missing.err, "kvcomm: A::\\DATA\\NOPE\\: no such folder on the portable\n") << Show(missing);
  EXPECT_EQ(missing.out, "");
}

INSTANTIATE_TEST_SUITE_P(Models, KvcommPathModelTest, ::testing::Values("KV-610", "WinCE"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           // A test name may not contain a hyphen, so only letters and digits are
                           // kept and KV-610 becomes KV610. The cast is needed because isalnum is
                           // undefined for a negative char.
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
  // Since 31 is odd, the low byte runs through all 256 values before it repeats: 7, 38, 69 and so
  // on. The 3000 bytes thus hold every control character, and a byte that the line protocol
  // treated as its own would show up in the comparison.
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  kvtest::WriteFile(pc_ + "/ORDERS.DAT", data);
  kvtest::WriteFile(pc_ + "/NEW.DAT", "new contents");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string onPortable;  // ORDERS.DAT on the portable afterwards
    std::string errFragment;
  };
  // The cases run in this order on one ORDERS.DAT and build on each other. The first creates it,
  // the next three must leave it alone, --yes puts "new contents" there, and OVERWRITE brings the
  // first data back. The last fails on the PC side and must still find that data, so moving a case
  // changes what the others have to expect.
  const Case cases[] = {
      {"new file", {"download", pc_ + "/ORDERS.DAT", "A::\\ORDERS.DAT"}, 0, data, ""},
      {"exists, no answer: No", {"download", pc_ + "/NEW.DAT", "A::\\ORDERS.DAT"}, 3, data, "exists, not downloaded"},
      {"exists, --no", {"-n", "download", pc_ + "/NEW.DAT", "ORDERS.DAT"}, 3, data, "exists, not downloaded"},
      {"exists, UPDATE",
       {"--options=UPDATE", "download", pc_ + "/ORDERS.DAT", "ORDERS.DAT"},
       3,
       data,
       "exists, not downloaded (UPDATE"},
      {"exists, --yes", {"download", "-y", pc_ + "/NEW.DAT", "ORDERS.DAT"}, 0, "new contents", ""},
      {"OVERWRITE option", {"--options", "OVERWRITE", "download", pc_ + "/ORDERS.DAT", "ORDERS.DAT"}, 0, data, ""},
      {"missing PC file",
       {"download", pc_ + "/NONE.DAT", "A::\\ORDERS.DAT"},
       1,
       data,
       "kvcomm: cannot open " + pc_ + "/NONE.DAT: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Kv(c.args);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.err.find(c.errFragment), std::string::npos) << Show(r);
    EXPECT_EQ(kvtest::ReadFile(disk_ + "/ORDERS.DAT"), c.onPortable);
    EXPECT_EQ(r.out, "") << "a download's report goes to standard error";
    EXPECT_EQ(r.err.find("Done"), std::string::npos) << Show(r);
  }
}

TEST_F(KvcommTest, TerminalShowsABarAndAsksBeforeOverwriting) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/OLD.DAT", "old");
  kvtest::WriteFile(pc_ + "/NEW.DAT", std::string(3000, 'n'));
  // The file has to be on the portable already, or the download below would have nothing to ask
  // about.
  ASSERT_EQ(Kv({"download", pc_ + "/OLD.DAT", "A::\\F.DAT"}).status, 0);

  struct Case {
    const char* answer;
    int status;
    std::string onPortable;
  };
  // The refusal comes first because it must still find "old" on the portable; after the second
  // case the file is replaced. The two contents differ in length and text, so neither outcome can
  // pass for the other.
  const Case cases[] = {{"n\n", 3, "old"}, {"y\n", 0, std::string(3000, 'n')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const Result r = RunOnTerminal(With({"download", pc_ + "/NEW.DAT", "A::\\F.DAT"}), home_, "[y/N] ", c.answer);
    EXPECT_EQ(r.status, c.status) << Show(r);
    EXPECT_NE(r.out.find("Overwrite existing file? [y/N] "), std::string::npos) << Show(r);
    // The library's two lines are shown as two lines, not with an escape.
    EXPECT_NE(r.out.find(".\r\nOverwrite existing file? [y/N] "), std::string::npos) << Show(r);
    EXPECT_EQ(r.out.find("\\x0a"), std::string::npos) << Show(r);
    EXPECT_EQ(kvtest::ReadFile(disk_ + "/F.DAT"), c.onPortable);
    if (c.status == 0) {
      // The bar is redrawn in place on one line and ends with the elapsed
      // time and the average rate.
      EXPECT_NE(r.out.find("#] 3000 B / 3000 B  100%  in "), std::string::npos) << Show(r);
    }
  }
}

TEST_F(KvcommTest, UploadFetchesTheFileWhole) {
  kvsim::Config cfg = Config();
  // The simulator is set to CRC packets here, and the file is several times larger than the packet
  // size of 512, so it must be put together from more than one packet. The factor 13 is odd, so
  // again every byte value occurs.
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
  EXPECT_EQ(missing.err, "kvcomm: A::\\NONE.DAT: upload failed: File \"A::\\NONE.DAT\" not found in the portable!\n")
      << Show(missing);
  // The PC path was free before the call. A failed upload must not leave a file there, since an
  // empty one could be taken for the portable's data.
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
  // SIGINT is sent once, so this is the orderly way out: kvcomm tells the portable to cancel and
  // then ends with status 130. The test with two interrupts further down covers breaking off at
  // once.
  p.Signal(SIGINT);
  const Result r = p.Wait(60000);
  EXPECT_EQ(r.status, 130) << Show(r);
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << Show(r);
  EXPECT_EQ(r.err.find("Done"), std::string::npos) << "a cancel is not done:\n" << Show(r);
  // The portable was told: a cancel command reached it, and it kept no file.
  EXPECT_TRUE(PortableGotCancel());
  EXPECT_EQ(sim_->GetCounters().downloads, 0u);
  // The simulator's counter says that no download was completed; this looks at the disk itself and
  // rules out that all 8000 bytes arrived in spite of the cancel.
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
      {{"delete", "A::\\HELLO.TXT"}, 1, "kvcomm: A::\\HELLO.TXT: delete failed: the portable refused"},
      {{"run", "MAIN.EXE"}, 0, ""},
      {{"run", "NONE.EXE"}, 1, "kvcomm: A::\\NONE.EXE: run failed: the portable refused"},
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
  // With the plain configuration the portable closes its records with an end mark, which lets the
  // poll finish by itself with status 0. The next test turns that mark off.
  const Result r = Kv({"poll", pc_ + "/polled.txt"});
  ASSERT_EQ(r.status, 0) << Show(r);
  const std::string polled = kvtest::ReadFile(pc_ + "/polled.txt");
  EXPECT_NE(polled.find("R1;111"), std::string::npos) << polled;
  EXPECT_NE(polled.find("R2;222"), std::string::npos) << polled;

  const Result nowhere = Kv({"poll", pc_ + "/no-such-dir/polled.txt"});
  EXPECT_EQ(nowhere.status, 1) << Show(nowhere);
  EXPECT_EQ(nowhere.err, "kvcomm: cannot create " + pc_ + "/no-such-dir/polled.txt: No such file or directory\n")
      << Show(nowhere);
}

TEST_F(KvcommTest, CtrlCEndsAPollWithoutEndMark) {
  kvsim::Config cfg = Config();
  cfg.poll_end_mark = false;  // the poll would go on for ever
  StartSim(cfg);
  Process p(With({"poll", pc_ + "/polled.txt"}), home_);
  // The condition is checked against the simulator's transcript and holds once the portable has
  // sent R2;222. Waiting for the second record matters: an interrupt after R1 alone would leave it
  // to chance whether R2 is in the file. Each comparison adds 1 or 0 to the count.
  ASSERT_TRUE(sim_->WaitFor(
      [](const std::vector<kvsim::TranscriptEntry>& t) {
        int polls = 0;
        for (const auto& e : t) polls += !e.from_host && e.summary.find("R2;222") != std::string::npos;
        return polls >= 1;
      },
      30000));
  p.Signal(SIGINT);
  const Result r = p.Wait(60000);
  EXPECT_EQ(r.status, 130) << Show(r);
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
  // Without an argument settime sends the current time. The test cannot know it to the second, so
  // it checks for 14 digits that are no longer those set above.
  EXPECT_NE(sim_->GetStatus().clock, "20250102030405");

  const Result baud = Kv({"setbaud", "19200"});
  ASSERT_EQ(baud.status, 0) << Show(baud);
  // The simulator now listens at 19200. The seek that follows is a new process and is not told the
  // speed, so it has to find the portable there by itself.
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
  // All cases share the settings in home_ and run in order, so each get depends on the set before
  // it. A get of a value that is not set gives status 1, a value of the wrong kind status 2. The
  // 50 of COM1 stands without "(default)" because it is stored before the first case runs; USB2
  // has nothing stored and shows its defaults, under the name in capitals although it was typed as
  // usb2.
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
       "[Protocol\\Multipoint\\USB2]\n  TIMING_WAKEUP                = 3000   (default)\n"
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
    int status;
  };
  // Backslashes pass through two layers here. The four in the C++ text for A::\HELLO.TXT are two
  // in the JSON line, and these stand for the single one of the path. The fragments leave out the
  // time and everything else that changes between runs. The failing cases matter as much as the
  // others: errors, too, must arrive as JSON on standard output.
  const Case cases[] = {
      {{"--json", "dir"},
       {"\"event\":\"entry\",\"t\":",
        "\"name\":\"HELLO.TXT\",\"path\":\"A::\\\\HELLO.TXT\",\"size\":16,\"type\":\"file\",\"dir\":false,"
        "\"disk\":\"RAM\",\"columns\":[\"HELLO.TXT\",\"16\"]}",
        "\"code\":300,\"model\":151,\"model_name\":\"KV-510\",\"title\":\"KV-510 V2.10\"}",
        "\"command\":\"dir\",\"ok\":true,\"exit\":0,\"status\":\"done\""},
       0},
      {{"-j", "download", pc_ + "/J.DAT", "A::\\J.DAT"},
       {"\"code\":3212,\"value\":1000}", "\"code\":3213,\"value\":1000}",
        "\"done\":1,\"skipped\":0,\"failed\":0,\"bytes\":1000"},
       0},
      {{"--json", "upload", "A::\\NONE.DAT", pc_ + "/x"},
       {"{\"event\":\"error\",\"t\":",
        "\"code\":3205,\"source\":\"library\",\"message\":\"File \\\"A::\\\\NONE.DAT\\\" not found",
        "\"ok\":false,\"exit\":1"},
       1},
      {{"--json", "download", pc_ + "/NONE.DAT", "A::\\J.DAT"},
       {"\"source\":\"kvcomm\",\"message\":\"cannot open " + pc_ + "/NONE.DAT: No such file or directory\",\"file\":"},
       1},
      {{"--json", "--device", dir_.Join("no-such-tty"), "seek"},
       {"\"device\":\"" + dir_.Join("no-such-tty") + "\""},
       5},
      {{"--json", "--port", "FOO", "seek"}, {"FOO: not a port name"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = Kv(c.args);
    EXPECT_EQ(r.status, c.status) << Show(r);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty()) << Show(r);
    for (const std::string& line : lines) {
      EXPECT_TRUE(Json::Valid(line)) << line;
      EXPECT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
      EXPECT_NE(line.find("\",\"t\":"), std::string::npos) << line;
      EXPECT_EQ(line.find("activity"), std::string::npos) << "line activity only with -v: " << line;
    }
    // Exactly one result, the last line, with the exit status.
    EXPECT_EQ(lines.back().rfind("{\"event\":\"result\"", 0), 0u) << r.out;
    EXPECT_NE(lines.back().find("\"exit\":" + std::to_string(c.status) + ","), std::string::npos) << r.out;
    // The first and the last place of the text are the same only if it occurs once. Together with
    // the check of the last line this means that a reader of the stream can stop at the result.
    EXPECT_EQ(r.out.find("{\"event\":\"result\""), r.out.rfind("{\"event\":\"result\"")) << r.out;
    for (const std::string& f : c.fragments) EXPECT_NE(r.out.find(f), std::string::npos) << f << "\n" << r.out;
  }
  // -v adds the line activity.
  const Result verbose = Kv({"-jv", "seek"});
  EXPECT_NE(verbose.out.find("\"event\":\"receive_activity\""), std::string::npos) << Show(verbose);
}

// ===========================================================================
// A portable that falls silent after the connection: every operation fails
// with the library's error text and exit status 1. (A poll is the exception:
// it asks a silent portable again until it is stopped.)
// ===========================================================================
struct SilentCase {
  // The name becomes the last part of the test's name as it stands, so it must be unique and made
  // of letters and digits only. The error is looked for after a colon and a space, behind whatever
  // kvcomm puts in front of the library's text.
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

// GoogleTest finds this function by the type of its argument and prints the case by name; without
// it the raw bytes of the struct would appear in the messages.
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class KvcommSilentTest : public KvcommTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(KvcommSilentTest, OperationFails) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/UP.DAT", "data");
  // This run is a measurement as well: it does nothing but connect, so the frames the portable has
  // received afterwards are what one connection costs. It must therefore come before the new
  // configuration and stay the only run until then.
  ASSERT_EQ(Kv({"seek"}).status, 0);
  // The next connection still gets its answers, the operation none.
  const uint64_t perConnection = sim_->GetCounters().frames_in;
  kvsim::Config cfg = Config();
  // The limit covers the seek above and one more connection. If a connection took 4 frames, it
  // would be 8: frames 5 to 8 connect the next run, and the ninth, the first of the operation
  // itself, gets no answer. A smaller limit would silence the connection, which fails with status
  // 4 instead of 1.
  cfg.faults.silent_after = static_cast<int>(2 * perConnection);
  sim_->SetConfig(cfg);
  std::vector<std::string> args = GetParam().args;
  // The arguments are fixed when the tests are registered, before the folder of this test exists,
  // so "PC/" holds its place. Cutting off two characters keeps the slash: PC/UP.DAT becomes pc_
  // followed by /UP.DAT.
  for (std::string& a : args)
    if (a.rfind("PC/", 0) == 0) a = pc_ + a.substr(2);
  const Result r = Kv(args, 240000);
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find(std::string(": ") + GetParam().error), std::string::npos) << Show(r);
  EXPECT_EQ(Lines(r.err).size(), 1u) << "one line:\n" << Show(r);
}

// The texts differ because the operations explain the silence in their own way. An upload reports
// it as a file that was not found although HELLO.TXT is there, and delete and run must say that no
// answer came, which is not the same as the refusal tested in DeleteAndRun.
INSTANTIATE_TEST_SUITE_P(
    Commands, KvcommSilentTest,
    ::testing::Values(SilentCase{"dir", {"dir"}, "Retrieve directory failed!"},
                      SilentCase{"info", {"info"}, "Retrieve disk info failed!"},
                      SilentCase{"download", {"download", "PC/UP.DAT", "UP.DAT"}, "Start download failed!"},
                      SilentCase{"upload",
                                 {"upload", "HELLO.TXT", "PC/hello.txt"},
                                 "File \"A::\\HELLO.TXT\" not found in the portable!"},
                      SilentCase{"delete", {"delete", "HELLO.TXT"}, "the portable did not answer the delete of"},
                      SilentCase{"run", {"run", "MAIN.EXE"}, "the portable did not answer the run of"},
                      SilentCase{"settime", {"settime", "20250102030405"}, "Set portable failed!"},
                      SilentCase{"setbaud", {"setbaud", "19200"}, "Set portable failed!"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// ===========================================================================
// The simulator command and the demo
// ===========================================================================
TEST_F(KvcommTest, SimCommandServesAnotherRun) {
  // The tty does not have to exist. It only gives the user a mapping of COM2 that the simulator
  // must set aside while it runs and bring back at the end.
  ASSERT_EQ(RunKvcomm({"settings", "set", "Ports", "COM2", dir_.Join("ttyUSB0")}, home_).status, 0);
  Process sim({"--port", "COM2", "sim", "--model", "KV-610", "--disk", disk_}, home_);
  // The simulator is a process of its own, so the test must wait until it says how to reach it. A
  // seek started earlier could still find the old mapping.
  ASSERT_TRUE(
      sim.ReadUntil([](const Result& r) { return r.err.find("try: kvcomm --device") != std::string::npos; }, 20000));
  // The wake-up time is stored per port. This test uses COM2, so a value stored for COM1 would not
  // apply.
  ASSERT_EQ(RunKvcomm({"settings", "set", "Protocol\\Multipoint\\COM2", "TIMING_WAKEUP", "50"}, home_).status, 0);
  // The port is mapped to the simulator's device in the store.
  const Result seek = RunKvcomm({"--port", "COM2", "seek"}, home_);
  EXPECT_EQ(seek.status, 0) << Show(seek);
  EXPECT_NE(seek.out.find("KV-610"), std::string::npos) << Show(seek);
  // SIGTERM is a regular way to end the simulator: it finishes with status 0 and still gets to put
  // the mapping back, which the check at the end relies on.
  sim.Signal(SIGTERM);
  const Result r = sim.Wait(20000);
  EXPECT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(r.out.rfind("/dev/", 0), 0u) << r.out;
  // The user's mapping is back once the simulator has gone.
  EXPECT_EQ(RunKvcomm({"settings", "get", "Ports", "COM2"}, home_).out, dir_.Join("ttyUSB0") + "\n");
}

// A simulator killed before it could put the old mapping back leaves a
// mapping to a pseudo-terminal that another program may own now: refused,
// with the mapping it replaced, until the port is mapped again.
TEST_F(KvcommTest, AMappingOfAKilledSimulatorIsRefused) {
  ASSERT_EQ(RunKvcomm({"settings", "set", "Ports", "COM2", dir_.Join("ttyUSB0")}, home_).status, 0);
  std::string device;
  {
    Process sim({"--port", "COM2", "sim"}, home_);
    ASSERT_TRUE(
        sim.ReadUntil([](const Result& r) { return r.err.find("Ctrl-C ends it") != std::string::npos; }, 20000));
    // SIGKILL cannot be caught, so the simulator has no chance to clean up and its mapping stays
    // in the settings. That is the state this test is about.
    sim.Signal(SIGKILL);
    const Result r = sim.Wait(20000);
    // The first line of the simulator's standard output is the path of its pseudo-terminal. It is
    // kept because the refusal below must name that device.
    device = r.out.substr(0, r.out.find('\n'));
  }
  const Result stale = RunKvcomm({"--port", "COM2", "seek"}, home_);
  EXPECT_EQ(stale.status, 5) << Show(stale);
  EXPECT_EQ(
      Lines(stale.err)[0].rfind("kvcomm: " + device + " (COM2): mapped to a simulator that has ended (process ", 0), 0u)
      << Show(stale);
  // The hint is a complete command with the tty that was mapped before. The simulator must
  // therefore have stored the old mapping when it replaced it, since it could write nothing once
  // it was killed.
  EXPECT_EQ(Lines(stale.err)[1], "kvcomm: map the port again: kvcomm settings set Ports COM2 " + dir_.Join("ttyUSB0"))
      << Show(stale);
  ASSERT_EQ(RunKvcomm({"settings", "set", "Ports", "COM2", dir_.Join("ttyUSB0")}, home_).status, 0);
  // The made-up tty is still missing, so the run fails again, but now with the plain error of the
  // system. This shows that mapping the port again also removed the mark of the ended simulator.
  const Result mapped = RunKvcomm({"--port", "COM2", "seek"}, home_);
  EXPECT_EQ(Lines(mapped.err)[0], "kvcomm: " + dir_.Join("ttyUSB0") + " (COM2): No such file or directory")
      << Show(mapped);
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
    ASSERT_TRUE(
        sim.ReadUntil([](const Result& r) { return r.err.find("Ctrl-C ends it\n") != std::string::npos; }, 20000));
    sim.Signal(SIGTERM);
    const Result r = sim.Wait(20000);
    EXPECT_EQ(r.status, 0) << Show(r);
    // The comparison works both ways: the warning must appear without --disk and must not appear
    // with it.
    EXPECT_EQ(r.err.find("kvcomm sim: no --disk given") != std::string::npos, c.warned) << Show(r);
  }
}

TEST_F(KvcommTest, DemoPasses) {
  const Result r = RunKvcomm({"demo"}, home_, 120000);
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.out.find("identical: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 of 3 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo passed"), std::string::npos) << r.out;
  // On its paced line the demo says what its rates mean.
  EXPECT_NE(r.out.find("of the 960 bytes/s that 9600 baud carries (ten bits a byte)"), std::string::npos) << r.out;
  // The demo keeps to its own temporary home: its port mapping is not here.
  const Result mapped = RunKvcomm({"settings", "get", "Ports", "COM1"}, home_);
  // Status 1 means that no mapping of COM1 is stored in this home, just as for any other value
  // that was never set.
  EXPECT_EQ(mapped.status, 1) << Show(mapped);
}

// ===========================================================================
// Local mistakes: found before the line is touched, in one line that names
// the file or device and the reason, with nothing written anywhere.
// ===========================================================================

// Counts the opens of a file (a tty) while it is watched.
class OpenCounter {
 public:
  // The watch reports only opens that happen after it is set up, so the counter must be created
  // right before the run it is to judge. The descriptor does not block, which lets Opens return at
  // once when nothing has happened.
  explicit OpenCounter(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenCounter() {
    if (fd_ >= 0) close(fd_);
  }
  // Takes all waiting events from the queue and adds them to opens_, so the result is the total
  // since the counter was created and not just the opens since the last call. When the queue is
  // empty the read returns -1 and the loop ends.
  int Opens() {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      // One read can deliver several events of different lengths. Each is a fixed header followed
      // by e->len bytes of name, so the step must add both, or the next event would be read from
      // the middle of this one.
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->mask & IN_OPEN) ++opens_;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

// Every file below a folder with its contents, to show that nothing changed.
// The settings store is compared by its values (the library's load writes
// the log's name at every start).
std::string Snapshot(const std::string& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // This skips the settings store and the side files that carry its name with ".db-" after it.
    // The caller makes up for it by adding the output of settings list to the snapshot.
    if (e.path().extension() == ".db" || e.path().string().find(".db-") != std::string::npos) continue;
    all += e.path().string() + "\n";
    // Only regular files are read. The test below puts a FIFO into the folder, and opening that
    // for reading would wait for a writer that never comes; its path is still part of the
    // snapshot.
    if (e.is_regular_file()) all += kvtest::ReadFile(e.path().string()) + "\n";
  }
  return all;
}

TEST_F(KvcommTest, LocalMistakesFailWithoutTouchingTheLine) {
  StartSim(Config());
  const std::string dev = sim_->SlavePath();
  kvtest::WriteFile(pc_ + "/GOOD.DAT", "good");
  // Opening a FIFO for reading blocks until someone writes to it. kvcomm has to notice the kind of
  // file and refuse it, or this case would hang instead of failing.
  ASSERT_EQ(mkfifo((pc_ + "/fifo").c_str(), 0600), 0);
  kvtest::WriteFile(dir_.Join("plain-file"), "not a tty");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string firstLine;
    int status;
    bool opensLine;  // the port checks open the tty (and send nothing)
  };
  // The status tells where the mistake lies: 1 for a file or folder on the PC, 2 for an argument
  // that cannot be right, 5 for a device that cannot be used. The first line of the message is
  // compared whole, so it must name exactly the path given and the reason.
  const Case cases[] = {
      {"missing file",
       {"download", pc_ + "/orders.dat", "A::\\ORDERS.DAT"},
       "kvcomm: cannot open " + pc_ + "/orders.dat: No such file or directory",
       1,
       false},
      {"directory", {"download", pc_, "A::\\ORDERS.DAT"}, "kvcomm: " + pc_ + ": Is a directory", 1, false},
      {"FIFO",
       {"download", pc_ + "/fifo", "A::\\ORDERS.DAT"},
       "kvcomm: " + pc_ + "/fifo: not a regular file",
       1,
       false},
      {"bad name",
       {"download", pc_ + "/GOOD.DAT", "A::\\ORDERS-LONG.DAT"},
       "kvcomm: ORDERS-LONG.DAT: not a portable file name (8.3, letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~)",
       2,
       false},
      {"folder on a KV-510",
       {"dir", "A::\\NOSUCHDIR"},
       "kvcomm: A::\\NOSUCHDIR\\: a KV-510 has no folders (its files are all in A::\\)",
       2,
       false},
      {"two addresses",
       {"upload", "A::\\HELLO.TXT", "B::\\MAIN.EXE", pc_},
       "kvcomm: B::\\MAIN.EXE: another portable than A::\\ (one address per run)",
       2,
       false},
      {"upload into a missing folder",
       {"upload", "A::\\HELLO.TXT", pc_ + "/none/hello.txt"},
       "kvcomm: cannot create " + pc_ + "/none/hello.txt: No such file or directory",
       1,
       false},
      {"bad port",
       {"--port", "FOO", "seek"},
       "kvcomm: FOO: not a port name (COM1, COM2, ... or USB0, USB1, ...)",
       2,
       false},
      {"device not a tty",
       {"--device", dir_.Join("plain-file"), "seek"},
       "kvcomm: " + dir_.Join("plain-file") + " (COM1): not a terminal device",
       5,
       false},
      {"missing device",
       {"--port", "COM9", "--device", dir_.Join("no-such-tty"), "seek"},
       "kvcomm: " + dir_.Join("no-such-tty") + " (COM9): No such file or directory",
       5,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files and settings are recorded anew for each case, in the same form as for the comparison
    // at its end, so a case that did write something would not spoil the next ones.
    const std::string before = Snapshot(dir_.path()) + RunKvcomm({"settings", "list"}, home_).out;
    const auto framesBefore = sim_->GetCounters().bytes_in;
    OpenCounter opens(dev);
    std::vector<std::string> args = c.args;
    // The cases about devices bring their own. All others get the tty of the running simulator,
    // put in front because it is an option of the whole program. They could thus reach a portable
    // that answers, and only the early check keeps the line closed.
    if (std::find(args.begin(), args.end(), "--device") == args.end()) args.insert(args.begin(), {"--device", dev});
    const Result r = RunKvcomm(args, home_);
    EXPECT_EQ(r.status, c.status) << Show(r);
    ASSERT_FALSE(Lines(r.err).empty()) << Show(r);
    EXPECT_EQ(Lines(r.err)[0], c.firstLine) << Show(r);
    EXPECT_LE(Lines(r.err).size(), 2u) << "one line and at most one hint:\n" << Show(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(opens.Opens(), 0) << "the line was opened";
    EXPECT_EQ(sim_->GetCounters().bytes_in, framesBefore) << "bytes reached the portable";
    EXPECT_EQ(Snapshot(dir_.path()) + RunKvcomm({"settings", "list"}, home_).out, before) << "something was written";
  }
}

// A tty this user may not open: the message names the device and the group
// that may (or, where no group may, the owner), and nothing reaches the line.
class KvcommPermissionTest : public KvcommTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(KvcommPermissionTest, DeviceWithoutPermission) {
  const mode_t mode = GetParam();
  // The user who creates the pseudo-terminal owns it, and the group's rights do not change what an
  // owner may do. The case in which a group may open the tty therefore needs another user, which
  // only root can become.
  if (geteuid() != 0 && mode != 0600) GTEST_SKIP() << "a user who owns the tty may open it";
  kvtest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string dev = pty.slavePath();
  ASSERT_EQ(chmod(dev.c_str(), mode), 0);
  struct stat st {};
  ASSERT_EQ(stat(dev.c_str(), &st), 0);
  // A group need not have a name on this machine. The lookup then gives null, and the message is
  // expected to show the number instead.
  const group* g = getgrgid(st.st_gid);
  const std::string groupName = g ? g->gr_name : std::to_string(st.st_gid);
  Result r;
  if (geteuid() != 0) {
    // With 0600 the owner could still open the tty, so the last rights are taken away too. The
    // group has none in either mode, and the message about the owner stays the expected one.
    ASSERT_EQ(chmod(dev.c_str(), 0), 0);
    r = RunKvcomm({"--device", dev, "seek"}, home_);
  } else {
    // As root the tty opens anyway: run kvcomm as nobody, on a home it may use.
    const std::string home = dir_.Join("nobody-home");
    fs::create_directories(home);
    fs::create_directories(LockDirOf(home));
    // The user nobody must be able to pass through the test's folder to reach the home below it.
    // The home and the lock folder are open to all because kvcomm writes there under that user,
    // who owns neither.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    ASSERT_EQ(chmod(LockDirOf(home).c_str(), 0777), 0);
    std::string libraryPath;
    const std::string bin = kvtest::RunnableByAll(KVCOMM_BIN, &libraryPath);
    const std::string homeVar = "KVCOMM_HOME=" + home, lockVar = "KVCOMM_LOCK_DIR=" + LockDirOf(home),
                      libraryVar = "LD_LIBRARY_PATH=" + libraryPath;
    // The environment holds only what kvcomm needs here and nothing of the test's own. The list
    // ends at the first null pointer, so with an empty libraryPath it is simply one entry shorter.
    // The strings are named variables because the pointers must stay valid until the child uses
    // them.
    char* env[] = {const_cast<char*>(homeVar.c_str()), const_cast<char*>(lockVar.c_str()),
                   libraryPath.empty() ? nullptr : const_cast<char*>(libraryVar.c_str()), nullptr};
    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(errPipe[1], 2);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      // The group has to be changed first, since after setuid the process no longer has the right
      // to do it. The statuses 99 and 98 are none of those that kvcomm is seen to use, so a failed
      // preparation or start of the child does not look like a result of the program.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
      execle(bin.c_str(), bin.c_str(), "--device", dev.c_str(), "seek", static_cast<char*>(nullptr), env);
      _exit(98);
    }
    // The parent must close its own writing end. As long as one is open the pipe has no end of
    // file, and the loop below would wait for ever after the child has gone.
    close(errPipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(errPipe[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
    close(errPipe[0]);
    int status = 0;
    // The child is waited for only after its output has been read to the end; the other way round
    // it could block on a full pipe while the test waits for its exit.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  EXPECT_EQ(r.status, 5) << Show(r);
  // The group's bits decide which advice is expected. For 0660 they leave 0060, so joining the
  // group would help and the group is named; for 0600 nothing is left, and only the owner can be
  // named.
  if (mode & S_IRWXG) {
    EXPECT_EQ(r.err, "kvcomm: " + dev + " (COM1): Permission denied (is the user in the " + groupName + " group?)\n")
        << Show(r);
  } else {
    const passwd* owner = getpwuid(st.st_uid);
    EXPECT_EQ(r.err, "kvcomm: " + dev + " (COM1): Permission denied (no group may open it: only its owner " +
                         (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid)) + ")\n")
        << Show(r);
  }
  EXPECT_EQ(pty.Read(1, 200), "") << "bytes reached the line";
}

INSTANTIATE_TEST_SUITE_P(Modes, KvcommPermissionTest, ::testing::Values(mode_t{0600}, mode_t{0660}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           return info.param == 0600 ? std::string("OwnerOnly") : std::string("GroupMayOpen");
                         });

// Two programs on one tty: the second is refused with who holds the port,
// by kvcomm's flock as by another program's UUCP lock file; a stale lock
// file does not stand in the way, and the lock goes with the program.
TEST_F(KvcommTest, APortInUseIsRefusedWithItsHolder) {
  kvsim::Config cfg = Config();
  cfg.poll_end_mark = false;  // the first run goes on until it is stopped
  StartSim(cfg);
  const std::string dev = sim_->SlavePath();
  // The lock file is named after the device with "pts" and the last part of its path: /dev/pts/7
  // gives LCK..pts7. The name must be the one other programs use, or neither side would see the
  // other's lock.
  const std::string lockFile = LockDirOf(home_) + "/LCK..pts" + dev.substr(dev.rfind('/') + 1);
  {
    Process first(With({"poll", pc_ + "/polled.txt"}), home_);
    // A record from the portable shows that the first run has the port open and is at work. Only
    // then does the second run meet a port in use; started too early, it might get the port
    // itself.
    ASSERT_TRUE(sim_->WaitFor(
        [](const std::vector<kvsim::TranscriptEntry>& t) {
          for (const auto& e : t)
            if (!e.from_host && e.summary.find("R1;111") != std::string::npos) return true;
          return false;
        },
        30000));
    EXPECT_TRUE(fs::exists(lockFile));
    const auto bytesBefore = sim_->GetCounters().bytes_in;
    const Result second = Kv({"seek"});
    EXPECT_EQ(second.status, 5) << Show(second);
    EXPECT_EQ(Lines(second.err)[0].rfind("kvcomm: " + dev + " (COM1): in use by process ", 0), 0u) << Show(second);
    EXPECT_NE(second.err.find("(kvcomm)"), std::string::npos) << Show(second);
    // The first run goes on polling meanwhile and adds to the same counter, so the number cannot
    // be expected to stand still. Up to 16 bytes are put down to it; a second run that searched
    // for the portable would be expected to add more.
    EXPECT_LE(sim_->GetCounters().bytes_in - bytesBefore, 16u) << "the second run talked on the line";
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(60000).status, 130);
  }
  EXPECT_FALSE(fs::exists(lockFile)) << "the lock file stays after the run";

  // Another program's lock file, as picocom leaves it: the holder is named.
  kvtest::WriteFile(lockFile, "      " + std::to_string(getpid()) + "\n");
  // The lock file names the test's own process, which is certain to be running during the call, so
  // kvcomm must treat the lock as held.
  const Result held = Kv({"seek"});
  EXPECT_EQ(held.status, 5) << Show(held);
  // The name of the holder comes from the system's process table, where the entry ends in a
  // newline; the last character is cut off for the comparison.
  EXPECT_EQ(Lines(held.err)[0],
            "kvcomm: " + dev + " (COM1): in use by process " + std::to_string(getpid()) + " (" +
                kvtest::ReadFile("/proc/self/comm").substr(0, kvtest::ReadFile("/proc/self/comm").size() - 1) +
                "), lock file " + lockFile)
      << Show(held);
  // A lock file whose process has gone is stale.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Waiting is what makes the process disappear. A child that has ended but was not waited for
  // keeps its process number, and the lock would still seem to have a holder.
  waitpid(gone, nullptr, 0);
  kvtest::WriteFile(lockFile, "      " + std::to_string(gone) + "\n");
  const Result stale = Kv({"seek"});
  EXPECT_EQ(stale.status, 0) << Show(stale);
  EXPECT_FALSE(fs::exists(lockFile));
}

// ===========================================================================
// Per-run settings, several files, standard input and output
// ===========================================================================
// The address of a portable path is the portable's: another portable's
// path is refused by the one that answers, and reaches a multipoint
// portable at that address.
TEST_F(KvcommTest, AnotherAddressIsRefusedOrReached) {
  StartSim(Config());
  const Result other = Kv({"upload", "B::\\HELLO.TXT", pc_ + "/hello.txt"});
  EXPECT_EQ(other.status, 1) << Show(other);
  EXPECT_EQ(other.err, "kvcomm: " + sim_->SlavePath() +
                           " (COM1): the portable answers at address A, not B (A::\\ names "
                           "its files)\n")
      << Show(other);
  EXPECT_FALSE(fs::exists(pc_ + "/hello.txt"));

  kvsim::Config cfg = Config();
  // The simulator is changed while it runs: it now answers at address B on a multipoint line. The
  // same upload that was refused above must succeed, so the address in the path is really used to
  // reach the portable.
  cfg.address = 'B';
  cfg.multipoint = true;
  sim_->SetConfig(cfg);
  const Result reached = Kv({"upload", "B::\\HELLO.TXT", pc_ + "/hello.txt"});
  EXPECT_EQ(reached.status, 0) << Show(reached);
  EXPECT_EQ(kvtest::ReadFile(pc_ + "/hello.txt"), "hello portable\r\n");
  // No address is given, so the listing goes to A, where nobody is left to answer. The time limit
  // shortens the wait, and status 4 stands for a portable that does not answer, unlike the 1 for a
  // wrong address above.
  const Result silentA = Kv({"--timeout", "3", "dir"});
  EXPECT_EQ(silentA.status, 4) << "the portable at B answered for A:\n" << Show(silentA);
}

TEST_F(KvcommTest, DeviceHoldsForTheRunOnly) {
  StartSim(Config());
  ASSERT_EQ(Kv({"seek"}).status, 0);
  // Status 1 means that nothing is stored for COM1. The seek before it worked with a device, so
  // that device must have been used for that one run only.
  const Result mapped = RunKvcomm({"settings", "get", "Ports", "COM1"}, home_);
  EXPECT_EQ(mapped.status, 1) << "--device was written into the settings: " << Show(mapped);
}

TEST_F(KvcommTest, SeveralFilesAndStandardStreams) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/ONE.DAT", "one");
  kvtest::WriteFile(pc_ + "/TWO.DAT", std::string(600, '2'));
  // HELLO.TXT exists on the portable and is not overwritten: the worst
  // outcome of the call is "nothing done" for that file.
  kvtest::WriteFile(pc_ + "/HELLO.TXT", "other");
  const Result down = Kv({"download", pc_ + "/ONE.DAT", pc_ + "/TWO.DAT", pc_ + "/HELLO.TXT", "A::\\"});
  EXPECT_EQ(down.status, 3) << Show(down);
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/ONE.DAT"), "one");
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/TWO.DAT"), std::string(600, '2'));
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/HELLO.TXT"), "hello portable\r\n");
  // The 603 bytes are the 3 of ONE.DAT and the 600 of TWO.DAT; the skipped HELLO.TXT adds nothing.
  // The summary appears because several files were named in one call.
  EXPECT_NE(down.err.find("kvcomm: 2 downloaded, 1 skipped, 0 failed; 603 B in "), std::string::npos) << Show(down);

  fs::create_directories(pc_ + "/back");
  // The last argument is the target folder, and names without an address mean the same portable as
  // A::\. The missing file makes the whole call end with status 1, yet the two others must have
  // been fetched completely.
  const Result up = Kv({"upload", "ONE.DAT", "A::\\TWO.DAT", "NONE.DAT", pc_ + "/back"});
  EXPECT_EQ(up.status, 1) << Show(up);
  EXPECT_EQ(kvtest::ReadFile(pc_ + "/back/ONE.DAT"), "one");
  EXPECT_EQ(kvtest::ReadFile(pc_ + "/back/TWO.DAT"), std::string(600, '2'));
  EXPECT_FALSE(fs::exists(pc_ + "/back/NONE.DAT"));
  EXPECT_NE(up.err.find("kvcomm: 2 uploaded, 0 skipped, 1 failed;"), std::string::npos) << Show(up);

  // - is standard input for a download and standard output for an upload.
  const std::string data = "from a pipe\n";
  const std::string script = "printf 'from a pipe\\n' | '" + std::string(KVCOMM_BIN) + "' --device " +
                             sim_->SlavePath() + " download - 'A::\\PIPE.DAT'";
  // The quoted EOF keeps the outer shell from touching the dollar signs, quotes and backslashes of
  // the script, so the portable path arrives as written. Only the error output is sent to a file,
  // since that is where a download reports.
  ASSERT_EQ(system(("KVCOMM_HOME=" + home_ + " KVCOMM_LOCK_DIR=" + LockDirOf(home_) + " sh -c \"$(cat <<'EOF'\n" +
                    script + "\nEOF\n)\" 2>" + dir_.Join("pipe.err"))
                       .c_str()),
            0);
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/PIPE.DAT"), data);
  EXPECT_EQ(kvtest::ReadFile(dir_.Join("pipe.err")).rfind("kvcomm: standard input -> A::\\PIPE.DAT: 12 B in ", 0), 0u)
      << kvtest::ReadFile(dir_.Join("pipe.err"));
  const Result out = Kv({"-q", "upload", "TWO.DAT", "-"});
  EXPECT_EQ(out.status, 0) << Show(out);
  // Standard output carries the file and nothing else. Any report mixed in would damage the data
  // for a program that reads it from a pipe.
  EXPECT_EQ(out.out, std::string(600, '2'));
  EXPECT_EQ(out.err, "") << "-q: errors only";
}

TEST_F(KvcommTest, AWriteErrorOnStandardOutputFails) {
  StartSim(Config());
  // Every write to /dev/full fails as on a full disk. The listing itself succeeds, so the status
  // shows that kvcomm also checks whether its output was really written.
  const std::string cmd = "KVCOMM_HOME=" + home_ + " KVCOMM_LOCK_DIR=" + LockDirOf(home_) + " '" + KVCOMM_BIN +
                          "' --device " + sim_->SlavePath() + " dir > /dev/full 2>" + dir_.Join("err.txt");
  const int status = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(kvtest::ReadFile(dir_.Join("err.txt")), "kvcomm: standard output: No space left on device\n");
}

// --timeout also bounds a silence of the portable during a task: the task
// is stopped and no PC file is left.
TEST_F(KvcommTest, TimeoutBoundsASilenceDuringATask) {
  StartSim(Config());
  ASSERT_EQ(Kv({"seek"}).status, 0);
  // As in the tests of a silent portable, the frames of one connection are measured first, and the
  // limit then lets the next connection through and silences the request after it. Without
  // --timeout the same upload ends with the library's error and status 1; here the time limit
  // strikes first and gives 4.
  const uint64_t perConnection = sim_->GetCounters().frames_in;
  kvsim::Config cfg = Config();
  cfg.faults.silent_after = static_cast<int>(2 * perConnection);
  sim_->SetConfig(cfg);
  const Result r = Kv({"--timeout", "1", "upload", "HELLO.TXT", pc_ + "/hello.txt"});
  EXPECT_EQ(r.status, 4) << Show(r);
  EXPECT_EQ(Lines(r.err)[0], "kvcomm: A::\\HELLO.TXT: upload stopped: the portable was silent for the --timeout")
      << Show(r);
  EXPECT_FALSE(fs::exists(pc_ + "/hello.txt"));
}

TEST_F(KvcommTest, TimeoutBoundsTheConnection) {
  kvtest::PtyPair silent;
  ASSERT_TRUE(silent.ok());
  // The limit may have a fraction, and the message must repeat it as 1.5 s. The pair stays open
  // during the run, so the line is silent and not closed.
  const Result r = RunKvcomm({"--timeout", "1.5", "--device", silent.slavePath(), "seek"}, home_);
  EXPECT_EQ(r.status, 4) << Show(r);
  EXPECT_EQ(
      Lines(r.err)[0].rfind("kvcomm: " + silent.slavePath() + " (COM1): no portable answered within 1.5 s (tried ", 0),
      0u)
      << Show(r);
}

// ===========================================================================
// Interrupts: the second one breaks off at once; neither leaves a PC file
// behind, and the JSON stream still ends with its result.
// ===========================================================================
TEST_F(KvcommTest, TwoInterruptsEndAnUploadWithoutAPartialFile) {
  kvsim::Config cfg = Config();
  cfg.pace = 1200;  // about 120 bytes a second: the upload would take a minute
  std::string data(6000, 'u');
  kvtest::WriteFile(disk_ + "/BIG.DAT", data);
  StartSim(cfg);
  Process p(With({"--json", "upload", "BIG.DAT", pc_ + "/big.dat"}), home_);
  // The wait reads kvcomm's own JSON output, so the first signal comes when the program itself has
  // reported the transfer. If that never happens, the output collected so far is shown.
  ASSERT_TRUE(p.ReadUntil([](const Result& r) { return r.out.find("\"code\":3213") != std::string::npos; }, 60000))
      << Show(p.Wait(1000));
  p.Signal(SIGINT);
  // The answer to the first signal must be seen before the second is sent. A signal that arrives
  // while the same one is still pending is merged with it, and kvcomm would then count only one
  // interrupt.
  ASSERT_TRUE(p.ReadUntil([](const Result& r) { return r.out.find("interrupted") != std::string::npos; }, 20000));
  p.Signal(SIGINT);
  const Result r = p.Wait(60000);
  EXPECT_EQ(r.status, 130) << Show(r);
  EXPECT_FALSE(fs::exists(pc_ + "/big.dat")) << "a partial or empty PC file stays";
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_TRUE(Json::Valid(line)) << line;
  EXPECT_EQ(lines.back().rfind("{\"event\":\"result\"", 0), 0u) << r.out;
  EXPECT_NE(lines.back().find("\"exit\":130,\"status\":\"interrupted\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"Done"), std::string::npos) << r.out;
}

// ===========================================================================
// The terminal: a bar that fits its width and follows a resize, and text
// from the portable with its control characters escaped.
// ===========================================================================
// The lines as a terminal shows them: split at CR and LF, escape sequences
// of kvcomm's own (erase line) taken out.
std::vector<std::string> ScreenLines(const std::string& out) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < out.size(); ++i) {
    // The sequence is three characters long: i moves on by two here and by one more in the loop
    // header. It leaves no mark on the screen, so it must not count towards the width of a line.
    if (out.compare(i, 3, "\033[K") == 0) {
      i += 2;
      continue;
    }
    // A CR ends a line here too, because the bar is redrawn by going back to the start of its
    // line. Each redraw thus becomes an entry of its own that can be measured, and a CR followed
    // by LF gives an empty entry between them.
    if (out[i] == '\r' || out[i] == '\n') {
      lines.push_back(cur);
      cur.clear();
      continue;
    }
    cur += out[i];
  }
  // The text after the last CR or LF is a line as well, though it may be empty.
  lines.push_back(cur);
  return lines;
}

TEST_F(KvcommTest, ProgressBarFitsANarrowTerminalAndFollowsResizes) {
  kvsim::Config cfg = Config();
  // The pace is a compromise. At 1200 the line carries about 120 bytes a second, so here it is
  // about 480, and 4000 bytes take some eight seconds: long enough to resize in the middle and see
  // many redraws afterwards.
  cfg.pace = 4800;
  StartSim(cfg);
  kvtest::WriteFile(pc_ + "/WIDE.DAT", std::string(4000, 'w'));
  bool resized = false;
  size_t resizedAt = 0;
  const Result r = RunOnTerminal(With({"--yes", "download", pc_ + "/WIDE.DAT", "A::\\WIDE.DAT"}), home_, "", "", 60000,
                                 100, [&](int master, pid_t pid, const std::string& out) {
                                   // The first # shows that a bar has been drawn. From then on the
                                   // window is changed exactly once, so the output has one clear
                                   // point that parts wide from narrow.
                                   if (resized || out.find("#") == std::string::npos) return;
                                   winsize ws{};
                                   ws.ws_row = 24;
                                   ws.ws_col = 40;
                                   ioctl(master, TIOCSWINSZ, &ws);
                                   // The signal is sent straight to kvcomm, so the program hears
                                   // of the new size whether or not the terminal delivers the
                                   // signal to it by itself.
                                   kill(pid, SIGWINCH);
                                   resized = true;
                                   resizedAt = out.size();
                                 });
  ASSERT_EQ(r.status, 0) << Show(r);
  ASSERT_TRUE(resized) << Show(r);
  bool wideBar = false;
  // At least one line before the resize must be longer than 60 characters. Otherwise a bar that is
  // short on every terminal would pass the check for 40 columns without following anything.
  for (const std::string& l : ScreenLines(r.out.substr(0, resizedAt))) wideBar = wideBar || l.size() > 60;
  EXPECT_TRUE(wideBar) << "the bar did not use the wide terminal:\n" << r.out;
  // After the resize every bar line fits in 40 columns (the summary line
  // may wrap: it is printed once, not redrawn).
  int bars = 0;
  for (const std::string& l : ScreenLines(r.out.substr(resizedAt + 200 < r.out.size() ? resizedAt : resizedAt))) {
    if (l.find(" B / ") == std::string::npos || l.rfind("kvcomm: ", 0) == 0) continue;
    ++bars;
    // One column less than the width is allowed, so the bar never fills the last column and the
    // cursor stays on the line that the next CR goes back to.
    EXPECT_LE(l.size(), 39u) << "a bar line wraps in 40 columns: [" << l << "]";
  }
  // The loop checks only the lines it recognises as bars. If it found none, it would pass without
  // having tested anything.
  EXPECT_GT(bars, 0) << r.out;
  EXPECT_NE(r.out.find("100%  in "), std::string::npos) << "the bar ends with the time and the average rate";
}

TEST_F(KvcommTest, PortableTextIsEscapedOnATerminal) {
  kvsim::Config cfg = Config();
  // The title holds two sequences that a terminal obeys: one clears the screen, the other sets the
  // window title and ends with the character \007. They stand for text from the portable that
  // kvcomm must show but not let act.
  cfg.title = "KV-510 V2.10\033[2J\033]0;owned\007";
  StartSim(cfg);
  ASSERT_EQ(Kv({"settings", "set", "AutoSeek\\COM1", "AUTODETECTPORTABLE", "1"}).status, 0);
  // This run has a terminal as its output, where the control characters must appear as visible
  // text such as \x1b. The two runs below get the same title through a pipe, so the difference
  // comes from the kind of output alone.
  const Result tty = RunOnTerminal(With({"seek"}), home_, "", "");
  ASSERT_EQ(tty.status, 0) << Show(tty);
  EXPECT_EQ(tty.out.find("\033[2J"), std::string::npos) << "the terminal was cleared";
  EXPECT_EQ(tty.out.find("\033]0;"), std::string::npos) << "the terminal was retitled";
  EXPECT_NE(tty.out.find("Title:      KV-510 V2.10\\x1b[2J\\x1b]0;owned\\x07"), std::string::npos) << tty.out;
  // A pipe gets the bytes as they are; JSON escapes them its own way.
  const Result piped = Kv({"seek"});
  EXPECT_NE(piped.out.find("V2.10\033[2J"), std::string::npos) << piped.out;
  const Result json = Kv({"-j", "seek"});
  EXPECT_NE(json.out.find("V2.10\\u001b[2J\\u001b]0;owned\\u0007"), std::string::npos) << json.out;
}

// ===========================================================================
// The man page and the completion script are the program's own help texts.
// ===========================================================================
TEST_F(KvcommTest, ManPageAndCompletionMatchTheHelp) {
  const Result man = RunKvcomm({"--man"}, home_);
  ASSERT_EQ(man.status, 0);
  EXPECT_EQ(man.out, kvtest::ReadFile(std::string(KVCOMM_SOURCE_DIR) + "/kvcomm.1"))
      << "tools/kvcomm/kvcomm.1 is out of date: cmake --build build --target kvcomm-docs";
  const Result completion = RunKvcomm({"--completion"}, home_);
  EXPECT_EQ(completion.out, kvtest::ReadFile(std::string(KVCOMM_SOURCE_DIR) + "/kvcomm.bash-completion"))
      << "tools/kvcomm/kvcomm.bash-completion is out of date: cmake --build build --target kvcomm-docs";
  // Every long option and command of --help is in both.
  const Result help = RunKvcomm({"--help"}, home_);
  std::istringstream in(help.out);
  std::string word;
  int checked = 0;
  while (in >> word) {
    // The help is read word by word. Only words with two dashes and a letter after them are
    // options; a lone -- or a row of dashes is passed over. The cast keeps isalpha defined for
    // bytes above 127.
    if (word.rfind("--", 0) != 0 || word.size() < 4 || !isalpha(static_cast<unsigned char>(word[2]))) continue;
    // Punctuation of the help text may be attached to the word. Cutting at the first such
    // character turns "--port," into "--port", the form the two other texts must contain.
    word = word.substr(0, word.find_first_of(",:'"));
    ++checked;
    std::string roff;
    // The man page writes each hyphen as a backslash and a hyphen, so --port has to be searched
    // for as \-\-port.
    for (char c : word) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.out.find(roff), std::string::npos) << word;
    EXPECT_NE(completion.out.find(word), std::string::npos) << word;
  }
  // Guards the loop above: if the layout of the help changed and no option were recognised, the
  // test would otherwise pass without comparing anything.
  EXPECT_GT(checked, 10);
  for (const char* name : {"seek", "dir", "download", "upload", "settings", "sim", "demo"}) {
    EXPECT_NE(man.out.find(std::string(".B ") + name), std::string::npos) << name;
    EXPECT_NE(completion.out.find(name), std::string::npos) << name;
  }
}

// ===========================================================================
// The README's kvcomm examples, copied from the README, run as written.
// ===========================================================================
// The lines of the README's block that follows the line containing marker.
std::vector<std::string> ReadmeBlock(const std::string& marker) {
  const std::string readme = kvtest::ReadFile(std::string(KVCOMM_SOURCE_DIR) + "/../../README.md");
  const size_t at = readme.find(marker);
  // An empty block is not an error here; the caller notices it when it finds no lines for its
  // terminals.
  if (at == std::string::npos) return {};
  const size_t open = readme.find("```", at);
  // The text starts on the line after the opening fence, so that a language name behind the fence
  // does not become the first command.
  const size_t start = readme.find('\n', open) + 1;
  const size_t close = readme.find("```", start);
  return Lines(readme.substr(start, close - start));
}

TEST_F(KvcommTest, ReadmeTwoTerminalExampleRunsAsWritten) {
  const std::vector<std::string> block = ReadmeBlock("Trying it without a portable");
  std::vector<std::string> first, second;
  // The pointer says which terminal the next lines belong to. It is null until the first heading,
  // so commands before it belong to nobody and are left out, as are empty lines and other
  // comments.
  std::vector<std::string>* into = nullptr;
  for (const std::string& line : block) {
    if (line.find("# terminal 1") == 0) {
      into = &first;
    } else if (line.find("# terminal 2") == 0) {
      into = &second;
    } else if (into && !line.empty() && line[0] != '#') {
      into->push_back(line);
    }
  }
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // A working folder with the program where the README's lines look for it.
  const std::string work = dir_.Join("readme");
  fs::create_directories(work + "/build/tools");
  fs::create_symlink(KVCOMM_BIN, work + "/build/tools/kvcomm");
  std::string script1;
  // All lines but the last prepare the first terminal and must end with success. The last one
  // starts the simulator, which does not return, so it is run separately below. Comparing i + 1
  // with the size avoids a subtraction from an unsigned number.
  for (size_t i = 0; i + 1 < first.size(); ++i) script1 += first[i] + "\n";
  if (!script1.empty()) {
    ASSERT_EQ(system(("cd '" + work + "' && sh -e <<'EOF'\n" + script1 + "EOF\n").c_str()), 0);
  }
  // The simulator runs in the first terminal until it is ended.
  Process sim({"/bin/sh", "-c", "cd \"$0\" && exec " + first.back(), work}, home_, true);
  ASSERT_TRUE(sim.ReadUntil([](const Result& r) { return r.err.find("Ctrl-C ends it") != std::string::npos; }, 20000));
  for (const std::string& line : second) {
    SCOPED_TRACE(line);
    // Each line runs in a shell of its own, so it must work without variables or a folder left by
    // the line before. The shared lock folder lets these runs and the simulator see the same
    // locks.
    const int status = system(("cd '" + work + "' && KVCOMM_LOCK_DIR='" + LockDirOf(home_) + "' sh -e <<'EOF' > '" +
                               dir_.Join("readme.out") + "' 2>&1\n" + line + "\nEOF\n")
                                  .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kvtest::ReadFile(dir_.Join("readme.out"));
  }
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(20000).status, 0);
}

}  // namespace

// A portable the settings know is checked once: the command's request
// follows the connection's own exchanges, with no second probe between.
// A path of another address than the portable last answered at waits for
// the connection, and is refused before any file request.
TEST_F(KvcommTest, AKnownPortableIsCheckedOnceBeforeTheCommand) {
  StartSim(Config());
  // This run lets the settings learn the portable. The transcript is cleared right after it, so
  // that its own search does not count among the probes below.
  ASSERT_EQ(Kv({"seek"}).status, 0);
  sim_->ClearTranscript();
  Result r = Kv({"dir"});
  ASSERT_EQ(r.status, 0) << Show(r);
  int probes = 0;
  std::string first;
  // The loop goes through what the PC sent and counts the probes up to the listing request, then
  // stops. A second probe between the connection and the command would therefore make the count 2;
  // anything sent later does not matter.
  for (const auto& e : sim_->Transcript()) {
    if (!e.from_host) continue;
    if (e.summary.rfind("autoseek", 0) == 0) ++probes;
    if (e.summary.rfind("cmd D", 0) == 0) {
      first = e.summary;
      break;
    }
  }
  EXPECT_EQ(first, "cmd D") << "no listing request";
  EXPECT_EQ(probes, 1);

  sim_->ClearTranscript();
  r = Kv({"upload", "B::\\HELLO.TXT", pc_ + "/hello.txt"});
  EXPECT_EQ(r.status, 1) << Show(r);
  // Nothing but the probe and "cmd v" may leave the PC before the refusal. Any other command would
  // mean that a file of the wrong portable had been asked for.
  for (const auto& e : sim_->Transcript()) {
    if (e.from_host) {
      EXPECT_TRUE(e.summary.rfind("autoseek", 0) == 0 || e.summary == "cmd v") << e.summary;
    }
  }
  EXPECT_FALSE(fs::exists(pc_ + "/hello.txt"));
}

// After an upload in checksum frames kvcomm names the pause that sets its
// speed, with the setting that removes it; once removed, nothing is said.
TEST_F(KvcommTest, TheChecksumFormsPauseIsNamedOnce) {
  StartSim(Config());
  kvtest::WriteFile(disk_ + "/BIG.DAT", std::string(3000, 'b'));
  Result r = Kv({"upload", "BIG.DAT", pc_ + "/big.dat"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_NE(r.err.find("kvcomm: note: this portable sends checksum frames, and the line pauses 100 ms "
                       "(TIMING_CONTROLBYTE) after each of their acknowledgements; for a portable that keeps up: "
                       "kvcomm settings set 'Protocol\\Multipoint\\COM1' TIMING_CONTROLBYTE 0\n"),
            std::string::npos)
      << Show(r);
  ASSERT_EQ(Kv({"settings", "set", "Protocol\\Multipoint\\COM1", "TIMING_CONTROLBYTE", "0"}).status, 0);
  // The PC file is there from the first upload, so -y is needed to replace it. The comparison at
  // the end makes sure that the data still arrives whole without the pause.
  r = Kv({"-y", "upload", "BIG.DAT", pc_ + "/big.dat"});
  ASSERT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(r.err.find("note:"), std::string::npos) << Show(r);
  EXPECT_EQ(kvtest::ReadFile(pc_ + "/big.dat"), std::string(3000, 'b'));
}
