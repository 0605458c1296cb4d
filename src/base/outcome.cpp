// Task outcomes: built per channel while a task runs, kept per thread
// channel once the task has ended, until the host takes them.
#include "base/outcome.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/chanlog.h"
#include "base/notify.h"
#include "base/tasks.h"
#include "platform/support.h"

namespace {

// Collects how a channel's task ended and hands the finished records to the host. While a task
// runs, the Outcome calls fill a Building entry keyed by channel; the first end decided stays
// until OutcomeBegin replaces the entry. OutcomeFinish copies that entry and fills the gaps from
// the task state, the channel flags, the hints and the first error text. OutcomePush queues such a
// record under the thread channel, and GetTaskOutcome takes them out oldest first. One
// non-recursive mutex guards both tables, so a function here must release it before calling
// another that locks.
constexpr size_t kKeptOutcomes = 64;

// The record under construction plus what only its completion needs. A hint of 0 means that no
// lower layer gave a reason.
struct Building {
  TAG_TASKOUTCOME o{};
  bool decided = false;
  int hint = 0;
  int hintAtFailure = 0;  // the hint when the failure was decided without a reason
  std::string firstError;
};

std::mutex& Lock() {
  static std::mutex m;
  return m;
}
// Allocated once and never deleted, so the table stays usable while static destructors run at
// process exit. The channel pointer serves only as a key; an entry stays until OutcomeForget
// erases it.
std::unordered_map<const void*, Building>& Channels() {
  static auto* m = new std::unordered_map<const void*, Building>;
  return *m;
}
std::unordered_map<const void*, std::deque<TAG_TASKOUTCOME>>& Ended() {
  static auto* m = new std::unordered_map<const void*, std::deque<TAG_TASKOUTCOME>>;
  return *m;
}

// Trims trailing blanks and line ends and leading line ends, then cuts the text to fit the field
// with its NUL. "\nNo reply \r\n" is stored as "No reply"; leading spaces are kept.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\t' || t.back() == ' ' || t.back() == '\r')) t.pop_back();
  size_t start = 0;
  while (start < t.size() && (t[start] == '\n' || t[start] == '\r')) ++start;
  std::snprintf(field, N, "%s", t.c_str() + start);
}

// Creates an empty entry for a channel seen for the first time. The caller must hold Lock() for as
// long as it uses the reference, and must have ruled out a null channel.
Building& Of(TAG_CMUCHANNEL* ch) { return Channels()[ch]; }

void Decide(Building& b, int end, int skip, int reason) {
  if (b.decided) return;
  b.decided = true;
  b.o.nEnd = end;
  b.o.nSkip = skip;
  b.o.nReason = reason;
}

// A failure with its text (format may be null: none).
void FailV(TAG_CMUCHANNEL* ch, int reason, const char* format, va_list args) {
  if (!ch) return;
  char text[KV_OUTCOME_TEXT_SIZE] = "";
  // Formatted before the lock is taken, into a buffer of the outcome text size, so longer text is
  // cut here.
  if (format) std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> lock(Lock());
  Building& b = Of(ch);
  if (b.decided) return;
  // Without a reason of its own the failure takes the lower layer's (the
  // hint): the one of the exchange that failed, which the exchanges after
  // it (the cancel on the portable) do not replace, else the last one given
  // when the task ends.
  Decide(b, KV_END_FAILED, KV_SKIP_NONE, reason);
  if (!reason) b.hintAtFailure = b.hint;
  if (text[0]) Put(b.o.szReason, text);
}

}  // namespace

