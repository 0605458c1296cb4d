#include "support/simhost.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal.h"

namespace kvtest {

namespace {

bool IsRecordCode(WPARAM code) {
  return (code >= KVN_ERROR && code <= KVN_STATUS) || code == KVN_ADDRESS_FOUND || code == KVN_CONNECTED;
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kvtest-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

}  // namespace

std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += " | ";
    out += t;
  }
  return out;
}

// ---------------------------------------------------------------------------
// HostRecorder
// ---------------------------------------------------------------------------
HostRecorder::HostRecorder(const char* title) {
  std::mutex started;
  std::condition_variable cv;
  bool ready = false;
  pump_ = std::thread([&, title = std::string(title)] {
    HWND w = CreateHostWindow(title.c_str(), &HostRecorder::Proc, this);
    {
      std::lock_guard<std::mutex> lock(started);
      hwnd_ = w;
      ready = true;
    }
    cv.notify_all();
    Pump();
  });
  std::unique_lock<std::mutex> lock(started);
  cv.wait(lock, [&] { return ready; });
}

HostRecorder::~HostRecorder() {
  stop_ = true;
  pump_.join();
}

void HostRecorder::Pump() {
  MSG msg;
  while (!stop_) {
    if (!GetHostMessage(&msg, hwnd_, 20)) continue;
    // Messages sent from other threads are answered inside GetHostMessage
    // through Proc; what arrives here was posted and is released here.
    Note note;
    note.message = msg.message;
    note.code = static_cast<int>(msg.wParam);
    note.lParam = msg.lParam;
    if (msg.message == WM_KVCMU && IsRecordCode(msg.wParam) && msg.lParam) {
      const auto* rec = reinterpret_cast<const TAG_HOSTRECORD*>(msg.lParam);
      note.text.assign(rec->szText, strnlen(rec->szText, sizeof rec->szText));
      memcpy(&note.value, rec->reserved, sizeof note.value);
    }
    Record(std::move(note));
    kv::ReleaseMessagePayload(msg.message, msg.wParam, msg.lParam);
  }
  // Anything still queued is released with the window.
  DestroyHostWindow(hwnd_);
}

LRESULT HostRecorder::Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<HostRecorder*>(GetWindowUserData(hWnd));
  if (!self) return 0;
  Note note;
  note.message = message;
  note.code = static_cast<int>(wParam);
  note.lParam = lParam;
  note.sent = true;
  SendHandler handler;
  {
    std::lock_guard<std::mutex> lock(self->m_);
    handler = self->handler_;
  }
  const LRESULT answer = handler ? handler(note) : 0;
  self->Record(std::move(note));
  return answer;
}

void HostRecorder::Record(Note note) {
  {
    std::lock_guard<std::mutex> lock(m_);
    notes_.push_back(std::move(note));
  }
  cv_.notify_all();
}

void HostRecorder::SetSendHandler(SendHandler handler) {
  std::lock_guard<std::mutex> lock(m_);
  handler_ = std::move(handler);
}

std::vector<Note> HostRecorder::Notes() const {
  std::lock_guard<std::mutex> lock(m_);
  return notes_;
}

void HostRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_);
  notes_.clear();
}

bool HostRecorder::WaitFor(const std::function<bool(const std::vector<Note>&)>& pred, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(notes_); });
}

bool HostRecorder::WaitForCode(int code, int timeoutMs, const std::string& fragment) const {
  return WaitFor(
      [&](const std::vector<Note>& notes) {
        for (const Note& n : notes)
          if (n.code == code && n.text.find(fragment) != std::string::npos) return true;
        return false;
      },
      timeoutMs);
}

std::vector<std::string> HostRecorder::Texts(int code) const {
  std::vector<std::string> out;
  for (const Note& n : Notes())
    if (n.code == code) out.push_back(n.text);
  return out;
}

int HostRecorder::Count(int code) const {
  int count = 0;
  for (const Note& n : Notes()) count += n.code == code;
  return count;
}

