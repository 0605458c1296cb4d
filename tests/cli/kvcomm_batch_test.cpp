// kvcomm batch as a separate process against the simulator: the statements
// and their outcomes, the summary and the exit status, the JSON objects,
// Ctrl-C during a paced transfer, and the example batch of the repository.
#include "cli/kvcomm_fixture.h"
#include "support/own_device.h"

namespace {

using namespace kvcli;

class KvcommBatchTest : public KvcommTest {
 protected:
  // Each call writes the same run.bat in the PC folder and returns its path, so a second call
  // replaces the text of the first. A test with two batches must be done with the first before it
  // asks for the second, as the --check test is: its bad and good are one path.
  std::string Batch(const std::string& text) {
    const std::string path = pc_ + "/run.bat";
    kvtest::WriteFile(path, text);
    return path;
  }
  static bool Has(const std::string& text, const std::string& fragment) {
    return text.find(fragment) != std::string::npos;
  }
};

TEST_F(KvcommBatchTest, ShowsEveryStatementAndSumsUp) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/out.dat", std::string(1500, 'o'));
  const std::string text =
      "; both ways\nECHO: start\nFILE(OVERWRITE): out.dat <> OUT.DAT\nDIRECTION: upload\n"
      "DESTDIR: " +
      pc_ + "\nFILE: HELLO.TXT <> hello.txt\nPORT: COM9\n";
  const Result r = Kv({"batch", Batch(text)});
  EXPECT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/OUT.DAT"), std::string(1500, 'o'));
  EXPECT_EQ(kvtest::ReadFile(pc_ + "/hello.txt"), "hello portable\r\n");
  for (const char* f :
       {"[2] ECHO: start\n>start\n[2] ok\n", "[3] FILE(OVERWRITE): out.dat <> OUT.DAT\n", "[3] ok (1500 bytes down)\n",
        "[4] DIRECTION: upload: ok\n", "[6] ok (16 bytes up)\n", "[7] PORT: COM9: ignored\n"})
    EXPECT_TRUE(Has(r.err, f)) << f << "\n" << Show(r);  // status lines: standard error
  EXPECT_TRUE(Has(r.out, "Batch summary: 6 statements run, 0 failed, 0 skipped; 1500 bytes down, 16 bytes up; "))
      << Show(r);
}

TEST_F(KvcommBatchTest, AFailedStatementFailsTheRun) {
  StartSim(Config());
  // The DELETE stands between two downloads that fail. The first failure makes the batch skip it,
  // so that nothing is deleted after a transfer that went wrong, but the run goes on: the third
  // statement is still tried and the ECHO still succeeds. The skipped statement is among the 4
  // run, so the counts are 2 failed, 1 skipped and one ok.
  const Result r = Kv({"batch", Batch("FILE: nothere.txt\nDELETE: HELLO.TXT\nFILE: nothere2.txt\nECHO: goes on\n")});
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/HELLO.TXT"), "hello portable\r\n") << "the delete was skipped";
  EXPECT_TRUE(Has(r.err, "[1] FILE: nothere.txt\n")) << Show(r);
  // Each reason beside its statement, none after the summary.
  EXPECT_TRUE(Has(r.err, "[1] failed: Open file failed: \"" + pc_ +
                             "/nothere.txt\": No such file or directory\n"
                             "[2] DELETE: HELLO.TXT\n"))
      << Show(r);
  EXPECT_TRUE(Has(r.err, "[2] skipped: error occurred in file transfer, delete is canceled\n")) << Show(r);
  EXPECT_TRUE(Has(r.err, "[3] failed: Open file failed: \"" + pc_ + "/nothere2.txt\"")) << Show(r);
  EXPECT_TRUE(Has(r.err, ">goes on\n[4] ok\n")) << Show(r);
  EXPECT_FALSE(Has(r.err, "Batch error!")) << Show(r);
  EXPECT_TRUE(Has(r.out, "Batch summary: 4 statements run, 2 failed, 1 skipped; 0 bytes down, 0 bytes up;")) << Show(r);
}

