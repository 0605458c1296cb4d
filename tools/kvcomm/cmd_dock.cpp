// kvcomm dock CONFIG: the docking service. It watches USB cradles arrive
// and leave (the library's USB watch: udev's monitor, else inotify); a
// cradle that stays for the settle time is a docking: its portable is
// sought on its own channel (a session on its USBn port), identified (model,
// and the portable ID where the family has one), and the batch configured
// for it runs. Each docking ends in a report: one JSON object per statement
// and a final one, appended to the day's report file, one line on standard
// error and, under systemd, the journal entry with the same fields.
//
// Several cradles are served at once, each on a thread of its own, up to
// "concurrent". A cradle removed mid-batch ends its docking as "removed"
// (the line is broken off; PC files stay as they were, the library changes
// one only after a whole transfer). SIGTERM or SIGINT stops the running
// tasks as Ctrl-C does (a transfer is cancelled on the portable), writes
// their reports and ends with 0; SIGHUP reads the configuration again,
// taken by dockings that begin after it.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "commands.h"
#include "dock_config.h"
#include "dock_report.h"

namespace kvcomm {

namespace {

using Clock = std::chrono::steady_clock;

// The task code of a batch (BatchTransfer queues it behind the connection check).
constexpr int kBatchTaskCode = 3131;

std::atomic<int> gReload{0};
void OnHangup(int) { gReload.fetch_add(1); }

// One docking: the cradle, and what its thread shares with the watch loop.
struct Docking {
  KvUsbDevice device;
  Clock::time_point seen;  // the arrival
  DockReport report;
  std::mutex m;
  TAG_CMUPARAMS* params = nullptr;  // while the session's channel exists
  TAG_BATCHDEFN* batch = nullptr;   // while its batch runs
  bool removed = false;
  bool rerunFailed = false;  // its batch says "rerun failed" and the portable has an ID
  std::atomic<bool> finished{false};
  std::thread thread;
  FILE* sink = nullptr;  // where its session's output goes (nowhere)
};

// The statement hook is one for the process: it finds the docking by the
// batch record.
std::mutex gRunningLock;
std::map<const TAG_BATCHDEFN*, Docking*> gRunning;

void OnStatement(const TAG_BATCHSTATEMENT* s, void*) {
  if (s->nOutcome == KV_BATCH_RUNNING) return;
  std::lock_guard<std::mutex> lock(gRunningLock);
  auto it = gRunning.find(s->pBatch);
  if (it == gRunning.end()) return;
  DockStatement st;
  st.line = s->nLine;
  st.outcome = BatchOutcomeName(s->nOutcome);
  st.errors = s->nErrors;
  st.direction = BatchDirectionName(s->nDirection);
  st.bytes = s->nBytes;
  st.text = s->szText;
  st.reason = OutcomeReason(s->outcome);
  st.json = BatchStatementJson(s->nLine, s->szText, s->nOutcome, s->nErrors, s->nDirection, s->nBytes, s->outcome);
  std::lock_guard<std::mutex> dl(it->second->m);
  it->second->report.statements.push_back(st);
}

bool SameCradle(const KvUsbDevice& a, const KvUsbDevice& b) { return a.tty == b.tty && a.usbPath == b.usbPath; }

// The device's USBn index now; -1 when it is not listed.
int IndexOf(const KvUsbDevice& d) {
  KvUsbDeviceSet set;
  if (!KvGetUSBDevices(&set)) return -1;
  for (size_t i = 0; i < set.size(); ++i)
    if (SameCradle(set[i], d)) return static_cast<int>(i);
  return -1;
}

// Clears the docking's channel and batch before they go.
struct Shared {
  Docking* d;
  ~Shared() {
    std::lock_guard<std::mutex> lock(d->m);
    d->params = nullptr;
    d->batch = nullptr;
  }
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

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

// The library's first error of the session, or fallback.
std::string FirstError(Session& s, const std::string& fallback) {
  for (const std::string& e : s.Errors())
    if (!e.empty() && e.rfind("AutoSeek", 0) != 0) return FirstLine(e);
  return fallback;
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

// Seeks and identifies the portable, picks its batch and runs it; the
// outcome and its reason.
void DockOne(Docking* d, const DockConfig& config, GlobalOptions opt, std::string* outcome, std::string* reason) {
  DockReport& r = d->report;
  const int index = IndexOf(d->device);
  if (index < 0) {
    *outcome = "gone";
    *reason = "the cradle is not listed any more";
    return;
  }
  opt.port = GetUSBPortName(index);
  opt.json = true;
  opt.answer = 2;  // overwrite questions: no (a batch says OVERWRITE where it means it)
  opt.timeoutMs = config.answerSeconds * 1000;
  r.port = opt.port;
  Output out(true, d->sink, d->sink);
  out.SetVerbosity(true, false);
  Session s(opt, out);
  const bool connected = s.Connect();
  Shared shared{d};
  {
    std::lock_guard<std::mutex> lock(d->m);
    d->params = s.params();
    if (d->removed && d->params) {
      ShutdownThreadChannel(d->params);
      if (TAG_CMUCHANNEL* ch = s.channel()) RaiseChannelFlag(ch, ch->bAbort);
    }
  }
  TAG_CMUCHANNEL* ch = s.channel();
  if (!connected || !ch) {
    *outcome = "no-answer";
    *reason = FirstError(s, "no portable answered within " + std::to_string(config.answerSeconds) + " s");
    return;
  }
  r.model = GetPortableModelName(static_cast<unsigned>(ch->nModel));
  r.portableId.assign(ch->szPortableID, strnlen(ch->szPortableID, sizeof ch->szPortableID));
  while (!r.portableId.empty() && r.portableId.back() == ' ') r.portableId.pop_back();
  r.batch = PickBatch(config, r.model, r.portableId, &r.chosenBy);
  if (r.batch.empty()) {
    *outcome = "no-batch";
    *reason = "no batch for model " + r.model + (r.portableId.empty() ? "" : " or portable " + r.portableId) +
              " and no [batches] default in " + config.file;
    return;
  }
  struct stat st;
  if (stat(r.batch.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *outcome = "bad-batch";
    *reason = "cannot read the batch file " + r.batch + ": " + (errno ? strerror(errno) : "not a file");
    return;
  }
  std::string run = r.batch;
  const std::string text = ReadWhole(r.batch);
  d->rerunFailed = !r.portableId.empty() && SaysRerunFailed(text);
  if (d->rerunFailed) {
    r.carried = PendingLines(config, r.portableId, r.batch);
    if (!r.carried.empty()) {
      std::string copy;
      int number = 0;
      for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        ++number;
        const bool done = std::find(r.carried.begin(), r.carried.end(), number) != r.carried.end();
        copy += (done ? "; done at the last docking: " + line : line) + "\n";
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
  TAG_BATCHDEFN batch{};
  if (run.size() >= sizeof batch.szFileName) {
    *outcome = "bad-batch";
    *reason = "the batch file's path is too long: " + run;
    return;
  }
  memcpy(batch.szFileName, run.c_str(), run.size() + 1);
  {
    std::lock_guard<std::mutex> lock(gRunningLock);
    gRunning[&batch] = d;
  }
  {
    std::lock_guard<std::mutex> lock(d->m);
    d->batch = &batch;
  }
  const bool queued = s.Run([&](TAG_CMUPARAMS* p) { return BatchTransfer(p, &batch, 0) == 1; });
  {
    std::lock_guard<std::mutex> lock(gRunningLock);
    gRunning.erase(&batch);
  }
  {
    std::lock_guard<std::mutex> lock(d->m);
    d->batch = nullptr;
  }
  // The batch task's own outcome (the library's), and the statements'.
  const TAG_TASKOUTCOME whole = s.Outcome();
  const bool ran = whole.nTaskCode == kBatchTaskCode && whole.nEnd != KV_END_NONE;
  int failed = 0;
  std::string statementReason;
  std::lock_guard<std::mutex> lock(d->m);
  for (const DockStatement& st2 : r.statements) {
    failed += st2.outcome == "failed";
    if (statementReason.empty() && st2.outcome == "failed")
      statementReason = "line " + std::to_string(st2.line) + ": " + (st2.reason.empty() ? st2.text : st2.reason);
  }
  if (queued && ran && whole.nEnd == KV_END_DONE && failed == 0 && batch.nErrors == 0) {
    *outcome = "done";
    return;
  }
  *outcome = "failed";
  if (!statementReason.empty())
    *reason = statementReason;
  else if (ran && whole.nEnd == KV_END_FAILED)
    *reason = OutcomeReason(whole);
  else
    *reason = FirstError(s, r.statements.empty() ? "the batch did not run" : "the batch ended early");
}

// The thread of one docking.
void RunDocking(Docking* d, DockConfig config, GlobalOptions opt) {
  std::string outcome, reason;
  d->sink = fopen("/dev/null", "w");
  if (!d->sink) d->sink = stderr;
  DockOne(d, config, opt, &outcome, &reason);
  if (d->sink != stderr) fclose(d->sink);
  std::lock_guard<std::mutex> lock(d->m);
  DockReport& r = d->report;
  r.outcome = outcome;
  r.reason = reason;
  if (d->removed && outcome != "done") {
    r.outcome = "removed";
    r.reason = "the cradle was removed" + (reason.empty() ? "" : " (" + reason + ")");
  } else if (Interrupted() && outcome != "done") {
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
      for (const DockStatement& st : r.statements)
        if (st.outcome == "ok" && MovesSomething(st.text) && std::find(done.begin(), done.end(), st.line) == done.end())
          done.push_back(st.line);
      std::string text = r.batch + "\n";
      for (int line : done) text += std::to_string(line) + "\n";
      std::string error;
      if (!WriteWhole(pending, text, &error) && r.reason.find(error) == std::string::npos) r.reason += "; " + error;
    }
  }
  d->finished = true;
}

class DockService {
 public:
  DockService(const GlobalOptions& opt, Output& out, std::string configPath, std::string home)
      : opt_(opt), out_(out), configPath_(std::move(configPath)), home_(std::move(home)) {}

  bool Load(std::string* error) {
    DockConfig c;
    if (!LoadDockConfig(configPath_, home_ + "/reports", &c, error)) return false;
    c.state = home_;
    if (!c.cradles.empty() && theReg) theReg->WriteString("Settings", "USB_DEVICEIDS", c.cradles.c_str());
    config_ = std::move(c);
    return true;
  }

  int Serve();

 private:
  void Finish(Docking& d) {
    const DockReport& r = d.report;
    std::string error;
    if (!AppendReport(config_.reports, r, &error)) out_.Fail(error);
    out_.Status(r.Line(), Json{{"docking", r.id}, {"outcome", r.outcome}});
    JournalReport(r);
  }
  Docking* Find(std::deque<std::unique_ptr<Docking>>& list, const KvUsbDevice& dev) {
    for (auto& d : list)
      if (SameCradle(d->device, dev)) return d.get();
    return nullptr;
  }
  void Arrived(const KvUsbDevice& dev) {
    if (Find(waiting_, dev) || Find(running_, dev)) return;
    auto d = std::make_unique<Docking>();
    d->device = dev;
    d->seen = Clock::now();
    d->report.cradle = dev.usbPath;
    d->report.tty = dev.tty;
    d->report.start = std::chrono::system_clock::now();
    d->report.id = dev.usbPath + "@" + IsoTime(d->report.start);
    waiting_.push_back(std::move(d));
  }
  void Removed(const KvUsbDevice& dev) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!SameCradle((*it)->device, dev)) continue;
      // Came and went before its docking began.
      Docking& d = **it;
      d.report.outcome = "gone";
      d.report.reason = "the cradle left within the settle time (" + std::to_string(config_.settleMs) + " ms)";
      d.report.end = std::chrono::system_clock::now();
      Finish(d);
      waiting_.erase(it);
      return;
    }
    if (Docking* d = Find(running_, dev)) {
      std::lock_guard<std::mutex> lock(d->m);
      d->removed = true;
      // The line is gone: break it off, the batch ends before its next
      // statement.
      if (d->batch) KvFlagSet(d->batch->bCancel, 1);
      if (d->params) {
        ShutdownThreadChannel(d->params);
        if (TAG_CMUCHANNEL* ch = d->params->pChannel) RaiseChannelFlag(ch, ch->bAbort);
      }
    }
  }
  void StartDue() {
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end() && static_cast<int>(running_.size()) < config_.concurrent;) {
      if (now - (*it)->seen < std::chrono::milliseconds(config_.settleMs)) {
        ++it;
        continue;
      }
      std::unique_ptr<Docking> d = std::move(*it);
      it = waiting_.erase(it);
      d->report.start = std::chrono::system_clock::now();
      d->report.id = d->device.usbPath + "@" + IsoTime(d->report.start);
      Docking* raw = d.get();
      running_.push_back(std::move(d));
      raw->thread = std::thread(RunDocking, raw, config_, opt_);
    }
  }
  void Reap(bool all) {
    for (auto it = running_.begin(); it != running_.end();) {
      Docking& d = **it;
      if (!all && !d.finished) {
        ++it;
        continue;
      }
      d.thread.join();
      Finish(d);
      it = running_.erase(it);
    }
  }

