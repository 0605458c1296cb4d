// The batch interpreter with its actions replaced by a recorder: which
// transfers, deletes and settings each statement asks for, with what names
// and options, what it counts as an error and what it tells the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "base/taskrecord.h"
#include "batch/batch.h"
#include "platform/support.h"
#include "support/hostrecorder.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One action the interpreter asked for.
struct Call {
  // The defaults let a table row stop at the last field that matters: {"delete", "DATA\\B.DAT"}
  // also demands an empty second name, no options and item 0.
  Call(std::string w, std::string f = "", std::string s = "", std::string o = "", long long i = 0)
      : what(std::move(w)), first(std::move(f)), second(std::move(s)), options(std::move(o)), item(i) {}
  std::string what;  // "download", "upload", "delete", "settime", "fastspeed=N", "apply"
  std::string first, second, options;
  long long item;
  // Compares all fields, so an option or item that nobody asked for fails a test too.
  bool operator==(const Call&) const = default;
};
// GoogleTest finds this by argument lookup and uses it to show a Call readably when a match fails.
void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.what << " [" << c.first << "] [" << c.second << "] [" << c.options << "] " << c.item << "}";
}

// The outcome a recorded handler gives: its result and the task state it
// sets.
struct Outcome {
  // The defaults describe a success. A failure can be told by the result, by the task state or by
  // both, and the tests use these combinations.
  int result = 1;
  int state = KV_TASK_COMPLETED;
};

struct Recorder {
  std::vector<Call> calls;
  // Taken from the front, one for each transfer or delete that reaches a handler. A skipped
  // statement uses none.
  std::deque<Outcome> outcomes;  // for the next handlers; empty: success
  int setTimeResult = 1;
  std::vector<std::string> times;  // the clock texts of the set-time requests
  std::string removed;
  // Runs after the call is recorded and before its outcome is given, so a test can raise a flag or
  // post progress as if in the middle of a transfer. Deletes run it as well, since they share the
  // handler.
  std::function<void()> onTransfer;  // runs inside every transfer
  std::vector<TAG_BATCHSTATEMENT> statements;
};
// The lambdas in kRecorded capture nothing, so they reach the running test's recorder through this
// pointer. The fixture sets it and clears it again.
Recorder* gRec = nullptr;
// The in-memory batch file reads straight from this buffer, so the text must stay unchanged while
// a batch runs.
std::string gBatchText;

// Stands in for download, upload and delete alike. It copies the names, options and item from the
// channel's current task, so it sees what the interpreter prepared for that one statement, and
// then leaves the outcome both in the task state and in the return value.
int Handler(TAG_CMUCHANNEL* ch, const char* what) {
  TAG_CMUTASK* t = ch->pCurTask;
  gRec->calls.push_back({what, t->szFirstName, t->szSecondName, reinterpret_cast<const char*>(t->options),
                         static_cast<long long>(t->lCallerValue)});
  if (gRec->onTransfer) gRec->onTransfer();
  Outcome o;
  if (!gRec->outcomes.empty()) {
    o = gRec->outcomes.front();
    gRec->outcomes.pop_front();
  }
  t->nTaskState = o.state;
  return o.result;
}

