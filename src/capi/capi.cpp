// The C interface (kvcmu_c.h): channels as numbers in a guarded table, each
// a thread channel whose host window a pump thread of its own owns. The pump
// copies every notification into a plain record on a queue that any thread
// may read; the records the library allocated are released at once.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/notify.h"
#include "base/taskrecord.h"
#include "capi/capi_internal.h"
#include "kvcmu/kvcmu_c.h"
#include "platform/state.h"
#include "platform/support.h"

namespace kvcapi {

namespace {

// The last error is kept per thread, so a call on one thread does not overwrite what another is
// about to read. Both values change together through Ok and Fail.
thread_local int tErrorCode = KVCMU_OK;
thread_local char tErrorText[KVCMU_TEXT_SIZE] = "";

}  // namespace

// Clears the error left by an earlier call on this thread. Entry points call it on success, so a
// zero or -1 result can be told apart from a failure by looking at the code.
void Ok() {
  tErrorCode = KVCMU_OK;
  tErrorText[0] = '\0';
}

// Returns 0 so that functions answering an int can write "return Fail(...)"; those answering a
// pointer or -1 call it first and return their own value. The text is cut to the buffer by
// vsnprintf. An argument must not point into ErrorText(), because that buffer is being overwritten
// while the arguments are read.
int Fail(int code, const char* format, ...) {
  tErrorCode = code;
  va_list args;
  va_start(args, format);
  vsnprintf(tErrorText, sizeof tErrorText, format, args);
  va_end(args);
  return 0;
}

int ErrorCode() { return tErrorCode; }
// The pointer leads to the calling thread's own buffer. Its contents change with the next Ok or
// Fail on that thread, so a caller that wants to keep the text has to copy it.
const char* ErrorText() { return tErrorText; }

// Checks a text against a field of the given size, terminator included: a field of 15 accepts 14
// characters and refuses 15. NULL and the empty text pass when the text is not required, so
// callers with an optional argument must still handle NULL afterwards.
bool TextFits(const char* what, const char* text, size_t field, bool required) {
  if (!text) {
    if (required) Fail(KVCMU_ERR_ARGUMENT, "%s is missing (NULL)", what);
    return !required;
  }
  // strnlen stops at the field size, so reaching that size means there is no room left for the
  // terminating zero.
  const size_t length = strnlen(text, field);
  if (length >= field) {
    Fail(KVCMU_ERR_TOO_LONG, "%s is too long: %zu characters or more, at most %zu (\"%.40s...\")", what, strlen(text),
         field - 1, text);
    return false;
  }
  if (required && length == 0) {
    Fail(KVCMU_ERR_ARGUMENT, "%s is empty", what);
    return false;
  }
  return true;
}

}  // namespace kvcapi

using kvcapi::Fail;
using kvcapi::Ok;
using kvcapi::TextFits;

namespace {

// A message of the C interface's own to its window: everything posted
// before it has been taken once the pump sees it (wParam: its number).
constexpr UINT kSyncMessage = 0x8001;
// Wakes the pump to end.
constexpr UINT kWakeMessage = 0x8002;

// One open channel, held by shared_ptr: the table has one reference and a call under way has
// another, so closing cannot free it beneath a waiting reader. The pump thread takes m and
// outcomeLock but not op. The std::thread member must be joined before the record is destroyed,
// which StopPump does on the paths out of kvcmu_open and kvcmu_close.
struct Channel {
  uintptr_t id = 0;
  std::string port, device;

  // The queue and everything the pump learns, under m.
  std::mutex m;
  // Shared by three kinds of waiters: kvcmu_open waiting for the pump, SyncWithPump waiting for
  // its mark, and kvcmu_next waiting for a notification. Wake-ups therefore use notify_all, as
  // notify_one could rouse a waiter whose condition has not changed.
  std::condition_variable cv;
  std::deque<kvcmu_notification> queue;
  // syncAsked numbers the sync messages posted and syncSeen is the highest number the pump has
  // reached. A waiter with mark 5 may go on once syncSeen is 5 or more.
  unsigned long long syncAsked = 0, syncSeen = 0;
  int model = 0;
  std::string title;
  char address = 0;
  // True while listing entries belong to the ROM section. It is used by the pump thread alone and
  // so needs no lock, like taskError and taskStopMark.
  bool romPass = false;
  bool pumpReady = false;
  std::atomic<bool> closing{false};

  // Set by close before the thread channel is deleted: the pump then no
  // longer asks it for outcomes (under outcomeLock).
  std::mutex outcomeLock;
  bool deleting = false;

  // The pump's own record of the running task, for a task end whose
  // outcome the library did not keep.
  std::string taskError;
  unsigned taskStopMark = 0;
  // Counts stop requests. The pump notes the count when a task starts and compares it at the end:
  // noted 3 and now 4 means a stop was asked for in between.
  std::atomic<unsigned> stops{0};

  // The thread channel, under op; null once closed. Whoever holds both
  // takes op first, then m.
  std::mutex op;
  TAG_CMUPARAMS* params = nullptr;
  TAG_CMUPARAMS* paramsKey = nullptr;  // for the batch hook's look-up; never dereferenced
  CAppLogfile* log = nullptr;
  std::unique_ptr<TAG_BATCHDEFN> batch;  // under m: the running batch's record
  // Set when a batch is handed to the library and cleared by its end signal or by a failed start.
  // While it is true the library may still use the batch record, so the record must not be
  // replaced.
  bool batchRunning = false;