  GlobalOptions opt_;
  Output& out_;
  std::string configPath_, home_;
  DockConfig config_;
  std::deque<std::unique_ptr<Docking>> waiting_, running_;
};

int DockService::Serve() {
  KvUsbWatch watch;
  std::string error;
  if (!watch.Start(&error)) {
    out_.Fail("dock: " + error);
    return kExitFailed;
  }
  SetBatchStatementHook(OnStatement, nullptr);
  out_.Status("kvcomm dock: serving cradles (" + watch.Source() + ", devices from " + KvGetUSBSource() +
                  "; configuration " + configPath_ + "; reports in " + config_.reports + "; " +
                  std::to_string(config_.concurrent) + " at once)",
              Json{{"dock", "ready"}});
  for (const KvUsbDevice& d : watch.Present()) Arrived(d);
  ServiceNotify("READY=1\nSTATUS=serving cradles");
  const unsigned long long watchdogUs = WatchdogUsec();
  auto lastPet = Clock::now();
  int reloads = gReload.load();
  while (!Interrupted()) {
    for (const KvUsbChange& c : watch.Wait(100)) {
      if (c.arrived)
        Arrived(c.device);
      else
        Removed(c.device);
    }
    Reap(false);
    if (gReload.load() != reloads) {
      reloads = gReload.load();
      ServiceNotify("RELOADING=1");
      std::string why;
      if (Load(&why))
        out_.Status("kvcomm dock: configuration read again from " + configPath_);
      else
        out_.Fail("dock: " + why + " (the configuration in force stays)");
      ServiceNotify("READY=1");
    }
    StartDue();
    if (watchdogUs && Clock::now() - lastPet >= std::chrono::microseconds(watchdogUs / 2)) {
      ServiceNotify("WATCHDOG=1");
      lastPet = Clock::now();
    }
  }
  ServiceNotify("STOPPING=1");
  out_.Status("kvcomm dock: stopping (" + std::to_string(running_.size()) + " dockings running)");
  // The sessions saw the signal too: each stops its task as Ctrl-C does.
  Reap(true);
  SetBatchStatementHook(nullptr, nullptr);
  out_.Status("kvcomm dock: stopped");
  return kExitOk;
}

}  // namespace

std::string ServiceHome(const std::string& command, std::string* error) {
  error->clear();
  auto set = [](const char* name) {
    const char* v = getenv(name);
    return v && *v;
  };
  struct stat st;
  const char* home = getenv("HOME");
  if (set("XDG_CONFIG_HOME") || (home && *home && stat(home, &st) == 0 && S_ISDIR(st.st_mode))) return "";
  if (set("STATE_DIRECTORY")) {
    // systemd gives one folder per StateDirectory= entry, separated by ':'.
    std::string dir = getenv("STATE_DIRECTORY");
    return dir.substr(0, dir.find(':'));
  }
  if (command == "usb") {
    // A watch or a listing keeps nothing worth keeping: a private folder
    // for the run.
    static std::string temp;
    temp = MakeTempDir("kvcomm-usb");
    if (temp.empty())
      *error = "no folder for the settings store and none can be made: " + std::string(strerror(errno));
    else
      std::atexit([] {
        KvLibraryUnload();
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
      });
    return temp;
  }
  *error =
      "dock: no state folder: give --home DIR, or run it as a systemd service with StateDirectory= "
      "(no HOME, KVCOMM_HOME or STATE_DIRECTORY is set)";
  return "";
}

int CmdDock(const GlobalOptions& opt, const Args& args, Output& out) {
  const char* home = getenv("KVCOMM_HOME");
  std::string state = home && *home ? home : "";
  if (state.empty()) {
    const char* xdg = getenv("XDG_STATE_HOME");
    const char* user = getenv("HOME");
    state = xdg && *xdg ? std::string(xdg) + "/kvcomm" : std::string(user ? user : "") + "/.local/state/kvcomm";
  }
  DockService dock(opt, out, AbsolutePath(args[0]), state);
  std::string error;
  if (!dock.Load(&error)) {
    out.Fail("dock: " + error);
    return kExitFailed;
  }
  struct sigaction sa {};
  sa.sa_handler = OnHangup;
  sigemptyset(&sa.sa_mask);
  struct sigaction previous;
  sigaction(SIGHUP, &sa, &previous);
  const int status = dock.Serve();
  sigaction(SIGHUP, &previous, nullptr);
  return status;
}

}  // namespace kvcomm
