// The simulator's program and its options: started as a process it prints
// the device path, keeps answering across host reconnects and stops cleanly
// on SIGINT and SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim_fixture.h"

namespace {

using namespace simtest;

// Both spellings of an option's value appear here: as the next argument and, for the address,
// after an equals sign.
TEST(SimArgs, OptionsFillTheConfiguration) {
  kvsim::Config c;
  std::string err;
  ASSERT_TRUE(kvsim::ParseArgs({"--model",
                                "KV-610",
                                "--address=C",
                                "--multipoint",
                                "--title",
                                "T\\x01X",
                                "--baud",
                                "19200",
                                "--disk",
                                "/d",
                                "--rom",
                                "/r",
                                "--kv610-disk",
                                "D=CARD,1,2,3,4",
                                "--free",
                                "99",
                                "--proto",
                                "1",
                                "--packet",
                                "512",
                                "--poll",
                                "A\\n",
                                "--poll",
                                "",
                                "--pace",
                                "9600",
                                "--turnaround",
                                "5",
                                "--delay",
                                "7",
                                "--fault",
                                "rx-drop=0.5,tx-corrupt=0.25,drop-reply=3,delay-reply=2:50,nak-data=4,silent-after=9,"
                                "close-after=10,bad-sum-after=11,endless-upload",
                                "--seed",
                                "42",
                                "--transcript",
                                "/t.log"},
                               c, err))
      << err;
  EXPECT_EQ(c.model, "KV-610");
  EXPECT_EQ(c.address, 'C');
  EXPECT_TRUE(c.multipoint);
  // The parser gets six characters, T, backslash, x, 0, 1 and X, and must turn the escape into one
  // byte, so the title is three bytes long.
  EXPECT_EQ(c.title, "T\x01X");
  EXPECT_EQ(c.baud, 19200u);
  EXPECT_EQ(c.disk_dir, "/d");
  EXPECT_EQ(c.rom_dir, "/r");
  ASSERT_EQ(c.disks.size(), 1u);
  EXPECT_EQ(c.disks[0].letter, 'D');
  EXPECT_EQ(c.disks[0].fields, "CARD,1,2,3,4");
  EXPECT_EQ(c.free_kb, 99u);
  EXPECT_EQ(c.proto, 1);
  EXPECT_EQ(c.packet, 512);
  // A repeated --poll adds a record in the order given, and an empty argument still counts as one.
  EXPECT_EQ(c.poll_records, (std::vector<std::string>{"A\n", ""}));
  EXPECT_EQ(c.pace, 9600u);
  EXPECT_EQ(c.turnaround_ms, 5);
  EXPECT_EQ(c.line_delay_ms, 7);
  // The rx and tx of the fault names are seen from the portable: rx damages what goes to it, tx
  // what goes to the host. Both rates are exact binary fractions, so comparing for equality holds.
  EXPECT_EQ(c.faults.to_portable.drop, 0.5);
  EXPECT_EQ(c.faults.to_host.corrupt, 0.25);
  EXPECT_EQ(c.faults.drop_reply, 3);
  EXPECT_EQ(c.faults.delay_reply, 2);
  EXPECT_EQ(c.faults.delay_ms, 50);
  EXPECT_EQ(c.faults.nak_data, 4);
  EXPECT_EQ(c.faults.silent_after, 9);
  EXPECT_EQ(c.faults.close_after, 10);
  EXPECT_EQ(c.faults.bad_sum_after, 11);
  EXPECT_TRUE(c.faults.endless_upload);
  EXPECT_EQ(c.faults.seed, 42u);
  EXPECT_EQ(c.transcript_file, "/t.log");
}

TEST(SimArgs, BadOptionsAreRefusedWithAMessage) {
  // The rows fail for different reasons, among them an unknown name, a word for a number, a
  // probability above 1, a missing value and a file that cannot be read.
  const std::vector<std::vector<std::string>> bad = {
      {"--model", "KV-999"},           {"--address", "Z"}, {"--baud", "fast"}, {"--fault", "rx-drop=2"},
      {"--fault", "boom=1"},           {"--frobnicate"},   {"--disk"},         {"--poll-file", "/nonexistent/x"},
      {"--fault", "endless-upload=2"},
  };
  for (const auto& args : bad) {
    // Fresh for each row, so that a message left by one row cannot satisfy the check of the next.
    kvsim::Config c;
    std::string err;
    EXPECT_FALSE(kvsim::ParseArgs(args, c, err)) << args[0];
    EXPECT_FALSE(err.empty()) << args[0];
  }
}

#ifdef KVSIM_BIN

// The simulator program with its standard output on a pipe.
class SimProgram : public SimTest {
 protected:
  // Leaves the child in pid_ and the read end of its output in out_. Both are overwritten, so a
  // test that spawns twice must first Wait for the old process and close its pipe.
  void Spawn(const std::vector<std::string>& args) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(KVSIM_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KVSIM_BIN, argv.data());
      // Reached only when execv fails. _exit keeps the forked copy from running the test program's
      // exit handlers, and 127 matches neither status the tests expect.
      _exit(127);
    }
    // With the write end still open here, ReadLine would never see the end of the output if the
    // program died without printing a line.
    close(out[1]);
    out_ = out[0];
  }
  // Reads byte by byte so that nothing after the newline is consumed. It blocks without a time
  // limit, and end of file before any byte gives an empty string.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Waits for the process; returns its exit status, or -1 when it did not
  // end in time (it is then killed).
  int Wait() {
    int status = 0;
    // 500 tries 10 ms apart give the process about five seconds.
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The pid is reaped and may be reused by the system, so TearDown must not signal it.
        pid_ = -1;
        // A death by signal is reported as in a shell, 128 plus the number: SIGINT (2) gives 130,
        // which no test can mistake for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ stays set, which is what makes TearDown kill and reap the process.
    return -1;
  }
  void TearDown() override {
    SimTest::TearDown();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(SimProgram, AnswersAcrossReconnectsAndStopsOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    Spawn({"--model", "KV-610", "--disk", dir.Sub("ram"), "--baud", "9600"});
    // Also the synchronisation with the child: the line arrives only once the program has a device
    // path to print.
    const std::string path = ReadLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(host.Open(path, 9600));
      EXPECT_EQ(Text(Cmd("v").data), "KV-610 V2.10") << "round " << round;
      host.Close();
    }
    ASSERT_EQ(kill(pid_, sig), 0);
    EXPECT_EQ(Wait(), 0);
    // The next Spawn overwrites out_, so the pipe is closed here, and -1 keeps TearDown from
    // closing the same number again.
    close(out_);
    out_ = -1;
  }
}

TEST_F(SimProgram, HelpAndBadOptions) {
  Spawn({"--help"});
  EXPECT_NE(ReadLine().find("kvsim"), std::string::npos);
  EXPECT_EQ(Wait(), 0);
  close(out_);
  Spawn({"--model", "nonsense"});
  // Status 2 is the program's own refusal; a failed start would give 127.
  EXPECT_EQ(Wait(), 2);
}

#endif

}  // namespace
