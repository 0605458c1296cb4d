// Whole transfers: a 1 MiB file of random bytes downloaded to and uploaded
// from a simulated KV-510 whose line runs at 115200 baud (8N1, the
// simulator paces every byte), with no pauses between packets. Reported per
// run: the file bytes per second, the file bytes as a share of all bytes on
// the line (both directions), and the measured time against the time the
// line needs for those bytes at 115200 baud (the ideal).
//
//   build/bench/transfer_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kvsim.h"
#include "platform/support.h"

namespace {

constexpr uint32_t kRate = 115200;
constexpr size_t kFileSize = 1 << 20;

// The library on a store in a temporary directory, a simulated portable on
// a pseudo-terminal, and a channel on it with the pauses set to zero.
struct Rig {
  std::string home, disk;
  kvsim::Simulator sim;
  TAG_CMUPARAMS params{};
  TAG_CMUCHANNEL* ch = nullptr;

  explicit Rig(int proto, int packet) : sim(Config(proto, packet)) {}

  static kvsim::Config Config(int proto, int packet) {
    char dir[] = "/tmp/kvtransferbenchXXXXXX";
    std::string home = mkdtemp(dir) ? dir : "/tmp";
    kvsim::Config cfg;
    cfg.disk_dir = home + "/disk";
    std::filesystem::create_directories(cfg.disk_dir);
    cfg.proto = proto;
    cfg.packet = packet;
    cfg.pace = kRate;
    cfg.free_kb = 1 << 20;
    return cfg;
  }

  bool Open() {
    disk = sim.GetConfig().disk_dir;
    home = std::filesystem::path(disk).parent_path().string();
    if (!sim.Start()) return false;
    setenv("KVCOMM_HOME", home.c_str(), 1);
    KvLibraryUnload();
    KvLibraryLoad();
    theReg->WriteString("Ports", "COM1", sim.SlavePath().c_str());
    theReg->WriteString("Settings", "TEMPDIR", home.c_str());
    for (const char* key : {"TIMING_BETWEENPACKAGES", "TIMING_REPLYACK"})
      theReg->WriteInt("Protocol\\Multipoint\\COM", key, 0);
    ch = OpenChannel(nullptr, "A::\\", KV_MODEL_KV510);
    if (!ch) return false;
    std::strcpy(params.szPort, "COM1");
    std::strcpy(params.szAutoSeekPath, GetAutoSeekSettingPath("COM1").c_str());
    std::strcpy(params.szComPortPath, GetComPortSettingPath("COM1").c_str());
    params.pChannel = ch;
    ch->pParams = &params;
    return GetCommMedia(ch, 0) != 0;
  }

  ~Rig() {
    if (ch) CloseChannel(&params);
    sim.Stop();
    KvLibraryUnload();
    std::error_code ec;
    if (!home.empty() && home != "/tmp") std::filesystem::remove_all(home, ec);
  }

  uint64_t LineBytes() {
    kvsim::Counters c = sim.GetCounters();
    return c.bytes_in + c.bytes_out;
  }
};

void WriteRandomFile(const std::string& path) {
  std::mt19937 rng(42);
  std::vector<char> data(kFileSize);
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void Report(benchmark::State& state, uint64_t lineBytes, double seconds) {
  const double ideal = lineBytes * 10.0 / kRate;
  state.counters["file_B/s"] = benchmark::Counter(static_cast<double>(kFileSize) / seconds);
  state.counters["line_share_%"] = benchmark::Counter(100.0 * kFileSize / static_cast<double>(lineBytes));
  state.counters["line_bytes"] = benchmark::Counter(static_cast<double>(lineBytes));
  state.counters["ideal_s"] = benchmark::Counter(ideal);
  state.counters["measured_vs_ideal"] = benchmark::Counter(seconds / ideal);
}

// Runs one transfer per iteration; the byte and time figures are of the
// last one.
template <class Transfer>
void RunTransfer(benchmark::State& state, int proto, int packet, Transfer transfer) {
  Rig rig(proto, packet);
  if (!rig.Open()) {
    state.SkipWithError("no simulated portable");
    return;
  }
  WriteRandomFile(rig.home + "/pc.bin");
  WriteRandomFile(rig.disk + "/DATA.BIN");
  for (auto _ : state) {
    TAG_CMUTASK task{};
    rig.ch->pCurTask = &task;
    const uint64_t before = rig.LineBytes();
    const auto start = std::chrono::steady_clock::now();
    int result = transfer(rig);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rig.ch->pCurTask = nullptr;
    if (result != 1) {
      state.SkipWithError("transfer failed");
      return;
    }
    Report(state, rig.LineBytes() - before, seconds);
  }
}

void BM_Download(benchmark::State& state) {
  RunTransfer(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), [](Rig& rig) {
    return _DownloadFileKV510_v2(rig.ch, (rig.home + "/pc.bin").c_str(), "A::\\COPY.BIN", "OVERWRITE");
  });
}

void BM_Upload(benchmark::State& state) {
  RunTransfer(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), [](Rig& rig) {
    return _UploadFileKV510_v2(rig.ch, "A::\\DATA.BIN", (rig.home + "/copy.bin").c_str(), "OVERWRITE");
  });
}

// Arguments: the announced protocol (-1: a bare ACK, the checksum form with
// 255-byte packets; 0: the checksum form; 1: CRC frames) and packet size.
BENCHMARK(BM_Download)
    ->ArgNames({"proto", "packet"})
    ->Args({-1, 255})
    ->Args({1, 255})
    ->Args({1, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_Upload)
    ->ArgNames({"proto", "packet"})
    ->Args({-1, 255})
    ->Args({0, 4096})
    ->Args({1, 255})
    ->Args({1, 1024})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