  HWND hwnd = nullptr;
  std::thread pump;
  std::atomic<bool> pumpStop{false};
};

// Allocated once and not destroyed, like the table below, so that threads still running while the
// process exits do not meet a destroyed lock or map.
std::mutex& TableLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<uintptr_t, std::shared_ptr<Channel>>& Table() {
  static auto* t = new std::map<uintptr_t, std::shared_ptr<Channel>>;
  return *t;
}

// The handle is a number dressed as a pointer and must not be dereferenced. It gains meaning only
// by a look-up in the table.
kvcmu_channel* HandleOf(uintptr_t id) { return reinterpret_cast<kvcmu_channel*>(id); }

// The returned shared_ptr keeps the record alive after the table lock is released, but does not
// keep the channel open: kvcmu_close may run right afterwards. Users of the thread channel
// therefore take op and look at params again, as WithParams does.
std::shared_ptr<Channel> Find(kvcmu_channel* handle, const char* what) {
  if (!handle) {
    Fail(KVCMU_ERR_HANDLE, "%s: the channel handle is NULL", what);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end()) {
    Fail(KVCMU_ERR_HANDLE, "%s: no such channel (closed, or never opened)", what);
    return nullptr;
  }
  return it->second;
}

// Takes m itself, so it must not be called with m held. The waiters are woken after the lock is
// released, which lets them take it at once.
void Push(Channel* ch, const kvcmu_notification& n) {
  {
    std::lock_guard<std::mutex> lock(ch->m);
    ch->queue.push_back(n);
  }
  ch->cv.notify_all();
}

// The record starts zeroed, so outcome, flags, line and detail are 0 unless the caller fills them
// in. A null text leaves the text empty.
kvcmu_notification Note(int code, bool sent, long long value, const char* text) {
  kvcmu_notification n{};
  n.code = code;
  n.sent = sent ? 1 : 0;
  n.value = value;
  if (text) CopyTextField(n.text, sizeof n.text, text);
  return n;
}

// Copies the bytes instead of reading through a cast pointer, so the offset needs no particular
// alignment. The record must not be null; callers test lParam first.
int32_t Int32At(LPARAM record, size_t offset) {
  int32_t v = 0;
  memcpy(&v, reinterpret_cast<const char*>(record) + offset, sizeof v);
  return v;
}

// CopyOutcome and Take store the library's numbers unchanged in the public records, so both sets
// of constants must agree. These checks stop the build when one side is renumbered.
static_assert(KVCMU_OUTCOME_DONE == int(KV_END_DONE) && KVCMU_OUTCOME_SKIPPED == int(KV_END_SKIPPED) &&
                  KVCMU_OUTCOME_CANCELED == int(KV_END_CANCELED) && KVCMU_OUTCOME_FAILED == int(KV_END_FAILED),
              "the outcomes are the library's");
static_assert(KVCMU_SKIP_DECLINED == int(KV_SKIP_DECLINED) && KVCMU_SKIP_NOTHING == int(KV_SKIP_NOTHING),
              "the skips are the library's");
static_assert(KVCMU_REASON_NO_PORTABLE == int(KV_REASON_NO_PORTABLE) &&
                  KVCMU_REASON_TIMEOUT == int(KV_REASON_TIMEOUT) && KVCMU_REASON_OTHER == int(KV_REASON_OTHER),
              "the reasons are the library's");
static_assert(KVCMU_BATCH_SKIPPED == int(KV_BATCH_SKIPPED) && KVCMU_BATCH_IGNORED == int(KV_BATCH_IGNORED),
              "the statement outcomes are the library's");

void CopyOutcome(kvcmu_outcome* out, const TAG_TASKOUTCOME& o) {
  out->end = o.nEnd;
  out->skip = o.nSkip;
  out->reason = o.nReason;
  out->task_code = o.nTaskCode;
  out->bytes = o.nBytes;
  CopyTextField(out->task, sizeof out->task, o.szTask);
  CopyTextField(out->name, sizeof out->name, o.szName);
  CopyTextField(out->reason_text, sizeof out->reason_text, o.szReason);
  CopyTextField(out->answer, sizeof out->answer, o.szAnswer);
  CopyTextField(out->warning, sizeof out->warning, o.szWarning);
  CopyTextField(out->protocol, sizeof out->protocol, o.szProtocol);
}

const char* RecordText(LPARAM lParam) {
  return lParam ? reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText : nullptr;
}

// Turns one WM_KVCMU message into notifications, on the pump thread. Posted
// payloads are released by the caller; sent ones live only during the call.
void Take(Channel* ch, WPARAM wParam, LPARAM lParam, bool sent) {
  // Everything worth keeping is copied into n here, because the payload is gone after the call
  // returns. Shared fields are written under m, and those blocks end before the final Push, which
  // takes m again.
  const int code = static_cast<int>(wParam);
  kvcmu_notification n = Note(code, sent, 0, nullptr);
  switch (code) {
    case KVN_ERROR:
      // The first error of a task is kept and later ones do not replace it. It becomes the text of
      // the task's end if the library has no outcome of its own.
      if (ch->taskError.empty() && lParam) ch->taskError = RecordText(lParam);
      [[fallthrough]];
    case KVN_REPORT:
    case KVN_STATUS0:
    case KVN_STATUS1:
    case KVN_STATUS: n = Note(code, sent, 0, RecordText(lParam)); break;
    case KVN_CONNECTED: {  // model ID at bytes 4-7, title from byte 16
      const int model = lParam ? Int32At(lParam, 4) : 0;
      n = Note(code, sent, model, RecordText(lParam));
      std::lock_guard<std::mutex> lock(ch->m);
      ch->model = model;
      ch->title = n.text;
      break;
    }
    case KVN_ADDRESS_FOUND: {  // address at bytes 4-7
      n = Note(code, sent, lParam ? Int32At(lParam, 4) : 0, nullptr);
      std::lock_guard<std::mutex> lock(ch->m);
      ch->address = static_cast<char>(n.value);
      break;
    }
    case KVN_DIR_CHAIN: {  // head: result and caller value; then one block per entry
      // One message becomes several notifications: the head first, with the caller's value, then
      // the blocks in chain order. A chain of three entries gives four notifications, and a null
      // chain gives just the head with value 0.
      const auto* head = reinterpret_cast<const TAG_DIRBLOCK*>(lParam);
      Push(ch, Note(code, sent, head ? head->lChannel : 0, nullptr));
      for (const TAG_DIRBLOCK* b = head ? head->pNext : nullptr; b; b = b->pNext) {
        kvcmu_notification e = Note(static_cast<int>(b->nCode), sent, 0, b->szText);
        if (b->nCode == KVN_DIR_104) e.flags = KVCMU_ENTRY_DIR;
        Push(ch, e);
      }
      // The chain has already been queued piece by piece, so the common Push at the end must be
      // skipped.
      return;
    }
    case KVN_PORTABLE_INFO:
    case KVN_DISK_LINE:
      // A disk line in a host record carries its code in its first 32
      // bits; one of a listing is a listing block, which has 0 there.
      if (lParam && Int32At(lParam, 0) != 0) {
        n = Note(code, sent, 0, RecordText(lParam));
        break;
      }
      [[fallthrough]];
    case KVN_DIR_104:
    case KVN_DIR_105:
    case KVN_DIR_106:
    case KVN_DIR_109:
    case KVN_DIR_111:
    case KVN_DIR_112:
      n = Note(code, sent, 0, lParam ? reinterpret_cast<const TAG_DIRBLOCK*>(lParam)->szText : nullptr);
      // The section headings decide how later entries are marked. After code 112, an entry with
      // code 105 gets the ROM flag; after 109 or 111 it does not. This relies on headings and
      // entries being taken in the order they arrive.
      if (code == KVN_DIR_109 || code == KVN_DIR_111) ch->romPass = false;
      if (code == KVN_DIR_112) ch->romPass = true;
      if (code == KVN_DIR_104) n.flags |= KVCMU_ENTRY_DIR;
      if ((code == KVN_DIR_104 || code == KVN_DIR_105) && ch->romPass) n.flags |= KVCMU_ENTRY_ROM;
      break;
    case KVN_REFRESH_DIR:
    case KVN_REFRESH_HOST_DIR: {
      const auto* task = reinterpret_cast<const TAG_CMUTASK*>(lParam);
      n = Note(code, sent, task ? task->lCallerValue : 0, task ? task->szFirstName : nullptr);
      break;
    }
    case KVN_TASK_START:
      // Forgets the error of the task before and notes the stop count, so the end of this task is
      // judged by what happened during it.
      ch->taskError.clear();
      ch->taskStopMark = ch->stops.load();
      break;  // lParam is a pointer of the library
    case KVN_TASK_END: {
      // The library's outcome of the task, taken once per task end.
      TAG_TASKOUTCOME o{};
      bool kept = false;
      {
        // Held across the whole query, so kvcmu_close cannot go on to delete the thread channel
        // while the library is reading from it. Once deleting is set the pointer in lParam is not
        // touched.
        std::lock_guard<std::mutex> lock(ch->outcomeLock);
        if (!ch->deleting && lParam) kept = GetTaskOutcome(reinterpret_cast<TAG_CMUPARAMS*>(lParam), &o) == 1;
      }
      // The sources are tried in order of how much they know: the library's outcome, then an error
      // told during the task, then a stop request, and otherwise done. A task with both an error
      // and a stop, and no library outcome, is thus reported as failed.
      if (kept && o.nEnd != KV_END_NONE) {
        CopyOutcome(&n.detail, o);
        n.outcome = o.nEnd;
        n.reason = o.nReason;
        CopyTextField(n.text, sizeof n.text, o.szReason);
      } else if (!ch->taskError.empty()) {
        // Without one: an error told during the task fails it, a stop
        // asked for during it cancels it.
        n.outcome = KVCMU_OUTCOME_FAILED;
        n.reason = KVCMU_REASON_OTHER;
        CopyTextField(n.text, sizeof n.text, ch->taskError.c_str());
      } else if (ch->stops.load() != ch->taskStopMark) {
        n.outcome = KVCMU_OUTCOME_CANCELED;
        CopyTextField(n.text, sizeof n.text, "stopped on request");
      } else {
        n.outcome = KVCMU_OUTCOME_DONE;
      }
      // Gives the detail record the same end, reason and text as the notification when the library
      // supplied none, so a reader may use either.
      if (!kept || o.nEnd == KV_END_NONE) {
        n.detail.end = n.outcome;
        n.detail.reason = n.reason;
        CopyTextField(n.detail.reason_text, sizeof n.detail.reason_text, n.text);
      }
      ch->taskError.clear();
      break;
    }
    case KVN_BATCH: break;  // lParam is the batch record
    case KVN_BATCH_SIGNAL: {
      std::lock_guard<std::mutex> lock(ch->m);
      // Compares the address so that the signal of some other batch record does not mark this one
      // as finished. The record itself stays allocated until the next batch replaces it or the
      // channel goes, so nErrors can still be read here.
      if (ch->batch && lParam == reinterpret_cast<LPARAM>(ch->batch.get())) {
        n.value = ch->batch->nErrors;
        ch->batchRunning = false;
      }
      break;
    }
    // For the remaining codes lParam is passed on as a plain number. A code whose lParam is a
    // pointer needs its own case, or the address would reach the reader as a value.
    default: n.value = static_cast<long long>(lParam); break;
  }
  Push(ch, n);
}

LRESULT Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Messages sent from the worker reach the procedure while the pump waits
  // in GetHostMessage; posted ones are taken by the pump without it.
  auto* ch = static_cast<Channel*>(GetWindowUserData(hWnd));
  if (ch && message == WM_KVCMU) Take(ch, wParam, lParam, true);
  return 1;
}