// An unknown statement or a bad parameter anywhere in the file stops the
// batch before its first transfer, each named with its line; --check only
// checks, without a portable.
TEST_F(KvcommBatchTest, AFileWithUnknownStatementsIsRefusedBeforeItsFirstTransfer) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/j.dat", std::string(300, 'j'));
  const std::string bad = Batch("FILE: j.dat <> J.DAT\nFROB: 1\nDIRECTION: nowhere\n");
  sim_->ClearTranscript();
  Result r = Kv({"batch", bad});
  EXPECT_EQ(r.status, 2) << Show(r);
  EXPECT_TRUE(Has(r.err, ":2: Unknown command: 'FROB: 1'\n")) << Show(r);
  EXPECT_TRUE(Has(r.err, ":3: Invalid parameter: 'DIRECTION: nowhere'\n")) << Show(r);
  EXPECT_TRUE(Has(r.err, ": 2 problems, nothing was sent to the portable\n")) << Show(r);
  EXPECT_TRUE(sim_->Transcript().empty()) << "the line was used";
  EXPECT_FALSE(fs::exists(disk_ + "/J.DAT"));

  // The transcript is not cleared again, so the empty one at the end covers the refused run and
  // both --check runs. The good batch names a PC file that exists; only --check can then be the
  // reason why J.DAT does not arrive.
  r = Kv({"batch", "--check", bad});
  EXPECT_EQ(r.status, 2) << Show(r);
  const std::string good = Batch("FILE: j.dat <> J.DAT\n");
  r = Kv({"batch", "--check", good});
  EXPECT_EQ(r.status, 0) << Show(r);
  EXPECT_TRUE(Has(r.out, ": no problems found\n")) << Show(r);
  EXPECT_TRUE(sim_->Transcript().empty()) << "--check connected";
  EXPECT_FALSE(fs::exists(disk_ + "/J.DAT"));
}

TEST_F(KvcommBatchTest, JsonGivesAnObjectPerStatementAndASummaryLast) {
  StartSim(Config());
  kvtest::WriteFile(pc_ + "/j.dat", std::string(300, 'j'));
  // The order matters: the DELETE follows a download that succeeded, so it runs, and gone.dat
  // fails only after it. The summary therefore counts one failure and no skipped statement.
  const Result r = Kv({"--json", "batch", Batch("FILE: j.dat <> J.DAT\nDELETE: HELLO.TXT\nFILE: gone.dat\n")});
  EXPECT_EQ(r.status, 1) << Show(r);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty()) << Show(r);
  for (const std::string& line : lines) EXPECT_TRUE(Json::Valid(line)) << line;
  std::vector<std::string> statements;
  // The time differs from run to run and is cut out before the comparison. The opening text up to
  // "statement" is 20 characters long, so position 20 holds the comma before "t"; the search from
  // 21 finds the comma after the time, and the rest of the line is joined on from there.
  for (const std::string& line : lines)
    if (Has(line, "{\"event\":\"statement\""))
      statements.push_back(line.substr(0, 20) + line.substr(line.find(',', 21)));  // without "t"
  ASSERT_EQ(statements.size(), 3u) << r.out;
  EXPECT_EQ(statements[0],
            "{\"event\":\"statement\",\"line\":1,\"text\":\"FILE: j.dat <> J.DAT\",\"outcome\":\"ok\",\"errors\":0,"
            "\"end\":\"done\",\"name\":\"A::\\\\J.DAT\",\"direction\":\"download\",\"bytes\":300}");
  EXPECT_TRUE(Has(statements[1], "\"line\":2,\"text\":\"DELETE: HELLO.TXT\",\"outcome\":\"ok\""));
  EXPECT_TRUE(Has(statements[2],
                  "\"outcome\":\"failed\",\"errors\":2,\"end\":\"failed\",\"reason\":\"pc-file\","
                  "\"reason_text\":\"Open file failed: \\\"" +
                      pc_ + "/gone.dat\\\": No such file or directory\""))
      << statements[2];
  // The summary, then the result that ends every JSON stream.
  ASSERT_GE(lines.size(), 2u);
  // The size is unsigned, so with a single line the index would wrap round to a huge number; the
  // assertion above keeps it in range.
  const std::string& summary = lines[lines.size() - 2];
  EXPECT_TRUE(Has(summary, "{\"event\":\"summary\",\"t\":")) << summary;
  EXPECT_TRUE(Has(summary, "\"statements\":3,\"failed\":1,\"skipped\":0,\"bytes_down\":300,\"bytes_up\":0,"))
      << summary;
  EXPECT_TRUE(Has(summary, ",\"canceled\":false,\"ok\":false,\"exit\":1}")) << summary;
  EXPECT_TRUE(Has(lines.back(), "{\"event\":\"result\",\"t\":")) << lines.back();
  EXPECT_TRUE(Has(lines.back(), "\"command\":\"batch\",\"ok\":false,\"exit\":1,")) << lines.back();
  EXPECT_FALSE(kvtest::ReadFile(disk_ + "/HELLO.TXT").size()) << "deleted after the good download";
}

