// KV715-family downloads of a 64 KiB file to a simulated KV-715 whose line
// runs at 115200 baud (8N1, the simulator paces every byte): the form
// stream (frames of 250 printable bytes, so that every 252 bytes end with a
// check byte the portable acknowledges) and XMODEM (an acknowledgement per
// 128-byte block). Arguments: LEN_BLOCK and TIMING_BETWEENBLOCKS (ms) for
// the form stream, TIMING_BETWEENBLOCKS for XMODEM; TIMING_START keeps its
// default. Reported per run: the file bytes per second, the bytes on the
// line (both directions), and the measured time against the time the line
// needs for those bytes (the ideal).
//
//   build/bench/kv715_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kvsim.h"
#include "media/serial.h"
#include "platform/support.h"

namespace {

constexpr uint32_t kRate = 115200;
constexpr size_t kFileSize = 64 * 1024;

struct Rig {
  std::string home;
  kvsim::Simulator sim;
  TAG_CMUPARAMS params{};
  TAG_CMUCHANNEL* ch = nullptr;

  Rig() : sim(Config(home)) {}

  static kvsim::Config Config(std::string& home) {
    char dir[] = "/tmp/kv715benchXXXXXX";
    home = mkdtemp(dir) ? dir : "/tmp";
    kvsim::Config cfg;
    cfg.model = "KV-715";
    cfg.disk_dir = home + "/disk";
    std::filesystem::create_directories(cfg.disk_dir);
    cfg.pace = kRate;
    return cfg;
  }

  bool Open() {
    if (!sim.Start()) return false;
    setenv("KVCOMM_HOME", home.c_str(), 1);
    KvLibraryUnload();
    KvLibraryLoad();
    theReg->WriteString("Ports", "COM1", sim.SlavePath().c_str());
    ch = OpenChannel(nullptr, "A::\\", KV_MODEL_KV715);
    if (!ch) return false;
    std::strcpy(params.szPort, "COM1");
    std::strcpy(params.szAutoSeekPath, GetAutoSeekSettingPath("COM1").c_str());
    std::strcpy(params.szComPortPath, GetComPortSettingPath("COM1").c_str());
    params.pChannel = ch;
    ch->pParams = &params;
    return GetCommMedia(ch, 0) != 0 && ModifySerialBaud(ch, 9600);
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

// 64 KiB of form frames: STX, 250 printable bytes, ETX.
void WriteFormFile(const std::string& path) {
  std::string data;
  for (size_t i = 0; data.size() < kFileSize; ++i) {
    std::string frame = "\x02";
    for (int j = 0; j < 250; ++j) frame += static_cast<char>('A' + (i + j) % 26);
    frame += '\x03';
    data += frame;
  }
  data.resize(kFileSize - 1);
  data += '\x03';
  std::ofstream(path, std::ios::binary) << data;
}

template <class Transfer>
void Run(benchmark::State& state, Transfer transfer) {
  Rig rig;
  if (!rig.Open()) {
    state.SkipWithError("no simulated portable");
    return;
  }
  const std::string source = rig.home + "/FORMS.FRM";
  WriteFormFile(source);
  for (auto _ : state) {
    TAG_CMUTASK task{};
    rig.ch->pCurTask = &task;
    const uint64_t before = rig.LineBytes();
    const auto start = std::chrono::steady_clock::now();
    const int result = transfer(rig, source);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rig.ch->pCurTask = nullptr;
    if (result != 1 || task.nTaskState != KV_TASK_COMPLETED) {
      state.SkipWithError("download failed");
      return;
    }
    const uint64_t lineBytes = rig.LineBytes() - before;
    const double ideal = lineBytes * 10.0 / kRate;
    state.counters["file_B/s"] = benchmark::Counter(static_cast<double>(kFileSize) / seconds);
    state.counters["line_bytes"] = benchmark::Counter(static_cast<double>(lineBytes));
    state.counters["ideal_s"] = benchmark::Counter(ideal);
    state.counters["measured_vs_ideal"] = benchmark::Counter(seconds / ideal);
  }
}

void BM_FormStream(benchmark::State& state) {
  Run(state, [&](Rig& rig, const std::string& source) {
    theReg->WriteInt("Protocol\\Formix", "LEN_BLOCK", static_cast<DWORD>(state.range(0)));
    theReg->WriteInt("Protocol\\Formix", "TIMING_BETWEENBLOCKS", static_cast<DWORD>(state.range(1)));
    return _DownloadFileKV715(rig.ch, source.c_str(), "A::\\FORMS.FRM", "Formix (Protocol On)");
  });
}

void BM_Xmodem(benchmark::State& state) {
  Run(state, [&](Rig& rig, const std::string& source) {
    theReg->WriteInt("Protocol\\Formix", "TIMING_BETWEENBLOCKS", static_cast<DWORD>(state.range(0)));
    return _DownloadFileKV715(rig.ch, source.c_str(), "A::\\FORMS.FRM", "Xmodem");
  });
}

BENCHMARK(BM_FormStream)
    ->ArgNames({"len_block", "between_ms"})
    ->Args({10, 20})
    ->Args({10, 0})
    ->Args({256, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_Xmodem)
    ->ArgNames({"between_ms"})
    ->Args({20})
    ->Args({0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
