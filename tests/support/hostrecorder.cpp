/*
 * Runs a host window on a thread of its own and keeps a note of the notifications that reach it.
 * Posted messages come out of the queue in Pump, which copies the payload and then releases it;
 * sent ones arrive in Proc, which asks the handler for an answer. Both hand their note to Record,
 * which stores it under the one mutex and wakes the waiting test threads. Readers get copies, so
 * they can look at notes while the pump goes on.
 */
#include "support/hostrecorder.h"

#include <chrono>
#include <cstring>

#include "base/notify.h"
#include "platform/support.h"

namespace {
// A message of the recorder's own, never sent by the library.
constexpr UINT kFlushMessage = WM_KVCMU + 0x100;
}  // namespace

namespace kvtest {

namespace {

// These codes decide when lParam is read as a TAG_HOSTRECORD, so a code whose lParam is something
// else must stay out.
bool IsRecordCode(WPARAM code) {
  return (code >= KVN_ERROR && code <= KVN_STATUS) || code == KVN_ADDRESS_FOUND || code == KVN_CONNECTED ||
         code == KVN_USB_ARRIVED || code == KVN_USB_REMOVED;
}

}  // namespace

std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += " | ";
    out += t;
  }
  return out;
}

// ---------------------------------------------------------------------------
// HostRecorder
// ---------------------------------------------------------------------------
HostRecorder::HostRecorder(const char* title) {
  // Started in the body because pump_ is declared before the mutex, the condition variable and the
  // notes, which the thread uses.
  pump_ = std::thread([this, title = std::string(title)] {
    // The window belongs to this thread: it is created and pumped here.
    HWND w = CreateHostWindow(title.c_str(), &HostRecorder::Proc, this);
    {
      std::lock_guard<std::mutex> lock(m_);
      hwnd_ = w;
      cv_.notify_all();
    }
    Pump();
  });
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [this] { return hwnd_ != nullptr; });
}

HostRecorder::~HostRecorder() {
  stop_ = true;
  pump_.join();
}

void HostRecorder::Pump() {
  MSG msg;
  while (!stop_) {
    if (!GetHostMessage(&msg, hwnd_, 20)) continue;
    if (msg.message == kFlushMessage) {
      {
        std::lock_guard<std::mutex> lock(m_);
        flushSeen_ = msg.wParam;
      }
      cv_.notify_all();
      continue;
    }
    // Messages sent from other threads are answered inside GetHostMessage
    // through Proc; what arrives here was posted and is released here.
    Note note;
    note.message = msg.message;
    note.code = static_cast<int>(msg.wParam);
    note.lParam = msg.lParam;
    if (msg.message == WM_KVCMU && IsRecordCode(msg.wParam) && msg.lParam) {
      const auto* rec = reinterpret_cast<const TAG_HOSTRECORD*>(msg.lParam);
      // strnlen keeps the read inside szText even when the text fills it with no terminator.
      note.text.assign(rec->szText, strnlen(rec->szText, sizeof rec->szText));
      memcpy(&note.value, rec->reserved, sizeof note.value);
    }
    // The outcome has to be taken before the payload is released below.
    if (msg.message == WM_KVCMU && msg.wParam == KVN_TASK_END && msg.lParam)
      GetTaskOutcome(reinterpret_cast<TAG_CMUPARAMS*>(msg.lParam), &note.outcome);
    Record(std::move(note));
    kv::ReleaseMessagePayload(msg.message, msg.wParam, msg.lParam);
  }
  // Anything still queued is released with the window.
  DestroyHostWindow(hwnd_);
}

LRESULT HostRecorder::Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<HostRecorder*>(GetWindowUserData(hWnd));
  if (!self) return 0;
  Note note;
  note.message = message;
  note.code = static_cast<int>(wParam);
  note.lParam = lParam;
  note.sent = true;
  SendHandler handler;
  {
    std::lock_guard<std::mutex> lock(self->m_);
    // Copied so that the handler runs without m_ held and may itself call Notes or SetSendHandler.
    handler = self->handler_;
  }
  const LRESULT answer = handler ? handler(note) : 0;
  self->Record(std::move(note));
  return answer;
}

void HostRecorder::Record(Note note) {
  {
    std::lock_guard<std::mutex> lock(m_);
    notes_.push_back(std::move(note));
  }
  cv_.notify_all();
}

bool HostRecorder::Flush(int timeoutMs) const {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(m_);
    ticket = ++flushPosted_;
  }
  if (!PostMessageA(hwnd_, kFlushMessage, static_cast<WPARAM>(ticket), 0)) return false;
  std::unique_lock<std::mutex> lock(m_);
  // A later marker will do as well: a wait for ticket 3 also ends when 4 has been seen.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return flushSeen_ >= ticket; });
}

void HostRecorder::SetSendHandler(SendHandler handler) {
  std::lock_guard<std::mutex> lock(m_);
  handler_ = std::move(handler);
}

std::vector<TAG_TASKOUTCOME> HostRecorder::Outcomes() const {
  std::vector<TAG_TASKOUTCOME> all;
  // Sent notes are left out because Proc does not fill in their outcome.
  for (const Note& n : Notes())
    if (n.message == WM_KVCMU && n.code == KVN_TASK_END && !n.sent) all.push_back(n.outcome);
  return all;
}

std::vector<Note> HostRecorder::Notes() const {
  std::lock_guard<std::mutex> lock(m_);
  return notes_;
}

void HostRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_);
  notes_.clear();
}

bool HostRecorder::WaitFor(const std::function<bool(const std::vector<Note>&)>& pred, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_);
  // pred runs with m_ held, so it must look at the vector it is given; calling Notes inside it
  // would deadlock. Notes already there count, so call Clear first to wait for a new one.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(notes_); });
}

bool HostRecorder::WaitForCode(int code, int timeoutMs, const std::string& fragment) const {
  return WaitFor(
      [&](const std::vector<Note>& notes) {
        // An empty fragment is found in every text, so by default the code alone decides.
        for (const Note& n : notes)
          if (n.code == code && n.text.find(fragment) != std::string::npos) return true;
        return false;
      },
      timeoutMs);
}

std::vector<std::string> HostRecorder::Texts(int code) const {
  std::vector<std::string> out;
  for (const Note& n : Notes())
    if (n.code == code) out.push_back(n.text);
  return out;
}

int HostRecorder::Count(int code) const {
  int count = 0;
  for (const Note& n : Notes()) count += n.code == code;
  return count;
}

}  // namespace kvtest
