// The dock through the C interface: a simulated WinCE portable in a cradle
// of the test enumerator is docked; the events say that the cradle arrived,
// that the docking started (portable, model, ID, cradle, batch), each
// statement with its outcome, and that the docking ended done with the
// bytes each way; the files are the same on both sides and the day's report
// holds the docking. Then the misuse of the dock's handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kvcmu/kvcmu_c.h"
#include "support/simhost.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

using ::testing::HasSubstr;

// Fixture that prepares both ends of a docking without starting one: a running simulator, the test
// enumerator's settings, the files to exchange, the batch and the dock's configuration. Each test
// opens the dock itself, and no cradle shows until Plug() is called.
class CDock : public ::testing::Test {
 protected:
  void SetUp() override {
    kvsim::Config cfg;
    cfg.model = "WinCE";
    cfg.baud = 0;
    cfg.portable_id = "P0042";
    cfg.disk_dir = disk_;
    sim_ = std::make_unique<kvsim::Simulator>(cfg);
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so a test can use sim_ without
    // checking it.
    ASSERT_TRUE(sim_->Start(&error)) << error;
    theReg->WriteString("Settings", "USB_TESTDIR", devices_.c_str());
    theReg->WriteInt("Protocol\\Multipoint\\USB", "TIMING_WAKEUP", 50);
    theReg->WriteInt("Protocol\\Multipoint\\USB", "TIMING_TIMEOUT", 1000);
    // The two files differ in size, 2500 bytes going up and 700 going down, so that swapped
    // directions or counters show in the byte checks.
    ASSERT_TRUE(WriteFile(disk_ + "/ORDERS.DAT", std::string(2500, 'o')));
    ASSERT_TRUE(WriteFile(pc_ + "/prices.dat", std::string(700, 'p')));
    std::filesystem::create_directories(pc_ + "/in");
    ASSERT_TRUE(WriteFile(batch_, "FILE(OVERWRITE): " + pc_ +
                                      "/prices.dat <> PRICES.DAT\nDIRECTION: upload\nDESTDIR: " + pc_ +
                                      "/in\nFILE: ORDERS.DAT <> orders.dat\n"));
    // The [portable] entry ties the simulator's portable_id to the batch, which is why the started
    // event gives "portable P0042" as chosen_by.
    ASSERT_TRUE(WriteFile(config_, "[dock]\nsettle = 100\nanswer = 20\nreports = " + reports_ +
                                       "\n[portable]\nP0042 = " + batch_ + "\n"));
  }
  // The entry's file name is the USB path that the events report as usb_path and cradle; its tty
  // line leads to the simulator. Removing the file is how a test takes the cradle away.
  void Plug() { ASSERT_TRUE(WriteFile(devices_ + "/1-4", "tty=" + sim_->SlavePath() + "\nid=1209:4b56\n")); }

  // Must stay the first member: the initialisers below call it, and members are built in order of
  // declaration. It is also destroyed last, after the simulator.
  SimHost host_;
  std::string disk_ = host_.MakeDir("disk");
  std::string pc_ = host_.MakeDir("pc");
  std::string devices_ = host_.MakeDir("usb");
  std::string state_ = host_.MakeDir("state");
  std::string reports_ = host_.Dir() + "/reports";
  std::string batch_ = host_.Dir() + "/p0042.bat";
  std::string config_ = host_.Dir() + "/dock.ini";
  std::unique_ptr<kvsim::Simulator> sim_;
};

