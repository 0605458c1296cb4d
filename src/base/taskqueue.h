// The task queue of a thread channel, shared by task submission (base) and
// the worker (engine): the wake-up event, the queue lock and the list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "kvcmu/kvcmu.h"

struct KvEvent {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;

  void Set() {
    {
      std::lock_guard<std::mutex> lock(m);
      signalled = true;
    }
    cv.notify_one();
  }
  // Auto-reset: true when signalled within ms (the signal is consumed).
  bool Wait(int ms) {
    std::unique_lock<std::mutex> lock(m);
    const bool got = cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled; });
    signalled = false;
    return got;
  }
};

struct KvLock {
  std::recursive_mutex m;
};

struct KvTaskList {
  std::deque<TAG_CMUTASK*> tasks;
  size_t published = 0;  // tasks at the head that KickTaskQueue has released to the worker
};

using QueueGuard = std::lock_guard<std::recursive_mutex>;

// Whether code is a refresh task ("refresh dir", "refresh host dir").
inline bool IsRefresh(int code) { return code == KVN_REFRESH_DIR || code == KVN_REFRESH_HOST_DIR; }

// The id of the newest task submitted in the process.
int LastSubmittedTaskId();
