// Process-wide state of the library: the protocol lock, the exchange
// registry and its semaphore, the USB locks, and where the product keeps its
// files.
#include "platform/state.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/support.h"

namespace kv {

// The locks are function-local statics: they exist before the load sequence
// runs and outlive the unload, so a late caller never meets a dead mutex.
std::recursive_mutex& ProtocolLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

std::recursive_mutex& UsbOpenLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

std::recursive_mutex& UsbMonitorLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

// Slots go to waiters in the order they came: a release with someone
// waiting hands its slot straight to the oldest waiter and wakes that one
// thread only. A thread that comes while others wait queues behind them, so
// a channel that releases and at once asks again cannot take the slot back
// from under a woken waiter (which would wake it for nothing) nor starve it.
struct Semaphore::Impl {
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
  };
  using Granted = std::vector<std::shared_ptr<Waiter>>;
  std::mutex mutex;
  std::deque<std::shared_ptr<Waiter>> waiters;  // oldest first
  int count = 0;
  int maximum = 0;

  // Gives free slots to the oldest waiters (mutex held); they are woken by
  // Wake once the mutex is free, so that a woken thread does not at once
  // wait for it. A waiter whose time ran out meanwhile finds its grant under
  // the mutex and keeps the slot; the shared pointer keeps its condition
  // variable alive for the late notification.
  void Grant(Granted& granted) {
    while (count > 0 && !waiters.empty()) {
      std::shared_ptr<Waiter> w = std::move(waiters.front());
      waiters.pop_front();
      --count;
      w->granted = true;
      granted.push_back(std::move(w));
    }
  }
  static void Wake(const Granted& granted) {
    for (const auto& w : granted) w->wake.notify_one();
  }
};

Semaphore::Semaphore(int count) : impl_(std::make_shared<Impl>()) { Reset(count); }

void Semaphore::Reset(int count) {
  if (count < 0) count = 0;
  Impl::Granted granted;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->count = count;
    impl_->maximum = count;
    impl_->Grant(granted);
  }
  Impl::Wake(granted);
}

bool Semaphore::Acquire(int ms) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (impl_->count > 0 && impl_->waiters.empty()) {
    --impl_->count;
    return true;
  }
  if (ms == 0) return false;
  auto self = std::make_shared<Impl::Waiter>();
  impl_->waiters.push_back(self);
  auto granted = [&self] { return self->granted; };
  if (ms < 0) {
    self->wake.wait(lock, granted);
  } else if (!self->wake.wait_for(lock, std::chrono::milliseconds(ms), granted)) {
    // Not granted in time: leave the queue (grants are made under the
    // mutex, so none can come now).
    auto& q = impl_->waiters;
    q.erase(std::find(q.begin(), q.end(), self));
    return false;
  }
  return true;
}

void Semaphore::Release() {
  Impl::Granted granted;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    // A release beyond the maximum (after a Reset while slots were held) is
    // dropped, as a counting semaphore refuses to exceed its maximum count.
    if (impl_->count < impl_->maximum) {
      ++impl_->count;
      impl_->Grant(granted);
    }
  }
  Impl::Wake(granted);
}

int Semaphore::Available() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->count;
}

int Semaphore::Waiting() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return static_cast<int>(impl_->waiters.size());
}

ExchangeRegistry& Registry() {
  static ExchangeRegistry* registry = new ExchangeRegistry;
  return *registry;
}

// "COMn" (any case, n >= 1): n; otherwise 0.
static int ComPortNumber(const char* portName) {
  if (!portName || strncasecmp(portName, "COM", 3) != 0) return 0;
  const char* digits = portName + 3;
  if (*digits < '0' || *digits > '9') return 0;
  long n = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
    if (n > 1000000) return 0;
  }
  return static_cast<int>(n);
}

// Devices a host mapped for its own process (SetComPortDevice), by port
// number; they come before the "Ports" setting.
static std::mutex& MappedLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
static std::map<int, CString>& Mapped() {
  static auto* mapped = new std::map<int, CString>;
  return *mapped;
}

}  // namespace kv

int SetComPortDevice(const char* portName, const char* device) {
  const int n = kv::ComPortNumber(portName);
  if (n < 1) return 0;
  std::lock_guard<std::mutex> lock(kv::MappedLock());
  if (device && *device)
    kv::Mapped()[n] = device;
  else
    kv::Mapped().erase(n);
  return 1;
}

namespace kv {

CString ResolveComDevice(const char* portName) {
  int n = ComPortNumber(portName);
  if (n < 1) return CString();
  {
    std::lock_guard<std::mutex> lock(MappedLock());
    auto it = Mapped().find(n);
    if (it != Mapped().end()) return it->second;
  }
  if (theReg) {
    CString key = "COM" + std::to_string(n);
    CString device = theReg->GetString("Ports", key.c_str(), "");
    if (!device.empty()) return device;
  }
  return "/dev/ttyS" + std::to_string(n - 1);
}

static CString EnvOr(const char* name) {
  const char* value = getenv(name);
  return (value && *value) ? CString(value) : CString();
}

// KVCOMM_HOME, else $<xdgVar>/kvcomm, else $HOME/<fallback>/kvcomm when HOME
// names an existing directory; else empty. The library makes the folders
// below a home, never the home itself.
static CString Folder(const char* xdgVar, const char* fallback) {
  CString home = EnvOr("KVCOMM_HOME");
  if (!home.empty()) return home;
  CString xdg = EnvOr(xdgVar);
  if (!xdg.empty()) return xdg + "/kvcomm";
  CString user = EnvOr("HOME");
  struct stat st;
  if (user.empty() || stat(user.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return CString();
  return user + "/" + fallback + "/kvcomm";
}

CString ProductFolder() { return Folder("XDG_CONFIG_HOME", ".config"); }

CString StateFolder() { return Folder("XDG_STATE_HOME", ".local/state"); }

}  // namespace kv

// The settings store and the library log; made and deleted by the load
// sequence (base/startup.cpp).
CAppProfile* theReg = nullptr;
CAppLogfile* _gLog = nullptr;

namespace {
std::atomic<void (*)()> gFirstUse{nullptr};
}  // namespace

namespace kv {
void SetFirstUseRoutine(void (*routine)()) { gFirstUse.store(routine, std::memory_order_release); }

void StartOnFirstUse() {
  if (void (*routine)() = gFirstUse.load(std::memory_order_acquire)) routine();
}
}  // namespace kv
