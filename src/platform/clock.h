// The system clock.
#pragma once

#include "kvcmu/kvcmu.h"

// Monotonic milliseconds in 32 bits; compute differences as DWORD(now - then).
DWORD GetTickCount();
void Sleep(DWORD ms);
