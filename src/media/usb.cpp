// The USB medium: port names "USBn", opening and closing a USB portable's
// tty with the settle time between them, the device list and the monitor
// thread that turns the notifier's records into host notifications.
#include "media/usb.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/notify.h"
#include "media/portlock.h"
#include "media/usb_enum.h"
#include "platform/clock.h"
#include "platform/state.h"
#include "platform/support.h"

namespace {

const char kCompany[] = KV_USB_NOTIFY_COMPANY;
const char kOwnProduct[] = "KVComm Manager";

DWORD Tick() { return kv::SeamNow(); }
void Wait(DWORD ms) { kv::SeamSleep(ms); }

// The last USB open or close, guarded by the USB open lock.
DWORD gLastOpenClose = 0;
bool gOpenedOrClosed = false;

// Waits the full settle time when the last open or close was less than
// that ago. Under the USB open lock.
void Settle() {
  if (gOpenedOrClosed && static_cast<DWORD>(Tick() - gLastOpenClose) < static_cast<DWORD>(KV_USB_SETTLE_MS))
    Wait(KV_USB_SETTLE_MS);
}

void Touch() {
  const int saved = errno;
  gLastOpenClose = Tick();
  gOpenedOrClosed = true;
  errno = saved;
}

void CopyPath(char* out, const std::string& path) {
  if (!out) return;
  std::snprintf(out, KV_USB_PATH_MAX, "%s", path.c_str());
}

// A byte pipe: raw input and output, the speed as the driver set it.
void MakeRaw(int fd) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return;
  const speed_t in = cfgetispeed(&tio), out = cfgetospeed(&tio);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, in);
  cfsetospeed(&tio, out);
  tcsetattr(fd, TCSANOW, &tio);
}

TAG_USBDEVICELIST gDeviceList;

struct MonitorRequest {
  HWND host;
  int command;
  LPARAM parameter;
};

// The monitor: its waiting requests (newest first) and whether its thread
// runs, guarded by the USB monitor lock; the notifier window is used by the
// monitor thread only.
struct Monitor {
  CPtrStack requests;
  bool running = false;
  HWND notifier = nullptr;
};

Monitor& TheMonitor() {
  static Monitor* monitor = new Monitor;
  return *monitor;
}

void PostRecord(HWND host, int code, int index, const char* path) {
  TAG_HOSTRECORD* record = AllocHostRecord(code);
  if (!record) return;
  if (index >= 0) std::memcpy(record->reserved, &index, sizeof index);
  std::snprintf(record->szText, sizeof record->szText, "%s", path ? path : "");
  if (!PostMessageA(host, WM_KVCMU, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(record)))
    ReleaseHostRecord(reinterpret_cast<LPARAM>(record));
}

void Post(HWND host, int code, LPARAM value) { PostMessageA(host, WM_KVCMU, static_cast<WPARAM>(code), value); }

void ReachNotifier(Monitor& m, HWND host) {
  if (m.notifier && IsWindow(m.notifier)) return;
  HWND found = FindWindowA(nullptr, KV_USB_NOTIFIER_TITLE);
  if (found) {
    m.notifier = found;
    PostMessageA(found, WM_KVUSB_NOTIFIER, KV_USBCMD_NOTIFIER, reinterpret_cast<LPARAM>(host));
    return;
  }
  m.notifier = nullptr;
  // Asked again through the host, at most once a second.
  Wait(1000);
  Post(host, KVN_USB_REISSUE, KV_USBCMD_NOTIFIER);
}