void PumpLoop(Channel* ch) {
  // The window is created on this thread because this thread also fetches its messages. hwnd is
  // written before pumpReady is set under m, so StartPump sees the finished value.
  ch->hwnd = CreateHostWindow("kvcmu", Proc, ch);
  {
    std::lock_guard<std::mutex> lock(ch->m);
    // Set even when no window could be created; otherwise StartPump would wait forever. It then
    // learns of the failure from the null hwnd.
    ch->pumpReady = true;
  }
  ch->cv.notify_all();
  if (!ch->hwnd) return;
  while (!ch->pumpStop.load()) {
    MSG m;
    // The wait has a limit, so pumpStop is looked at again even when no message comes.
    if (!GetHostMessage(&m, ch->hwnd, 500)) continue;
    if (m.message == WM_KVCMU) {
      Take(ch, m.wParam, m.lParam, false);
      // Comes after Take, which has copied what it needs by then. Messages that arrive through
      // Proc are not released here, since their payload belongs to the sender.
      kv::ReleaseMessagePayload(m.message, m.wParam, m.lParam);
    } else if (m.message == kSyncMessage) {
      {
        std::lock_guard<std::mutex> lock(ch->m);
        // Moves syncSeen forward only, so a waiter that has been satisfied cannot become
        // unsatisfied again.
        if (m.wParam > ch->syncSeen) ch->syncSeen = m.wParam;
      }
      ch->cv.notify_all();
    }
  }
  DestroyHostWindow(ch->hwnd);  // releases what is left
}

