// Notifications and host records.
#pragma once

#include <cstdarg>

#include "kvcmu/kvcmu.h"

// A zero-filled 1040-byte record with its code set, for posting; null when
// memory is short. Released with ReleaseHostRecord.
TAG_HOSTRECORD* AllocHostRecord(int code);
namespace kv {
// Empties the status-line arbitration: no owner, no waiting window, last
// change at 0. Run at start-up.
void ResetStatusLine();
// The window that owns the primary status line now, or null.
HWND StatusLineOwner();
// Releases what a WM_KVCMU message that never reached its window carries
// (text records, 204/300 and 240/241 records, the 3140 listing chain).
void ReleaseMessagePayload(UINT message, WPARAM wParam, LPARAM lParam);
}  // namespace kv
int TaskVError(TAG_CMUCHANNEL* channel, const char* format, va_list args);
int TaskVReport(TAG_CMUCHANNEL* channel, const char* format, va_list args);

namespace kv {
// The last transfer progress position (3213) posted from the calling
// thread since ResetProgressTally (a position of -1 is not counted), or -1
// when none was posted: the file bytes the transfer moved.
void ResetProgressTally();
long long ProgressTally();
}  // namespace kv