const kv::BatchActions kRecorded = {
    [](const char* name) -> FILE* {
      // This one name simulates a file that cannot be opened. A name that exists on disk is opened
      // for real, which the test about uploading into the running batch file needs; any other name
      // gives the text handed to Run.
      if (std::string(name) == "missing") return nullptr;
      if (access(name, F_OK) == 0) return fopen(name, "re");  // a real file
      return fmemopen(gBatchText.data(), gBatchText.size(), "r");
    },
    [](const char* name) {
      // Only notes the name; nothing is deleted from the disk.
      gRec->removed = name;
      return true;
    },
    [](TAG_CMUCHANNEL* ch) { return Handler(ch, "download"); },
    [](TAG_CMUCHANNEL* ch) { return Handler(ch, "upload"); },
    [](TAG_CMUCHANNEL* ch) { return Handler(ch, "delete"); },
    [](TAG_CMUCHANNEL*, TAG_SETPORTABLEDATA* r) {
      // The clock text differs from run to run, so the call records its length, 14 for year to
      // second, and the text itself is kept apart in times.
      gRec->calls.push_back({"settime", std::to_string(strlen(r->szTime)), "", "", r->bSetComm});
      gRec->times.push_back(r->szTime);
      return gRec->setTimeResult;
    },
    [](TAG_CMUCHANNEL*, int enable) { gRec->calls.push_back({"fastspeed=" + std::to_string(enable)}); },
    [](TAG_CMUCHANNEL*, DWORD speed) {
      gRec->calls.push_back({"apply", std::to_string(speed)});
      return 0;
    },
    [](TAG_CMUCHANNEL*) {},
};

class BatchInterpreter : public ::testing::Test {
 protected:
  // The log's path comes from dir_, so dir_ has to stay declared before log_: members are built in
  // the order of their declaration.
  BatchInterpreter() : log_(dir_.Join("batch.log").c_str()) {
    log_.Enable(false);
    ch_ = std::make_unique<TAG_CMUCHANNEL>();
    // The portable's address. It comes back in the expected calls as the destination of a download
    // without DESTDIR, and paths naming another address are refused.
    strcpy(ch_->szPortable, "A::\\");
    ch_->hWnd = host_.Window();
    ch_->pLog = &log_;
    gRec = &rec_;
    SetBatchStatementHook(
        [](const TAG_BATCHSTATEMENT* s, void*) {
          // The hook is also told of a statement that is still running. Leaving those reports out
          // gives one record per statement, with its final outcome.
          if (s->nOutcome != KV_BATCH_RUNNING) gRec->statements.push_back(*s);
        },
        nullptr);
  }
  ~BatchInterpreter() override {
    // The hook writes through gRec, so it is taken out before the pointer is cleared.
    SetBatchStatementHook(nullptr, nullptr);
    gRec = nullptr;
  }

  // Runs text as the batch file; the batch's result.
  int Run(const std::string& text, const char* file = "batch.txt", int deleteFlag = 0) {
    gBatchText = text;
    // A fresh, zeroed task for each run. It lives on the stack, so the channel's pointer to it is
    // cleared before returning.
    TAG_CMUTASK task{};
    strcpy(task.szName, "batch process");
    snprintf(task.szBatchFile, sizeof task.szBatchFile, "%s", file);
    task.bDeleteFlag = static_cast<BYTE>(deleteFlag);
    ch_->pCurTask = &task;
    // The interpreter adds to batch_, which is not reset here. A test that runs twice sees the
    // first run's errors in the second result unless it assigns a new record in between.
    const int result = kv::RunBatch(ch_.get(), &task, &batch_, kRecorded);
    EXPECT_EQ(ch_->pCurTask, &task) << "the batch task is the current task again";
    ch_->pCurTask = nullptr;
    // Messages to the host are flushed before the tests read them through Errors and Reports.
    EXPECT_TRUE(host_.Flush());
    return result;
  }
  std::vector<std::string> Errors() const { return host_.Texts(KVN_ERROR); }
  std::vector<std::string> Reports() const { return host_.Texts(KVN_REPORT); }

  HostRecorder host_;
  TempDir dir_;
  CAppLogfile log_;
  std::unique_ptr<TAG_CMUCHANNEL> ch_;
  // Starts zeroed, so the error count begins at 0 and no cancel flag is set.
  TAG_BATCHDEFN batch_{};
  Recorder rec_;
};

// What one batch file asks of the portable and the PC.
struct CallCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string text;
  std::vector<Call> calls;
  std::vector<std::string> errors;  // in order
  // Counts errors, not messages: the closing "Batch error!" is in the list but not in this number.
  // SetTimeAndFastSpeed has three messages and two errors.
  int errorCount;
};

// Longer than the 259 characters allowed for a name. It stands above the table because the table's
// rows are built from it during start-up, in the order of definition.
const std::string kLong(300, 'L');

