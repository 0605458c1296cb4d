// Helpers of the transfer tests: file contents, directory listings, a
// routine run straight on a thread channel's channel, and a watcher thread
// that acts once the simulator's transcript shows a condition.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "kvsim.h"
#include "support/simhost.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline void WriteBytes(const std::string& path, const Bytes& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The file's bytes; nothing when it does not exist.
inline std::optional<Bytes> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names of the entries of a directory, sorted.
inline std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline unsigned FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A family routine's outcome when run straight on the channel.
struct DirectRun {
  int result = -1;
  int taskState = -1;
};

// Runs routine on the channel of an idle thread channel from the test's
// thread, with a task record of its own as the current task, so that the
// routine's result and the task state it sets can be seen.
inline DirectRun RunOnChannel(TAG_CMUPARAMS* cps, const std::function<int(TAG_CMUCHANNEL*)>& routine) {
  TAG_CMUTASK task{};
  TAG_CMUCHANNEL* ch = cps->pChannel;
  ch->pCurTask = &task;
  KvFlagSet(ch->bStopTask, 0);
  DirectRun run;
  run.result = routine(ch);
  run.taskState = task.nTaskState;
  ch->pCurTask = nullptr;
  return run;
}

// The channel's frame form, packet size and data budget (copied out of the
// packed record).
inline std::tuple<int, int, int> LineValuesOf(const TAG_CMUCHANNEL* ch) {
  const int crc = ch->bCrcProtocol, packetSize = ch->nPacketSize, maxData = ch->nMaxData;
  return {crc, packetSize, maxData};
}
// What a channel holds when no transfer has changed it.
inline const std::tuple<int, int, int> kDefaultLine{0, 255, 249};

// Counts the transcript entries from the host whose summary begins with
// prefix ("cmd Y", "cmd z").
inline int CountFromHost(const std::vector<kvsim::TranscriptEntry>& t, const std::string& prefix) {
  int n = 0;
  for (const auto& e : t)
    if (e.from_host && e.summary.rfind(prefix, 0) == 0) ++n;
  return n;
}
inline int CountFromHost(const kvsim::Simulator& sim, const std::string& prefix) {
  return CountFromHost(sim.Transcript(), prefix);
}
// Transcript entries of either direction whose summary contains fragment.
inline int CountSummaries(const kvsim::Simulator& sim, const std::string& fragment) {
  int n = 0;
  for (const auto& e : sim.Transcript())
    if (e.summary.find(fragment) != std::string::npos) ++n;
  return n;
}

// A thread that waits until the simulator has received `count` frames whose
// summary begins with prefix, then runs action once. Joined on destruction.
class OnTranscript {
 public:
  OnTranscript(kvsim::Simulator& sim, std::string prefix, int count, std::function<void()> action) {
    thread_ = std::thread([&sim, prefix = std::move(prefix), count, action = std::move(action), this] {
      fired_ = sim.WaitFor([&](const auto& t) { return CountFromHost(t, prefix) >= count; }, 60000);
      if (fired_) action();
    });
  }
  ~OnTranscript() { Join(); }
  // Waits for the thread; whether the condition was met.
  bool Join() {
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::thread thread_;
  bool fired_ = false;
};

// Answers the library's message boxes (a question with `answer`, any other
// box with IDOK) and records their texts and types; counts beeps by type.
class HostDialogs {
 public:
  explicit HostDialogs(int answer = IDNO) : answer_(answer) {
    SetMessageBoxHook(&Box, this);
    SetBeepHook(&Beep, this);
  }
  ~HostDialogs() {
    SetMessageBoxHook(nullptr, nullptr);
    SetBeepHook(nullptr, nullptr);
  }
  std::vector<std::pair<std::string, UINT>> Boxes() const {
    std::lock_guard<std::mutex> lock(m_);
    return boxes_;
  }
  std::vector<UINT> Beeps() const {
    std::lock_guard<std::mutex> lock(m_);
    return beeps_;
  }