TEST_F(CDock, DocksOnePortableAndTellsEveryStep) {
  kvcmu_dock* d = kvcmu_dock_open(config_.c_str(), state_.c_str());
  ASSERT_NE(d, nullptr) << kvcmu_last_error();
  Plug();
  std::vector<kvcmu_dock_event> events;
  kvcmu_dock_event e;
  int got;
  // Only the break on the ended event leaves got at 1; a wait that runs out or a dock that has
  // finished leaves another value, which the assertion after the loop reports.
  while ((got = kvcmu_dock_next(d, &e, 60000)) == 1) {
    events.push_back(e);
    if (e.kind == KVCMU_DOCK_ENDED) break;
  }
  ASSERT_EQ(got, 1) << "no end of the docking: " << kvcmu_last_error();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, KVCMU_DOCK_ARRIVED);
  EXPECT_EQ(std::string(events.front().device.tty), sim_->SlavePath());
  EXPECT_STREQ(events.front().device.usb_path, "1-4");

  std::vector<kvcmu_dock_statement> statements;
  // Points into events, which must not grow from here on. Being still null at a statement, it also
  // shows that the statement came before the start.
  const kvcmu_dock_event* started = nullptr;
  for (const kvcmu_dock_event& ev : events) {
    if (ev.kind == KVCMU_DOCK_STARTED) started = &ev;
    if (ev.kind == KVCMU_DOCK_STATEMENT) {
      EXPECT_NE(started, nullptr) << "a statement before the start";
      statements.push_back(ev.statement);
    }
  }
  ASSERT_NE(started, nullptr);
  EXPECT_STREQ(started->portable_id, "P0042");
  EXPECT_STREQ(started->model, "WinCE");
  EXPECT_STREQ(started->cradle, "1-4");
  EXPECT_EQ(std::string(started->batch), batch_);
  EXPECT_STREQ(started->chosen_by, "portable P0042");
  // Fatal, because the loop and the checks below index four entries.
  ASSERT_EQ(statements.size(), 4u);
  const int lines[] = {1, 2, 3, 4};
  for (size_t i = 0; i < statements.size(); ++i) {
    EXPECT_EQ(statements[i].line, lines[i]);
    EXPECT_EQ(statements[i].outcome, KVCMU_BATCH_OK) << statements[i].text << ": " << statements[i].reason_text;
  }
  EXPECT_EQ(statements[0].direction, 1);
  EXPECT_EQ(statements[0].bytes, 700);
  EXPECT_EQ(statements[3].direction, 2);
  EXPECT_EQ(statements[3].bytes, 2500);
  EXPECT_EQ(statements[3].end, KVCMU_OUTCOME_DONE);

  // The loop stores an event before it tests for the end, so the last one is the ended event.
  const kvcmu_dock_event& ended = events.back();
  EXPECT_STREQ(ended.outcome, "done") << ended.reason;
  EXPECT_EQ(ended.bytes_down, 700);
  EXPECT_EQ(ended.bytes_up, 2500);
  EXPECT_EQ(ended.statements, 4);
  EXPECT_EQ(ended.failed, 0);
  EXPECT_EQ(ReadFile(pc_ + "/prices.dat"), ReadFile(disk_ + "/PRICES.DAT"));
  EXPECT_EQ(ReadFile(disk_ + "/ORDERS.DAT"), ReadFile(pc_ + "/in/orders.dat"));
  std::string report;
  // All files of the folder are joined, so the test doesn't depend on how the day's report is
  // named.
  for (const auto& f : std::filesystem::directory_iterator(reports_)) report += ReadFile(f.path().string());
  EXPECT_THAT(report, HasSubstr("\"docking\":\"" + std::string(ended.docking) + "\",\"portable_id\":\"P0042\""));

  // The cradle leaves; stopped, the dock tells what is left, then -1.
  std::filesystem::remove(devices_ + "/1-4");
  // The very next event has to be the departure: nothing may come between the end of the docking
  // and the cradle leaving.
  ASSERT_EQ(kvcmu_dock_next(d, &e, 60000), 1);
  EXPECT_EQ(e.kind, KVCMU_DOCK_LEFT);
  ASSERT_EQ(kvcmu_dock_stop(d), 1);
  while ((got = kvcmu_dock_next(d, &e, 60000)) == 1) {
  }
  EXPECT_EQ(got, -1);
  // Misuse gives -1 too; KVCMU_OK is what marks this one as the regular end.
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_OK) << kvcmu_last_error();
  EXPECT_EQ(kvcmu_dock_close(d), 1);
}