// The long rows sit on exact limits. "FILE: a.txt" is 11 characters, so 1012 blanks make a line of
// 1023, which is accepted even when CR LF follows, while 1013 blanks make 1024 and are refused. A
// quoted statement is cut to 100 characters: "FILE: " and 94 more. A name is measured with its
// folder: 250 characters, a slash and the 14 of abcdefghij.txt make 265, over the limit of 259.
const CallCase kCallCases[] = {
    {"RemarksOnly", "; shift end\n\n   \t\n\t; indented remark\r\n", {}, {}, 0},
    {"OptionsInFixedOrder",
     "FILE(UPDATE,OVERWRITE): a.txt\n",
     {{"download", "a.txt", "A::\\", "OVERWRITE,UPDATE,"}},
     {},
     0},
    {"OptionsAreCaseSensitive", "file(overwrite): a.txt\n", {{"download", "a.txt", "A::\\", ""}}, {}, 0},
    {"EveryOptionWord",
     "FILE(DEL-IFSUCCESS ADDR-PREFIX XMODEM CHECKROM UPDATE APPEND OVERWRITE): a.txt\n",
     {{"download", "a.txt", "A::\\", "OVERWRITE,APPEND,UPDATE,CHECKROM,XMODEM,ADDR-PREFIX,DEL-IFSUCCESS,"}},
     {},
     0},
    {"RenameWithoutDestDir", "FILE: a.txt <> b.txt\n", {{"download", "a.txt", "A::\\b.txt"}}, {}, 0},
    {"DestDirGetsItsBackslash",
     "  DESTDIR: A::\\DATA\nFILE: /pc/x.dat <> Y.DAT /HTLI= 42\nDESTDIR: A::\\IN\\\nFILE: \"/pc/my file.txt\"\n",
     {{"download", "/pc/x.dat", "A::\\DATA\\Y.DAT", "", 42}, {"download", "/pc/my file.txt", "A::\\IN\\"}},
     {},
     0},
    {"Uploads",
     "DIRECTION: UPLOAD\nDESTDIR: /pc/in\nFILE: X.DAT\nFILE: A::\\Y.DAT <> z.dat/htli=7\nDIRECTION: downloads\n"
     "FILE: /pc/a <> A.TXT\n",
     {{"upload", "A::\\X.DAT", "/pc/in/"},
      {"upload", "A::\\Y.DAT", "/pc/in/z.dat", "", 7},
      {"download", "/pc/a", "/pc/in/A.TXT"}},
     {},
     0},
    {"UploadWithoutDestinationEndsTheBatch",
     "DIRECTION: upload\nFILE: X.DAT\nFILE: Y.DAT <> /pc/y\n",
     {},
     {"destination not defined\n", "Batch error!\n"},
     1},
    {"DeleteAfterGoodTransfers",
     "FILE: a.txt\nDIRECTION: upload\nFILE: A.TXT <> /pc/a\nDELETE: A.TXT /HTLI=9\nDELETE: A::\\DATA\\B.DAT\n",
     {{"download", "a.txt", "A::\\"},
      {"upload", "A::\\A.TXT", "/pc/a"},
      {"delete", "A.TXT", "", "", 9},
      {"delete", "DATA\\B.DAT"}},
     {},
     0},
    {"SetTimeAndFastSpeed",
     "SETTIMEX\nsettime\nFASTSPEED: Yes\nFASTSPEED: no\nFASTSPEED: maybe\nFASTSPEED:\n",
     {{"settime", "14"}, {"settime", "14"}, {"fastspeed=1"}, {"apply", "0"}, {"fastspeed=0"}},
     {"Invalid parameter: 'FASTSPEED: maybe'\n", "Invalid parameter: 'FASTSPEED:'\n", "Batch error!\n"},
     2},
    {"IgnoredStatements",
     "PORT: COM2\nADDRESS: B\nPORTABLE: KV-510\nPARAMETERS: x\nFLOWCONTROL: none\nPROTOCOL: y\n",
     {},
     {},
     0},
    {"UnknownAndInvalid",
     "FROB: x\nFILE(OVERWRITE a.txt\nDIRECTION: sideways\nDESTDIR:\nFILE:\nFILE: a.txt <>\nDELETE:\nFILE: \"open\n",
     {},
     {"Unknown command: 'FROB: x'\n", "Unknown command: 'FILE(OVERWRITE a.txt'\n",
      "Invalid parameter: 'DIRECTION: sideways'\n", "Invalid parameter: 'DESTDIR:'\n", "Invalid parameter: 'FILE:'\n",
      "Invalid parameter: 'FILE: a.txt <>'\n", "Invalid parameter: 'DELETE:'\n", "Invalid parameter: 'FILE: \"open'\n",
      "Batch error!\n"},
     8},
    {"TooLongNamesAreRefusedNotCut",
     "FILE: " + kLong + "\nFILE: a <> \"" + kLong + "\"\nDESTDIR: " + std::string(250, 'D') +
         "\nFILE: a <> abcdefghij.txt\nDELETE: " + kLong + "\nPORTABLE: " + kLong + "\nFILE: ok.txt\n",
     {{"download", "ok.txt", std::string(250, 'D') + "/"}},
     {"Name too long in line 1 (at most 259 characters): 'FILE: " + kLong.substr(0, 94) + "...'\n",
      "Name too long in line 2 (at most 259 characters): 'FILE: a <> \"" + kLong.substr(0, 88) + "...'\n",
      "Name too long in line 4 (at most 259 characters): 'FILE: a <> abcdefghij.txt'\n",
      "Name too long in line 5 (at most 259 characters): 'DELETE: " + kLong.substr(0, 92) + "...'\n",
      "Name too long in line 6 (at most 259 characters): 'PORTABLE: " + kLong.substr(0, 90) + "...'\n",
      "Batch error!\n"},
     5},
    {"ALineOfTheLimitEndingInCrLf",
     "FILE: a.txt" + std::string(1012, ' ') + "\r\nFILE: b.txt" + std::string(1012, ' ') + "\n",
     {{"download", "a.txt", "A::\\"}, {"download", "b.txt", "A::\\"}},
     {},
     0},
    {"ARefusedLongFileLineBlocksTheDeletes",
     "FILE: a.txt" + std::string(1013, ' ') + "\r\nDELETE: A.TXT\n",
     {},
     {"Line 1 too long (at most 1023 characters): 'FILE: a.txt" + std::string(89, ' ') + "...'\n", "Batch error!\n"},
     1},
    {"MistypedFileStatementsBlockTheDeletes",
     "FILES: a.txt\nFILE (OVERWRITE): b.txt\nDELETE: A.TXT\n",
     {},
     {"Unknown command: 'FILES: a.txt'\n", "Unknown command: 'FILE (OVERWRITE): b.txt'\n", "Batch error!\n"},
     2},
    {"AnotherPortablesPathsAreRefused",
     "DELETE: B::\\A.TXT\nFILE: a.txt <> b::\\X.TXT\nDESTDIR: C::\\IN\nFILE: a.txt\nDESTDIR:\\\n"
     "DIRECTION: upload\nFILE: B::\\Y.DAT <> /pc/y\nDELETE: A::\\A.TXT\n",
     {},
     {"Another portable than A::\\ in line 1 (one address per channel): 'DELETE: B::\\A.TXT'\n",
      "Another portable than A::\\ in line 2 (one address per channel): 'FILE: a.txt <> b::\\X.TXT'\n",
      "Another portable than A::\\ in line 4 (one address per channel): 'FILE: a.txt'\n",
      "Another portable than A::\\ in line 7 (one address per channel): 'FILE: B::\\Y.DAT <> /pc/y'\n",
      "Batch error!\n"},
     4},
    {"LongLines",
     "; " + std::string(1100, 'c') + " DELETE: X.DAT\nFILE: " + std::string(1100, 'f') + "\nFILE: last.txt\n",
     {{"download", "last.txt", "A::\\"}},
     {"Line 2 too long (at most 1023 characters): 'FILE: " + std::string(94, 'f') + "...'\n", "Batch error!\n"},
     1},
};