 private:
  static int Box(const char* text, UINT type, void* user) {
    auto* self = static_cast<HostDialogs*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->boxes_.emplace_back(text, type);
    return (type & MB_YESNO) ? self->answer_ : IDOK;
  }
  static void Beep(UINT type, void* user) {
    auto* self = static_cast<HostDialogs*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->beeps_.push_back(type);
  }
  int answer_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, UINT>> boxes_;
  std::vector<UINT> beeps_;
};

// The frame form a simulated portable announces when a transfer starts.
struct Form {
  const char* name;
  int proto;  // announced protocol number; -1 a bare ACK (checksum form)
  int packet;
};
inline kvsim::Config FormConfig(const Form& form) {
  kvsim::Config cfg;
  cfg.proto = form.proto;
  cfg.packet = form.packet;
  return cfg;
}
// A configuration whose line the simulator paces at rate: a transfer then
// runs long enough for a test to act while it is under way.
inline kvsim::Config Paced(kvsim::Config cfg, uint32_t rate = 115200) {
  cfg.pace = rate;
  return cfg;
}
// File sizes around a packet's budget and the 64 KiB file window.
inline const size_t kTransferSizes[] = {0, 1, 248, 249, 250, 65535, 65536, 65537, 1 << 20};

// The progress a transfer of size bytes in `packets` packets of packetSize
// showed the host: the range first and the position last, both the whole
// size, and a status line holding label ("Downloaded bytes") after every
// (P + 2)-th packet, P being a two-hundredth of size / packetSize.
inline ::testing::AssertionResult ShowedProgress(HostRecorder& host, size_t size, int packets, int packetSize,
                                                 const std::string& label) {
  const LPARAM whole = static_cast<LPARAM>(size);
  auto done = [&](const std::vector<Note>& notes) {
    for (const Note& n : notes)
      if (n.code == KVN_PROGRESS_POS && n.lParam == whole) return true;
    return false;
  };
  if (!host.WaitFor(done, 5000)) return ::testing::AssertionFailure() << "no final position " << size;
  LPARAM range = -1, last = -1;
  int lines = 0;
  for (const Note& n : host.Notes()) {
    if (n.code == KVN_PROGRESS_RANGE && range < 0) range = n.lParam;
    if (n.code == KVN_PROGRESS_POS) last = n.lParam;
    if (n.code == KVN_STATUS0 && n.text.find(label) != std::string::npos) ++lines;
  }
  const int step = static_cast<int>(size / packetSize / 200) + 2;
  if (range != whole || last != whole || lines != packets / step)
    return ::testing::AssertionFailure() << "range " << range << ", last position " << last << ", " << lines
                                         << " status lines for " << packets << " packets";
  return ::testing::AssertionSuccess();
}

// One simulated portable with its disk, connected through a thread channel;
// the upload's temporary files go to a folder of their own.
struct TransferRig {
  SimHost host;
  std::string disk = host.MakeDir("disk");
  std::string pc = host.MakeDir("pc");
  std::string temp = host.MakeDir("temp");
  std::string port;
  TAG_CMUPARAMS* cps = nullptr;
  kvsim::Config cfg;

  // Starts the simulator (its disk set here) and connects; false when the
  // portable was not found.
  bool Start(kvsim::Config config = kvsim::Config{}) {
    theReg->WriteString("Settings", "TEMPDIR", temp.c_str());
    cfg = std::move(config);
    cfg.disk_dir = disk;
    port = host.AddPortable(cfg);
    cps = host.Connect(port);
    return SimHost::Connected(cps);
  }
  kvsim::Simulator& Sim() { return host.Sim(port); }
  // Changes the simulator's configuration while it runs.
  void Reconfigure(const std::function<void(kvsim::Config&)>& change) {
    change(cfg);
    Sim().SetConfig(cfg);
  }
  // Replies the simulator has produced so far (sent or withheld): the base
  // for a fault aimed at a later reply.
  uint64_t RepliesSoFar() {
    kvsim::Counters c = Sim().GetCounters();
    return c.replies_out + c.dropped_replies;
  }
  TAG_CMUCHANNEL* Channel() { return cps->pChannel; }
  std::string Disk(const std::string& name) const { return disk + "/" + name; }
  std::string Pc(const std::string& name) const { return pc + "/" + name; }
};

}  // namespace kvtest