void Execute(Monitor& m, const MonitorRequest& r) {
  int command = r.command;
  if (command == KV_USBCMD_REISSUE) {
    command = static_cast<int>(r.parameter);
    if (command == KV_USBCMD_NOTIFY_ARRIVAL || command == KV_USBCMD_NOTIFY_REMOVAL) return;
  }
  const bool arrival = command == KV_USBCMD_NOTIFY_ARRIVAL || command == KV_USBCMD_ARRIVAL;
  const bool removal = command == KV_USBCMD_NOTIFY_REMOVAL || command == KV_USBCMD_REMOVAL;
  if (command == KV_USBCMD_NOTIFIER) {
    ReachNotifier(m, r.host);
  } else if (command == KV_USBCMD_DEVLIST) {
    std::memset(&gDeviceList, 0, sizeof gDeviceList);
    EnumUSBDevices(r.host, KV_USBCMD_DEVLIST, nullptr);
    Post(r.host, KVN_USB_DEVLIST, reinterpret_cast<LPARAM>(&gDeviceList));
  } else if (arrival || removal) {
    char path[KV_USB_PATH_MAX];
    BOOL arrived = 0;
    if (!GetUSBDevnameFromNotify(static_cast<int>(r.parameter), path, &arrived) || (arrived != 0) != arrival) return;
    if (arrival)
      EnumUSBDevices(r.host, KV_USBCMD_ARRIVAL, path);
    else
      PostRecord(r.host, KVN_USB_REMOVED, -1, path);
    Post(r.host, KVN_USB_REISSUE, KV_USBCMD_DEVLIST);
  } else if (command == KV_USBCMD_LISTING) {
    EnumUSBDevices(r.host, KV_USBCMD_LISTING, nullptr);
    Post(r.host, KVN_USB_LISTING, -1);
  }
}

void USBMonitorThread(Monitor* m) {
  // One step above normal priority where the system allows it.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice > -1) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice - 1);
  HWND last = nullptr;
  for (;;) {
    MonitorRequest* r;
    {
      std::lock_guard<std::recursive_mutex> lock(kv::UsbMonitorLock());
      r = static_cast<MonitorRequest*>(m->requests.pop());
      if (!r) {
        m->running = false;
        Post(last, KVN_USB_MONITOR, 0);
        return;
      }
    }
    last = r->host;
    Execute(*m, *r);
    delete r;
  }
}

}  // namespace

namespace kv {

void ForgetUsbOpenClose() {
  std::lock_guard<std::recursive_mutex> lock(UsbOpenLock());
  gOpenedOrClosed = false;
}

const TAG_USBDEVICELIST* UsbDeviceList() { return &gDeviceList; }

bool UsbMonitorRunning() {
  std::lock_guard<std::recursive_mutex> lock(UsbMonitorLock());
  return TheMonitor().running;
}

}  // namespace kv

namespace {

// The index of the present device with that USB path; -1 when none.
int IndexOfPath(const KvUsbDeviceSet& set, const char* usbPath) {
  for (size_t i = 0; i < set.size(); ++i)
    if (set[i].usbPath == usbPath) return static_cast<int>(i);
  return -1;
}

// The USB path a port name "USB:<path>" names, or null.
const char* PathOfPortName(const char* portName) {
  return portName && strncasecmp(portName, "USB:", 4) == 0 ? portName + 4 : nullptr;
}

// Opens the device with that index among the present ones (with a USB
// path: the device with that path); under the open lock.
intptr_t OpenPresent(int index, const char* usbPath, char* devicePath) {
  std::lock_guard<std::recursive_mutex> lock(kv::UsbOpenLock());
  Settle();
  intptr_t handle = 0;
  KvUsbDeviceSet set;
  const bool listed = KvGetUSBDevices(&set);
  if (listed && usbPath) index = IndexOfPath(set, usbPath);
  if (!listed || index < 0 || index >= static_cast<int>(set.size())) {
    errno = ENODEV;
  } else {
    const KvUsbDevice& device = set[static_cast<size_t>(index)];
    CopyPath(devicePath, device.tty);
    // Locked against other openers; only a terminal device is opened.
    const int fd = kv::OpenPortDevice(device.tty, nullptr);
    if (fd >= 0) {
      MakeRaw(fd);
      handle = KvFdHandle(fd);
    }
  }
  Touch();
  return handle;
}

}  // namespace

intptr_t kv::OpenUsbPortNamed(const char* portName, char* devicePath) {
  const char* path = PathOfPortName(portName);
  return OpenPresent(path ? -1 : GetUSBPortIndex(portName), path, devicePath);
}

intptr_t OpenUSBCommPort(int index, char* devicePath) { return OpenPresent(index, nullptr, devicePath); }

