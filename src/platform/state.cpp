// Process-wide state of the library: the protocol lock, the exchange
// registry and its semaphore, the USB locks, and where the product keeps its
// files.
#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "internal.h"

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

struct Semaphore::Impl {
  std::mutex mutex;
  std::condition_variable freed;
  int count = 0;
  int maximum = 0;
};

Semaphore::Semaphore(int count) : impl_(std::make_shared<Impl>()) { Reset(count); }

void Semaphore::Reset(int count) {
  if (count < 0) count = 0;
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->count = count;
  impl_->maximum = count;
  impl_->freed.notify_all();
}

bool Semaphore::Acquire(int ms) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  auto available = [this] { return impl_->count > 0; };
  if (ms < 0) {
    impl_->freed.wait(lock, available);
  } else if (!impl_->freed.wait_for(lock, std::chrono::milliseconds(ms), available)) {
    return false;
  }
  --impl_->count;
  return true;
}

void Semaphore::Release() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // A release beyond the maximum (after a Reset while slots were held) is
  // dropped, as a counting semaphore refuses to exceed its maximum count.
  if (impl_->count < impl_->maximum) {
    ++impl_->count;
    impl_->freed.notify_one();
  }
}

int Semaphore::Available() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->count;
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

CString ResolveComDevice(const char* portName) {
  int n = ComPortNumber(portName);
  if (n < 1) return CString();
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
