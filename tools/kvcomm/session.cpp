#include "session.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace kvcomm {

namespace {

volatile sig_atomic_t gInterrupts = 0;

void OnInterrupt(int) {
  gInterrupts = gInterrupts + 1;
  // A second Ctrl-C while the stop is under way ends the program at once.
  if (gInterrupts > 1) _exit(1);
}

bool IsComPort(const std::string& port) {
  if (port.size() < 4 || port.compare(0, 3, "COM") != 0) return false;
  for (size_t i = 3; i < port.size(); ++i)
    if (port[i] < '0' || port[i] > '9') return false;
  return true;
}

bool IsPostedRecord(WPARAM code) {
  return (code >= KVN_ERROR && code <= KVN_STATUS) || code == KVN_ADDRESS_FOUND || code == KVN_CONNECTED;
}

std::string TrimBox(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\t' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return gInterrupts > 0; }

Session::Session(const GlobalOptions& options, Output& out) : opt_(options), out_(out) {}

Session::~Session() {
  if (params_) DeleteThreadChannel(params_);
  SetMessageBoxHook(nullptr, nullptr);
  if (hwnd_) DestroyHostWindow(hwnd_);
  if (log_) log_->_flush();
}

std::vector<std::string> Session::Errors() const {
  std::vector<std::string> all = out_.errors();
  std::lock_guard<std::mutex> lock(m_);
  all.insert(all.end(), boxErrors_.begin(), boxErrors_.end());
  return all;
}

bool Session::Connect() {
  if (!opt_.device.empty()) {
    if (!IsComPort(opt_.port)) {
      out_.Fail("--device needs a COM port name (COM1, COM2, ...), not " + opt_.port);
      return false;
    }
    if (access(opt_.device.c_str(), F_OK) != 0) {
      out_.Fail("no such device: " + opt_.device);
      return false;
    }
    if (!theReg->WriteString("Ports", opt_.port.c_str(), opt_.device.c_str())) {
      out_.Fail("--device " + opt_.device + " not applied: Ports " + opt_.port +
                " cannot be written to the settings store");
      return false;
    }
  }
  if (opt_.log && _gLog) _gLog->Enable(true);
  log_ = std::make_unique<CAppLogfile>(GetLogFileName(opt_.port.c_str()).c_str());
  log_->Enable(opt_.log);

  hwnd_ = CreateHostWindow("kvcomm", Proc, this);
  SetMessageBoxHook(Question, this);
  out_.Reset();
  params_ = CreateThreadChannel(hwnd_, opt_.port.c_str(), opt_.portable.c_str(), log_.get());
  if (!params_) {
    PumpUntilIdle();
    out_.Fail("cannot open a thread channel on " + opt_.port + " for " + opt_.portable);
    return false;
  }
  PumpUntilIdle();
  TAG_CMUCHANNEL* ch = channel();
  const bool found = ch && ch->nModel != 0 && !KvFlagGet(ch->bAbort) && !interrupted_;
  if (!found && !interrupted_) out_.Fail("no portable found on " + opt_.port);
  return found;
}

bool Session::Run(const std::function<bool(TAG_CMUPARAMS*)>& submit) {
  out_.Reset();
  {
    std::lock_guard<std::mutex> lock(m_);
    boxErrors_.clear();
    declined_ = false;
  }
  const bool queued = submit(params_);
  PumpUntilIdle();
  return queued && !interrupted_;
}

void Session::PumpUntilIdle() {
  MSG m;
  auto dispatch = [&]() {
    dispatching_ = true;
    DispatchHostMessage(&m);
    dispatching_ = false;
  };
  unsigned stopWaitedMs = 0;
  for (;;) {
    if (Interrupted() && !interrupted_) {
      interrupted_ = true;
      out_.EndProgress();
      out_.Fail("interrupted: stopping the task on the portable");
      if (params_) StopChannelTask(params_);
    }
    if (GetHostMessage(&m, hwnd_, 50)) {
      dispatch();
      continue;
    }
    if (!params_ || !IsChannelBusy(params_)) break;
    if (interrupted_ && (stopWaitedMs += 50) > 30000) break;  // the worker does not come back
  }
  // Messages the worker posted just before it went idle.
  while (GetHostMessage(&m, hwnd_, 20)) dispatch();
  out_.EndProgress();
}

LRESULT Session::Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<Session*>(GetWindowUserData(hWnd));
  if (!self) return 0;
  const bool sent = !self->dispatching_;
  // A synchronous message arrives while a posted one is being handled only
  // from inside GetHostMessage, which the dispatch never calls.
  self->out_.Notify(message, wParam, lParam, sent);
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
    // A message box of the library is one of its error texts.
    std::lock_guard<std::mutex> lock(self->m_);
    self->boxErrors_.push_back(question);
    fprintf(stderr, "error: %s\n", question.c_str());
    return IDOK;
  }
  int answer = IDNO;
  if (self->opt_.answer == 1) {
    answer = IDYES;
  } else if (self->opt_.answer == 0 && isatty(STDIN_FILENO) && !self->opt_.json) {
    fprintf(stderr, "%s [y/N] ", question.c_str());
    fflush(stderr);
    std::string reply;
    while (!Interrupted()) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(STDIN_FILENO, &c, 1) != 1 || c == '\n') break;
      reply.push_back(c);
    }
    if (reply == "y" || reply == "Y" || reply == "yes" || reply == "YES" || reply == "Yes") answer = IDYES;
  }
  std::lock_guard<std::mutex> lock(self->m_);
  if (answer == IDNO) self->declined_ = true;
  if (self->opt_.json) {
    const std::string line = "{\"event\":\"question\",\"text\":" + JsonString(question) + ",\"answer\":\"" +
                             (answer == IDYES ? "yes" : "no") + "\"}\n";
    fputs(line.c_str(), stdout);
    fflush(stdout);
  } else if (self->opt_.answer != 0 || !isatty(STDIN_FILENO)) {
    fprintf(stderr, "%s: %s\n", question.c_str(), answer == IDYES ? "yes" : "no");
  }
  return answer;
}

}  // namespace kvcomm
