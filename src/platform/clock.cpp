// Monotonic millisecond clock and sleep, and the clock seam.
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

DWORD GetTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; widening first
  // keeps the product itself from overflowing.
  return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void Sleep(DWORD ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal ends nanosleep early with the remaining time in ts, so the loop sleeps only the rest.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

namespace {
std::atomic<const kv::ClockSeam*> gSeam{nullptr};
}  // namespace

namespace kv {
void SetClockSeam(const ClockSeam* seam) { gSeam.store(seam); }

DWORD SeamNow() {
  // A single load makes the test and the call use the same seam.
  const ClockSeam* s = gSeam.load();
  return s && s->now ? s->now() : GetTickCount();
}

void SeamSleep(DWORD ms) {
  const ClockSeam* s = gSeam.load();
  if (s && s->sleep)
    s->sleep(ms);
  else
    Sleep(ms);
}

bool SeamStepped() {
  const ClockSeam* s = gSeam.load();
  return s && s->now && s->sleep;
}
}  // namespace kv