bool StartPump(Channel* ch) {
  // std::thread throws when the system gives no thread. Catching it here keeps the exception from
  // crossing the C interface.
  try {
    ch->pump = std::thread(PumpLoop, ch);
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock<std::mutex> lock(ch->m);
  ch->cv.wait(lock, [ch] { return ch->pumpReady; });
  // A false result with a started thread still leaves that thread to be joined, so the caller runs
  // StopPump in either case.
  return ch->hwnd != nullptr;
}

void StopPump(Channel* ch) {
  if (!ch->pump.joinable()) return;
  // The flag is set before the wake message is posted, so the pump finds it set when it returns
  // from its wait. The message itself matches no branch in PumpLoop and does nothing but end the
  // wait.
  ch->pumpStop.store(true);
  if (ch->hwnd) PostMessageA(ch->hwnd, kWakeMessage, 0, 0);
  ch->pump.join();
}

// Waits until the pump has taken everything posted to the window before
// this call; false when the channel closed meanwhile.
bool SyncWithPump(Channel* ch) {
  std::unique_lock<std::mutex> lock(ch->m);
  // The number is taken and posted under the same lock, so marks enter the message queue in rising
  // order. That is what allows a later mark to stand for the earlier ones. The pump needs m to
  // answer, and gets it because the wait below releases it.
  const unsigned long long mark = ++ch->syncAsked;
  if (!PostMessageA(ch->hwnd, kSyncMessage, static_cast<WPARAM>(mark), 0)) return false;
  ch->cv.wait(lock, [&] { return ch->syncSeen >= mark || ch->closing.load(); });
  return !ch->closing.load();
}

// A handle of an open channel (checked before the arguments).
bool Known(kvcmu_channel* handle, const char* what) { return Find(handle, what) != nullptr; }

// Runs f with the thread channel; refused once closed.
template <class F>
int WithParams(kvcmu_channel* handle, const char* what, F f) {
  std::shared_ptr<Channel> ch = Find(handle, what);
  if (!ch) return 0;
  // Held while f runs, so kvcmu_close cannot take the thread channel away in the middle of a call.
  // It also lets one such call at a time through per channel.
  std::lock_guard<std::mutex> lock(ch->op);
  // Reached when the channel was closed after Find had returned it but before op was obtained.
  if (!ch->params) return Fail(KVCMU_ERR_CLOSED, "%s: the channel is closed", what);
  // Clears the error before f runs, not after, so an error that f reports is still there when the
  // call returns.
  Ok();
  return f(*ch);
}

// A portable path argument: present, fitting its field and valid.
bool PortablePathArg(const char* what, const char* path) {
  if (!TextFits(what, path, KVCMU_PATH_MAX, true)) return false;
  if (!IsPortablePath(path, nullptr)) {
    Fail(KVCMU_ERR_ARGUMENT, "%s is not a portable path: \"%s\" (for example A::\\DATA.DAT)", what, path);
    return false;
  }
  return true;
}

// Turns a library result into the interface's 1 or 0. A 1 says that the work was accepted, not
// that it succeeded; the end comes later as a notification.
int Queued(int result, const char* what, const std::string& port) {
  if (result) return 1;
  return Fail(KVCMU_ERR_REFUSED, "%s: %s: the channel did not take the work (shut down or a broken line)", what,
              port.c_str());
}

// Why a port did not open, in one line.
std::string WhyNotOpened(const Channel& ch, const std::vector<std::string>& told) {
  std::string why;
  // Looks for a cause that can be shown to the user. With index 2 and one device present the text
  // begins "no USB portable with index 2 (1 present" and goes on to list that device.
  if (GetUSBPortIndex(ch.port.c_str()) >= 0) {
    KvUsbDeviceSet set;
    const int index = GetUSBPortIndex(ch.port.c_str());
    if (!KvGetUSBDevices(&set)) {
      why = "the USB devices cannot be read (" + KvGetUSBSource() + ")";
    } else if (index >= static_cast<int>(set.size())) {
      why = "no USB portable with index " + std::to_string(index) + " (" + std::to_string(set.size()) + " present";
      for (size_t i = 0; i < set.size(); ++i)
        why += (i ? ", " : ": ") + GetUSBPortName(static_cast<int>(i)) + " " + set[i].tty;
      why += ")";
    }
  } else if (!ch.device.empty()) {
    // A trial open to obtain the system's reason, closed again at once. O_NONBLOCK avoids waiting
    // for a carrier on a serial line, and O_NOCTTY keeps the device from becoming the controlling
    // terminal.
    const int fd = open(ch.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      why = ch.device + ": " + strerror(errno);
    else
      close(fd);
  }
  // What the library reported is added after the cause found above, parted by "; ". The fixed
  // phrase below is used when neither gave anything.
  for (const std::string& text : told) {
    if (text.empty()) continue;
    if (!why.empty()) why += "; ";
    why += text;
  }
  if (why.empty()) why = "cannot be opened";
  return ch.port + ": " + why;
}

// The batch statement hook: each statement of a batch of a channel of this
// interface becomes a notification of that channel.
void OnStatement(const TAG_BATCHSTATEMENT* s, void*) {
  std::shared_ptr<Channel> ch;
  {
    // The hook serves the whole process, so the channel is found by comparing the thread channel's
    // address. The shared_ptr keeps it alive once the table lock is released, and Push then runs
    // without that lock. A batch of a channel not in the table, such as one being closed, is
    // ignored.
    std::lock_guard<std::mutex> lock(TableLock());
    for (auto& entry : Table())
      if (entry.second->paramsKey == s->pParams) ch = entry.second;
  }
  if (!ch) return;
  kvcmu_notification n = Note(KVCMU_CODE_BATCH_STATEMENT, true, s->nBytes, s->szText);
  // The general fields carry statement data here: reason holds the number of errors, flags the
  // direction and value the bytes. A reader must look at the code before interpreting them.
  n.outcome = s->nOutcome;
  n.reason = s->nErrors;
  n.flags = s->nDirection;
  n.line = s->nLine;
  // A statement still running has no outcome yet, so its detail stays zeroed.
  if (s->nOutcome != KV_BATCH_RUNNING) CopyOutcome(&n.detail, s->outcome);
  Push(ch.get(), n);
}

// True for a length of 0, so callers must rule out empty text themselves.
bool AllDigits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" {

const char* kvcmu_version(void) { return KVCMU_VERSION; }

const char* kvcmu_last_error(void) { return kvcapi::ErrorText(); }
int kvcmu_last_error_code(void) { return kvcapi::ErrorCode(); }

int kvcmu_set_home(const char* dir) {
  if (!TextFits("kvcmu_set_home: the folder", dir, 4096, true)) return 0;
  {
    std::lock_guard<std::mutex> lock(TableLock());
    if (!Table().empty())
      return Fail(KVCMU_ERR_BUSY, "kvcmu_set_home: %zu channel(s) still open; close them first", Table().size());
  }
  if (const size_t docks = kvcapi::OpenDocks())
    return Fail(KVCMU_ERR_BUSY, "kvcmu_set_home: %zu dock(s) still open; close them first", docks);
  // The variable is set before the library is unloaded and loaded again, so that the load runs
  // with the new folder in place.
  if (setenv("KVCOMM_HOME", dir, 1) != 0) return Fail(KVCMU_ERR_SYSTEM, "kvcmu_set_home: %s", strerror(errno));
  KvLibraryUnload();
  if (!KvLibraryLoad()) return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_set_home: %s: the library cannot start there", dir);
  Ok();
  return 1;
}

int kvcmu_set_setting(const char* section, const char* key, const char* value) {
  if (!TextFits("kvcmu_set_setting: the section", section, KVCMU_PATH_MAX, true) ||
      !TextFits("kvcmu_set_setting: the key", key, KVCMU_PATH_MAX, true))
    return 0;
  if (!theReg || !theReg->WriteString(section, key, value))
    return Fail(KVCMU_ERR_SYSTEM, "kvcmu_set_setting: %s/%s: the settings store cannot be written", section, key);
  Ok();
  return 1;
}

int kvcmu_set_setting_int(const char* section, const char* key, unsigned int value) {
  if (!TextFits("kvcmu_set_setting_int: the section", section, KVCMU_PATH_MAX, true) ||
      !TextFits("kvcmu_set_setting_int: the key", key, KVCMU_PATH_MAX, true))
    return 0;
  if (!theReg || !theReg->WriteInt(section, key, value))
    return Fail(KVCMU_ERR_SYSTEM, "kvcmu_set_setting_int: %s/%s: the settings store cannot be written", section, key);
  Ok();
  return 1;
}

int kvcmu_set_port_device(const char* port, const char* device) {
  if (!TextFits("kvcmu_set_port_device: the port", port, KVCMU_PATH_MAX, true) ||
      !TextFits("kvcmu_set_port_device: the device", device, KVCMU_PATH_MAX, false))
    return 0;
  if (!SetComPortDevice(port, device))
    return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_set_port_device: \"%s\" is not a COM port name (COM1, COM2, ...)", port);
  Ok();
  return 1;
}

// Returns the full length of the value even when the buffer is too small, so a result of size or
// more means the copy was cut. A call with a NULL buffer just measures.
int kvcmu_get_setting(const char* section, const char* key, const char* def, char* buffer, int size) {
  if (!section || !key) {
    Fail(KVCMU_ERR_ARGUMENT, "kvcmu_get_setting: the section and key are required");
    return 0;
  }
  CString value = theReg ? theReg->GetString(section, key, def) : CString(def ? def : "");
  if (buffer && size > 0) CopyTextField(buffer, static_cast<size_t>(size), value.c_str());
  Ok();
  return static_cast<int>(value.size());
}

unsigned int kvcmu_get_setting_int(const char* section, const char* key, unsigned int def) {
  Ok();
  // Gives the default back when the store, the section or the key is missing, and reports no error
  // in that case.
  return theReg && section && key ? theReg->GetInt(section, key, def) : def;
}

kvcmu_channel* kvcmu_open(const char* port, const char* portable_path) {
  if (!TextFits("kvcmu_open: the port", port, KVCMU_PATH_MAX, true) ||
      !PortablePathArg("kvcmu_open: the portable path", portable_path))
    return nullptr;
  auto ch = std::make_shared<Channel>();
  ch->port = port;
  // A USB port learns its device once the channel is open, MODEM has none here, and other names
  // must resolve to a device now. A misspelt name is thus refused before a thread or window
  // exists.
  const bool usb = GetUSBPortIndex(port) >= 0;
  if (!usb && strcasecmp(port, "MODEM") != 0) {
    ch->device = kv::ResolveComDevice(port);
    if (ch->device.empty()) {
      Fail(KVCMU_ERR_ARGUMENT, "kvcmu_open: \"%s\" is not a port name (COM1, USB0, ...)", port);
      return nullptr;
    }
  }
  // The pump must run before the thread channel is created, because the window has to exist by
  // then and the library may already send messages to it.
  if (!StartPump(ch.get())) {
    StopPump(ch.get());
    Fail(KVCMU_ERR_SYSTEM, "kvcmu_open: %s: no thread or window for the channel", port);
    return nullptr;
  }
  ch->log = new CAppLogfile(GetLogFileName(port).c_str());
  ch->log->Enable(theReg && theReg->GetInt("Settings", "LOGENABLE", 0) != 0);
  TAG_CMUPARAMS* params = CreateThreadChannel(ch->hwnd, port, portable_path, ch->log);
  if (!params) {
    // What the library told the window while it tried.
    SyncWithPump(ch.get());
    StopPump(ch.get());
    std::vector<std::string> told;
    for (const kvcmu_notification& n : ch->queue)
      if (n.code == KVN_ERROR) told.push_back(n.text);
    const std::string why = WhyNotOpened(*ch, told);
    delete ch->log;
    Fail(KVCMU_ERR_OPEN, "kvcmu_open: %s", why.c_str());
    return nullptr;
  }
  if (usb) ch->device = params->pChannel ? params->pChannel->szDevice : "";
  {
    std::lock_guard<std::mutex> lock(ch->op);
    ch->params = params;
    ch->paramsKey = params;
  }
  // The channel enters the table last, with params and paramsKey already set, so no other thread
  // finds a half-built one. Numbers rise and are not given out again, so the handle of a closed
  // channel does not come to mean a newer one.
  std::lock_guard<std::mutex> lock(TableLock());
  static uintptr_t next = 0x4b560000;  // numbers that no pointer of this process is mistaken for
  ch->id = ++next;
  Table()[ch->id] = ch;
  Ok();
  return HandleOf(ch->id);
}

int kvcmu_close(kvcmu_channel* handle) {
  std::shared_ptr<Channel> ch;
  {
    // Taking the channel out of the table first makes new calls fail in Find. Of two threads
    // closing the same handle, one gets the channel and the other the error.
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it != Table().end()) {
      ch = it->second;
      Table().erase(it);
    }
  }
  if (!ch)
    return Fail(KVCMU_ERR_HANDLE, handle ? "kvcmu_close: no such channel (closed before, or never opened)"
                                         : "kvcmu_close: the channel handle is NULL");
  {
    // closing is set under m although it is atomic: a waiter that has just tested it could
    // otherwise fall asleep after the wake-up and miss it.
    std::lock_guard<std::mutex> lock(ch->m);
    ch->closing.store(true);
  }
  ch->cv.notify_all();
  TAG_CMUPARAMS* params = nullptr;
  {
    std::lock_guard<std::mutex> lock(ch->op);  // waits for calls under way
    params = ch->params;
    // Once params is null, calls that already hold the record are refused under op. The local copy
    // is deleted after op is released.
    ch->params = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(ch->outcomeLock);
    ch->deleting = true;
  }
  // The pump answers what the worker sends until the worker has ended.
  if (params) DeleteThreadChannel(params);
  StopPump(ch.get());
  // The log was handed to the thread channel at creation, so it is deleted after that channel is
  // gone.
  delete ch->log;
  ch->log = nullptr;
  Ok();
  return 1;
}

