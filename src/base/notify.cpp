// Host notifications: the WM_KVCMU message, its text records, the printf-style
// reporting functions and the arbitration of the host's primary status line.
//
// Every text a channel reports is formatted into the channel's own szText and
// posted as a TAG_HOSTRECORD that the host releases with ReleaseHostRecord.
// The primary status line (code 3207) is shared by every channel of the
// process: a window that owns it keeps it for at least a second, and windows
// that asked meanwhile take their turns in order.
#include "base/notify.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/tasks.h"
#include "platform/clock.h"
#include "platform/state.h"
#include "platform/support.h"

namespace {

enum { kRecordTextMax = 1023, kWindowTextSize = 512, kStatusHoldMs = 1000 };

// Arbitration of the primary status line, guarded by the protocol lock.
struct StatusLine {
  HWND owner = nullptr;
  DWORD lastChange = 0;  // tick count of the last change of owner
  CPtrStack waiting;     // windows that asked while another one owned the line
};

StatusLine& Line() {
  static StatusLine* line = new StatusLine;
  return *line;
}

DWORD StatusNow() { return kv::SeamNow(); }

bool IsTextCode(WPARAM code) { return code >= KVN_ERROR && code <= KVN_STATUS; }

// Formats into the channel's szText and posts it with code.
int ChannelPostV(TAG_CMUCHANNEL* channel, int code, const char* format, va_list args) {
  if (!channel || !channel->hWnd) return 0;
  vsnprintf(channel->szText, sizeof channel->szText, format, args);
  if (code == KVN_ERROR) kv::OutcomeNoteError(channel, channel->szText);
  return PostSREMessage(channel->hWnd, WM_KVCMU, code, reinterpret_cast<LPARAM>(channel->szText));
}

int WindowPostV(HWND hWnd, int code, const char* format, va_list args) {
  if (!hWnd) return 0;
  char text[kWindowTextSize];
  vsnprintf(text, sizeof text, format, args);
  return PostSREMessage(hWnd, WM_KVCMU, code, reinterpret_cast<LPARAM>(text));
}

}  // namespace

namespace kv {

void ResetStatusLine() {
  std::lock_guard<std::recursive_mutex> lock(ProtocolLock());
  Line().owner = nullptr;
  Line().lastChange = 0;
  Line().waiting.clear();
}

HWND StatusLineOwner() {
  std::lock_guard<std::recursive_mutex> lock(ProtocolLock());
  return Line().owner;
}

void ReleaseMessagePayload(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_KVCMU || !lParam) return;
  if (IsTextCode(wParam) || wParam == KVN_ADDRESS_FOUND || wParam == KVN_CONNECTED || wParam == KVN_USB_ARRIVED ||
      wParam == KVN_USB_REMOVED)
    ReleaseHostRecord(lParam);
  else if (wParam == KVN_DIR_CHAIN)
    ReleaseDirChain(lParam);
}

}  // namespace kv

TAG_HOSTRECORD* AllocHostRecord(int code) {
  auto* record = new (std::nothrow) TAG_HOSTRECORD{};
  if (record) record->nCode = code;
  return record;
}

void ReleaseHostRecord(LPARAM record) { delete reinterpret_cast<TAG_HOSTRECORD*>(record); }

BOOL PostSREMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_KVCMU || !IsTextCode(wParam)) return PostMessageA(hWnd, message, wParam, lParam);
  TAG_HOSTRECORD* record = AllocHostRecord(static_cast<int>(wParam));
  if (!record) return 0;
  if (const char* text = reinterpret_cast<const char*>(lParam)) {
    // The record is zero-filled: copying at most 1023 characters leaves the
    // rest of the field and the terminating NUL in place.
    strncpy(record->szText, text, kRecordTextMax);
  }
  BOOL posted = PostMessageA(hWnd, message, wParam, reinterpret_cast<LPARAM>(record));
  if (!posted) ReleaseHostRecord(reinterpret_cast<LPARAM>(record));
  return posted;
}

namespace {
thread_local long long tProgressTally = -1;
}  // namespace

void kv::ResetProgressTally() { tProgressTally = -1; }
long long kv::ProgressTally() { return tProgressTally; }

BOOL TaskPostMessage(TAG_CMUCHANNEL* channel, UINT message, WPARAM wParam, LPARAM lParam) {
  // A position of -1 ends a transfer whose length was not known (a KV715
  // family upload): the bytes moved are the last position before it.
  if (message == WM_KVCMU && wParam == KVN_PROGRESS_POS && lParam >= 0) tProgressTally = lParam;
  if (!channel || !channel->hWnd) return 0;
  return PostSREMessage(channel->hWnd, message, wParam, lParam);
}

LRESULT TaskSendMessage(TAG_CMUCHANNEL* channel, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!channel || !channel->hWnd) return 0;
  return SendMessageA(channel->hWnd, message, wParam, lParam);
}

int TaskVError(TAG_CMUCHANNEL* channel, const char* format, va_list args) {
  return ChannelPostV(channel, KVN_ERROR, format, args);
}

int TaskVReport(TAG_CMUCHANNEL* channel, const char* format, va_list args) {
  return ChannelPostV(channel, KVN_REPORT, format, args);
}

int TaskError(TAG_CMUCHANNEL* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = ChannelPostV(channel, KVN_ERROR, format, args);
  va_end(args);
  return r;
}

int TaskReport(TAG_CMUCHANNEL* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = ChannelPostV(channel, KVN_REPORT, format, args);
  va_end(args);
  return r;
}

int TaskStatus(TAG_CMUCHANNEL* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = ChannelPostV(channel, KVN_STATUS, format, args);
  va_end(args);
  return r;
}

int TaskStatus1(TAG_CMUCHANNEL* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = ChannelPostV(channel, KVN_STATUS1, format, args);
  va_end(args);
  return r;
}

HWND TaskStatus0(TAG_CMUCHANNEL* channel, const char* format, ...) {
  if (!channel || !channel->hWnd) return nullptr;  // nothing to show, nothing to claim
  HWND self = channel->hWnd;
  {
    std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
    StatusLine& line = Line();
    DWORD now = StatusNow();
    if (DWORD(now - line.lastChange) > kStatusHoldMs) {
      line.owner = static_cast<HWND>(line.waiting.pop());
      line.lastChange = now;
    }
    if (!line.owner) line.owner = self;
    if (line.owner != self) {
      if (!line.waiting.contains(self)) line.waiting.pushtail(self);
      return self;
    }
  }
  va_list args;
  va_start(args, format);
  ChannelPostV(channel, KVN_STATUS0, format, args);
  va_end(args);
  return nullptr;
}

HWND TaskStatus0Reset(TAG_CMUCHANNEL* channel) {
  std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
  StatusLine& line = Line();
  if (channel) {
    if (channel->hWnd && line.owner == channel->hWnd) line.owner = nullptr;
    if (channel->hWnd) line.waiting.remove(channel->hWnd);
  } else {
    line.waiting.clear();
  }
  line.lastChange = 0;
  return nullptr;
}

int _TaskError(HWND hWnd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = WindowPostV(hWnd, KVN_ERROR, format, args);
  va_end(args);
  return r;
}

int _TaskReport(HWND hWnd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = WindowPostV(hWnd, KVN_REPORT, format, args);
  va_end(args);
  return r;
}

void ReleaseDirChain(LPARAM head) {
  for (auto* block = reinterpret_cast<TAG_DIRBLOCK*>(head); block;) {
    TAG_DIRBLOCK* next = block->pNext;
    delete block;
    block = next;
  }
}
