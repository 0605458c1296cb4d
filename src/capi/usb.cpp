// The C interface's USB calls (kvcmu_c.h): the present portables and a
// watch of arrivals and removals, its handles numbers in a guarded table.
#include "kvcmu/usb.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/taskrecord.h"
#include "capi/capi_internal.h"
#include "kvcmu/kvcmu_c.h"

using kvcapi::Fail;
using kvcapi::Ok;

namespace {

struct Watch {
  std::mutex m;  // one waiter at a time
  KvUsbWatch watch;
  std::deque<KvUsbChange> pending;
  std::atomic<bool> closing{false};
};

std::mutex& TableLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<uintptr_t, std::shared_ptr<Watch>>& Table() {
  static auto* t = new std::map<uintptr_t, std::shared_ptr<Watch>>;
  return *t;
}

void Fill(kvcmu_usb_device* out, const KvUsbDevice& d, int index) {
  *out = kvcmu_usb_device{};
  CopyTextField(out->port, sizeof out->port, GetUSBPortName(index).c_str());
  CopyTextField(out->tty, sizeof out->tty, d.tty.c_str());
  CopyTextField(out->usb_path, sizeof out->usb_path, d.usbPath.c_str());
  CopyTextField(out->serial, sizeof out->serial, d.serial.c_str());
  out->vendor = d.vendor;
  out->product = d.product;
}

}  // namespace

extern "C" {

int kvcmu_usb_list(kvcmu_usb_device* out, int max) {
  if (max > 0 && !out) {
    Fail(KVCMU_ERR_ARGUMENT, "kvcmu_usb_list: the records are NULL");
    return -1;
  }
  KvUsbDeviceSet set;
  if (!KvGetUSBDevices(&set)) {
    Fail(KVCMU_ERR_USB, "kvcmu_usb_list: the USB devices cannot be read (%s)", KvGetUSBSource().c_str());
    return -1;
  }
  for (int i = 0; i < max && i < static_cast<int>(set.size()); ++i) Fill(&out[i], set[i], i);
  Ok();
  return static_cast<int>(set.size());
}

kvcmu_usb_watch* kvcmu_usb_watch_open(void) {
  auto w = std::make_shared<Watch>();
  std::string error;
  if (!w->watch.Start(&error)) {
    Fail(KVCMU_ERR_USB, "kvcmu_usb_watch_open: %s", error.c_str());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(TableLock());
  static uintptr_t next = 0x4b570000;
  const uintptr_t id = ++next;
  Table()[id] = w;
  Ok();
  return reinterpret_cast<kvcmu_usb_watch*>(id);
}

int kvcmu_usb_watch_next(kvcmu_usb_watch* handle, kvcmu_usb_change* out, int timeout_ms) {
  if (!out) {
    Fail(KVCMU_ERR_ARGUMENT, "kvcmu_usb_watch_next: the record is NULL");
    return -1;
  }
  std::shared_ptr<Watch> w;
  {
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it != Table().end()) w = it->second;
  }
  if (!w) {
    Fail(KVCMU_ERR_HANDLE, "kvcmu_usb_watch_next: no such watch (closed, or never opened)");
    return -1;
  }
  std::lock_guard<std::mutex> lock(w->m);
  // Waits in short slices, so that a close from another thread ends it.
  int left = timeout_ms;
  while (w->pending.empty()) {
    if (w->closing.load()) {
      Fail(KVCMU_ERR_CLOSED, "kvcmu_usb_watch_next: the watch was closed");
      return -1;
    }
    if (timeout_ms >= 0 && left <= 0) {
      Ok();
      return 0;
    }
    const int slice = timeout_ms < 0 || left > 200 ? 200 : left;
    for (KvUsbChange& c : w->watch.Wait(slice)) w->pending.push_back(std::move(c));
    if (timeout_ms >= 0) left -= slice;
  }
  const KvUsbChange c = w->pending.front();
  w->pending.pop_front();
  *out = kvcmu_usb_change{};
  out->arrived = c.arrived ? 1 : 0;
  // The index a device has among those present now (arrivals); -1 after a
  // removal gives no USB port name.
  int index = -1;
  const KvUsbDeviceSet& present = w->watch.Present();
  for (size_t i = 0; i < present.size(); ++i)
    if (present[i].tty == c.device.tty) index = static_cast<int>(i);
  Fill(&out->device, c.device, index < 0 ? 0 : index);
  if (index < 0) out->device.port[0] = '\0';
  Ok();
  return 1;
}

int kvcmu_usb_watch_close(kvcmu_usb_watch* handle) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it != Table().end()) {
      w = it->second;
      Table().erase(it);
    }
  }
  if (!w) return Fail(KVCMU_ERR_HANDLE, "kvcmu_usb_watch_close: no such watch (closed before, or never opened)");
  w->closing.store(true);
  Ok();
  return 1;  // freed when a waiter still in kvcmu_usb_watch_next lets go
}

}  // extern "C"