int kvcmu_download(kvcmu_channel* handle, const char* pc_file, const char* portable_path, const char* options) {
  // A bad handle is reported ahead of bad arguments. WithParams looks the handle up once more,
  // because the channel may be closed while the arguments are being checked. The other operations
  // with arguments follow the same pattern.
  if (!Known(handle, "kvcmu_download")) return 0;
  if (!TextFits("kvcmu_download: the PC file", pc_file, KVCMU_PATH_MAX, true) ||
      !PortablePathArg("kvcmu_download: the portable path", portable_path) ||
      !TextFits("kvcmu_download: the options", options, KV_TASK_OPTIONS_SIZE, false))
    return 0;
  // Tests the file in the caller's thread, so a missing or unreadable file is reported at once and
  // not as a failed task later.
  if (access(pc_file, R_OK) != 0) return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_download: %s: %s", pc_file, strerror(errno));
  return WithParams(handle, "kvcmu_download", [&](Channel& ch) {
    return Queued(DownloadFile(ch.params, pc_file, portable_path, options, nullptr), "kvcmu_download", ch.port);
  });
}

int kvcmu_upload(kvcmu_channel* handle, const char* portable_path, const char* pc_file, const char* options) {
  if (!Known(handle, "kvcmu_upload")) return 0;
  // The PC path is checked as text alone; unlike kvcmu_download there is no test that the file
  // exists.
  if (!PortablePathArg("kvcmu_upload: the portable path", portable_path) ||
      !TextFits("kvcmu_upload: the PC file", pc_file, KVCMU_PATH_MAX, true) ||
      !TextFits("kvcmu_upload: the options", options, KV_TASK_OPTIONS_SIZE, false))
    return 0;
  return WithParams(handle, "kvcmu_upload", [&](Channel& ch) {
    return Queued(UploadFile(ch.params, portable_path, pc_file, options, nullptr), "kvcmu_upload", ch.port);
  });
}