TEST_F(CDock, MisuseIsRefusedWithAReason) {
  const std::string bad = host_.Dir() + "/bad.ini";
  ASSERT_TRUE(WriteFile(bad, "[dock]\nconcurrent = 0\n"));
  // The strings are the arguments of the open, and says is only a part of the message expected.
  // The ":2:" in the first case is the line of bad.ini that holds the fault.
  struct Case {
    const char* name;
    std::string config, state;
    int code;
    std::string says;
  } cases[] = {
      {"a fault in the file", bad, state_, KVCMU_ERR_ARGUMENT, bad + ":2: concurrent is not 1 to 64: 0"},
      {"no such file", host_.Dir() + "/none.ini", state_, KVCMU_ERR_ARGUMENT, "none.ini: No such file or directory"},
      {"no state folder", config_, "", KVCMU_ERR_ARGUMENT, "the state folder is empty"},
      {"a path too long", config_, std::string(5000, 'x'), KVCMU_ERR_TOO_LONG, "the state folder is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kvcmu_dock_open(c.config.c_str(), c.state.c_str()), nullptr);
    EXPECT_EQ(kvcmu_last_error_code(), c.code);
    EXPECT_THAT(kvcmu_last_error(), HasSubstr(c.says));
  }
  // Outside the table because a std::string can't carry a null pointer.
  EXPECT_EQ(kvcmu_dock_open(nullptr, state_.c_str()), nullptr);
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_ARGUMENT);

  kvcmu_dock* d = kvcmu_dock_open(config_.c_str(), state_.c_str());
  ASSERT_NE(d, nullptr) << kvcmu_last_error();
  // The library's home stays while a dock serves, from any thread.
  const char* home = getenv("KVCOMM_HOME");
  ASSERT_NE(home, nullptr);
  // A copy, since the text getenv returns may change with the environment; it serves the
  // comparison below and puts the home back at the end.
  const std::string before = home;
  // The error is read inside the thread because each thread has its own last error.
  std::thread([&] {
    EXPECT_EQ(kvcmu_set_home(state_.c_str()), 0);
    EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_BUSY);
    EXPECT_THAT(kvcmu_last_error(), HasSubstr("1 dock(s) still open"));
  }).join();
  EXPECT_EQ(before, getenv("KVCOMM_HOME"));
  // A reload of a file with a fault keeps the configuration in force.
  ASSERT_TRUE(WriteFile(config_, "[dock]\nsettle = x\n"));
  EXPECT_EQ(kvcmu_dock_reload(d), 0);
  EXPECT_THAT(kvcmu_last_error(), HasSubstr("settle is not 0 to 60000 ms: x"));
  kvcmu_dock_event e;
  EXPECT_EQ(kvcmu_dock_next(d, nullptr, 0), -1);
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_ARGUMENT);
  // 0 means that there is no event yet: the dock still serves after the refused reload and the
  // null record.
  EXPECT_EQ(kvcmu_dock_next(d, &e, 0), 0);
  EXPECT_EQ(kvcmu_dock_close(d), 1);
  EXPECT_EQ(kvcmu_set_home(before.c_str()), 1) << kvcmu_last_error();  // closed: no dock holds it
  // The closed handle is passed on purpose. The calls refuse it with KVCMU_ERR_HANDLE, and next
  // answers -1 where the others give 0, as its 0 already means "nothing yet".
  EXPECT_EQ(kvcmu_dock_close(d), 0);
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_HANDLE);
  EXPECT_EQ(kvcmu_dock_next(d, &e, 0), -1);
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_HANDLE);
  EXPECT_EQ(kvcmu_dock_reload(d), 0);
  EXPECT_EQ(kvcmu_dock_stop(nullptr), 0);
  EXPECT_EQ(kvcmu_last_error_code(), KVCMU_ERR_HANDLE);
}

}  // namespace
}  // namespace kvtest
