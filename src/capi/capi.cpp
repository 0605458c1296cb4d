// The C interface (kvcmu_c.h): a thread channel with a host window of its
// own, whose notifications are copied into plain records and released.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/support.h"
#include "base/notify.h"
#include "base/taskrecord.h"
#include "kvcmu/kvcmu_c.h"

struct kvcmu_channel {
  HWND hwnd = nullptr;
  TAG_CMUPARAMS* params = nullptr;
  CAppLogfile* log = nullptr;
  std::deque<kvcmu_notification> queue;
  int model = 0;
};

namespace {

unsigned long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

void Push(kvcmu_channel* ch, int code, bool sent, long long value, const char* text) {
  kvcmu_notification n{};
  n.code = code;
  n.sent = sent ? 1 : 0;
  n.value = value;
  if (text) CopyTextField(n.text, sizeof n.text, text);
  ch->queue.push_back(n);
}

int32_t Int32At(LPARAM record, size_t offset) {
  int32_t v = 0;
  memcpy(&v, reinterpret_cast<const char*>(record) + offset, sizeof v);
  return v;
}

// Turns one WM_KVCMU message into notifications. Posted payloads are
// released by the caller; sent ones live only during the call.
void Take(kvcmu_channel* ch, WPARAM wParam, LPARAM lParam, bool sent) {
  const int code = static_cast<int>(wParam);
  switch (code) {
    case KVN_ERROR:
    case KVN_REPORT:
    case KVN_STATUS0:
    case KVN_STATUS1:
    case KVN_STATUS:
      Push(ch, code, sent, 0, lParam ? reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText : nullptr);
      return;
    case KVN_CONNECTED:  // model ID at bytes 4-7, title from byte 16
      if (lParam) ch->model = Int32At(lParam, 4);
      Push(ch, code, sent, lParam ? ch->model : 0,
           lParam ? reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText : nullptr);
      return;
    case KVN_ADDRESS_FOUND:  // address at bytes 4-7
      Push(ch, code, sent, lParam ? Int32At(lParam, 4) : 0, nullptr);
      return;
    case KVN_DIR_CHAIN: {  // head: result and caller value; then one block per entry
      const auto* head = reinterpret_cast<const TAG_DIRBLOCK*>(lParam);
      Push(ch, code, sent, head ? head->lChannel : 0, nullptr);
      for (const TAG_DIRBLOCK* b = head ? head->pNext : nullptr; b; b = b->pNext)
        Push(ch, static_cast<int>(b->nCode), sent, 0, b->szText);
      return;
    }
    case KVN_PORTABLE_INFO:
    case KVN_DISK_LINE:
      // A disk line in a host record carries its code in its first 32
      // bits; one of a listing is a listing block, which has 0 there.
      if (lParam && Int32At(lParam, 0) != 0) {
        Push(ch, code, sent, 0, reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText);
        return;
      }
      [[fallthrough]];
    case KVN_DIR_104:
    case KVN_DIR_105:
    case KVN_DIR_106:
    case KVN_DIR_109:
    case KVN_DIR_111:
    case KVN_DIR_112:
      Push(ch, code, sent, 0, lParam ? reinterpret_cast<const TAG_DIRBLOCK*>(lParam)->szText : nullptr);
      return;
    case KVN_REFRESH_DIR:
    case KVN_REFRESH_HOST_DIR: {
      const auto* task = reinterpret_cast<const TAG_CMUTASK*>(lParam);
      Push(ch, code, sent, task ? task->lCallerValue : 0, task ? task->szFirstName : nullptr);
      return;
    }
    case KVN_TASK_START:
    case KVN_TASK_END:
    case KVN_BATCH:
      Push(ch, code, sent, 0, nullptr);  // lParam is a pointer of the library
      return;
    default:
      Push(ch, code, sent, static_cast<long long>(lParam), nullptr);
      return;
  }
}

LRESULT Proc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Only messages sent from the worker reach the procedure: posted ones are
  // taken by kvcmu_next without dispatching.
  auto* ch = static_cast<kvcmu_channel*>(GetWindowUserData(hWnd));
  if (ch && message == WM_KVCMU) Take(ch, wParam, lParam, true);
  return 1;
}