int kvcmu_list_dir(kvcmu_channel* handle, const char* portable_dir) {
  if (!Known(handle, "kvcmu_list_dir")) return 0;
  if (!PortablePathArg("kvcmu_list_dir: the folder", portable_dir)) return 0;
  // The result 1 says that the request was made. The entries, and a failure, arrive through
  // kvcmu_next.
  return WithParams(handle, "kvcmu_list_dir", [&](Channel& ch) {
    // GetPortableDir answers 0 in every case.
    GetPortableDir(ch.params, portable_dir, nullptr);
    return 1;
  });
}

int kvcmu_delete_file(kvcmu_channel* handle, const char* portable_path) {
  if (!Known(handle, "kvcmu_delete_file")) return 0;
  if (!PortablePathArg("kvcmu_delete_file: the portable path", portable_path)) return 0;
  return WithParams(handle, "kvcmu_delete_file", [&](Channel& ch) {
    return Queued(DeletePortableFile(ch.params, portable_path, nullptr), "kvcmu_delete_file", ch.port);
  });
}

int kvcmu_run(kvcmu_channel* handle, const char* portable_path) {
  if (!Known(handle, "kvcmu_run")) return 0;
  if (!PortablePathArg("kvcmu_run: the portable path", portable_path)) return 0;
  return WithParams(handle, "kvcmu_run", [&](Channel& ch) {
    return Queued(RunPortableApp(ch.params, portable_path), "kvcmu_run", ch.port);
  });
}

int kvcmu_poll(kvcmu_channel* handle, const char* pc_file, const char* options) {
  if (!Known(handle, "kvcmu_poll")) return 0;
  if (!TextFits("kvcmu_poll: the PC file", pc_file, KVCMU_PATH_MAX, true) ||
      !TextFits("kvcmu_poll: the options", options, KV_TASK_OPTIONS_SIZE, false))
    return 0;
  return WithParams(handle, "kvcmu_poll", [&](Channel& ch) {
    // NULL options are passed on as an empty text, whereas download and upload hand the NULL
    // through.
    return Queued(PollData(ch.params, pc_file, options ? options : ""), "kvcmu_poll", ch.port);
  });
}

int kvcmu_disk_info(kvcmu_channel* handle, const char* drive) {
  if (!Known(handle, "kvcmu_disk_info")) return 0;
  // A field of 2 leaves room for one character. NULL and the empty text are both accepted and add
  // nothing to the path below.
  if (!TextFits("kvcmu_disk_info: the drive", drive, 2, false)) return 0;
  // The cast is needed because isalnum is undefined for negative char values other than EOF.
  if (drive && *drive && !isalnum(static_cast<unsigned char>(*drive)))
    return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_disk_info: a drive is one letter or digit: \"%s\"", drive);
  return WithParams(handle, "kvcmu_disk_info", [&](Channel& ch) {
    // Takes the first four characters of the channel's portable path, which for A::\DATA.DAT are
    // A::\, and appends the drive: drive "1" gives A::\1.
    std::string path(ch.params->szPortable, 4);
    if (drive) path += drive;
    GetPortableDeviceInfo(ch.params, path.c_str());  // answers 0 also when queued
    return 1;
  });
}

int kvcmu_program_info(kvcmu_channel* handle, const char* file) {
  if (!Known(handle, "kvcmu_program_info")) return 0;
  if (!TextFits("kvcmu_program_info: the file", file, KVCMU_PATH_MAX, true)) return 0;
  return WithParams(handle, "kvcmu_program_info", [&](Channel& ch) {
    GetPortableInfo(ch.params, file);  // 0 when queued, 1 when there is nothing to ask
    return 1;
  });
}

int kvcmu_set_time(kvcmu_channel* handle, const char* time) {
  if (!Known(handle, "kvcmu_set_time")) return 0;
  // Limits the text to 14 characters, and the test below refuses shorter ones: "2024" fits the
  // field but fails on its length. The digits are checked before KvIsPortableTime sees the text.
  if (!TextFits("kvcmu_set_time: the time", time, 15, true)) return 0;
  if (strlen(time) != 14 || !AllDigits(time, 14) || !KvIsPortableTime(time))
    return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_set_time: not a valid time (YYYYMMDDhhmmss): \"%s\"", time);
  return WithParams(handle, "kvcmu_set_time", [&](Channel& ch) {
    TAG_SETPORTABLEDATA request{};
    request.bSetTime = 1;
    memcpy(request.szTime, time, 14);
    return Queued(SetPortable(ch.params, &request), "kvcmu_set_time", ch.port);
  });
}

int kvcmu_set_line_speed(kvcmu_channel* handle, unsigned int baud) {
  if (!Known(handle, "kvcmu_set_line_speed")) return 0;
  if (baud == 0) return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_set_line_speed: the rate is a positive number of baud");
  return WithParams(handle, "kvcmu_set_line_speed", [&](Channel& ch) {
    // The record starts zeroed and just bSetComm is raised, so the request carries no time
    // setting. kvcmu_set_time does the reverse.
    TAG_SETPORTABLEDATA request{};
    request.bSetComm = 1;
    request.dwBaud = baud;
    return Queued(SetPortable(ch.params, &request), "kvcmu_set_line_speed", ch.port);
  });
}

