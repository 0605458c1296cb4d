// kvcomm batch FILE: runs a batch file on the portable and tells, statement
// by statement, what each did, then sums the run up.
//
// The library's statement hook runs on the worker thread. In text mode it
// posts each statement's lines to the session's window as reports, so that
// they come out in order with what the statement itself reports. With
// --json the notifications come as they arrive, then one object per
// statement result and the summary once the batch is over. Ctrl-C raises the
// batch record's cancel flag in the signal handler itself (the batch ends
// before its next statement) and then lets the session stop the running
// task, so that a transfer under way is cancelled on the portable.
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "commands.h"

namespace kvcomm {

const char* BatchOutcomeName(int outcome) { return KvBatchOutcomeName(outcome); }

const char* BatchDirectionName(int direction) { return KvBatchDirectionName(direction); }

Json BatchStatementJson(int line, const std::string& text, int outcome, int errors, int direction, long long bytes,
                        const TAG_TASKOUTCOME& ended) {
  KvDockStatement s;
  s.line = line;
  s.text = text;
  s.outcome = outcome;
  s.errors = errors;
  s.direction = direction;
  s.bytes = bytes;
  s.ended = ended;
  return Json::parse(KvBatchStatementJson(s));
}

namespace {

struct StatementResult {
  int line = 0;
  int outcome = 0;
  int errors = 0;
  int direction = 0;
  long long bytes = 0;
  std::string text;
  TAG_TASKOUTCOME ended{};  // how the library says the statement ended
  std::string outcome_reason() const { return OutcomeReason(ended); }
};

// What the hook shares with the command (the hook runs on the worker).
struct BatchRun {
  bool json = false;
  HWND window = nullptr;
  Output* out = nullptr;
  std::mutex m;
  std::vector<StatementResult> results;
};

// The task code of a batch (BatchTransfer queues it behind the connection check).
constexpr int kBatchTaskCode = 3131;

std::string Shown(const char* text) {
  std::string s = text;
  for (char& c : s)
    if (c == '\t') c = ' ';
  return s;
}

// Statements that talk to the portable or print get a line of their own
// before they run; the others are shown with their outcome.
bool ShownBeforeItRuns(const char* text) {
  for (const char* word : {"FILE", "DELETE:", "SETTIME", "FASTSPEED:", "ECHO:"})
    if (strncasecmp(text, word, strlen(word)) == 0) return true;
  return false;
}

void OnStatement(const TAG_BATCHSTATEMENT* s, void* user) {
  auto* run = static_cast<BatchRun*>(user);
  const bool before = ShownBeforeItRuns(s->szText);
  const std::string prefix = "[" + std::to_string(s->nLine) + "] " + (before ? "" : Shown(s->szText) + ": ");
  if (s->nOutcome == KV_BATCH_RUNNING) {
    if (!run->json && before) {
      // A status line of kvcomm's own (standard error), from text the
      // batch file holds.
      run->out->Status(run->out->ForErr(prefix + Shown(s->szText)));  // the prefix holds only the line number here
    }
    return;
  }
  StatementResult r{s->nLine, s->nOutcome, s->nErrors, s->nDirection, s->nBytes, s->szText, s->outcome};
  {
    std::lock_guard<std::mutex> lock(run->m);
    run->results.push_back(r);
  }
  if (run->json) return;  // the objects follow the notifications, in order, once the batch is over
  // What an ECHO shows, by the library's rule (the library's own status
  // texts are only shown with -v).
  char echo[sizeof s->szText];
  if (r.outcome == KV_BATCH_OK && GetBatchEchoText(s->szText, echo, sizeof echo))
    run->out->Status(run->out->ForErr(std::string(">") + echo));
  std::string line = prefix + BatchOutcomeName(r.outcome);
  if (r.direction && (r.outcome == KV_BATCH_OK || r.bytes > 0))
    line += " (" + std::to_string(r.bytes) + " bytes " + (r.direction == KV_BATCH_UPLOAD ? "up" : "down") + ")";
  // Why, beside the statement: what the library or the portable said.
  if ((r.outcome == KV_BATCH_FAILED || r.outcome == KV_BATCH_SKIPPED) && r.outcome_reason().size())
    line += ": " + r.outcome_reason();
  run->out->Status(run->out->ForErr(line));
  const std::string number = "[" + std::to_string(s->nLine) + "] ";
  for (const std::string& w : OutcomeWarnings(s->outcome)) run->out->Status(run->out->ForErr(number + "warning: " + w));
  if (s->outcome.nEnd == KV_END_DONE && s->outcome.szAnswer[0])
    run->out->Status(run->out->ForErr(number + "the portable answered: " + s->outcome.szAnswer));
}

// Ctrl-C: the record's cancel flag first, then the session's own handler.
std::atomic<TAG_BATCHDEFN*> gRunningBatch{nullptr};
struct sigaction gPreviousInterrupt;

void OnInterrupt(int sig) {
  if (TAG_BATCHDEFN* batch = gRunningBatch.load()) KvFlagSet(batch->bCancel, 1);
  if (gPreviousInterrupt.sa_handler == SIG_DFL) {
    signal(sig, SIG_DFL);  // what Ctrl-C did before: end the program
    raise(sig);
  } else if (gPreviousInterrupt.sa_handler != SIG_IGN) {
    gPreviousInterrupt.sa_handler(sig);
  }
}

// Installed for the run of one batch; the session's handler is restored.
class InterruptCancel {
 public:
  explicit InterruptCancel(TAG_BATCHDEFN* batch) {
    gRunningBatch.store(batch);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &gPreviousInterrupt);
  }
  ~InterruptCancel() {
    sigaction(SIGINT, &gPreviousInterrupt, nullptr);
    gRunningBatch.store(nullptr);
  }
};

}  // namespace