// Each row gets its own fixture, so a direction, folder or error count from one row cannot reach
// the next.
class BatchCalls : public BatchInterpreter, public ::testing::WithParamInterface<CallCase> {};

TEST_P(BatchCalls, AsksForWhatTheStatementsSay) {
  const CallCase& c = GetParam();
  const int result = Run(c.text);
  // The order counts as well as the content, and an additional call fails the row. This is how
  // rows with an empty list prove that a refused statement did nothing.
  EXPECT_THAT(rec_.calls, ElementsAreArray(c.calls));
  EXPECT_THAT(Errors(), ElementsAreArray(c.errors));
  EXPECT_EQ(batch_.nErrors, c.errorCount);
  // The result says only whether there were errors; how many there were is left in the record.
  EXPECT_EQ(result, c.errorCount == 0 ? 1 : 0);
  const std::vector<std::string> reports = Reports();
  // front() and back() need at least one element, so an empty list ends the test here.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "\nBatch start\n\n");
  EXPECT_EQ(reports.back(), c.errorCount == 0 ? "Batch scheduled\n" : "\n");
}

INSTANTIATE_TEST_SUITE_P(Statements, BatchCalls, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchInterpreter, RelativePcNamesAreTakenFromTheBatchFilesFolder) {
  // With the batch file in /depot, "prices.dat" becomes /depot/prices.dat, DESTDIR "in" becomes
  // /depot/in/ and "." leads back to /depot/, giving /depot/b.dat. Names that start with a slash
  // stay as they are. The batch file need not exist, as its text is served from memory.
  EXPECT_EQ(Run("FILE: prices.dat\nFILE: /abs/x.dat\nDIRECTION: upload\nDESTDIR: in\nFILE: A.DAT\nDESTDIR: .\n"
                "FILE: B.DAT <> b.dat\nDESTDIR: /out\nFILE: C.DAT\n",
                "/depot/shift.bat"),
            1);
  EXPECT_THAT(rec_.calls,
              ElementsAre(Call{"download", "/depot/prices.dat", "A::\\"}, Call{"download", "/abs/x.dat", "A::\\"},
                          Call{"upload", "A::\\A.DAT", "/depot/in/"}, Call{"upload", "A::\\B.DAT", "/depot/b.dat"},
                          Call{"upload", "A::\\C.DAT", "/out/"}));
}