TEST_F(KvcommBatchTest, MistakesAreToldPlainly) {
  const Result missing = Kv({"batch", pc_ + "/none.bat"});
  EXPECT_EQ(missing.status, 1) << Show(missing);
  EXPECT_TRUE(Has(missing.err, "cannot read the batch file " + pc_ + "/none.bat: No such file or directory"))
      << Show(missing);
  // The folder exists, so it needs a message of its own, but it shares status 1 with the missing
  // file. Status 2 is for the command line that names no batch at all.
  const Result folder = Kv({"batch", pc_});
  EXPECT_EQ(folder.status, 1) << Show(folder);
  EXPECT_TRUE(Has(folder.err, "not a batch file")) << Show(folder);
  const Result usage = Kv({"batch"});
  EXPECT_EQ(usage.status, 2) << Show(usage);
  // No line: a null device is not a terminal (the port cannot be used).
  const Result none = Kv({"--device", kvtest::MakeNonTerminal(dir_.Join("null")), "batch", Batch("ECHO: x\n")});
  // The batch is a lone ECHO that would succeed, so the status comes from the port alone, and the
  // missing summary shows that the run ended before the batch was counted.
  EXPECT_EQ(none.status, 5) << Show(none);
  EXPECT_FALSE(Has(none.out, "Batch summary")) << Show(none);
}

TEST_F(KvcommBatchTest, CtrlCCancelsTheRunningTransferAndTheRest) {
  kvsim::Config cfg = Config();
  cfg.pace = 1200;
  StartSim(cfg);
  kvtest::WriteFile(pc_ + "/big.dat", std::string(8000, 'b'));
  kvtest::WriteFile(pc_ + "/next.dat", "n");
  Process p(With({"batch", Batch("FILE: big.dat <> BIG.DAT\nFILE: next.dat <> NEXT.DAT\n")}), home_);
  // The signal must hit a transfer that is under way. Without this wait it could arrive while
  // kvcomm is still starting or connecting, and the cancel on the portable would not be tested.
  ASSERT_TRUE(WaitForDataPackets(2));
  p.Signal(SIGINT);
  const Result r = p.Wait(60000);
  EXPECT_EQ(r.status, 130) << Show(r);
  EXPECT_TRUE(PortableGotCancel());
  EXPECT_EQ(sim_->GetCounters().downloads, 0u);
  EXPECT_TRUE(kvtest::ReadFile(disk_ + "/NEXT.DAT").empty()) << "no statement after the cancel";
  EXPECT_TRUE(Has(r.err, "kvcomm: interrupted: cancelling on the portable")) << Show(r);
  // The cancelled transfer counts as failed. The second FILE is counted neither as run nor as
  // skipped, since the batch ends at the cancel.
  EXPECT_TRUE(Has(r.out, "Batch summary: 1 statement run, 1 failed, 0 skipped;")) << Show(r);
  EXPECT_TRUE(Has(r.out, "; canceled\n")) << Show(r);
}

TEST_F(KvcommBatchTest, TheExampleBatchRunsOnTheSimulator) {
  // A copy of the example folder, so that the run writes only below the test's directory.
  const fs::path example = fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "batch";
  const std::string copy = dir_.Join("example");
  fs::copy(example, copy, fs::copy_options::recursive);
  // A result left in the example folder by an earlier run would have been copied too. Without it,
  // the file compared below can only come from this run; removing a file that is not there is no
  // error.
  fs::remove(copy + "/orders-received.dat");
  // As the README says: the day's orders on the portable first.
  fs::copy_file(copy + "/orders-sample.dat", disk_ + "/ORDERS.DAT");
  StartSim(Config());
  const Result r = Kv({"batch", copy + "/shift-end.bat"});
  EXPECT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/PRICES.DAT"), kvtest::ReadFile(copy + "/prices.dat"));
  EXPECT_EQ(kvtest::ReadFile(disk_ + "/ROUTE.TXT"), kvtest::ReadFile(copy + "/route.txt"));
  EXPECT_EQ(kvtest::ReadFile(copy + "/orders-received.dat"), kvtest::ReadFile(copy + "/orders-sample.dat"));
  // The batch deletes the orders on the portable once they are uploaded. The second run below
  // depends on this: it has nothing to fetch.
  EXPECT_FALSE(fs::exists(disk_ + "/ORDERS.DAT"));
  // The clock was set to the time of the run, which the test cannot know, so only the length of
  // YYYYMMDDhhmmss is checked.
  EXPECT_EQ(sim_->GetStatus().clock.size(), 14u);

  // A second run finds no orders: the upload fails and the DELETE is skipped.
  const Result again = Kv({"batch", copy + "/shift-end.bat"});
  EXPECT_EQ(again.status, 1) << Show(again);
  EXPECT_NE(again.err.find("] skipped"), std::string::npos) << Show(again);
}

}  // namespace