// ---------------------------------------------------------------------------
// SimHost
// ---------------------------------------------------------------------------
SimHost::SimHost(const Timings& timings) : timings_(timings), dir_(MakeTempDir()) {
  setenv("KVCOMM_HOME", dir_.c_str(), 1);
  KvLibraryUnload();
  KvLibraryLoad();
  WriteTimings();
  host_ = std::make_unique<HostRecorder>();
}

SimHost::~SimHost() {
  for (auto& c : channels_) DeleteThreadChannel(c.params);
  channels_.clear();
  for (auto& p : ports_) p.sim->Stop();
  ports_.clear();
  host_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string SimHost::MakeDir(const std::string& name) const {
  std::string path = dir_ + "/" + name;
  std::filesystem::create_directories(path);
  return path;
}

void SimHost::WriteTimings() {
  for (const char* medium : {"Protocol\\Multipoint\\COM", "Protocol\\Multipoint\\USB"}) {
    theReg->WriteInt(medium, "TIMING_WAKEUP", timings_.wakeup);
    theReg->WriteInt(medium, "TIMING_BETWEENPACKAGES", timings_.between);
    theReg->WriteInt(medium, "TIMING_REPLYACK", timings_.replyAck);
    theReg->WriteInt(medium, "TIMING_RETRY", timings_.retry);
    theReg->WriteInt(medium, "TIMING_POLLEOT", timings_.pollEot);
    theReg->WriteInt(medium, "TIMING_TIMEOUT", timings_.timeout);
  }
}

void SimHost::ReloadLibrary() {
  KvLibraryUnload();
  KvLibraryLoad();
  WriteTimings();
}

std::string SimHost::AddPortable(const kvsim::Config& cfg, bool storeModel) {
  Port port;
  port.name = "COM" + std::to_string(ports_.size() + 1);
  port.sim = std::make_unique<kvsim::Simulator>(cfg);
  std::string error;
  if (!port.sim->Start(&error)) throw std::runtime_error("simulator: " + error);
  theReg->WriteString("Ports", port.name.c_str(), port.sim->SlavePath().c_str());
  if (storeModel) {
    const std::string section = GetAutoSeekSettingPath(port.name.c_str());
    theReg->WriteString(section.c_str(), "PORTABLE_MODEL", kvsim::ModelName(kvsim::ModelId(cfg.model)).c_str());
    theReg->WriteInt(section.c_str(), "PORTABLE_BAUD", cfg.baud ? cfg.baud : 9600);
    theReg->WriteInt(section.c_str(), "AUTODETECTPORTABLE", 0);
  }
  ports_.push_back(std::move(port));
  return ports_.back().name;
}

kvsim::Simulator& SimHost::Sim(const std::string& port) {
  for (auto& p : ports_)
    if (p.name == port) return *p.sim;
  throw std::out_of_range("no simulator on " + port);
}

TAG_CMUPARAMS* SimHost::Connect(const std::string& port, bool waitIdle, const char* portablePath, int timeoutMs) {
  auto log = std::make_unique<CAppLogfile>((dir_ + "/" + port + ".log").c_str());
  TAG_CMUPARAMS* params = CreateThreadChannel(host_->Window(), port.c_str(), portablePath, log.get());
  if (!params) return nullptr;
  channels_.push_back(Channel{params, std::move(log)});
  if (waitIdle) WaitIdle(params, timeoutMs);
  return params;
}

bool SimHost::Connected(TAG_CMUPARAMS* params) {
  return params && params->pChannel && params->pChannel->nModel != 0 && !KvFlagGet(params->pChannel->bAbort) &&
         KvFlagGet(params->bRunning);
}

void SimHost::Disconnect(TAG_CMUPARAMS* params) {
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (it->params == params) {
      DeleteThreadChannel(params);
      channels_.erase(it);
      return;
    }
  }
}

bool SimHost::WaitIdle(TAG_CMUPARAMS* params, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (IsChannelBusy(params)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string SimHost::LogText(TAG_CMUPARAMS* params) const {
  for (const auto& c : channels_) {
    if (c.params != params) continue;
    c.log->_flush();
    std::ifstream in(c.log->GetFileName());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return {};
}

}  // namespace kvtest
