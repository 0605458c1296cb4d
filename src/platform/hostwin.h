// Host windows.
#pragma once

#include "kvcmu/kvcmu.h"

namespace kv {
// How many messages sent to hWnd from other threads wait for its owner's
// pump (0 for an unknown window).
int HostWindowPendingSends(HWND hWnd);
// The routine that releases what a message carries when the message is
// dropped unread (its window or thread ended): installed by the load
// sequence (kv::ReleaseMessagePayload); null releases nothing.
void SetPayloadReleaser(void (*release)(UINT message, WPARAM wParam, LPARAM lParam));
}  // namespace kv
