// The dock service (kvcmu/dock.h): a service thread watches the cradles and
// starts each docking on a thread of its own. A docking owns a host window
// and the thread channel on its cradle's port, and pumps the window itself
// until the channel is idle: the connection (the library's seek and
// identification), then the batch. The events go to one queue that the
// host reads with Next.
#include "kvcmu/dock.h"

#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/notify.h"
#include "batch/batch.h"
#include "dock/config.h"
#include "dock/report.h"
#include "kvcmu/kvcmu.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Task codes: the connection, a batch.
constexpr int kConnectTask = 200;
constexpr int kBatchTask = 3131;

unsigned long long NowMs() {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '\t' || s.back() == ' ')) s.pop_back();
  return s;
}

// The events, read by the host.
struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<KvDockEvent> events;
  bool done = false;  // the service has ended: nothing more comes
  void Push(KvDockEvent e) {
    {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
};

// One docking: the cradle, and what its thread shares with the service.
struct Docking {
  KvUsbDevice device;
  Clock::time_point seen;  // the arrival
  std::mutex m;            // the fields below
  KvDocking report;
  TAG_CMUPARAMS* params = nullptr;  // while its thread channel exists
  bool batchRunning = false;
  bool removed = false;
  TAG_BATCHDEFN batch{};     // the record of its batch (lives as long as the docking)
  bool rerunFailed = false;  // its batch says "rerun failed" and the portable has an ID
  std::atomic<bool> finished{false};
  std::thread thread;
  Queue* queue = nullptr;
  const std::atomic<int>* stops = nullptr;  // the dock's Stop calls
};

// The report without its statements, for an event.
KvDocking Heading(const KvDocking& r) {
  KvDocking h = r;
  h.statements.clear();
  return h;
}

bool SameCradle(const KvUsbDevice& a, const KvUsbDevice& b) { return a.tty == b.tty && a.usbPath == b.usbPath; }

// The device's index among the present USB portables now; -1 when it is not
// listed.
int IndexOf(const KvUsbDevice& d) {
  KvUsbDeviceSet set;
  if (!KvGetUSBDevices(&set)) return -1;
  for (size_t i = 0; i < set.size(); ++i)
    if (SameCradle(set[i], d)) return static_cast<int>(i);
  return -1;
}

// A docking's thread channel and host window, used on the docking's thread
// only: the pump that takes the worker's messages until the channel is
// idle, stopping the work when the dock is stopped and breaking the line
// off when the portable stays silent for the answer time.
class Line {
 public:
  Line(Docking* d, int answerMs) : d_(d), answerMs_(answerMs) {}
  ~Line() {
    if (params_) DeleteThreadChannel(params_);
    if (hwnd_) DestroyHostWindow(hwnd_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool Open(const std::string& port) {
    log_ = std::make_unique<CAppLogfile>(GetLogFileName(port.c_str()).c_str());
    log_->Enable(theReg && theReg->GetInt("Settings", "LOGENABLE", 0) != 0);
    hwnd_ = CreateHostWindow("kvcmu dock", Proc, this);
    if (!hwnd_) return false;
    params_ = CreateThreadChannel(hwnd_, port.c_str(), "A::\\", log_.get());
    // This docking's questions are its own, whatever the other dockings
    // and the process's hook answer.
    if (params_) SetChannelQuestionHook(params_, Question, this);
    return params_ != nullptr;
  }
  TAG_CMUPARAMS* params() const { return params_; }
  TAG_CMUCHANNEL* channel() const { return params_ ? params_->pChannel : nullptr; }
  bool stopped() const { return stopped_; }
  bool timedOut() const { return timedOut_; }
  // Forgets the outcomes and errors of what ran before.
  void Reset() {
    outcomes_.clear();
    errors_.clear();
    std::lock_guard<std::mutex> lock(boxLock_);
    boxes_.clear();
  }
  // The connection's result: a portable was found and identified.
  bool Found() const {
    const TAG_CMUCHANNEL* ch = channel();
    return ch && !stopped_ && !timedOut_ && !KvFlagGet(ch->bAbort) && KvModelGet(*ch) != 0;
  }
  // The outcome of the operation since Reset.
  TAG_TASKOUTCOME Outcome() const { return KvOperationOutcome(outcomes_.data(), outcomes_.size()); }
  // The library's first error text since Reset (not AutoSeek's own), or
  // fallback.
  std::string FirstError(const std::string& fallback) const {
    for (const std::string& e : errors_)
      if (!e.empty() && e.rfind("AutoSeek", 0) != 0) return FirstLine(e);
    std::lock_guard<std::mutex> lock(boxLock_);
    return boxes_.empty() ? fallback : FirstLine(boxes_.front());
  }
  // The connection task's failure, when it said why.
  std::string ConnectionFailure() const {
    for (const TAG_TASKOUTCOME& o : outcomes_)
      if (o.nTaskCode == kConnectTask && o.nEnd == KV_END_FAILED) return KvOutcomeReason(o);
    return "";
  }

  void PumpUntilIdle(bool connecting);

 private:
  static LRESULT Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<Line*>(GetWindowUserData(hWnd));
    if (self && message == WM_KVCMU) self->Take(wParam, lParam, true);
    return 1;
  }
  // On the worker: an overwrite question is answered No (a batch says
  // OVERWRITE where it means it); a message box is one of the errors.
  static int Question(const char* text, UINT type, void* user) {
    auto* self = static_cast<Line*>(user);
    if ((type & 0x0F) == MB_YESNO) return IDNO;
    std::lock_guard<std::mutex> lock(self->boxLock_);
    self->boxes_.push_back(Trim(text));
    return IDOK;
  }
  void Take(WPARAM code, LPARAM lParam, bool sent) {
    lastHeardMs_ = NowMs();
    if (code == KVN_TASK_START) ++started_;
    if (code == KVN_TASK_END) {
      ++ended_;
      TAG_TASKOUTCOME o;
      if (!sent && lParam && GetTaskOutcome(reinterpret_cast<TAG_CMUPARAMS*>(lParam), &o)) outcomes_.push_back(o);
    }
    if (code == KVN_ERROR && lParam) {
      const auto* rec = reinterpret_cast<const TAG_HOSTRECORD*>(lParam);
      errors_.push_back(Trim(std::string(rec->szText, strnlen(rec->szText, sizeof rec->szText))));
    }
  }
  void BreakOff() {
    ShutdownThreadChannel(params_);
    if (TAG_CMUCHANNEL* ch = channel()) RaiseChannelFlag(ch, ch->bAbort);
  }

  Docking* d_;
  int answerMs_;
  std::unique_ptr<CAppLogfile> log_;
  HWND hwnd_ = nullptr;
  TAG_CMUPARAMS* params_ = nullptr;
  bool stopped_ = false, timedOut_ = false;
  int stopsSeen_ = 0;
  int started_ = 0, ended_ = 0;
  unsigned long long lastHeardMs_ = 0;
  std::vector<TAG_TASKOUTCOME> outcomes_;
  std::vector<std::string> errors_;
  mutable std::mutex boxLock_;  // the worker's message boxes
  std::vector<std::string> boxes_;
};

void Line::PumpUntilIdle(bool connecting) {
  const unsigned long long start = NowMs();
  unsigned long long brokenAt = 0;
  const int endedBefore = ended_;
  MSG m;
  auto take = [&] {
    if (m.message != WM_KVCMU) return;
    Take(m.wParam, m.lParam, false);
    ReleaseMessagePayload(m.message, m.wParam, m.lParam);
  };
  for (;;) {
    // Stop: the running task stops as a host's stop does (a transfer is
    // cancelled on the portable); a second one breaks the line off.
    const int stops = d_->stops->load();
    if (stops > stopsSeen_) {
      stopsSeen_ = stops;
      if (!stopped_) {
        stopped_ = true;
        StopChannelTask(params_);
      }
      if (stops >= 2 && !brokenAt) {
        brokenAt = NowMs();
        BreakOff();
      }
    }
    const bool seeking = connecting && ended_ == endedBefore;
    if (answerMs_ > 0 && !timedOut_ && !stopped_) {
      const unsigned long long t = NowMs();
      const unsigned long long limit = static_cast<unsigned long long>(answerMs_);
      if (seeking ? t - start >= limit : t - std::max(start, lastHeardMs_) >= limit) {
        timedOut_ = true;
        BreakOff();
        brokenAt = t;
      }
    }
    // The worker posts a task's end before the channel turns idle: an idle
    // channel's last messages are already queued.
    const bool busy = IsChannelBusy(params_);
    if (GetHostMessage(&m, hwnd_, busy ? 50 : 0)) {
      take();
      continue;
    }
    if (!busy) break;
    if (brokenAt && NowMs() - brokenAt > 1000) break;  // the worker does not come back
    if (stopped_ && !brokenAt && NowMs() - start > 60000) {
      // The cancel exchange itself hangs: break the line off.
      brokenAt = NowMs();
      ShutdownThreadChannel(params_);
    }
  }
  while (GetHostMessage(&m, hwnd_, 0)) take();
  // A line that broke off by itself counts as idle at once while its worker
  // still unwinds the task it ran: that task's end is waited for a little.
  if (!stopped_ && !timedOut_ && channel() && KvFlagGet(channel()->bAbort)) {
    const unsigned long long until = NowMs() + 5000;
    while (ended_ < started_ && NowMs() < until)
      if (GetHostMessage(&m, hwnd_, 50)) take();
  }
}

std::string ReadWhole(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

// Writes a small state file whole (a temporary beside it, then renamed).
bool WriteWhole(const std::string& path, const std::string& text, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f) ok = fclose(f) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
  }
  return ok;
}

// "Only what failed": a batch that holds the remark
//     ; kvcomm dock: rerun failed
// runs, at the next docking of the same portable (by its portable ID) after
// one that did not end done, without the statements that were done then:
// those lines become remarks in a copy of the batch in the state folder
// (the other lines, DIRECTION: and DESTDIR: among them, stay as they are, so
// that the line numbers and the directions hold).
bool SaysRerunFailed(const std::string& text) {
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != ';') continue;
    line = line.substr(i + 1);
    for (char& c : line) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    i = line.find_first_not_of(" \t");
    if (i != std::string::npos && line.compare(i, 25, "kvcomm dock: rerun failed") == 0) return true;
  }
  return false;
}