TEST_F(BatchInterpreter, EchoReportsTheTextAfterTheBlank) {
  // Just the one blank after the colon is dropped, and a ">" goes in front. An ECHO without text
  // still reports a line.
  EXPECT_EQ(Run("ECHO: loading the shift's orders\necho:\n"), 1);
  EXPECT_THAT(Reports(),
              ElementsAre("\nBatch start\n\n", ">loading the shift's orders\n", ">\n", "\n", "Batch scheduled\n"));
}

TEST_F(BatchInterpreter, DeletesAreSkippedAfterAFailedTransfer) {
  // One outcome is queued, so the second download and the upload succeed. Those successes do not
  // lift the block: both deletes are still skipped, even the one right after a good upload.
  rec_.outcomes = {{0, KV_TASK_FAILED}};  // the first download fails
  EXPECT_EQ(Run("FILE: a.txt\nFILE: b.txt\nDELETE: A.TXT\nDIRECTION: upload\nFILE: C <> /c\nDELETE: C\n"), 0);
  EXPECT_THAT(rec_.calls, ElementsAre(Call{"download", "a.txt", "A::\\"}, Call{"download", "b.txt", "A::\\"},
                                      Call{"upload", "A::\\C", "/c"}));
  // A failed routine that also leaves its task state counts twice.
  EXPECT_EQ(batch_.nErrors, 2);
  EXPECT_THAT(Errors(), ElementsAre("Batch error!\n"));
  int skipped = 0;
  // Adds 1 for each report that matches the text, so 2 means one report per skipped delete.
  for (const std::string& r : Reports()) skipped += r == "error occurred in file transfer, delete is canceled\n";
  EXPECT_EQ(skipped, 2);
}