namespace kv {

void OutcomeBegin(TAG_CMUCHANNEL* ch) {
  if (!ch) return;
  std::lock_guard<std::mutex> lock(Lock());
  // Replaces the whole entry, so hints, warnings and the first error of the previous task cannot
  // leak into this one.
  Of(ch) = Building{};
}

void OutcomeFail(TAG_CMUCHANNEL* ch, int reason, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FailV(ch, reason, format, args);
  va_end(args);
}

void OutcomeSkip(TAG_CMUCHANNEL* ch, int why, const char* text) {
  if (!ch) return;
  std::lock_guard<std::mutex> lock(Lock());
  Building& b = Of(ch);
  if (b.decided) return;
  Decide(b, KV_END_SKIPPED, why, KV_REASON_NONE);
  // The stock wording applies only when text is null; an empty string is stored as it is.
  const char* said = text                         ? text
                     : why == KV_SKIP_DECLINED    ? "declined at the overwrite question"
                     : why == KV_SKIP_UPDATE      ? "not newer than the destination (UPDATE)"
                     : why == KV_SKIP_SAME_LENGTH ? "the destination holds a file of the same length"
                                                  : "nothing to do";
  Put(b.o.szReason, said);
}

void OutcomeCancel(TAG_CMUCHANNEL* ch, const char* text) {
  if (!ch) return;
  std::lock_guard<std::mutex> lock(Lock());
  Building& b = Of(ch);
  if (b.decided) return;
  Decide(b, KV_END_CANCELED, KV_SKIP_NONE, KV_REASON_NONE);
  Put(b.o.szReason, text ? text : "stopped on request");
}

void OutcomeDone(TAG_CMUCHANNEL* ch) {
  if (!ch) return;
  std::lock_guard<std::mutex> lock(Lock());
  Decide(Of(ch), KV_END_DONE, KV_SKIP_NONE, KV_REASON_NONE);
}

void OutcomeAnswer(TAG_CMUCHANNEL* ch, const char* text) {
  if (!ch || !text) return;
  std::lock_guard<std::mutex> lock(Lock());
  // Unlike the end, the answer is not protected by an earlier call: the latest text replaces it,
  // even after the end was decided.
  Put(Of(ch).o.szAnswer, text);
}

void OutcomeWarn(TAG_CMUCHANNEL* ch, const char* format, ...) {
  if (!ch || !format) return;
  char text[KV_OUTCOME_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (!text[0]) return;
  std::lock_guard<std::mutex> lock(Lock());
  Building& b = Of(ch);
  std::string all = b.o.szWarning;
  std::string line;
  {
    // The new warning goes through the same trimming as the stored ones, so that the comparison
    // below is not defeated by a trailing line end.
    char buf[KV_OUTCOME_TEXT_SIZE];
    Put(buf, text);
    line = buf;
  }
  ++b.o.nWarnings;
  if (all.find(line) != std::string::npos &&
      (all == line || all.rfind("\n" + line) != std::string::npos || all.rfind(line + "\n", 0) == 0))
    return;  // the same warning again: counted, listed once
  Put(b.o.szWarning, all.empty() ? line : all + "\n" + line);
}

void OutcomeName(TAG_CMUCHANNEL* ch, const char* name) {
  if (!ch || !name) return;
  std::lock_guard<std::mutex> lock(Lock());
  Put(Of(ch).o.szName, name);
}

void OutcomeProtocol(TAG_CMUCHANNEL* ch, const char* protocol) {
  if (!ch || !protocol) return;
  std::lock_guard<std::mutex> lock(Lock());
  Put(Of(ch).o.szProtocol, protocol);
}

void OutcomeLost(TAG_CMUCHANNEL* ch, int fallback, const char* format, ...) {
  if (!ch) return;
  // The stop flags are tested before any hint, because a stopped exchange may also have left a
  // reason behind, and that must not turn a cancel into a failure.
  if (KvFlagGet(ch->bStopTask) || KvFlagGet(ch->bCancel) || KvFlagGet(ch->bCancelBatch)) {
    OutcomeCancel(ch);
    return;
  }
  int reason;
  {
    // The lock covers only the reading of the hint. FailV locks the same mutex again, so holding
    // it across that call would deadlock.
    std::lock_guard<std::mutex> lock(Lock());
    const int hint = Of(ch).hint;
    reason = hint ? hint : KvFlagGet(ch->bAbort) ? KV_REASON_LINE_BROKEN : fallback;
  }
  va_list args;
  va_start(args, format);
  FailV(ch, reason, format, args);
  va_end(args);
}

TAG_TASKOUTCOME OutcomeSettle(TAG_CMUCHANNEL* ch, const TAG_CMUTASK* task) {
  // Runs before the lock below, since OutcomeFinish takes it itself.
  const TAG_TASKOUTCOME o = OutcomeFinish(ch, task);
  if (!ch) return o;
  bool inferred = false;
  {
    std::lock_guard<std::mutex> lock(Lock());
    Building& b = Of(ch);
    if (!b.decided) {
      inferred = true;
      // Stores the completed reason along with the end, so hints or errors that arrive later no
      // longer change what OutcomeFinish reports.
      Decide(b, o.nEnd, o.nSkip, o.nReason);
      Put(b.o.szReason, o.szReason);
    }
  }
  if (inferred) ChannelLog(ch, "outcome of [%s] taken from its result: %s\n", o.szTask, GetOutcomeName(o.nEnd));
  return o;
}

void OutcomeHint(TAG_CMUCHANNEL* ch, int reason) {
  if (!ch) return;
  std::lock_guard<std::mutex> lock(Lock());
  Of(ch).hint = reason;
}

int OutcomeHinted(TAG_CMUCHANNEL* ch) {
  if (!ch) return KV_REASON_NONE;
  std::lock_guard<std::mutex> lock(Lock());
  return Of(ch).hint;
}

void OutcomeNoteError(TAG_CMUCHANNEL* ch, const char* text) {
  if (!ch || !text) return;
  std::lock_guard<std::mutex> lock(Lock());
  Building& b = Of(ch);
  // Text that trims to nothing leaves firstError empty, so the next error can still become the
  // first.
  if (!b.firstError.empty()) return;
  char buf[KV_OUTCOME_TEXT_SIZE];
  Put(buf, text);
  b.firstError = buf;
}

bool OutcomeDecided(TAG_CMUCHANNEL* ch) {
  std::lock_guard<std::mutex> lock(Lock());
  return ch && Of(ch).decided;
}

int OutcomeEnd(TAG_CMUCHANNEL* ch) {
  std::lock_guard<std::mutex> lock(Lock());
  // The null test comes first; looking up a null channel would add an entry for it.
  return ch && Of(ch).decided ? Of(ch).o.nEnd : KV_END_NONE;
}

TAG_TASKOUTCOME OutcomeFinish(TAG_CMUCHANNEL* ch, const TAG_CMUTASK* task) {
  TAG_TASKOUTCOME o{};
  o.nSize = sizeof o;
  if (!ch) return o;
  // The tally belongs to the calling thread, so this must run on the thread that posted the
  // transfer's progress. Both -1 (nothing posted) and 0 leave nBytes alone.
  const long long bytes = kv::ProgressTally();
  std::lock_guard<std::mutex> lock(Lock());
  Building& b = Of(ch);
  // From here on only the copy is completed; the entry stays undecided, and a later call can give
  // another result.
  o = b.o;
  o.nSize = sizeof o;
  if (task) {
    o.nTaskId = task->nId;
    o.nTaskCode = task->nCode;
    o.nTaskState = task->nTaskState;
    Put(o.szTask, task->szName);
  }
  if (o.nBytes == 0 && bytes > 0) o.nBytes = bytes;
  if (!b.decided) {
    // Without a task the state is 0 and the channel's flags decide. A canceled state counts before
    // bTaskOk is looked at.
    const int state = task ? task->nTaskState : 0;
    if (state == KV_TASK_CANCELED) {
      o.nEnd = KV_END_CANCELED;
    } else if (state == KV_TASK_FAILED || !ch->bTaskOk) {
      o.nEnd = KV_END_FAILED;
      // A stop on request that the routine ended as a failure.
      if (KvFlagGet(ch->bStopTask) || KvFlagGet(ch->bCancelBatch)) o.nEnd = KV_END_CANCELED;
    } else {
      o.nEnd = KV_END_DONE;
    }
    if (o.nEnd == KV_END_CANCELED) Put(o.szReason, "stopped on request");
  }
  if (o.nEnd == KV_END_FAILED) {
    // Must be noted before the next line fills nReason. The reason is then the hint at the
    // failure, else the latest hint, else KV_REASON_OTHER. With the text "no reply", a line-broken
    // hint and the first error "port closed", the result reads "no reply: port closed"; an error
    // already contained in the text is not added twice.
    const bool fromHint = !o.nReason;
    if (!o.nReason) o.nReason = b.hintAtFailure ? b.hintAtFailure : b.hint ? b.hint : KV_REASON_OTHER;
    if (!o.szReason[0]) {
      Put(o.szReason, b.firstError.empty() ? std::string(o.szTask) + " failed" : b.firstError);
    } else if (fromHint && o.nReason == KV_REASON_LINE_BROKEN && !b.firstError.empty() &&
               std::strstr(o.szReason, b.firstError.c_str()) == nullptr) {
      // What the line said when it broke.
      Put(o.szReason, std::string(o.szReason) + ": " + b.firstError);
    }
  }
  return o;
}

void OutcomePush(TAG_CMUPARAMS* params, const TAG_TASKOUTCOME& outcome) {
  if (!params) return;
  std::lock_guard<std::mutex> lock(Lock());
  auto& list = Ended()[params];
  // The oldest records give way: the 65th outcome not yet fetched drops the first.
  list.push_back(outcome);
  while (list.size() > kKeptOutcomes) list.pop_front();
}

void OutcomeForget(TAG_CMUPARAMS* params, TAG_CMUCHANNEL* ch) {
  std::lock_guard<std::mutex> lock(Lock());
  // Outcomes the host has not fetched yet are lost here.
  if (params) Ended().erase(params);
  if (ch) Channels().erase(ch);
}

const char* EchoTextOf(const char* params) {
  // The text starts at the second character after the colon (the first is
  // the blank that follows the keyword).
  return params[0] ? params + 1 : params;
}

}  // namespace kv

int GetTaskOutcome(TAG_CMUPARAMS* params, TAG_TASKOUTCOME* outcome) {
  if (!outcome) return 0;
  *outcome = TAG_TASKOUTCOME{};
  // Set before the early returns, so a host that gets 0 still holds an empty record with a valid
  // size.
  outcome->nSize = sizeof *outcome;
  if (!params) return 0;
  std::lock_guard<std::mutex> lock(Lock());
  // Looked up with find, so that polling a thread channel without outcomes does not create a list
  // for it.
  auto it = Ended().find(params);
  if (it == Ended().end() || it->second.empty()) return 0;
  *outcome = it->second.front();
  it->second.pop_front();
  return 1;
}

const char* GetOutcomeName(int end) {
  switch (end) {
    case KV_END_DONE: return "done";
    case KV_END_SKIPPED: return "skipped";
    case KV_END_CANCELED: return "canceled";
    case KV_END_FAILED: return "failed";
    default: return "";
  }
}

const char* GetSkipName(int skip) {
  switch (skip) {
    case KV_SKIP_DECLINED: return "declined";
    case KV_SKIP_UPDATE: return "update";
    case KV_SKIP_SAME_LENGTH: return "same-length";
    case KV_SKIP_NOTHING: return "nothing";
    default: return "";
  }
}

const char* GetReasonName(int reason) {
  switch (reason) {
    case KV_REASON_NO_PORTABLE: return "no-portable";
    case KV_REASON_LINE_BROKEN: return "line-broken";
    case KV_REASON_PORTABLE_REFUSED: return "portable-refused";
    case KV_REASON_PORTABLE_ANSWER: return "portable-answer";
    case KV_REASON_PC_FILE: return "pc-file";
    case KV_REASON_CHECK_FAILED: return "check-failed";
    case KV_REASON_TIMEOUT: return "time-out";
    case KV_REASON_NOT_SUPPORTED: return "not-supported";
    case KV_REASON_INVALID_REQUEST: return "invalid-request";
    case KV_REASON_OTHER: return "other";
    default: return "";
  }
}

// Picks the one outcome that speaks for a whole operation. A check counts only if it failed or was
// canceled, and refreshes are passed over. For a check done, a transfer failed and a refresh done,
// the transfer's record is returned. If nothing qualifies, or outcomes is null, the result is an
// empty record with only nSize set.
TAG_TASKOUTCOME KvOperationOutcome(const TAG_TASKOUTCOME* outcomes, size_t count) {
  for (size_t i = 0; outcomes && i < count; ++i) {
    const TAG_TASKOUTCOME& o = outcomes[i];
    const bool check = o.nTaskCode == 200 || o.nTaskCode == 201;
    const bool refresh = o.nTaskCode == KVN_REFRESH_DIR || o.nTaskCode == KVN_REFRESH_HOST_DIR;
    if (check && (o.nEnd == KV_END_FAILED || o.nEnd == KV_END_CANCELED)) return o;
    if (!check && !refresh) return o;
  }
  TAG_TASKOUTCOME none{};
  none.nSize = sizeof none;
  return none;
}