// The statements that act on the portable or a file (the others set
// directions and folders, which a resumed batch needs again).
bool MovesSomething(const std::string& text) {
  for (const char* word : {"FILE", "DELETE:", "SETTIME"})
    if (strncasecmp(text.c_str(), word, strlen(word)) == 0) return true;
  return false;
}

std::string PendingPath(const DockConfig& config, const std::string& portableId, const char* ext) {
  std::string name;
  for (char c : portableId) name += isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return config.state + "/dock-pending/" + name + ext;
}

// The lines done by the last unfinished docking of this batch; empty when
// there was none.
std::vector<int> PendingLines(const DockConfig& config, const std::string& portableId, const std::string& batch) {
  std::vector<int> lines;
  const std::string text = ReadWhole(PendingPath(config, portableId, ".done"));
  const size_t nl = text.find('\n');
  if (nl == std::string::npos || text.substr(0, nl) != batch) return lines;
  for (size_t at = nl + 1; at < text.size();) {
    char* end = nullptr;
    const long v = strtol(text.c_str() + at, &end, 10);
    if (end == text.c_str() + at) break;
    lines.push_back(static_cast<int>(v));
    at = static_cast<size_t>(end - text.c_str()) + 1;
  }
  return lines;
}

// The statement listener of a docking's batch, on the worker.
void OnStatement(const TAG_BATCHSTATEMENT* s, void* user) {
  if (s->nOutcome == KV_BATCH_RUNNING) return;
  auto* d = static_cast<Docking*>(user);
  KvDockStatement st;
  st.line = s->nLine;
  st.text.assign(s->szText, strnlen(s->szText, sizeof s->szText));
  st.outcome = s->nOutcome;
  st.errors = s->nErrors;
  st.direction = s->nDirection;
  st.bytes = s->nBytes;
  memcpy(&st.ended, &s->outcome, sizeof st.ended);
  st.reason = KvOutcomeReason(st.ended);
  KvDockEvent e;
  e.kind = KV_DOCK_STATEMENT;
  e.device = d->device;
  e.statement = st;
  {
    std::lock_guard<std::mutex> lock(d->m);
    d->report.statements.push_back(std::move(st));
    e.docking = Heading(d->report);
  }
  d->queue->Push(std::move(e));
}