TEST_F(BatchInterpreter, AStoppedOrSkippedTransferIsToldByItsTaskState) {
  // Result 1 with state 2 (stopped on request) fails; a malformed FILE
  // statement also keeps the later DELETE from running.
  rec_.outcomes = {{1, KV_TASK_CANCELED}};
  EXPECT_EQ(Run("FILE: a.txt\nDELETE: A.TXT\n"), 0);
  EXPECT_EQ(batch_.nErrors, 1);
  EXPECT_EQ(rec_.calls.size(), 1u);

  // Clears the calls, the queued outcomes and the earlier error count before the second batch.
  // gRec stays valid because the recorder is assigned to, not replaced.
  rec_ = Recorder{};
  batch_ = TAG_BATCHDEFN{};
  EXPECT_EQ(Run("DIRECTION: upload\nFILE: X.DAT <>\nDELETE: X.DAT\n"), 0);
  EXPECT_THAT(rec_.calls, IsEmpty());
}

TEST_F(BatchInterpreter, StatementHookSeesEveryOutcome) {
  rec_.outcomes = {{1, KV_TASK_COMPLETED}, {0, KV_TASK_FAILED}};
  // Progress posted during a transfer ends up in that statement's nBytes. The DELETE after it has
  // 0, so the amount is not carried from one statement to the next.
  rec_.onTransfer = [] { TaskPostMessage(nullptr, WM_KVCMU, KVN_PROGRESS_POS, 1234); };
  Run("; remark\nFILE: a\n\nFILE: b\nDELETE: A\nPORT: COM1\nBOGUS\n");
  ASSERT_EQ(rec_.statements.size(), 5u);
  const int lines[] = {2, 4, 5, 6, 7};
  const int outcomes[] = {KV_BATCH_OK, KV_BATCH_FAILED, KV_BATCH_SKIPPED, KV_BATCH_IGNORED, KV_BATCH_FAILED};
  for (size_t i = 0; i < 5; ++i) {
    // Fields of a packed record are read as copies, never bound to references.
    const int line = rec_.statements[i].nLine, outcome = rec_.statements[i].nOutcome;
    const TAG_BATCHDEFN* batch = rec_.statements[i].pBatch;
    EXPECT_EQ(line, lines[i]);
    EXPECT_EQ(outcome, outcomes[i]) << rec_.statements[i].szText;
    EXPECT_EQ(batch, &batch_);
  }
  EXPECT_STREQ(rec_.statements[0].szText, "FILE: a");
  const auto direction = rec_.statements[0].nDirection;
  const auto bytes0 = rec_.statements[0].nBytes, bytes2 = rec_.statements[2].nBytes;
  const auto errors = rec_.statements[1].nErrors;
  EXPECT_EQ(direction, KV_BATCH_DOWNLOAD);
  EXPECT_EQ(bytes0, 1234);
  // The count is already 2 at the second statement, because its handler both returned 0 and left a
  // failed state.
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(bytes2, 0);
}

