// Channel primitives: the clock of a channel's pauses and the control-byte
// pause.
#pragma once

#include "kvcmu/kvcmu.h"

namespace kv {
// Sees every CommDelay call (the pause asked, and whether from the last
// reply), for tests that count the pauses asked; null: none. The pauses run
// on the clock seam (platform/clock.h).
void SetPauseObserver(void (*asked)(const TAG_CMUCHANNEL* channel, int ms, bool fromLastReply));
}  // namespace kv

// The pause after a single control byte, in ms ("TIMING_CONTROLBYTE").
int ControlBytePause(const TAG_CMUCHANNEL* channel);