// Seeks and identifies the portable, picks its batch and runs it; the
// outcome and its reason.
void DockOne(Docking* d, const DockConfig& config, std::string* outcome, std::string* reason) {
  KvDocking& r = d->report;  // written on this thread; read by others under d->m
  // The port by the cradle's place on the bus, never by an index that
  // another cradle arriving or leaving shifts.
  const std::string port = "USB:" + d->device.usbPath;
  auto gone = [&] {
    *outcome = "gone";
    *reason = "the cradle " + d->device.usbPath + " (" + d->device.tty + ") is not there any more";
  };
  if (IndexOf(d->device) < 0) return gone();
  {
    std::lock_guard<std::mutex> lock(d->m);
    r.port = port;
  }
  Line line(d, config.answerSeconds * 1000);
  const bool opened = line.Open(port);
  {
    std::lock_guard<std::mutex> lock(d->m);
    d->params = line.params();
    if (d->removed && d->params) {
      ShutdownThreadChannel(d->params);
      if (TAG_CMUCHANNEL* ch = line.channel()) RaiseChannelFlag(ch, ch->bAbort);
    }
  }
  struct Unshare {  // the channel goes with the line
    Docking* d;
    ~Unshare() {
      std::lock_guard<std::mutex> lock(d->m);
      d->params = nullptr;
    }
  } unshare{d};
  if (!opened && IndexOf(d->device) < 0) return gone();
  if (opened) line.PumpUntilIdle(true);
  TAG_CMUCHANNEL* ch = line.channel();
  if (!opened || !ch || !line.Found()) {
    *outcome = "no-answer";
    const std::string said = line.ConnectionFailure();
    const std::string fallback = "no portable answered within " + std::to_string(config.answerSeconds) + " s";
    *reason = line.timedOut() ? fallback : line.FirstError(said.empty() ? fallback : said);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(d->m);
    r.model = GetPortableModelName(static_cast<unsigned>(KvModelGet(*ch)));
    r.portableId.assign(ch->szPortableID, strnlen(ch->szPortableID, sizeof ch->szPortableID));
    while (!r.portableId.empty() && r.portableId.back() == ' ') r.portableId.pop_back();
    r.batch = PickBatch(config, r.model, r.portableId, &r.chosenBy);
  }
  if (r.batch.empty()) {
    *outcome = "no-batch";
    *reason = "no batch for model " + r.model + (r.portableId.empty() ? "" : " or portable " + r.portableId) +
              " and no [batches] default in " + config.file;
    return;
  }
  struct stat st;
  errno = 0;
  if (stat(r.batch.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *outcome = "bad-batch";
    *reason = "cannot read the batch file " + r.batch + ": " + (errno ? strerror(errno) : "not a file");
    return;
  }
  std::string run = r.batch;
  const std::string text = ReadWhole(r.batch);
  d->rerunFailed = !r.portableId.empty() && SaysRerunFailed(text);
  if (d->rerunFailed) {
    std::vector<int> carried = PendingLines(config, r.portableId, r.batch);
    {
      std::lock_guard<std::mutex> lock(d->m);
      r.carried = carried;
    }
    if (!carried.empty()) {
      std::string copy;
      int number = 0;
      for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string one = text.substr(at, nl - at);
        ++number;
        const bool done = std::find(carried.begin(), carried.end(), number) != carried.end();
        copy += (done ? "; done at the last docking: " + one : one) + "\n";
      }
      run = PendingPath(config, r.portableId, ".bat");
      std::string error;
      if (!WriteWhole(run, copy, &error)) {
        *outcome = "bad-batch";
        *reason = error;
        return;
      }
    }
  }
  TAG_BATCHDEFN& batch = d->batch;
  if (run.size() >= sizeof batch.szFileName) {
    *outcome = "bad-batch";
    *reason = "the batch file's path is too long: " + run;
    return;
  }
  memcpy(batch.szFileName, run.c_str(), run.size() + 1);
  KvDockEvent started;
  started.kind = KV_DOCK_STARTED;
  started.device = d->device;
  {
    std::lock_guard<std::mutex> lock(d->m);
    started.docking = Heading(r);
  }
  d->queue->Push(std::move(started));
  SetBatchListener(&batch, OnStatement, d);
  line.Reset();
  bool queued = false;
  if (!line.stopped() && d->stops->load() == 0) {
    {
      std::lock_guard<std::mutex> lock(d->m);
      d->batchRunning = true;
    }
    queued = BatchTransfer(line.params(), &batch, 0) == 1;
    if (queued) line.PumpUntilIdle(false);
    std::lock_guard<std::mutex> lock(d->m);
    d->batchRunning = false;
  }
  queued = queued && !line.stopped() && !line.timedOut();
  // The batch task's own outcome (the library's), and the statements'.
  const TAG_TASKOUTCOME whole = line.Outcome();
  const bool ran = whole.nTaskCode == kBatchTask && whole.nEnd != KV_END_NONE;
  int failed = 0;
  std::string statementReason;
  std::lock_guard<std::mutex> lock(d->m);
  for (const KvDockStatement& s : r.statements) {
    failed += s.outcome == KV_BATCH_FAILED;
    if (statementReason.empty() && s.outcome == KV_BATCH_FAILED)
      statementReason = "line " + std::to_string(s.line) + ": " + (s.reason.empty() ? s.text : s.reason);
  }
  if (queued && ran && whole.nEnd == KV_END_DONE && failed == 0 && batch.nErrors == 0) {
    *outcome = "done";
    return;
  }
  *outcome = "failed";
  if (!statementReason.empty())
    *reason = statementReason;
  else if (ran && whole.nEnd == KV_END_FAILED)
    *reason = KvOutcomeReason(whole);
  else
    *reason = line.FirstError(r.statements.empty() ? "the batch did not run" : "the batch ended early");
}

