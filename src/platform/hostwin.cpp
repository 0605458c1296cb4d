// Host windows: a handle, a window procedure and a message queue owned by the
// thread that created the window.
//
// Handles are opaque numbers that are never reused, so a handle kept after its
// window was destroyed is simply unknown: IsWindow answers false and posting
// to it fails. Every live window is in one registry; the queue of posted and
// sent messages belongs to the owner thread and serves all its windows.
//
// SendMessageA from another thread queues the message on the owner's queue and
// blocks until the owner's pump (GetHostMessage) has called the procedure.
// While blocked, the sender answers messages sent to its own windows, so two
// threads sending to each other do not dead-lock. A window that is destroyed,
// or whose owner thread ends, wakes its blocked senders with 0.
#include "platform/hostwin.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/support.h"

namespace {

struct ThreadQueue;

struct Window {
  uintptr_t id = 0;
  std::string title;
  WNDPROC proc = nullptr;
  void* user = nullptr;
  std::shared_ptr<ThreadQueue> owner;
};

// A message sent from another thread, waiting for the owner's answer. It lives
// on the sender's stack until done is set.
struct PendingSend {
  MSG msg;
  LRESULT result = 0;
  bool done = false;
  std::condition_variable* wake = nullptr;  // the sender's wait
};

struct ThreadQueue {
  std::thread::id thread;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<PendingSend*> sent;
  bool ended = false;
  // The owner sleeps in GetHostMessage waiting for a message. The first
  // post that finds it so clears it and wakes the owner; later posts until
  // the owner looks again have nobody to wake.
  bool pumpAsleep = false;
};

struct State {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<Window>> windows;
  uintptr_t nextId = 0x10000;
};

State& S() {
  static State* state = new State;  // outlives every thread's clean-up
  return *state;
}

HWND ToHandle(uintptr_t id) { return reinterpret_cast<HWND>(id); }
uintptr_t ToId(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// Caller holds S().mu.
std::shared_ptr<Window> FindLocked(HWND h) {
  auto it = S().windows.find(ToId(h));
  return it == S().windows.end() ? nullptr : it->second;
}

void Complete(PendingSend* p, LRESULT result) {
  p->result = result;
  p->done = true;
  p->wake->notify_all();
}

// Takes every message of window id out of q: posted ones go to dropped (their
// payloads are released by the caller, outside the lock), senders are woken
// with 0. Caller holds S().mu.
void DrainWindowLocked(ThreadQueue& q, uintptr_t id, std::vector<MSG>& dropped) {
  for (auto it = q.posted.begin(); it != q.posted.end();) {
    if (ToId(it->hwnd) == id) {
      dropped.push_back(*it);
      it = q.posted.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = q.sent.begin(); it != q.sent.end();) {
    if (ToId((*it)->msg.hwnd) == id) {
      Complete(*it, 0);
      it = q.sent.erase(it);
    } else {
      ++it;
    }
  }
}

std::atomic<void (*)(UINT, WPARAM, LPARAM)> gPayloadReleaser{nullptr};

void ReleaseDropped(const std::vector<MSG>& dropped) {
  void (*release)(UINT, WPARAM, LPARAM) = gPayloadReleaser.load(std::memory_order_acquire);
  if (!release) return;
  for (const MSG& m : dropped) release(m.message, m.wParam, m.lParam);
}

// When a thread that owns windows ends, its windows go with it.
struct ThreadHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~ThreadHolder() {
    if (!queue) return;
    std::vector<MSG> dropped;
    {
      std::lock_guard<std::mutex> lock(S().mu);
      queue->ended = true;
      for (auto it = S().windows.begin(); it != S().windows.end();) {
        if (it->second->owner == queue) {
          DrainWindowLocked(*queue, it->first, dropped);
          it = S().windows.erase(it);
        } else {
          ++it;
        }
      }
      for (PendingSend* p : queue->sent) Complete(p, 0);
      queue->sent.clear();
      for (const MSG& m : queue->posted) dropped.push_back(m);
      queue->posted.clear();
    }
    ReleaseDropped(dropped);
  }
};

thread_local ThreadHolder tlsHolder;

// The calling thread's queue, made on first use. Caller holds S().mu.
std::shared_ptr<ThreadQueue> MyQueueLocked() {
  if (!tlsHolder.queue) {
    tlsHolder.queue = std::make_shared<ThreadQueue>();
    tlsHolder.queue->thread = std::this_thread::get_id();
  }
  return tlsHolder.queue;
}

LRESULT CallProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    auto w = FindLocked(h);
    if (w) proc = w->proc;
  }
  return proc ? proc(h, message, wParam, lParam) : 0;
}

