// HostRecorder: a host window owned by a thread of its own that records
// every notification it receives. Text records (3205 to 3209) and the 204/300
// records are decoded into the note and released as a host must; messages
// sent synchronously are answered by an optional handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvcmu/kvcmu.h"

namespace kvtest {

// One notification as the host window saw it.
struct Note {
  UINT message = 0;
  int code = 0;        // wParam
  LPARAM lParam = 0;   // as posted (records are released after recording)
  std::string text;    // text of a record (3205..3209, 204, 300, 240, 241), else empty
  uint32_t value = 0;  // the 32-bit value of a 204, 300 or 240 record
  bool sent = false;   // delivered synchronously (SendMessageA)
  // A posted task end (2): the task's outcome, taken as a host takes it.
  TAG_TASKOUTCOME outcome{};
};

// A host window owned by a thread of its own, recording what arrives.
class HostRecorder {
 public:
  // Answers synchronous messages; without one they are answered 0.
  using SendHandler = std::function<LRESULT(const Note&)>;

  explicit HostRecorder(const char* title = "kvtest host");
  ~HostRecorder();
  HostRecorder(const HostRecorder&) = delete;
  HostRecorder& operator=(const HostRecorder&) = delete;

  HWND Window() const { return hwnd_; }
  void SetSendHandler(SendHandler handler);

  // Waits until every message posted to the window before this call has
  // been handled (a marker posted behind them has come through).
  bool Flush(int timeoutMs = 10000) const;

  std::vector<Note> Notes() const;
  void Clear();
  // Waits until pred holds for the notes so far; the last outcome.
  bool WaitFor(const std::function<bool(const std::vector<Note>&)>& pred, int timeoutMs) const;
  // Waits for a notification with this code (and, if given, a text holding
  // fragment).
  bool WaitForCode(int code, int timeoutMs, const std::string& fragment = "") const;
  // Texts of the notifications with this code, in order.
  std::vector<std::string> Texts(int code) const;
  // The outcomes of the ended tasks, in order.
  std::vector<TAG_TASKOUTCOME> Outcomes() const;
  int Count(int code) const;

 private:
  static LRESULT Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  void Pump();
  void Record(Note note);

  HWND hwnd_ = nullptr;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Note> notes_;
  SendHandler handler_;
  mutable uint64_t flushPosted_ = 0;  // markers posted, under m_
  uint64_t flushSeen_ = 0;            // markers handled, under m_
};

// Joins texts for failure messages: "a | b | c".
std::string Join(const std::vector<std::string>& texts);

}  // namespace kvtest