// Takes the next posted message, waiting up to ms; false when none came.
bool PumpOnce(kvcmu_channel* ch, int ms) {
  MSG m;
  if (!GetHostMessage(&m, ch->hwnd, ms)) return false;
  if (m.message == WM_KVCMU) {
    Take(ch, m.wParam, m.lParam, false);
    kv::ReleaseMessagePayload(m.message, m.wParam, m.lParam);
  }
  return true;
}

}  // namespace

extern "C" {

const char* kvcmu_version(void) { return KVCMU_VERSION; }

int kvcmu_set_home(const char* dir) {
  if (!dir || !*dir) return 0;
  if (setenv("KVCOMM_HOME", dir, 1) != 0) return 0;
  KvLibraryUnload();
  return KvLibraryLoad();
}

int kvcmu_set_setting(const char* section, const char* key, const char* value) {
  return theReg && theReg->WriteString(section, key, value) ? 1 : 0;
}

int kvcmu_set_setting_int(const char* section, const char* key, unsigned int value) {
  return theReg && theReg->WriteInt(section, key, value) ? 1 : 0;
}

int kvcmu_set_port_device(const char* port, const char* device) { return SetComPortDevice(port, device); }

int kvcmu_get_setting(const char* section, const char* key, const char* def, char* buffer, int size) {
  CString value = theReg ? theReg->GetString(section, key, def) : CString(def ? def : "");
  if (buffer && size > 0) CopyTextField(buffer, static_cast<size_t>(size), value.c_str());
  return static_cast<int>(value.size());
}

unsigned int kvcmu_get_setting_int(const char* section, const char* key, unsigned int def) {
  return theReg ? theReg->GetInt(section, key, def) : def;
}

kvcmu_channel* kvcmu_open(const char* port, const char* portable_path) {
  if (!port || !portable_path) return nullptr;
  auto* ch = new kvcmu_channel;
  ch->hwnd = CreateHostWindow("kvcmu", Proc, ch);
  ch->log = new CAppLogfile(GetLogFileName(port).c_str());
  ch->log->Enable(theReg && theReg->GetInt("Settings", "LOGENABLE", 0) != 0);
  ch->params = CreateThreadChannel(ch->hwnd, port, portable_path, ch->log);
  if (!ch->params) {
    kvcmu_close(ch);
    return nullptr;
  }
  return ch;
}

int kvcmu_download(kvcmu_channel* ch, const char* pc_file, const char* portable_path, const char* options) {
  return ch ? DownloadFile(ch->params, pc_file, portable_path, options, nullptr) : 0;
}

int kvcmu_upload(kvcmu_channel* ch, const char* portable_path, const char* pc_file, const char* options) {
  return ch ? UploadFile(ch->params, portable_path, pc_file, options, nullptr) : 0;
}

int kvcmu_list_dir(kvcmu_channel* ch, const char* portable_dir) {
  // GetPortableDir answers 0 in every case; a path it would refuse is told
  // apart here.
  if (!ch || !portable_dir || strlen(portable_dir) >= 260 || !IsPortablePath(portable_dir, nullptr)) return 0;
  GetPortableDir(ch->params, portable_dir, nullptr);
  return 1;
}

int kvcmu_delete_file(kvcmu_channel* ch, const char* portable_path) {
  return ch ? DeletePortableFile(ch->params, portable_path, nullptr) : 0;
}

int kvcmu_run(kvcmu_channel* ch, const char* portable_path) {
  return ch ? RunPortableApp(ch->params, portable_path) : 0;
}

int kvcmu_stop(kvcmu_channel* ch) { return ch ? StopChannelTask(ch->params) : 0; }

int kvcmu_busy(kvcmu_channel* ch) { return ch && IsChannelBusy(ch->params) ? 1 : 0; }

int kvcmu_connected(kvcmu_channel* ch) { return ch && ch->model != 0 && VerifyCPS(ch->params, nullptr) ? 1 : 0; }

int kvcmu_model(kvcmu_channel* ch) { return ch ? ch->model : 0; }

const char* kvcmu_model_name(int model) { return GetPortableModelName(static_cast<unsigned int>(model)); }

const char* kvcmu_code_name(int code) {
  switch (code) {
    case KVN_TASK_START: return "task-start";
    case KVN_TASK_END: return "task-end";
    case KVN_BATCH_SIGNAL: return "batch-signal";
    case KVN_BATCH: return "batch";
    case KVN_ERROR: return "error";
    case KVN_REPORT: return "report";
    case KVN_STATUS0: return "status0";
    case KVN_STATUS1: return "status1";
    case KVN_STATUS: return "status";
    case KVN_PROGRESS_RANGE: return "progress-range";
    case KVN_PROGRESS_POS: return "progress-pos";
    case KVN_SEND_ACTIVITY: return "send-activity";
    case KVN_RECV_ACTIVITY: return "receive-activity";
    case KVN_ACTIVITY_UPDATE: return "activity";
    case KVN_EXCHANGE_END: return "exchange-end";
    case KVN_PACKET_SENT: return "packet-sent";
    case KVN_ADDRESS_FOUND: return "address";
    case KVN_CONNECTED: return "connected";
    case KVN_DIR_CHAIN: return "dir-chain";
    case KVN_PORTABLE_INFO: return "disk";
    case KVN_DIR_104: return "dir-folder";
    case KVN_DIR_105: return "dir-file";
    case KVN_DIR_106: return "dir-empty";
    case KVN_DIR_109: return "dir-begin";
    case KVN_DIR_111: return "dir-ram";
    case KVN_DIR_112: return "dir-rom";
    case KVN_DISK_LINE: return "disk-line";
    case KVN_FILE_DELETED: return "file-deleted";
    case KVN_REFRESH_DIR: return "refresh-dir";
    case KVN_REFRESH_HOST_DIR: return "refresh-host-dir";
    default: return "other";
  }
}

int kvcmu_next(kvcmu_channel* ch, kvcmu_notification* out, int timeout_ms) {
  if (!ch || !out) return -1;
  const unsigned long long start = NowMs();
  for (;;) {
    if (!ch->queue.empty()) {
      *out = ch->queue.front();
      ch->queue.pop_front();
      return 1;
    }
    const bool busy = IsChannelBusy(ch->params);
    // While busy, wait in short slices so that the end of the work is seen;
    // once idle, one short look for what the worker posted just before.
    int slice = busy ? 50 : 20;
    if (busy && timeout_ms >= 0) {
      const long long left = timeout_ms - static_cast<long long>(NowMs() - start);
      if (left <= 0) {
        if (PumpOnce(ch, 0)) continue;  // what has come already, without waiting
        return 0;
      }
      if (left < slice) slice = static_cast<int>(left);
    }
    if (!PumpOnce(ch, slice) && !busy && ch->queue.empty()) return -1;
  }
}

void kvcmu_close(kvcmu_channel* ch) {
  if (!ch) return;
  if (ch->params) {
    // The worker may be waiting for this thread to answer a sent message:
    // keep answering until it has stopped, then free the channel.
    ShutdownThreadChannel(ch->params);
    const unsigned long long start = NowMs();
    while (IsChannelBusy(ch->params) && NowMs() - start < 30000) PumpOnce(ch, 50);
    DeleteThreadChannel(ch->params);
  }
  if (ch->hwnd) {
    while (PumpOnce(ch, 0)) {
    }
    DestroyHostWindow(ch->hwnd);
  }
  delete ch->log;
  delete ch;
}

}  // extern "C"
