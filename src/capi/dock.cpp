// The C interface's dock (kvcmu_c.h): the library's dock service behind
// numbers in a guarded table, its events copied into plain records.
#include "kvcmu/dock.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/taskrecord.h"
#include "capi/capi_internal.h"
#include "kvcmu/kvcmu_c.h"

using kvcapi::Fail;
using kvcapi::Ok;

namespace {

struct Dock {
  std::unique_ptr<KvDock> dock;
  std::atomic<bool> closing{false};
};

std::mutex& TableLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<uintptr_t, std::shared_ptr<Dock>>& Table() {
  static auto* t = new std::map<uintptr_t, std::shared_ptr<Dock>>;
  return *t;
}

// Docks from their open to the end of their close: the library's home stays
// while one serves.
std::atomic<size_t> gLive{0};

std::shared_ptr<Dock> Find(kvcmu_dock* handle, const char* what) {
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it != Table().end()) return it->second;
  Fail(KVCMU_ERR_HANDLE, handle ? "%s: no such dock (closed, or never opened)" : "%s: the dock handle is NULL", what);
  return nullptr;
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  CopyTextField(field, N, text.c_str());
}

void Fill(kvcmu_dock_event* out, const KvDockEvent& e) {
  *out = kvcmu_dock_event{};
  out->kind = e.kind;
  Put(out->device.tty, e.device.tty);
  Put(out->device.usb_path, e.device.usbPath);
  Put(out->device.serial, e.device.serial);
  out->device.vendor = e.device.vendor;
  out->device.product = e.device.product;
  const KvDocking& r = e.docking;
  Put(out->docking, r.id);
  Put(out->cradle, r.cradle);
  Put(out->tty, r.tty);
  Put(out->port, r.port);
  Put(out->model, r.model);
  Put(out->portable_id, r.portableId);
  Put(out->batch, r.batch);
  Put(out->chosen_by, r.chosenBy);
  Put(out->outcome, r.outcome);
  Put(out->reason, e.kind == KV_DOCK_NOTICE ? e.text : r.reason);
  out->error = e.error ? 1 : 0;
  out->bytes_down = r.BytesDown();
  out->bytes_up = r.BytesUp();
  out->statements = static_cast<int>(r.statements.size());
  for (const KvDockStatement& s : r.statements) out->failed += s.outcome == KV_BATCH_FAILED;
  const KvDockStatement& s = e.statement;
  kvcmu_dock_statement& st = out->statement;
  st.line = s.line;
  Put(st.text, s.text);
  st.outcome = s.outcome;
  st.errors = s.errors;
  st.direction = s.direction;
  st.bytes = s.bytes;
  st.end = s.ended.nEnd;
  st.skip = s.ended.nSkip;
  st.reason = s.ended.nReason;
  Put(st.reason_text, s.reason);
}

}  // namespace

size_t kvcapi::OpenDocks() { return gLive.load(); }

extern "C" {

kvcmu_dock* kvcmu_dock_open(const char* config_file, const char* state_dir) {
  if (!kvcapi::TextFits("kvcmu_dock_open: the configuration file", config_file, 4096, true) ||
      !kvcapi::TextFits("kvcmu_dock_open: the state folder", state_dir, 4096, true))
    return nullptr;
  auto d = std::make_shared<Dock>();
  std::string error;
  d->dock = KvDock::Start(config_file, state_dir, &error);
  if (!d->dock) {
    Fail(KVCMU_ERR_ARGUMENT, "kvcmu_dock_open: %s", error.c_str());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(TableLock());
  ++gLive;
  static uintptr_t next = 0x4b580000;  // numbers that no pointer of this process is mistaken for
  const uintptr_t id = ++next;
  Table()[id] = d;
  Ok();
  return reinterpret_cast<kvcmu_dock*>(id);
}

int kvcmu_dock_next(kvcmu_dock* handle, kvcmu_dock_event* out, int timeout_ms) {
  if (!out) {
    Fail(KVCMU_ERR_ARGUMENT, "kvcmu_dock_next: the record is NULL");
    return -1;
  }
  std::shared_ptr<Dock> d = Find(handle, "kvcmu_dock_next");
  if (!d) return -1;
  // Waits in short slices, so that a close from another thread ends it.
  int left = timeout_ms;
  for (;;) {
    if (d->closing.load()) {
      Fail(KVCMU_ERR_CLOSED, "kvcmu_dock_next: the dock was closed");
      return -1;
    }
    const int slice = timeout_ms < 0 || left > 200 ? 200 : left;
    KvDockEvent e;
    if (d->dock->Next(&e, slice)) {
      Fill(out, e);
      Ok();
      return 1;
    }
    if (d->dock->Stopped() && !d->dock->Next(&e, 0)) {
      Ok();
      return -1;
    }
    if (timeout_ms >= 0 && (left -= slice) <= 0) {
      Ok();
      return 0;
    }
  }
}

int kvcmu_dock_reload(kvcmu_dock* handle) {
  std::shared_ptr<Dock> d = Find(handle, "kvcmu_dock_reload");
  if (!d) return 0;
  std::string error;
  if (!d->dock->Reload(&error)) return Fail(KVCMU_ERR_ARGUMENT, "kvcmu_dock_reload: %s", error.c_str());
  Ok();
  return 1;
}

int kvcmu_dock_stop(kvcmu_dock* handle) {
  std::shared_ptr<Dock> d = Find(handle, "kvcmu_dock_stop");
  if (!d) return 0;
  d->dock->Stop();
  Ok();
  return 1;
}

int kvcmu_dock_close(kvcmu_dock* handle) {
  std::shared_ptr<Dock> d;
  {
    std::lock_guard<std::mutex> lock(TableLock());
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it != Table().end()) {
      d = it->second;
      Table().erase(it);
    }
  }
  if (!d)
    return Fail(KVCMU_ERR_HANDLE, handle ? "kvcmu_dock_close: no such dock (closed before, or never opened)"
                                         : "kvcmu_dock_close: the dock handle is NULL");
  d->closing.store(true);
  d->dock->Stop();
  // The dockings end and their reports are written; what they tell is
  // dropped.
  while (!d->dock->Stopped()) d->dock->Next(nullptr, 200);
  --gLive;
  Ok();
  return 1;  // freed when a waiter still in kvcmu_dock_next lets go
}

}  // extern "C"
