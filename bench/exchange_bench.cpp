// Concurrent exchanges: 1, 8 and 32 thread channels, each on its own
// simulated portable, each making a fixed number of file-length queries
// (one short command and one short reply) inside one exchange, with no pauses
// configured and no line emulation. Reported: exchanges per second over all
// channels (wall clock), the CPU time of the workers per exchange (the
// library's side only; the simulators run on threads of their own), how much
// of it the kernel spent, and the workers' context switches per exchange
// (voluntary ones are waits: a lock, the semaphore, the port). With a third
// argument the simulators pace their lines at that rate (115200: each
// portable at its full line rate), so that the share of 32 x one channel
// shows what the cap of "USB_MAXCONCURRENTS" costs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "protocol/exchange.h"
#include "support/simhost.h"

namespace {

constexpr int kQueriesPerChannel = 200;

std::atomic<int64_t> gWorkerCpuNs{0};
std::atomic<int64_t> gWorkerSysUs{0};
std::atomic<int64_t> gWorkerVoluntary{0};
std::atomic<int64_t> gWorkerInvoluntary{0};
std::atomic<int> gFailures{0};

int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

rusage ThreadUsage() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru;
}

int64_t Us(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

int QueryTask(TAG_CMUCHANNEL* ch) {
  const rusage before = ThreadUsage();
  const int64_t start = ThreadCpuNs();
  BeginExchange(ch);
  int good = 0;
  for (int i = 0; i < kQueriesPerChannel; ++i) {
    ch->nPacketNo = i;
    good += SendCmdRetry(ch, PC_GETFILELENGTH, "X.DAT", -1, false, true, 1, KV_ETX);
  }
  EndExchange(ch);
  gWorkerCpuNs += ThreadCpuNs() - start;
  const rusage after = ThreadUsage();
  gWorkerSysUs += Us(after.ru_stime) - Us(before.ru_stime);
  gWorkerVoluntary += after.ru_nvcsw - before.ru_nvcsw;
  gWorkerInvoluntary += after.ru_nivcsw - before.ru_nivcsw;
  if (good != kQueriesPerChannel) ++gFailures;
  ch->bTaskOk = 1;
  return 1;
}

void BM_ConcurrentExchanges(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  kvtest::Timings zero;
  zero.between = 0;
  zero.replyAck = 0;
  zero.retry = 0;
  kvtest::SimHost host(zero);
  const int slots = static_cast<int>(state.range(1));
  if (slots > 0) {
    theReg->WriteInt("Settings", "USB_MAXCONCURRENTS", slots);
    host.ReloadLibrary();
  }
  std::vector<TAG_CMUPARAMS*> params;
  for (int i = 0; i < channels; ++i) {
    kvsim::Config cfg;
    cfg.disk_dir = host.MakeDir("disk" + std::to_string(i));
    cfg.pace = static_cast<uint32_t>(state.range(2));
    TAG_CMUPARAMS* p = host.Connect(host.AddPortable(cfg));
    if (!p || !kvtest::SimHost::Connected(p)) {
      state.SkipWithError("a portable was not found");
      return;
    }
    params.push_back(p);
  }
  gWorkerCpuNs = 0;
  gWorkerSysUs = 0;
  gWorkerVoluntary = 0;
  gWorkerInvoluntary = 0;
  gFailures = 0;
  int64_t exchanges = 0;
  for (auto _ : state) {
    for (TAG_CMUPARAMS* p : params) {
      SubmitTask(p, 350, QueryTask, "queries");
      KickTaskQueue(p);
    }
    for (TAG_CMUPARAMS* p : params) host.WaitIdle(p, 600000);
    exchanges += static_cast<int64_t>(channels) * kQueriesPerChannel;
  }
  if (gFailures) state.SkipWithError("queries failed");
  state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(exchanges), benchmark::Counter::kIsRate);
  const double n = exchanges ? static_cast<double>(exchanges) : 1.0;
  state.counters["worker_cpu_us/exchange"] = static_cast<double>(gWorkerCpuNs.load()) / 1000.0 / n;
  state.counters["sys_us/exchange"] = static_cast<double>(gWorkerSysUs.load()) / n;
  state.counters["vcsw/exchange"] = static_cast<double>(gWorkerVoluntary.load()) / n;
  state.counters["ivcsw/exchange"] = static_cast<double>(gWorkerInvoluntary.load()) / n;
}

// Arguments: channels, "USB_MAXCONCURRENTS" (0: the default 10), and the
// simulated line rate (0: no pacing).
BENCHMARK(BM_ConcurrentExchanges)
    ->Args({1, 0, 0})
    ->Args({8, 0, 0})
    ->Args({32, 0, 0})
    ->Args({1, 32, 0})
    ->Args({8, 32, 0})
    ->Args({32, 32, 0})
    ->Args({1, 0, 115200})
    ->Args({32, 0, 115200})
    ->Args({32, 32, 115200})
    ->ArgNames({"channels", "slots", "line"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