int kvcmu_make_dir(kvcmu_channel* handle, const char* portable_path) {
  if (!Known(handle, "kvcmu_make_dir")) return 0;
  if (!PortablePathArg("kvcmu_make_dir: the folder", portable_path)) return 0;
  return WithParams(handle, "kvcmu_make_dir", [&](Channel& ch) {
    return Queued(MakePortableDir(ch.params, portable_path), "kvcmu_make_dir", ch.port);
  });
}

int kvcmu_remove_dir(kvcmu_channel* handle, const char* portable_path) {
  if (!Known(handle, "kvcmu_remove_dir")) return 0;
  if (!PortablePathArg("kvcmu_remove_dir: the folder", portable_path)) return 0;
  return WithParams(handle, "kvcmu_remove_dir", [&](Channel& ch) {
    return Queued(RemovePortableDir(ch.params, portable_path), "kvcmu_remove_dir", ch.port);
  });
}

int kvcmu_batch(kvcmu_channel* handle, const char* batch_file) {
  if (!Known(handle, "kvcmu_batch")) return 0;
  if (!TextFits("kvcmu_batch: the batch file", batch_file, KV_BATCH_NAME_SIZE, true)) return 0;
  if (access(batch_file, R_OK) != 0)
    return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_batch: %s: %s", batch_file, strerror(errno));
  static std::once_flag hooked;
  // The hook belongs to the process, not to a channel, so it is installed once, by the first batch
  // that passes the checks above.
  std::call_once(hooked, [] { SetBatchStatementHook(OnStatement, nullptr); });
  return WithParams(handle, "kvcmu_batch", [&](Channel& ch) {
    {
      std::lock_guard<std::mutex> lock(ch.m);
      // A running batch still uses its record, so a second one is refused and not allowed to
      // replace it. The decision and the new record fall under one lock, against the pump clearing
      // the flag.
      if (ch.batchRunning) return Fail(KVCMU_ERR_BUSY, "kvcmu_batch: %s: a batch runs already", ch.port.c_str());
      // The record of the batch before stays until now: its end came.
      ch.batch = std::make_unique<TAG_BATCHDEFN>();
      ch.batchRunning = true;
      CopyTextField(ch.batch->szFileName, sizeof ch.batch->szFileName, batch_file);
    }
    // Called without m, because the pump needs m to queue what the library sends meanwhile. op is
    // still held, so no other kvcmu_batch can replace the record.
    if (!BatchTransfer(ch.params, ch.batch.get(), 0)) {
      std::lock_guard<std::mutex> lock(ch.m);
      // No end signal will clear the flag for a batch that did not start; left set, it would block
      // later batches on this channel.
      ch.batchRunning = false;
      return Queued(0, "kvcmu_batch", ch.port);
    }
    return 1;
  });
}

int kvcmu_seek(kvcmu_channel* handle) {
  return WithParams(handle, "kvcmu_seek",
                    [&](Channel& ch) { return Queued(AutoSeek(ch.params), "kvcmu_seek", ch.port); });
}

int kvcmu_stop(kvcmu_channel* handle) {
  return WithParams(handle, "kvcmu_stop", [&](Channel& ch) {
    // Counted before the library is told, so a task that ends at once because of the stop already
    // finds the count changed.
    ch.stops.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(ch.m);
      // The batch gets its own cancel flag besides the stop of the current task. A finished batch
      // keeps its record but has batchRunning false, so it is not marked.
      if (ch.batchRunning && ch.batch) KvFlagSet(ch.batch->bCancel, 1);
    }
    return Queued(StopChannelTask(ch.params), "kvcmu_stop", ch.port);
  });
}

int kvcmu_busy(kvcmu_channel* handle) {
  // 0 means idle as well as a bad or closed handle; the error code tells which.
  return WithParams(handle, "kvcmu_busy", [&](Channel& ch) { return IsChannelBusy(ch.params) ? 1 : 0; });
}

int kvcmu_connected(kvcmu_channel* handle) {
  return WithParams(handle, "kvcmu_connected", [&](Channel& ch) {
    int model;
    {
      std::lock_guard<std::mutex> lock(ch.m);
      model = ch.model;
    }
    // The model is copied first so that m is free during the library call. With model 0 there has
    // been no usable connection message and the library is not asked.
    return model != 0 && VerifyCPS(ch.params, nullptr) ? 1 : 0;
  });
}

int kvcmu_model(kvcmu_channel* handle) {
  std::shared_ptr<Channel> ch = Find(handle, "kvcmu_model");
  if (!ch) return 0;
  Ok();
  // Takes m but not op, so it does not wait for an operation in progress. The value is that of the
  // latest connection message, 0 before the first, and is not reset when the connection is lost.
  std::lock_guard<std::mutex> lock(ch->m);
  return ch->model;
}

int kvcmu_info_of(kvcmu_channel* handle, kvcmu_info* out) {
  if (!out) return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_info_of: the record is NULL");
  return WithParams(handle, "kvcmu_info_of", [&](Channel& ch) {
    *out = kvcmu_info{};
    {
      std::lock_guard<std::mutex> lock(ch.m);
      out->model = ch.model;
      CopyTextField(out->title, sizeof out->title, ch.title.c_str());
      // Until an address has been reported, the first character of the channel's portable path
      // stands in for it.
      out->address = ch.address ? ch.address : ch.params->szPortable[0];
    }
    out->connected = out->model != 0 && VerifyCPS(ch.params, nullptr) ? 1 : 0;
    CopyTextField(out->model_name, sizeof out->model_name, GetPortableModelName(static_cast<unsigned>(out->model)));
    CopyTextField(out->port, sizeof out->port, ch.port.c_str());
    CopyTextField(out->device, sizeof out->device, ch.device.c_str());
    // A USB port has no line speed here, so its baud stays 0 from the cleared record.
    if (GetUSBPortIndex(ch.port.c_str()) < 0 && theReg)
      out->baud = theReg->GetInt(GetAutoSeekSettingPath(ch.port.c_str()).c_str(), "PORTABLE_BAUD", 0);
    return 1;
  });
}

const char* kvcmu_model_name(int model) { return GetPortableModelName(static_cast<unsigned int>(model)); }

