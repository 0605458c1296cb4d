// StoreNotices records what the settings store tells its notice hook while
// it lives (the hook is the process's: one recorder at a time).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kvcmu/platform.h"

namespace kvtest {

class StoreNotices {
 public:
  StoreNotices() { SetStoreNoticeHook(&Take, this); }
  ~StoreNotices() { SetStoreNoticeHook(nullptr, nullptr); }
  StoreNotices(const StoreNotices&) = delete;
  StoreNotices& operator=(const StoreNotices&) = delete;
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_);
    return texts_;
  }

 private:
  static void Take(const char* text, void* user) {
    auto* self = static_cast<StoreNotices*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->texts_.push_back(text);
  }
  std::mutex m_;
  std::vector<std::string> texts_;
};

}  // namespace kvtest