// Answers one message sent to a window of q from another thread, if any.
// Called with lock held; the procedure runs without it. True when one was
// answered.
bool AnswerOneSent(std::unique_lock<std::mutex>& lock, ThreadQueue& q) {
  if (q.sent.empty()) return false;
  PendingSend* p = q.sent.front();
  q.sent.pop_front();
  auto w = FindLocked(p->msg.hwnd);
  WNDPROC proc = w ? w->proc : nullptr;
  MSG m = p->msg;
  lock.unlock();
  LRESULT r = proc ? proc(m.hwnd, m.message, m.wParam, m.lParam) : 0;
  lock.lock();
  Complete(p, r);
  return true;
}

}  // namespace

HWND CreateHostWindow(const char* title, WNDPROC proc, void* user) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto w = std::make_shared<Window>();
  w->id = S().nextId;
  S().nextId += 0x10;
  w->title = title ? title : "";
  w->proc = proc;
  w->user = user;
  w->owner = MyQueueLocked();
  S().windows[w->id] = w;
  return ToHandle(w->id);
}

BOOL DestroyHostWindow(HWND hWnd) {
  std::vector<MSG> dropped;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    auto w = FindLocked(hWnd);
    if (!w) return 0;
    S().windows.erase(w->id);
    DrainWindowLocked(*w->owner, w->id, dropped);
    w->owner->cv.notify_all();  // a pump waiting for this window returns
  }
  ReleaseDropped(dropped);
  return 1;
}

void* GetWindowUserData(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto w = FindLocked(hWnd);
  return w ? w->user : nullptr;
}

BOOL PostMessageA(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Every worker posts here several times per packet: the registry lock is
  // held for the look-up and the queueing only, and the owner is woken after
  // it is free, and only when it sleeps waiting for messages.
  std::shared_ptr<ThreadQueue> wake;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    auto it = S().windows.find(ToId(hWnd));
    if (it == S().windows.end()) return 0;
    ThreadQueue& q = *it->second->owner;
    if (q.ended) return 0;
    q.posted.push_back(MSG{hWnd, message, wParam, lParam});
    if (q.pumpAsleep) {
      q.pumpAsleep = false;
      wake = it->second->owner;
    }
  }
  if (wake) wake->cv.notify_all();
  return 1;
}

LRESULT SendMessageA(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::unique_lock<std::mutex> lock(S().mu);
  auto w = FindLocked(hWnd);
  if (!w || w->owner->ended) return 0;
  if (w->owner->thread == std::this_thread::get_id()) {
    WNDPROC proc = w->proc;
    lock.unlock();
    return proc ? proc(hWnd, message, wParam, lParam) : 0;
  }
  // Another thread owns the window: queue and wait for the answer, answering
  // what is sent to this thread's own windows meanwhile.
  std::shared_ptr<ThreadQueue> mine = tlsHolder.queue;
  std::condition_variable localWake;
  PendingSend p;
  p.msg = MSG{hWnd, message, wParam, lParam};
  p.wake = mine ? &mine->cv : &localWake;
  w->owner->sent.push_back(&p);
  w->owner->cv.notify_all();
  w.reset();
  while (!p.done) {
    if (mine && AnswerOneSent(lock, *mine)) continue;
    p.wake->wait(lock);
  }
  return p.result;
}

BOOL IsWindow(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  return FindLocked(hWnd) != nullptr;
}

HWND FindWindowA(const char* /*className*/, const char* title) {
  std::lock_guard<std::mutex> lock(S().mu);
  for (const auto& [id, w] : S().windows) {  // oldest first
    if (!title || strcasecmp(w->title.c_str(), title) == 0) return ToHandle(id);
  }
  return nullptr;
}

int GetHostMessage(MSG* msg, HWND hWnd, int timeoutMs) {
  std::unique_lock<std::mutex> lock(S().mu);
  std::shared_ptr<ThreadQueue> q = MyQueueLocked();
  if (hWnd) {
    auto w = FindLocked(hWnd);
    if (!w || w->owner != q) return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  bool timedOut = false;
  for (;;) {
    while (AnswerOneSent(lock, *q)) {
    }
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (!hWnd || it->hwnd == hWnd) {
        if (msg) *msg = *it;
        q->posted.erase(it);
        return 1;
      }
    }
    if (hWnd && !FindLocked(hWnd)) return 0;  // destroyed while waiting
    if (timedOut) return 0;                   // after one last look
    q->pumpAsleep = true;
    if (timeoutMs < 0) {
      q->cv.wait(lock);
    } else if (q->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      timedOut = true;
    }
    q->pumpAsleep = false;
  }
}

int kv::HostWindowPendingSends(HWND hWnd) {
  std::lock_guard<std::mutex> lock(S().mu);
  auto w = FindLocked(hWnd);
  if (!w) return 0;
  int n = 0;
  for (const PendingSend* p : w->owner->sent) n += p->msg.hwnd == hWnd;
  return n;
}

LRESULT DispatchHostMessage(const MSG* msg) {
  if (!msg) return 0;
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

namespace kv {
void SetPayloadReleaser(void (*release)(UINT message, WPARAM wParam, LPARAM lParam)) {
  gPayloadReleaser.store(release, std::memory_order_release);
}
}  // namespace kv
