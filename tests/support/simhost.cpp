/*
 * Sets up simulators, a host window and thread channels for one test and takes them down again.
 * Timings go into the store before anything connects; AddPortable then starts a simulator and maps
 * a port to it, Connect opens a channel on that port, and WaitIdle lets both the worker and the
 * window catch up before the test looks at results.
 */
#include "support/simhost.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/support.h"

namespace kvtest {

// ---------------------------------------------------------------------------
// SimHost
// ---------------------------------------------------------------------------
SimHost::SimHost(const Timings& timings) : timings_(timings) {
  WriteTimings();
  host_ = std::make_unique<HostRecorder>();
}

SimHost::~SimHost() {
  // Channels go first, while the logs, simulators and host window they use still exist; clearing
  // the list afterwards frees the logs.
  for (auto& c : channels_) DeleteThreadChannel(c.params);
  channels_.clear();
  for (auto& p : ports_) p.sim->Stop();
  ports_.clear();
  host_.reset();
}

std::string SimHost::MakeDir(const std::string& name) const {
  std::string path = home_.Join(name);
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
  home_.Reload();
  WriteTimings();
}

std::string SimHost::AddPortable(const kvsim::Config& cfg, bool storeModel) {
  Port port;
  // Entries stay until the destructor, so the count gives a free name: with two ports present the
  // next is COM3.
  port.name = "COM" + std::to_string(ports_.size() + 1);
  port.sim = std::make_unique<kvsim::Simulator>(cfg);
  std::string error;
  if (!port.sim->Start(&error)) throw std::runtime_error("simulator: " + error);
  theReg->WriteString("Ports", port.name.c_str(), port.sim->SlavePath().c_str());
  if (storeModel) {
    const std::string section = GetAutoSeekSettingPath(port.name.c_str());
    theReg->WriteString(section.c_str(), "PORTABLE_MODEL", kvsim::ModelName(kvsim::ModelId(cfg.model)).c_str());
    // A rate of 0 in cfg is stored as 9600.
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
  // The channel gets a bare pointer to the log, so the log is kept beside params until the channel
  // is deleted.
  auto log = std::make_unique<CAppLogfile>(home_.Join(port + ".log").c_str());
  TAG_CMUPARAMS* params = CreateThreadChannel(host_->Window(), port.c_str(), portablePath, log.get());
  if (!params) return nullptr;
  channels_.push_back(Channel{params, std::move(log)});
  // A timeout here goes unreported: params come back all the same.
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
      // Deletion precedes the erase, which frees the log; the erase also invalidates the iterator,
      // hence the return.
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
  // What the worker posted before it fell idle reaches the window first.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // At least a second is granted, so the whole wait can exceed timeoutMs: idle after 59800 of
  // 60000 ms leaves 200, raised to 1000.
  return host_->Flush(std::max<int>(1000, (int)left.count()));
}

std::string SimHost::LogText(TAG_CMUPARAMS* params) const {
  for (const auto& c : channels_) {
    if (c.params != params) continue;
    c.log->_flush();
    return ReadFile(c.log->GetFileName());
  }
  return {};
}

}  // namespace kvtest