namespace {

// Each problem of the batch file in one line, "FILE:LINE: error"; the exit
// status (usage error when there are problems).
int CheckBatch(const GlobalOptions& opt, const std::string& shown, const std::string& file, Output& out) {
  struct Seen {
    Output* out;
    std::string shown;
  } seen{&out, shown};
  const int errors = CheckBatchFile(
      file.c_str(), opt.portable.c_str(),
      [](int line, const char* statement, const char* error, void* user) {
        auto* s = static_cast<Seen*>(user);
        const std::string where = s->shown + (line > 0 ? ":" + std::to_string(line) : std::string());
        std::string text = error;
        for (char& c : text)
          if (c == '\n') c = ' ';
        s->out->Fail(where + ": " + s->out->ForErr(text), "",
                     Json{{"file", s->shown}, {"line", line}, {"statement", statement}, {"reason", error}});
      },
      &seen);
  if (errors < 0) {
    out.Fail("cannot read the batch file " + shown + ": " + strerror(errno ? errno : EIO));
    return kExitFailed;
  }
  if (errors > 0) {
    out.Fail(shown + ": " + std::to_string(errors) + (errors == 1 ? " problem" : " problems") +
             ", nothing was sent to the portable");
    return kExitUsage;
  }
  if (opt.check) out.Say(shown + ": no problems found", "check", Json{{"file", shown}, {"problems", 0}});
  return kExitOk;
}

}  // namespace