TEST_F(BatchInterpreter, CancelFlagsEndTheBatchBetweenStatements) {
  struct Way {
    const char* name;
    void (*raise)(TAG_CMUCHANNEL* ch, TAG_BATCHDEFN* b);
  } ways[] = {
      {"record", [](TAG_CMUCHANNEL*, TAG_BATCHDEFN* b) { KvFlagSet(b->bCancel, 1); }},
      {"channel", [](TAG_CMUCHANNEL* ch, TAG_BATCHDEFN*) { KvFlagSet(ch->bCancelBatch, 1); }},
  };
  // The same two-line batch is cancelled through either flag during its first transfer. That
  // transfer is finished and recorded, and the second FILE never starts.
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    rec_ = Recorder{};
    batch_ = TAG_BATCHDEFN{};
    // The channel outlives the turn of the loop, so its flag is cleared by hand; the new batch_
    // takes care of the flag in the record.
    KvFlagSet(ch_->bCancelBatch, 0);
    host_.Clear();
    TAG_CMUCHANNEL* ch = ch_.get();
    TAG_BATCHDEFN* b = &batch_;
    // Static, so that the transfer callback can use it without a capture. It refers to locals of
    // the current turn and is therefore assigned anew before each run.
    static std::function<void()> raise;
    raise = [&] { way.raise(ch, b); };
    rec_.onTransfer = [] { raise(); };
    // A cancelled batch gives 0 although its error count is 0 too. The result alone does not tell
    // a cancel from a failure, but the flag in the record does.
    EXPECT_EQ(Run("FILE: a\nFILE: b\n"), 0);
    EXPECT_EQ(rec_.calls.size(), 1u);
    EXPECT_EQ(batch_.nErrors, 0);
    EXPECT_TRUE(KvFlagGet(batch_.bCancel)) << "the record tells how the batch ended";
    EXPECT_THAT(Reports(), ElementsAre("\nBatch start\n\n", "\nBatch been canceled!\n", "\n", "Batch canceled!\n"));
    EXPECT_THAT(Errors(), IsEmpty());
  }
  KvFlagSet(ch_->bCancelBatch, 0);
}

TEST_F(BatchInterpreter, EveryStatementClearsTheStopFlag) {
  // Each transfer must find the flag cleared and then sets it. The second call proves that the
  // interpreter cleared it in between, and the result of 1 that a leftover flag is no error.
  rec_.onTransfer = [this] {
    EXPECT_FALSE(KvFlagGet(ch_->bStopTask));
    KvFlagSet(ch_->bStopTask, 1);
  };
  EXPECT_EQ(Run("FILE: a\nFILE: b\n"), 1);
  EXPECT_EQ(rec_.calls.size(), 2u);
}

TEST_F(BatchInterpreter, ErrorCountStartsFromTheRecord) {
  // One bad statement takes the count from 5 to 6, so the interpreter adds to the caller's number
  // and does not start over at 0.
  batch_.nErrors = 5;
  EXPECT_EQ(Run("FROB\n"), 0);
  EXPECT_EQ(batch_.nErrors, 6);
}

TEST_F(BatchInterpreter, SetTimeFailureAndAbort) {
  rec_.setTimeResult = 0;
  EXPECT_EQ(Run("SETTIME\n"), 0);
  EXPECT_THAT(Errors(), ElementsAre("Set time error!\n", "Batch error!\n"));

  rec_ = Recorder{};
  batch_ = TAG_BATCHDEFN{};
  // An abort stops the batch after the running transfer, as a cancel does, but it counts as one
  // error where a cancel counts none.
  rec_.onTransfer = [this] { KvFlagSet(ch_->bAbort, 1); };
  EXPECT_EQ(Run("FILE: a\nFILE: b\n"), 0);
  EXPECT_EQ(rec_.calls.size(), 1u);
  EXPECT_EQ(batch_.nErrors, 1);
  KvFlagSet(ch_->bAbort, 0);
}

// SETTIME sends the PC's local time as year, month, day, hour, minute and
// second: read back, it is a moment between the batch's start and its end.
TEST_F(BatchInterpreter, SetTimeSendsThePcClock) {
  // The two readings bracket the batch. The text has whole seconds, as time() does, so equal
  // values are allowed on both sides.
  const time_t before = time(nullptr);
  EXPECT_EQ(Run("SETTIME\n"), 1);
  const time_t after = time(nullptr);
  ASSERT_EQ(rec_.times.size(), 1u);
  const std::string& text = rec_.times[0];
  tm sent{};
  const char* end = strptime(text.c_str(), "%Y%m%d%H%M%S", &sent);
  // strptime returns null when the text does not match, or else a pointer behind the last
  // character it used. Requiring the terminator there rules out trailing characters.
  ASSERT_TRUE(end && *end == 0) << text;
  // The text does not say whether daylight saving time applies; -1 makes mktime work it out for
  // that date.
  sent.tm_isdst = -1;
  const time_t at = mktime(&sent);
  EXPECT_GE(at, before) << text;
  EXPECT_LE(at, after) << text;
}

