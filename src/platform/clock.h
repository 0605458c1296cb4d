// The system clock.
#pragma once

#include "kvcmu/kvcmu.h"

// Monotonic milliseconds in 32 bits; compute differences as DWORD(now - then).
DWORD GetTickCount();
void Sleep(DWORD ms);

namespace kv {
// The clock seam: the library's pauses and timed steps read this clock and
// sleep through it: a channel's pauses (CommDelay, the fixed pauses after a
// wake-up and after a control byte, the AutoSeek pauses and its steps
// between rates, the pause that closes a KV510-family transfer, the poll's
// intervals, the KV715 retry pause), the reply time,
// the exchange's durations and pacing, the USB settle time and the monitor's
// waits, and the status-line sharing. Tests install a clock they step, so
// that a pause is counted in the milliseconds asked and waited instead of
// measured, and step every one of them the same way. A null member keeps
// the system's (GetTickCount, Sleep). Waits for a descriptor or another
// thread (the serial line's poll, a window's message wait, the store's lock
// of another process, a worker's start) are real waits and stay off it.
struct ClockSeam {
  DWORD (*now)() = nullptr;
  void (*sleep)(DWORD ms) = nullptr;
};
// Installs seam (it must outlive its use; null: the system clock again).
void SetClockSeam(const ClockSeam* seam);
DWORD SeamNow();
void SeamSleep(DWORD ms);
// Whether a stepped clock (both members) is installed: a pause then counts
// in its milliseconds instead of the system clock's microseconds.
bool SeamStepped();
}  // namespace kv
