#include "session.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "commands.h"
#include "port.h"

namespace kvcomm {

namespace {

// The signal may arrive on any of the program's threads (a worker of the
// library, the USB watch) while the main thread polls: lock-free atomics,
// which a handler may use.
std::atomic<int> gInterrupts{0};
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt counters are used by a signal handler");

void OnInterrupt(int sig) {
  const int savedErrno = errno;
  const int count = gInterrupts.fetch_add(1) + 1;
  int none = 0;
  gSignal.compare_exchange_strong(none, sig);
  // A third signal while the line is being broken off ends the program
  // here: what was printed is already flushed (every line is), and the
  // port's lock file goes.
  if (count > 2) {
    ReleasePort();
    _exit(128 + gSignal.load());
  }
  errno = savedErrno;
}

void OnResize(int) { Output::TerminalResized(); }

bool IsPostedRecord(WPARAM code) {
  return (code >= KVN_ERROR && code <= KVN_STATUS) || code == KVN_ADDRESS_FOUND || code == KVN_CONNECTED;
}

std::string TrimBox(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\t' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

unsigned long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
         static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

unsigned RateOf(speed_t s) {
  static const struct {
    speed_t code;
    unsigned rate;
  } kRates[] = {{B110, 110},     {B150, 150},       {B300, 300},      {B600, 600},     {B1200, 1200},
                {B2400, 2400},   {B4800, 4800},     {B9600, 9600},    {B19200, 19200}, {B38400, 38400},
                {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  for (const auto& r : kRates)
    if (r.code == s) return r.rate;
  return 0;
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  struct sigaction wa {};
  wa.sa_handler = OnResize;
  sigemptyset(&wa.sa_mask);
  wa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &wa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return gInterrupts.load() > 0; }

int InterruptCount() { return gInterrupts.load(); }

int InterruptStatus() {
  const int sig = gSignal.load();
  return 128 + (sig ? sig : SIGINT);
}

Session::Session(const GlobalOptions& options, Output& out) : opt_(options), out_(out) {}

Session::~Session() {
  if (params_) DeleteThreadChannel(params_);
  SetMessageBoxHook(nullptr, nullptr);
  if (hwnd_) DestroyHostWindow(hwnd_);
  if (log_) log_->_flush();
  if (IsComPort(opt_.port)) SetComPortDevice(opt_.port.c_str(), nullptr);
  ReleasePort();
}

std::string Session::where() const { return device_.empty() ? opt_.port : device_ + " (" + opt_.port + ")"; }

bool Session::Connect(const Submit& early) {
  if (!IsComPort(opt_.port) && !opt_.device.empty()) {
    out_.Fail("--device names the tty of a COM port, not of " + opt_.port);
    failStatus_ = kExitUsage;
    return false;
  }
  if (IsComPort(opt_.port)) {
    device_ = ResolveDevice(opt_.port, opt_.device);
    PortProblem p = opt_.device.empty() ? StaleSimulatorMapping(opt_.port, device_) : PortProblem{};
    if (p.ok) p = LockPort(opt_.port, device_);
    if (!p.ok) {
      out_.Fail(p.message, p.hint, Json{{"device", device_}, {"port", opt_.port}, {"reason", p.reason}});
      failStatus_ = p.status;
      return false;
    }
    // For this run only: the settings keep their mapping.
    SetComPortDevice(opt_.port.c_str(), device_.c_str());
    // A default port is named with the tty it stands for, on a terminal.
    if (opt_.device.empty() && theReg && theReg->GetValueType("Ports", opt_.port.c_str()) == 0 && isatty(STDERR_FILENO))
      out_.Status("kvcomm: " + opt_.port + " is " + device_ +
                  " (the default; --device TTY or kvcomm settings set Ports " + opt_.port + " TTY names another)");
  }
  if (opt_.log && _gLog) _gLog->Enable(true);
  log_ = std::make_unique<CAppLogfile>(GetLogFileName(opt_.port.c_str()).c_str());
  log_->Enable(opt_.log);

  outcomes_.clear();
  hwnd_ = CreateHostWindow("kvcomm", Proc, this);
  SetMessageBoxHook(Question, this);
  out_.Reset();
  params_ = CreateThreadChannel(hwnd_, opt_.port.c_str(), opt_.portable.c_str(), log_.get());
  if (!params_) {
    PumpUntilIdle(true);
    std::string reason = "cannot open the port";
    for (const std::string& e : out_.errors())
      if (e.rfind("Communication error", 0) == 0) reason = e.substr(e.find(':') + 2);
    // A channel whose worker could not start (a system short of threads)
    // is no fault of the port.
    for (const std::string& e : out_.errors())
      if (e.rfind("Start worker thread failed", 0) == 0) {
        out_.Fail(where() + ": " + e.substr(0, e.find('\n')));
        failStatus_ = kExitFailed;
        return false;
      }
    const std::string usb = UsbPortProblem(opt_.port);
    if (!usb.empty()) reason = usb;
    out_.Fail(where() + ": " + reason);
    failStatus_ = kExitPort;
    return false;
  }
  if (early && !interrupted_ && !Interrupted()) {
    // Queued while the connection task waits or runs: the queue leaves out
    // the operation's own check of the connection.
    earlyQueued_ = early(params_);
    earlyPending_ = true;
  }
  PumpUntilIdle(true);
  TAG_CMUCHANNEL* ch = channel();
  // With an operation queued behind the connection, what became of the
  // operation is its own outcome, told by Run; the connection was made
  // when the portable was announced. A broken-off channel's worker may
  // still be unwinding: its model is read only when the channel is idle.
  const bool found = earlyPending_
                         ? ch && out_.connected()
                         : ch && !interrupted_ && !timedOut_ && !KvFlagGet(ch->bAbort) && KvModelGet(*ch) != 0;
  if (found) return true;
  if (interrupted_) {
    failStatus_ = InterruptStatus();
    return false;
  }
  failStatus_ = kExitNoPortable;
  // How the library says the connection ended: the connection task's
  // outcome gives the JSON result and the one-line error.
  TAG_TASKOUTCOME ended{};
  for (const TAG_TASKOUTCOME& o : outcomes_)
    if (o.nTaskCode == 200 && o.nEnd == KV_END_FAILED) {
      if (!ended.nEnd) ended = o;
      out_.tally().outcomes.push_back(OutcomeJson(o));
    }
  std::string tried;
  for (unsigned r : rates_) tried += (tried.empty() ? "" : ", ") + std::to_string(r);
  const std::string detail = " (tried " + (tried.empty() ? std::string("no rate") : tried) + " baud, address " +
                             opt_.portable.substr(0, 1) + ")";
  const Json fields = {{"device", device_}, {"port", opt_.port}, {"rates", rates_}};
  const char* const hint = "is it connected, powered on and at its prompt? -v shows the library's advice";
  if (timedOut_) {
    char secs[32];
    snprintf(secs, sizeof secs, "%g", opt_.timeoutMs / 1000.0);
    out_.Fail(where() + ": no portable answered within " + secs + " s" + detail, hint, fields);
    return false;
  }
  // A search that found no portable says so; any other reason (a line that
  // broke, a portable that stopped answering mid-way) is the library's text.
  const std::string said = ended.nEnd ? OutcomeReason(ended) : std::string();
  if (ended.nEnd && !(ended.nReason == KV_REASON_NO_PORTABLE && (said.empty() || said == "no portable answered"))) {
    out_.Fail(where() + ": connection failed: " +
                  out_.ForErr(said.empty() ? std::string(GetReasonName(ended.nReason)) : said) + detail,
              "-v shows the library's advice", fields);
    return false;
  }
  out_.Fail(where() + ": no portable answered" + detail, hint, fields);
  return false;
}

unsigned long long Session::runStartMs() const {
  std::lock_guard<std::mutex> lock(m_);
  return runStartMs_ + askedMs_;
}

bool Session::Run(const Submit& submit) {
  if (earlyPending_) {
    earlyPending_ = false;
    queued_ = earlyQueued_;
    return earlyQueued_ && !interrupted_ && !timedOut_;
  }
  out_.Reset();
  {
    std::lock_guard<std::mutex> lock(m_);
    declined_ = false;
    askedMs_ = 0;
  }
  outcomes_.clear();
  if (interrupted_ || Interrupted()) return false;
  runStartMs_ = NowMs();
  const bool queued = submit(params_);
  queued_ = queued;
  PumpUntilIdle(false);
  return queued && !interrupted_ && !timedOut_;
}

TAG_TASKOUTCOME Session::Outcome() const { return KvOperationOutcome(outcomes_.data(), outcomes_.size()); }

void Session::NoteRate() {
  const int fd = LockedPortFd();
  if (fd < 0) return;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  const unsigned rate = RateOf(cfgetospeed(&t));
  rate_ = rate;
  if (rate && std::find(rates_.begin(), rates_.end(), rate) == rates_.end()) rates_.push_back(rate);
}

void Session::ShowSeek(unsigned long long sinceMs) {
  const unsigned rate = rate_;
  out_.Passing("kvcomm: connecting: " + where() + (rate ? ", " + std::to_string(rate) + " baud" : std::string()) +
               ", address " + opt_.portable.substr(0, 1) + "  " + std::to_string(sinceMs / 1000) + " s");
}

void Session::PumpUntilIdle(bool connecting) {
  MSG m;
  auto dispatch = [&]() {
    dispatching_ = true;
    DispatchHostMessage(&m);
    dispatching_ = false;
  };
  const unsigned long long start = NowMs();
  unsigned long long brokenAt = 0;
  int seen = 0;
  int crcSamples = 0, checksumSamples = 0;
  for (;;) {
    const int now = gInterrupts;
    if (now > seen) {
      seen = now;
      if (!interrupted_) {
        interrupted_ = true;
        out_.EndProgress();
        out_.Status("kvcomm: interrupted: cancelling on the portable (again: stop at once)");
        if (params_) StopChannelTask(params_);
      }
      if (now >= 2 && !brokenAt) {
        // Break the line off: every wait and send ends now, and the task
        // unwinds (an upload removes what it had begun).
        brokenAt = NowMs();
        if (params_) {
          ShutdownThreadChannel(params_);
          if (TAG_CMUCHANNEL* ch = channel()) RaiseChannelFlag(ch, ch->bAbort);
        }
      }
    }
    // With an operation queued behind it, the connection ends with the
    // first task; the operation's time runs from there.
    const bool seeking = connecting && out_.tasksEnded() == 0;
    if (connecting && !seeking && !runStartMs_) runStartMs_ = NowMs();
    if (seeking) {
      NoteRate();
      ShowSeek(NowMs() - start);
    }
    // The frame form in use while the data move (the transfer restores
    // the channel's own form when it ends).
    if (!seeking && out_.progressPos() > 0 && out_.progressPos() < out_.progressRange() && channel())
      ++(__atomic_load_n(&channel()->bCrcProtocol, __ATOMIC_RELAXED) ? crcSamples : checksumSamples);
    if (opt_.timeoutMs > 0 && !timedOut_ && !interrupted_ && params_) {
      const unsigned long long t = NowMs();
      const bool over =
          seeking ? t - start >= static_cast<unsigned long long>(opt_.timeoutMs)
                  : t - std::max(start, out_.lastHeardMs()) >= static_cast<unsigned long long>(opt_.timeoutMs);
      if (over) {
        timedOut_ = true;
        out_.EndProgress();
        ShutdownThreadChannel(params_);
        if (TAG_CMUCHANNEL* ch = channel()) RaiseChannelFlag(ch, ch->bAbort);
        brokenAt = t;
      }
    }
    // The worker posts a task's end before the channel turns idle, so an
    // idle channel's last messages are already queued: they are taken
    // without a wait. A busy channel is waited on; the wait ends at the
    // worker's next message (or after 50 ms, for the interrupt and the
    // timeout above).
    const bool busy = params_ && IsChannelBusy(params_);
    if (GetHostMessage(&m, hwnd_, busy ? 50 : 0)) {
      dispatch();
      continue;
    }
    if (!busy) break;
    if (brokenAt && NowMs() - brokenAt > 1000) break;  // the worker does not come back
    if (interrupted_ && NowMs() - start > 60000 && !brokenAt) {
      // The cancel exchange itself hangs: break the line off.
      brokenAt = NowMs();
      ShutdownThreadChannel(params_);
    }
  }
  // Messages the worker posted just before it went idle.
  while (GetHostMessage(&m, hwnd_, 0)) dispatch();
  // A line that broke off by itself counts as idle at once, while its
  // worker still unwinds the task it ran: that task's end, and with it its
  // outcome, is waited for a little (not after kvcomm broke it off itself,
  // for an interrupt or --timeout, which say how the run ended).
  if (!interrupted_ && !timedOut_ && channel() && KvFlagGet(channel()->bAbort)) {
    const unsigned long long until = NowMs() + 5000;
    while (out_.tasksEnded() < out_.tasksStarted() && NowMs() < until)
      if (GetHostMessage(&m, hwnd_, 50)) dispatch();
  }
  out_.Passing("");
  out_.EndProgress();
  checksumFrames_ = checksumSamples > crcSamples;
}

LRESULT Session::Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<Session*>(GetWindowUserData(hWnd));
  if (!self) return 0;
  const bool sent = !self->dispatching_;
  // A synchronous message arrives while a posted one is being handled only
  // from inside GetHostMessage, which the dispatch never calls.
  self->out_.Notify(message, wParam, lParam, sent);
  if (!sent && message == WM_KVCMU && wParam == KVN_TASK_END) {
    TAG_TASKOUTCOME o;
    if (GetTaskOutcome(reinterpret_cast<TAG_CMUPARAMS*>(lParam), &o)) self->outcomes_.push_back(o);
  }
  if (!sent && message == WM_KVCMU && lParam) {
    if (IsPostedRecord(wParam))
      ReleaseHostRecord(lParam);
    else if (wParam == KVN_DIR_CHAIN)
      ReleaseDirChain(lParam);
  }
  return 1;
}

int Session::Question(const char* text, UINT type, void* user) {
  auto* self = static_cast<Session*>(user);
  const std::string question = TrimBox(text);
  if ((type & 0x0F) != MB_YESNO) {
    // A box that only tells is acknowledged: how the task ended is read
    // from its outcome.
    return IDOK;
  }
  int answer = IDNO;
  if (self->opt_.answer == 1) {
    answer = IDYES;
  } else if (self->opt_.answer == 0 && isatty(STDIN_FILENO) && !self->opt_.json) {
    self->out_.EndProgress();
    // The question's lines as lines (the library breaks it with \n).
    std::string shown;
    for (size_t start = 0; start <= question.size();) {
      size_t nl = question.find('\n', start);
      if (nl == std::string::npos) nl = question.size();
      shown += (shown.empty() ? "" : "\n") + self->out_.ForErr(question.substr(start, nl - start));
      start = nl + 1;
    }
    fprintf(stderr, "%s [y/N] ", shown.c_str());
    fflush(stderr);
    const unsigned long long askedAt = NowMs();
    std::string reply;
    while (!Interrupted()) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
      reply.push_back(c);
    }
    if (reply == "y" || reply == "Y" || reply == "yes" || reply == "YES" || reply == "Yes") answer = IDYES;
    std::lock_guard<std::mutex> lock(self->m_);
    self->askedMs_ += NowMs() - askedAt;
  }
  std::lock_guard<std::mutex> lock(self->m_);
  if (answer == IDNO) self->declined_ = true;
  if (self->opt_.json) {
    self->out_.JsonLine("question", Json{{"text", question}, {"answer", answer == IDYES ? "yes" : "no"}});
  } else if ((self->opt_.answer != 0 || !isatty(STDIN_FILENO)) && self->opt_.verbose) {
    fprintf(stderr, "%s: %s\n", self->out_.ForErr(question).c_str(), answer == IDYES ? "yes" : "no");
  }
  return answer;
}

}  // namespace kvcomm