TEST_F(BatchInterpreter, AnUploadIntoTheRunningBatchFileIsRefused) {
  // Through the name relative to the batch's folder, a hard link and a
  // folder that gets the portable file's name; a DELETE after it is not run.
  TempDir dir;
  // A real file is needed here, as the handler opens an existing name from disk and a hard link
  // needs something to link to.
  const std::string file = dir.Join("B.BAT");
  const std::string text = "DIRECTION: upload\nFILE(APPEND): INJ.DAT <> B.BAT\nFILE(APPEND): INJ.DAT <> " +
                           dir.Join("hard") + "\nDESTDIR: " + dir.Join("") +
                           "\nFILE(APPEND): B.BAT\nFILE: X.DAT <> x.dat\nDELETE: INJ.DAT\n";
  ASSERT_TRUE(WriteFile(file, text));
  // A hard link is a second name for the same file, so comparing path texts would not reveal it.
  ASSERT_EQ(link(file.c_str(), dir.Join("hard").c_str()), 0);
  EXPECT_EQ(Run(text, file.c_str()), 0);
  EXPECT_THAT(rec_.calls, ElementsAre(Call{"upload", "A::\\X.DAT", dir.Join("x.dat")}));
  EXPECT_THAT(
      Errors(),
      ElementsAre("\"" + file + "\" is the running batch file, refused as the destination in line 2\n",
                  "\"" + dir.Join("hard") + "\" is the running batch file, refused as the destination in line 3\n",
                  "\"" + dir.Join("") + "\" is the running batch file, refused as the destination in line 5\n",
                  "Batch error!\n"));
  EXPECT_THAT(Reports(), Contains("error occurred in file transfer, delete is canceled\n"));
  // The recorded handlers write nothing, so this checks that the interpreter itself left the file
  // as it was.
  EXPECT_EQ(ReadFile(file), text);
}

TEST(BatchFile, OnlyARegularFileIsOpened) {
  // A FIFO would block the worker until something writes it.
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.Join("fifo.bat").c_str(), 0644), 0);
  // This uses the library's own open action, not the recorder's. The FIFO has no writer, so an
  // ordinary blocking open for reading would hang the test here instead of failing it.
  EXPECT_EQ(kv::LibraryBatchActions().open(dir.Join("fifo.bat").c_str()), nullptr);
  // A folder is refused too, although fopen can open one for reading on Linux.
  EXPECT_EQ(kv::LibraryBatchActions().open(dir.path().c_str()), nullptr);
  ASSERT_TRUE(WriteFile(dir.Join("ok.bat"), "FILE: a\n"));
  FILE* f = kv::LibraryBatchActions().open(dir.Join("ok.bat").c_str());
  ASSERT_NE(f, nullptr);
  char line[16] = "";
  EXPECT_STREQ(fgets(line, sizeof line, f), "FILE: a\n");
  fclose(f);
}

TEST_F(BatchInterpreter, UnopenedFileFailsAndDeleteFlagRemovesTheFile) {
  // The handler returns null for this name, so no statement is read, yet the closing "Batch
  // error!" is still sent.
  EXPECT_EQ(Run("", "missing"), 0);
  EXPECT_THAT(Errors(), ElementsAre("Open batch file failed!", "Batch error!\n"));
  EXPECT_EQ(rec_.removed, "");

  EXPECT_EQ(Run("FILE: a\n", "done.bat", 1), 0);  // the error count carries on in the same record
  // The file is removed although the run's result is 0.
  EXPECT_EQ(rec_.removed, "done.bat");
}

}  // namespace
}  // namespace kvtest
