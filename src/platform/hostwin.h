// Host windows.
#pragma once

#include "kvcmu/kvcmu.h"

namespace kv {
// How many messages sent to hWnd from other threads wait for its owner's
// pump (0 for an unknown window).
int HostWindowPendingSends(HWND hWnd);
}  // namespace kv