const char* kvcmu_code_name(int code) {
  switch (code) {
    case KVN_TASK_START: return "task-start";
    case KVN_TASK_END: return "task-end";
    case KVN_BATCH_SIGNAL: return "batch-end";
    case KVN_BATCH: return "batch";
    case KVCMU_CODE_BATCH_STATEMENT: return "batch-statement";
    case KVN_ERROR: return "error";
    case KVN_REPORT: return "report";
    case KVN_STATUS0: return "status0";
    case KVN_STATUS1: return "status1";
    case KVN_STATUS: return "status";
    case KVN_PROGRESS_RANGE: return "progress-range";
    case KVN_PROGRESS_POS: return "progress-pos";
    case KVN_SEND_ACTIVITY: return "send-activity";
    case KVN_RECV_ACTIVITY: return "receive-activity";
    case KVN_ACTIVITY_UPDATE: return "activity";
    case KVN_EXCHANGE_END: return "exchange-end";
    case KVN_PACKET_SENT: return "packet-sent";
    case KVN_ADDRESS_FOUND: return "address";
    case KVN_CONNECTED: return "connected";
    case KVN_DIR_CHAIN: return "dir-chain";
    case KVN_PORTABLE_INFO: return "disk";
    case KVN_DIR_104: return "dir-folder";
    case KVN_DIR_105: return "dir-file";
    case KVN_DIR_106: return "dir-empty";
    case KVN_DIR_109: return "dir-begin";
    case KVN_DIR_111: return "dir-ram";
    case KVN_DIR_112: return "dir-rom";
    case KVN_DISK_LINE: return "disk-line";
    case KVN_FILE_DELETED: return "file-deleted";
    case KVN_REFRESH_DIR: return "refresh-dir";
    case KVN_REFRESH_HOST_DIR: return "refresh-host-dir";
    default: return "other";
  }
}

const char* kvcmu_outcome_name(int outcome) { return GetOutcomeName(outcome); }
const char* kvcmu_skip_name(int skip) { return GetSkipName(skip); }
const char* kvcmu_reason_name(int reason) { return GetReasonName(reason); }

int kvcmu_entry_of(const kvcmu_notification* n, kvcmu_entry* out) {
  if (!n || !out) return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_entry_of: a NULL record");
  if (n->code != KVN_DIR_104 && n->code != KVN_DIR_105)
    return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_entry_of: notification %d is not a listing entry", n->code);
  *out = kvcmu_entry{};
  // -1 says that the length is not known, which keeps it apart from an empty file with size 0.
  out->size = -1;
  out->directory = n->code == KVN_DIR_104 || (n->flags & KVCMU_ENTRY_DIR) ? 1 : 0;
  out->rom = n->flags & KVCMU_ENTRY_ROM ? 1 : 0;
  // Tab-separated columns: the name, then (KV510) the length, or (KV-610,
  // WinCE) the portable's second and fourth fields, a length and a time.
  std::vector<std::string> cols;
  // Splits the text at the tabs: "DATA.DAT", "120" and a time give three columns. An empty column
  // in the middle is kept so that later ones do not shift; an empty one at the end is dropped.
  const char* text = n->text;
  const size_t length = strnlen(text, sizeof n->text);
  std::string cur;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\t') {
      cols.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  if (!cur.empty()) cols.push_back(cur);
  if (cols.empty()) return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_entry_of: an empty listing entry");
  CopyTextField(out->name, sizeof out->name, cols[0].c_str());
  // At most 18 digits are converted, and the largest such number is below the limit of long long,
  // so strtoll cannot overflow. A column with a sign, a blank or letters leaves the size at -1.
  if (cols.size() > 1 && !cols[1].empty() && cols[1].size() < 19 && AllDigits(cols[1].data(), cols[1].size()))
    out->size = strtoll(cols[1].c_str(), nullptr, 10);
  if (cols.size() > 2) CopyTextField(out->time, sizeof out->time, cols[2].c_str());
  Ok();
  return 1;
}

// Returns 1 with a notification, 0 when the time ran out while the channel was busy, and -1
// otherwise. After -1 the error code decides: KVCMU_OK means that the work is done and the queue
// is empty, another code is a failure. A negative timeout waits without limit.
int kvcmu_next(kvcmu_channel* handle, kvcmu_notification* out, int timeout_ms) {
  if (!out) {
    Fail(KVCMU_ERR_ARGUMENT, "kvcmu_next: the record is NULL");
    return -1;
  }
  std::shared_ptr<Channel> ch = Find(handle, "kvcmu_next");
  if (!ch) return -1;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  auto closed = [&] {
    Fail(KVCMU_ERR_CLOSED, "kvcmu_next: %s: the channel was closed", ch->port.c_str());
    return -1;
  };
  // Must be called with m held and the queue not empty.
  auto pop = [&] {
    *out = ch->queue.front();
    ch->queue.pop_front();
    Ok();
    return 1;
  };
  // Takes op and must therefore be called without m, as op comes first in the lock order. It may
  // wait for another thread's operation on the channel.
  auto busy = [&]() -> int {  // 1 busy, 0 idle, -1 closed
    std::lock_guard<std::mutex> lock(ch->op);
    if (!ch->params) return -1;
    return IsChannelBusy(ch->params) ? 1 : 0;
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(ch->m);
      if (ch->closing.load()) return closed();
      if (!ch->queue.empty()) return pop();
    }
    const int state = busy();
    if (state < 0) return closed();
    if (state == 0) {
      // Idle: once the pump has taken what was posted before now, an empty
      // queue means the work is done.
      // (Locks in the order op, then m, as everywhere.)
      if (!SyncWithPump(ch.get())) return closed();
      // Asked again after the sync, because another thread may have started work meanwhile. If so,
      // the loop goes round and waits for that work.
      const int after = busy();
      std::lock_guard<std::mutex> lock(ch->m);
      if (!ch->queue.empty()) return pop();
      if (ch->closing.load() || after < 0) return closed();
      if (after == 0) {
        Ok();
        return -1;
      }
      continue;
    }
    // Busy: sleep until a notification comes, the time is up or a short
    // while has passed (the channel may go idle without a word).
    std::unique_lock<std::mutex> lock(ch->m);
    // With a timeout of 20 the sleep ends at 20 ms and the call returns 0. With 200 it sleeps in
    // slices of up to 50 ms and checks between them whether the channel has gone idle.
    auto until = Clock::now() + std::chrono::milliseconds(50);
    if (timeout_ms >= 0 && deadline < until) until = deadline;
    ch->cv.wait_until(lock, until, [&] { return !ch->queue.empty() || ch->closing.load(); });
    // Closing goes before the queue, so notifications still waiting are not handed out once
    // kvcmu_close has begun.
    if (ch->closing.load()) return closed();
    if (!ch->queue.empty()) return pop();
    if (timeout_ms >= 0 && Clock::now() >= deadline) {
      Ok();
      return 0;
    }
  }
}

}  // extern "C"