// The thread of one docking.
void RunDocking(Docking* d, DockConfig config) {
  std::string outcome, reason;
  DockOne(d, config, &outcome, &reason);
  // Its thread channel is gone: the batch sees no more statements.
  SetBatchListener(&d->batch, nullptr, nullptr);
  std::lock_guard<std::mutex> lock(d->m);
  KvDocking& r = d->report;
  r.outcome = outcome;
  r.reason = reason;
  if (d->removed && outcome != "done") {
    r.outcome = "removed";
    r.reason = "the cradle was removed" + (reason.empty() ? "" : " (" + reason + ")");
  } else if (d->stops->load() > 0 && outcome != "done") {
    r.outcome = "stopped";
    r.reason = "the service was stopped" + (reason.empty() ? "" : " (" + reason + ")");
  }
  r.end = std::chrono::system_clock::now();
  if (d->rerunFailed) {
    // What the next docking may leave out; nothing once the batch is done.
    const std::string pending = PendingPath(config, r.portableId, ".done");
    if (r.outcome == "done") {
      unlink(pending.c_str());
      unlink(PendingPath(config, r.portableId, ".bat").c_str());
    } else {
      std::vector<int> done = r.carried;
      for (const KvDockStatement& st : r.statements)
        if (st.outcome == KV_BATCH_OK && MovesSomething(st.text) &&
            std::find(done.begin(), done.end(), st.line) == done.end())
          done.push_back(st.line);
      std::string text = r.batch + "\n";
      for (int line : done) text += std::to_string(line) + "\n";
      std::string error;
      if (!WriteWhole(pending, text, &error) && r.reason.find(error) == std::string::npos) r.reason += "; " + error;
    }
  }
  d->finished = true;
}

}  // namespace
}  // namespace kv

