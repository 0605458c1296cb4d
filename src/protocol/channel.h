// Channel primitives: the clock of a channel's pauses and the control-byte
// pause.
#pragma once

#include "kvcmu/kvcmu.h"

namespace kv {
// The clock of a channel's pauses: CommDelay, the fixed pauses after a
// wake-up and after a control byte, the reply time and the exchange's
// durations and pacing read it. Tests install a clock they step, so that a
// pause is counted in the milliseconds asked and waited instead of measured;
// null members keep the system clock. `asked` sees every CommDelay call.
struct PauseClock {
  DWORD (*now)() = nullptr;
  void (*sleep)(DWORD ms) = nullptr;
  void (*asked)(const TAG_CMUCHANNEL* channel, int ms, bool fromLastReply) = nullptr;
};
// Installs clock (it must outlive its use; null: the system clock again).
void SetPauseClock(const PauseClock* clock);
DWORD PauseNow();
void PauseSleep(DWORD ms);
}  // namespace kv

// The pause after a single control byte, in ms ("TIMING_CONTROLBYTE").
int ControlBytePause(const TAG_CMUCHANNEL* channel);
