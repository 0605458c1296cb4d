// Waiting for a reply: how soon WaitForReply returns after the portable's
// last reply byte, and what a channel costs while it waits for a reply that
// never comes, each next to a wait that sleeps 1 ms between looks at the
// port (the classic ClearCommError/Sleep(1) loop), measured in the same run.
//
//   build/bench/wait_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The library on a store in a temporary directory, and a channel on the
// slave of a pseudo-terminal whose master plays the portable.
struct Line {
  std::string home;
  int master = -1;
  TAG_CMUPARAMS params{};
  TAG_CMUCHANNEL* ch = nullptr;

  Line() {
    char dir[] = "/tmp/kvwaitbenchXXXXXX";
    if (!mkdtemp(dir)) return;
    home = dir;
    setenv("KVCOMM_HOME", dir, 1);
    KvLibraryUnload();
    KvLibraryLoad();
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) || unlockpt(master) || ptsname_r(master, name, sizeof name)) return;
    theReg->WriteString("Ports", "COM1", name);
    ch = OpenChannel(nullptr, "A::\\", KV_MODEL_KV510);
    params.pChannel = ch;
    std::strcpy(params.szPort, "COM1");
    std::strcpy(params.szAutoSeekPath, GetAutoSeekSettingPath("COM1").c_str());
    ch->pParams = &params;
    if (!GetCommMedia(ch, 180000)) {
      CloseChannel(&params);
      ch = nullptr;
    }
  }
  ~Line() {
    if (ch) CloseChannel(&params);
    if (master >= 0) close(master);
    KvLibraryUnload();
    if (!home.empty()) {
      const std::string cmd = "rm -rf '" + home + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
};

Line& TheLine() {
  static Line line;
  return line;
}

// The reference: look at the port, sleep 1 ms when nothing is there.
int SleepPollWait(TAG_CMUCHANNEL* ch, int timeoutMs) {
  const int fd = KvPortFd(ch);
  const auto start = Clock::now();
  int total = 0;
  while (Clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) {
      const ssize_t n = read(fd, ch->rxBuf + total, KV_RXBUF_WINDOW - total);
      if (n > 0) {
        total += static_cast<int>(n);
        if (ch->rxBuf[total - 1] == KV_ACK) return 0;
      }
    }
    Sleep(1);
  }
  return KV_WAIT_TIMEOUT;
}

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long ThreadWakeups() {
  rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// The portable's side: on each request, wait a little (so that the channel
// is surely asleep in its wait), note the time and send the last byte.
class Peer {
 public:
  explicit Peer(int master) : master_(master), thread_([this] { Run(); }) {}
  ~Peer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Request() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    cv_.notify_all();
  }
  Clock::time_point LastByteAt() const { return sentAt_.load(); }

 private:
  void Run() {
    int served = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || requests_ > served; });
        if (stop_) return;
        ++served;
      }
      // 2 to 3 ms, so that the byte lands anywhere in a 1 ms polling period.
      seed_ = seed_ * 1103515245u + 12345u;
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + (seed_ >> 8) % 1000));
      const char ack = KV_ACK;
      sentAt_.store(Clock::now());
      if (write(master_, &ack, 1) != 1) return;
    }
  }
  int master_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  int requests_ = 0;
  unsigned seed_ = 1;
  std::atomic<Clock::time_point> sentAt_{};
  std::thread thread_;
};

template <bool kEventDriven>
void BM_ReplyLatency(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.ch) {
    state.SkipWithError("no channel on a pseudo-terminal");
    return;
  }
  Peer peer(line.master);
  std::vector<double> samples;
  for (auto _ : state) {
    peer.Request();
    BYTE end = 0xFF;
    const int r = kEventDriven ? WaitForReply(line.ch, -1, end, 2000) : SleepPollWait(line.ch, 2000);
    const auto returned = Clock::now();
    if (r != KV_WAIT_OK) {
      state.SkipWithError("no reply");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(returned - peer.LastByteAt()).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK_TEMPLATE(BM_ReplyLatency, true)->Name("ReplyLatency/poll_wakeup")->UseManualTime()->Iterations(300);
BENCHMARK_TEMPLATE(BM_ReplyLatency, false)->Name("ReplyLatency/sleep_1ms_loop")->UseManualTime()->Iterations(300);

template <bool kEventDriven>
void BM_IdleWait(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.ch) {
    state.SkipWithError("no channel on a pseudo-terminal");
    return;
  }
  const int waitMs = static_cast<int>(state.range(0));
  double cpuMs = 0;
  long wakeups = 0;
  for (auto _ : state) {
    const double cpu0 = ThreadCpuMs();
    const long wake0 = ThreadWakeups();
    BYTE end = 0xFF;
    const int r = kEventDriven ? WaitForReply(line.ch, -1, end, waitMs) : SleepPollWait(line.ch, waitMs);
    cpuMs += ThreadCpuMs() - cpu0;
    wakeups += ThreadWakeups() - wake0;
    if (r != KV_WAIT_TIMEOUT) state.SkipWithError("the wait did not time out");
  }
  state.counters["cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  state.counters["wakeups"] = static_cast<double>(wakeups) / static_cast<double>(state.iterations());
}
BENCHMARK_TEMPLATE(BM_IdleWait, true)
    ->Name("IdleWait/poll_wakeup")
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_IdleWait, false)
    ->Name("IdleWait/sleep_1ms_loop")
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