struct KvDock::Impl {
  std::string configPath, state;
  mutable std::mutex cm;  // config
  kv::DockConfig config;
  KvUsbWatch watch;
  kv::Queue queue;
  std::atomic<int> stops{0};
  std::atomic<int> running{0};
  std::thread service;
  // The service thread's own.
  std::deque<std::unique_ptr<kv::Docking>> waiting, active;

  bool Load(std::string* error) {
    kv::DockConfig c;
    if (!kv::LoadDockConfig(configPath, state + "/reports", &c, error)) return false;
    c.state = state;
    if (!c.cradles.empty() && theReg) theReg->WriteString("Settings", "USB_DEVICEIDS", c.cradles.c_str());
    // The seek of a USB channel reads it from the store at each connection:
    // every channel of this process, the dockings' and any other, follows it.
    if (theReg) theReg->WriteInt("Settings", "USB_SEEKALLFAMILIES", c.allFamilies ? 1 : 0);
    std::lock_guard<std::mutex> lock(cm);
    config = std::move(c);
    return true;
  }
  kv::DockConfig Config() const {
    std::lock_guard<std::mutex> lock(cm);
    return config;
  }
  void Tell(int kind, const KvUsbDevice& device) {
    KvDockEvent e;
    e.kind = kind;
    e.device = device;
    queue.Push(std::move(e));
  }
  void Finish(kv::Docking& d) {
    KvDockEvent e;
    e.kind = KV_DOCK_ENDED;
    e.device = d.device;
    {
      std::lock_guard<std::mutex> lock(d.m);
      e.docking = d.report;
    }
    std::string error;
    if (!kv::AppendReport(Config().reports, e.docking, &error)) {
      KvDockEvent n;
      n.kind = KV_DOCK_NOTICE;
      n.text = error;
      n.error = true;
      queue.Push(std::move(n));
    }
    queue.Push(std::move(e));
  }
  kv::Docking* Find(std::deque<std::unique_ptr<kv::Docking>>& list, const KvUsbDevice& dev) {
    for (auto& d : list)
      if (kv::SameCradle(d->device, dev)) return d.get();
    return nullptr;
  }
  void Arrived(const KvUsbDevice& dev) {
    Tell(KV_DOCK_ARRIVED, dev);
    if (Find(waiting, dev) || Find(active, dev)) return;
    auto d = std::make_unique<kv::Docking>();
    d->device = dev;
    d->seen = kv::Clock::now();
    d->queue = &queue;
    d->stops = &stops;
    d->report.cradle = dev.usbPath;
    d->report.tty = dev.tty;
    d->report.start = std::chrono::system_clock::now();
    d->report.id = dev.usbPath + "@" + KvIsoTime(d->report.start);
    waiting.push_back(std::move(d));
  }
  void Removed(const KvUsbDevice& dev) {
    Tell(KV_DOCK_LEFT, dev);
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (!kv::SameCradle((*it)->device, dev)) continue;
      // Came and went before its docking began.
      kv::Docking& d = **it;
      d.report.outcome = "gone";
      d.report.reason = "the cradle left within the settle time (" + std::to_string(Config().settleMs) + " ms)";
      d.report.end = std::chrono::system_clock::now();
      Finish(d);
      waiting.erase(it);
      return;
    }
    if (kv::Docking* d = Find(active, dev)) {
      std::lock_guard<std::mutex> lock(d->m);
      d->removed = true;
      // The line is gone: break it off, the batch ends before its next
      // statement.
      if (d->batchRunning) KvFlagSet(d->batch.bCancel, 1);
      if (d->params) {
        ShutdownThreadChannel(d->params);
        if (TAG_CMUCHANNEL* ch = d->params->pChannel) RaiseChannelFlag(ch, ch->bAbort);
      }
    }
  }
  void StartDue() {
    const kv::DockConfig c = Config();
    const auto now = kv::Clock::now();
    for (auto it = waiting.begin(); it != waiting.end() && static_cast<int>(active.size()) < c.concurrent;) {
      if (now - (*it)->seen < std::chrono::milliseconds(c.settleMs)) {
        ++it;
        continue;
      }
      std::unique_ptr<kv::Docking> d = std::move(*it);
      it = waiting.erase(it);
      d->report.start = std::chrono::system_clock::now();
      d->report.id = d->device.usbPath + "@" + KvIsoTime(d->report.start);
      kv::Docking* raw = d.get();
      active.push_back(std::move(d));
      running.store(static_cast<int>(active.size()));
      raw->thread = std::thread(kv::RunDocking, raw, c);
    }
  }
  void Reap(bool all) {
    for (auto it = active.begin(); it != active.end();) {
      kv::Docking& d = **it;
      if (!all && !d.finished) {
        ++it;
        continue;
      }
      d.thread.join();
      Finish(d);
      it = active.erase(it);
      running.store(static_cast<int>(active.size()));
    }
  }
  void Serve() {
    for (const KvUsbDevice& d : watch.Present()) Arrived(d);
    while (stops.load() == 0) {
      for (const KvUsbChange& c : watch.Wait(100)) {
        if (c.arrived)
          Arrived(c.device);
        else
          Removed(c.device);
      }
      Reap(false);
      if (stops.load() == 0) StartDue();
    }
    // Each docking sees the stop and ends its work; those that had not
    // begun are let go.
    Reap(true);
    {
      std::lock_guard<std::mutex> lock(queue.m);
      queue.done = true;
    }
    queue.cv.notify_all();
  }
};