int CmdBatch(const GlobalOptions& opt, const Args& args, Output& out) {
  const std::string file = AbsolutePath(args[0]);
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    out.Fail("cannot read the batch file " + args[0] + ": " + strerror(errno));
    return kExitFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    out.Fail("not a batch file: " + args[0]);
    return kExitFailed;
  }
  TAG_BATCHDEFN batch{};
  if (file.size() >= sizeof batch.szFileName) {
    out.Fail("the batch file's path is longer than " + std::to_string(sizeof batch.szFileName - 1) +
             " characters: " + file);
    return kExitFailed;
  }
  memcpy(batch.szFileName, file.c_str(), file.size() + 1);
  // The whole file is checked by the library's interpreter before the
  // first transfer: an unknown statement or a bad parameter stops it here.
  if (const int status = CheckBatch(opt, args[0], file, out); status != kExitOk || opt.check) return status;

  Session s(opt, out);
  if (!s.Connect()) return s.failStatus();
  BatchRun run;
  run.json = out.json();
  run.out = &out;
  run.window = s.params()->hWnd;
  SetBatchStatementHook(OnStatement, &run);
  const auto start = std::chrono::steady_clock::now();
  bool queued;
  {
    InterruptCancel cancel(&batch);
    queued = s.Run([&](TAG_CMUPARAMS* p) { return BatchTransfer(p, &batch, 0) == 1; });
  }
  SetBatchStatementHook(nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int failed = 0, skipped = 0;
  long long down = 0, up = 0;
  std::vector<StatementResult> results;
  {
    std::lock_guard<std::mutex> lock(run.m);
    results = run.results;
  }
  for (const StatementResult& r : results) {
    failed += r.outcome == KV_BATCH_FAILED;
    skipped += r.outcome == KV_BATCH_SKIPPED;
    (r.direction == KV_BATCH_UPLOAD ? up : down) += r.bytes;
  }
  const bool canceled = KvFlagGet(batch.bCancel) != 0 || s.interrupted();
  // The batch task's own outcome: it ran (to its end, or was canceled) only
  // when the library ended the batch task; a batch dropped before it started
  // (the portable changed) has the connection check's failure instead.
  const TAG_TASKOUTCOME whole = s.Outcome();
  const bool scheduled = whole.nTaskCode == kBatchTaskCode && whole.nEnd != KV_END_NONE;
  int skippedTransfers = 0;
  for (const StatementResult& r : results) skippedTransfers += r.outcome == KV_BATCH_SKIPPED && r.direction != 0;
  const bool ok = queued && scheduled && !canceled && failed == 0 && batch.nErrors == 0;
  const int status = ok                ? (skippedTransfers ? kExitSkipped : kExitOk)
                     : s.interrupted() ? InterruptStatus()
                                       : kExitFailed;
  Tally& tally = out.tally();
  tally.done = static_cast<int>(results.size()) - failed - skipped;
  tally.failed = failed;
  tally.skipped = skipped;
  tally.bytes = down + up;
  if (whole.nEnd != KV_END_NONE) tally.outcomes.push_back(OutcomeJson(whole));
  // What failed outside any statement (the batch file itself, the
  // connection check before it); a statement's reason stands beside it.
  if (!queued && !s.interrupted()) out.Fail("the batch was not queued");
  if (queued && !s.interrupted() && whole.nEnd == KV_END_FAILED && failed == 0)
    out.Fail(
        args[0] + ": batch failed: " + out.ForErr(OutcomeReason(whole)), "",
        Json{{"file", file}, {"reason", GetReasonName(whole.nReason)}, {"reason_text", std::string(whole.szReason)}});
  if (queued && !scheduled && !canceled && whole.nEnd == KV_END_NONE)
    out.Fail("the batch did not run (the portable did not answer as before)");

  if (out.json()) {
    for (const StatementResult& r : results) {
      out.Say("", "statement", BatchStatementJson(r.line, r.text, r.outcome, r.errors, r.direction, r.bytes, r.ended));
    }
  }
  char time[32];
  snprintf(time, sizeof time, "%.1f", seconds);
  if (out.json()) {
    out.Say("", "summary",
            Json{{"command", "batch"},
                 {"file", file},
                 {"statements", results.size()},
                 {"failed", failed},
                 {"skipped", skipped},
                 {"bytes_down", down},
                 {"bytes_up", up},
                 {"seconds", std::stod(time)},
                 {"errors", batch.nErrors},
                 {"canceled", canceled},
                 {"ok", ok},
                 {"exit", status}});
  } else {
    out.Say("Batch summary: " + std::to_string(results.size()) + (results.size() == 1 ? " statement" : " statements") +
            " run, " + std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped; " +
            std::to_string(down) + " bytes down, " + std::to_string(up) + " bytes up; " + time + " s" +
            (canceled ? "; canceled" : ""));
  }
  return status;
}

}  // namespace kvcomm