BOOL CloseUSBCommPort(intptr_t handle) {
  std::lock_guard<std::recursive_mutex> lock(kv::UsbOpenLock());
  Settle();
  const int fd = handle ? static_cast<int>(handle - 1) : -1;
  if (fd >= 0) kv::UnlockPortFd(fd);
  const bool ok = fd >= 0 && close(fd) == 0;
  Touch();
  return ok ? 1 : 0;
}

int TestUSBCommPort(const KvUsbDeviceSet* set, int index, const char* devicePath) {
  if (!set || index < 0 || index >= static_cast<int>(set->size())) return 0;
  const KvUsbDevice& d = (*set)[static_cast<size_t>(index)];
  if (!d.active) return 0;
  if (!devicePath) return 1;
  return strcasecmp(d.tty.c_str(), devicePath) == 0 ? 1 : 0;
}

int GetUSBPortIndex(const char* portName) {
  if (!portName || strncasecmp(portName, "USB", 3) != 0) return -1;
  if (const char* path = PathOfPortName(portName)) {
    KvUsbDeviceSet set;
    return KvGetUSBDevices(&set) ? IndexOfPath(set, path) : -1;
  }
  return atoi(portName + 3);
}

CString GetUSBPortName(int index) { return "USB" + std::to_string(index); }

int EnumUSBDevices(HWND host, int mode, const char* devicePath) {
  KvUsbDeviceSet set;
  if (!KvGetUSBDevices(&set)) return 0;
  const int maxDevices = theReg ? static_cast<int>(theReg->GetInt("Settings", "USB_MAXDEVICES", USB_MAXDEVICES))
                                : static_cast<int>(USB_MAXDEVICES);
  if (maxDevices < 1) return 0;
  const int last = std::min(maxDevices, static_cast<int>(set.size()));
  int count = 0;
  for (int index = 0; index < last; ++index) {
    if (!TestUSBCommPort(&set, index, devicePath)) continue;
    ++count;
    if (mode == KV_USBCMD_DEVLIST) {
      // The block holds 127 one-byte indices: what does not fit is left out.
      if (gDeviceList.nCount < USB_MAXDEVICES && index <= 0xFF)
        gDeviceList.nIndex[gDeviceList.nCount++] = static_cast<BYTE>(index);
    } else if (mode == KV_USBCMD_ARRIVAL) {
      PostRecord(host, KVN_USB_ARRIVED, index, set[static_cast<size_t>(index)].tty.c_str());
      break;
    } else if (mode == KV_USBCMD_LISTING) {
      Post(host, KVN_USB_LISTING, index);
      Wait(1000);
    }
  }
  return count;
}

int MonitorUSBPort(HWND host, int command, LPARAM parameter) {
  Monitor& m = TheMonitor();
  std::lock_guard<std::recursive_mutex> lock(kv::UsbMonitorLock());
  m.requests.push(new MonitorRequest{host, command, parameter});
  if (m.running) return 0;
  try {
    std::thread(USBMonitorThread, &m).detach();
  } catch (const std::system_error&) {
    if (_gLog) _gLog->dump("? start thread failed!\n");
    return 0;
  }
  m.running = true;
  Post(host, KVN_USB_MONITOR, reinterpret_cast<LPARAM>(&m));
  return 1;
}

int GetUSBDevnameFromNotify(int entry, char* devicePath, BOOL* arrival) {
  if (!theReg) return 0;
  // The notifier's records live in another product's store: the shared
  // store is pointed there only while its lock keeps other users out.
  theReg->RegLock();
  theReg->SetRegistryKey(kCompany, KV_USB_NOTIFY_PRODUCT);
  const CString value = theReg->GetString("Notify", std::to_string(entry).c_str(), "");
  theReg->SetRegistryKey(kCompany, kOwnProduct);
  theReg->RegUnlock();
  const bool added = value.compare(0, 3, "av,") == 0;
  if (!added && value.compare(0, 3, "rm,") != 0) return 0;
  CopyPath(devicePath, value.substr(3));
  if (arrival) *arrival = added ? 1 : 0;
  return 1;
}