KvDock::KvDock() : impl_(std::make_unique<Impl>()) {}

KvDock::~KvDock() {
  if (!impl_) return;
  if (impl_->stops.load() == 0) Stop();
  if (impl_->service.joinable()) impl_->service.join();
}

std::unique_ptr<KvDock> KvDock::Start(const std::string& configFile, const std::string& state, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (state.empty()) {
    *error = "no state folder for the dock";
    return nullptr;
  }
  std::unique_ptr<KvDock> dock(new KvDock);
  Impl& s = *dock->impl_;
  s.configPath = configFile;
  s.state = state;
  if (!s.Load(error)) return nullptr;
  if (!s.watch.Start(error)) return nullptr;
  try {
    s.service = std::thread([&s] { s.Serve(); });
  } catch (const std::system_error& e) {
    *error = std::string("no thread for the dock: ") + e.what();
    return nullptr;
  }
  return dock;
}

bool KvDock::Next(KvDockEvent* event, int timeoutMs) {
  kv::Queue& q = impl_->queue;
  std::unique_lock<std::mutex> lock(q.m);
  auto ready = [&] { return !q.events.empty() || q.done; };
  if (timeoutMs < 0)
    q.cv.wait(lock, ready);
  else
    q.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  if (q.events.empty()) return false;
  if (event) *event = std::move(q.events.front());
  q.events.pop_front();
  return true;
}

bool KvDock::Reload(std::string* error) {
  std::string ignored;
  return impl_->Load(error ? error : &ignored);
}

void KvDock::Stop() { impl_->stops.fetch_add(1); }

bool KvDock::Stopped() const {
  std::lock_guard<std::mutex> lock(impl_->queue.m);
  return impl_->queue.done;
}

int KvDock::Running() const { return impl_->running.load(); }
std::string KvDock::Source() const { return impl_->watch.Source(); }
std::string KvDock::ConfigFile() const { return impl_->configPath; }
std::string KvDock::Reports() const { return impl_->Config().reports; }
int KvDock::Concurrent() const { return impl_->Config().concurrent; }
