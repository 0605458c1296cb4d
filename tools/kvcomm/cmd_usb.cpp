// kvcomm usb: the USB portables present (list), and the notifier that
// watches them arrive and leave (watch).
//
// watch plays both sides of the USB notification road in one process: the
// notifier (a window titled "KVComm DAZAzavod" that answers message 1061,
// writes one "Notify" record per arrival or removal into the notifier
// product's store and tells every registered host window), and a host that
// registers with it through the library's USB monitor and prints what the
// monitor reports.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "commands.h"

namespace kvcomm {

namespace {

std::string Hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFFu);
  return b;
}

std::string DeviceId(const KvUsbDevice& d) { return Hex4(d.vendor) + ":" + Hex4(d.product); }

Json DeviceFields(int index, const KvUsbDevice& d) {
  return {{"index", index},     {"port", GetUSBPortName(index)}, {"tty", d.tty}, {"id", DeviceId(d)},
          {"serial", d.serial}, {"usb_path", d.usbPath}};
}

// What a probe's window is posted: the records it must release.
LRESULT ProbeProc(HWND, UINT message, WPARAM code, LPARAM lParam) {
  if (message != WM_KVCMU || !lParam) return 0;
  if ((code >= KVN_ERROR && code <= KVN_STATUS) || code == KVN_ADDRESS_FOUND || code == KVN_CONNECTED)
    ReleaseHostRecord(lParam);
  else if (code == KVN_DIR_CHAIN)
    ReleaseDirChain(lParam);
  return 0;
}

// The model of the portable on port when one answers within the port's
// wake-up time and five seconds more; empty otherwise.
std::string ProbeModel(const std::string& port) {
  const unsigned limitMs =
      GetPortDefaultInt(GetComPortSettingPath(port.c_str()).c_str(), "TIMING_WAKEUP", 3000, port.c_str()) + 5000u;
  CAppLogfile log(GetLogFileName(port.c_str()).c_str());
  log.Enable(false);
  HWND w = CreateHostWindow("kvcomm usb list", ProbeProc, nullptr);
  std::string model;
  MSG m;
  if (TAG_CMUPARAMS* cps = CreateThreadChannel(w, port.c_str(), "A::\\", &log)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (IsChannelBusy(cps) && std::chrono::steady_clock::now() < end && !Interrupted())
      if (GetHostMessage(&m, w, 50)) DispatchHostMessage(&m);
    const TAG_CMUCHANNEL* ch = cps->pChannel;
    if (!IsChannelBusy(cps) && ch && KvModelGet(*ch) && !KvFlagGet(ch->bAbort))
      model = GetPortableModelName(static_cast<unsigned>(KvModelGet(*ch)));
    DeleteThreadChannel(cps);
  }
  while (GetHostMessage(&m, w, 0)) DispatchHostMessage(&m);
  DestroyHostWindow(w);
  return model;
}

int UsbList(Output& out) {
  KvUsbDeviceSet set;
  if (!KvGetUSBDevices(&set)) {
    out.Fail("cannot read the USB devices (" + KvGetUSBSource() + ")");
    return kExitFailed;
  }
  if (set.empty()) {
    // Not a listing: said on standard error (an event in JSON).
    const std::string text = "no USB portable present (" + KvGetUSBSource() + "; ids in Settings/USB_DEVICEIDS)";
    if (out.json())
      out.Say(text, "usb-none");
    else
      out.Status("kvcomm: " + text);
    return kExitOk;
  }
  if (!out.json()) std::printf("%-5s %-5s %-20s %-9s %-16s %s\n", "INDEX", "PORT", "TTY", "ID", "SERIAL", "MODEL");
  for (size_t i = 0; i < set.size() && !Interrupted(); ++i) {
    const KvUsbDevice& d = set[i];
    const std::string port = GetUSBPortName(static_cast<int>(i));
    // A port another program holds is not written to: it is told in use.
    const std::string holder = KvPortHolder(d.tty.c_str());
    const std::string model = holder.empty() ? ProbeModel(port) : "in use by " + holder;
    if (Interrupted()) break;  // that probe did not finish
    if (out.json()) {
      out.Say("", "usb-device", [&] {
        Json f = DeviceFields(static_cast<int>(i), d);
        f["model"] = holder.empty() ? model : "";
        if (!holder.empty()) f["inUse"] = holder;
        return f;
      }());
    } else {
      // The serial number comes from the device: escaped on a terminal.
      std::printf("%-5zu %-5s %-20s %-9s %-16s %s\n", i, port.c_str(), out.ForOut(d.tty).c_str(), DeviceId(d).c_str(),
                  d.serial.empty() ? "-" : out.ForOut(d.serial).c_str(), model.empty() ? "-" : model.c_str());
      std::fflush(stdout);
    }
  }
  if (!Interrupted()) return kExitOk;
  out.Status("kvcomm: usb list: interrupted");
  return InterruptStatus();
}

// ---------------------------------------------------------------------------
// watch
// ---------------------------------------------------------------------------
// A message of the watch's own from its watcher thread to the notifier
// window: lParam is a heap-held list of changes.
constexpr UINT kChangesMessage = WM_KVUSB_DEVICE + 0x100;
// Records cycle through the entry numbers 1 to kEntries.
constexpr int kEntries = 1000;

struct Watch {
  Output& out;
  CAppProfile store{KV_USB_NOTIFY_COMPANY, KV_USB_NOTIFY_PRODUCT};
  std::vector<HWND> hosts;  // registered through message 1061
  HWND host = nullptr;
  int monitorRuns = 0;  // 220 with a thread minus 220 with 0
  bool failed = false;

  explicit Watch(Output& o) : out(o) {}

  // One step of the store: two watches never take the same entry.
  int NextEntry() { return static_cast<int>(store.NextCounter("Notify", "LASTENTRY", kEntries)); }

  void Record(const KvUsbChange& c) {
    const int entry = NextEntry();
    if (entry == 0) {
      out.Fail("cannot advance the notify counter LASTENTRY (" + store.GetDatabasePath() + ")");
      return;
    }
    const std::string value = (c.arrived ? "av," : "rm,") + c.device.tty;
    if (!store.WriteString("Notify", std::to_string(entry).c_str(), value.c_str())) {
      out.Fail("cannot write the notify record " + std::to_string(entry) + " (" + store.GetDatabasePath() + ")");
      return;
    }
    out.Say("", "usb-notify", Json{{"entry", entry}, {"record", value}});
    hosts.erase(std::remove_if(hosts.begin(), hosts.end(), [](HWND h) { return !IsWindow(h); }), hosts.end());
    for (HWND h : hosts)
      PostMessageA(h, WM_KVUSB_DEVICE, c.arrived ? KV_USBCMD_NOTIFY_ARRIVAL : KV_USBCMD_NOTIFY_REMOVAL, entry);
  }

  void PrintDeviceList(const TAG_USBDEVICELIST* list) {
    KvUsbDeviceSet set;
    KvGetUSBDevices(&set);
    std::string text;
    Json items = Json::array();
    for (int i = 0; list && i < list->nCount; ++i) {
      const int index = list->nIndex[i];
      const std::string tty = index < static_cast<int>(set.size()) ? set[static_cast<size_t>(index)].tty : "?";
      text += (text.empty() ? "" : ", ") + GetUSBPortName(index) + " " + tty;
      items.push_back({{"index", index}, {"tty", tty}});
    }
    out.Say("present: " + (text.empty() ? std::string("none") : text), "usb-devices", Json{{"devices", items}});
  }
};

LRESULT NotifierProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* w = static_cast<Watch*>(GetWindowUserData(hWnd));
  if (message == WM_KVUSB_NOTIFIER && wParam == KV_USBCMD_NOTIFIER) {
    HWND h = reinterpret_cast<HWND>(lParam);
    if (IsWindow(h) && std::find(w->hosts.begin(), w->hosts.end(), h) == w->hosts.end()) {
      w->hosts.push_back(h);
      // What is present is shown once the watch's own window hears of
      // changes: a device that comes after the list is then always told.
      if (h == w->host) MonitorUSBPort(w->host, KV_USBCMD_DEVLIST, 0);
    }
  } else if (message == kChangesMessage) {
    std::unique_ptr<std::vector<KvUsbChange>> changes(reinterpret_cast<std::vector<KvUsbChange>*>(lParam));
    for (const KvUsbChange& c : *changes) w->Record(c);
  }
  return 0;
}

LRESULT HostProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* w = static_cast<Watch*>(GetWindowUserData(hWnd));
  if (message == WM_KVUSB_DEVICE) {
    MonitorUSBPort(hWnd, static_cast<int>(wParam), lParam);
    return 0;
  }
  if (message != WM_KVCMU) return 0;
  switch (static_cast<int>(wParam)) {
    case KVN_USB_MONITOR: w->monitorRuns += lParam ? 1 : -1; break;
    case KVN_USB_REISSUE: MonitorUSBPort(hWnd, KV_USBCMD_REISSUE, lParam); break;
    case KVN_USB_ARRIVED: {
      const auto* rec = reinterpret_cast<const TAG_HOSTRECORD*>(lParam);
      int index = 0;
      std::memcpy(&index, rec->reserved, sizeof index);
      const std::string tty(rec->szText);
      w->out.Say("arrived " + GetUSBPortName(index) + " " + tty, "usb-arrived",
                 Json{{"index", index}, {"port", GetUSBPortName(index)}, {"tty", tty}});
      ReleaseHostRecord(lParam);
      break;
    }
    case KVN_USB_REMOVED: {
      const std::string tty(reinterpret_cast<const TAG_HOSTRECORD*>(lParam)->szText);
      w->out.Say("removed " + tty, "usb-removed", Json{{"tty", tty}});
      ReleaseHostRecord(lParam);
      break;
    }
    case KVN_USB_DEVLIST: w->PrintDeviceList(reinterpret_cast<const TAG_USBDEVICELIST*>(lParam)); break;
    default: break;
  }
  return 0;
}

int UsbWatch(Output& out) {
  KvUsbWatch watch;
  std::string error;
  if (!watch.Start(&error)) {
    out.Fail("usb watch: " + error);
    return kExitFailed;
  }
  Watch w(out);
  HWND notifier = CreateHostWindow(KV_USB_NOTIFIER_TITLE, NotifierProc, &w);
  w.host = CreateHostWindow("kvcomm usb watch", HostProc, &w);
  if (!out.json())
    out.Status("kvcomm usb watch: watching USB portables (" + watch.Source() + ", devices from " + KvGetUSBSource() +
               "); Ctrl-C ends it");
  out.Say("", "usb-watch", Json{{"source", watch.Source()}, {"devices", KvGetUSBSource()}});
  // Reach the notifier; once it knows the window, what is present is shown.
  // (The monitor takes the newest request first: a list asked for here could
  // come before the notifier knows the window, and a device added just after
  // the list would be recorded but never told.)
  MonitorUSBPort(w.host, KV_USBCMD_NOTIFIER, 0);

  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      std::vector<KvUsbChange> changes = watch.Wait(200);
      if (changes.empty()) continue;
      auto* list = new std::vector<KvUsbChange>(std::move(changes));
      if (!PostMessageA(notifier, kChangesMessage, 0, reinterpret_cast<LPARAM>(list))) delete list;
    }
  });
  MSG m;
  while (!Interrupted()) {
    if (GetHostMessage(&m, nullptr, 200)) DispatchHostMessage(&m);
  }
  stop = true;
  watcher.join();
  // Let the monitor thread finish what it holds before the windows go
  // (changes that came meanwhile are not recorded any more).
  for (int i = 0; i < 100; ++i) {
    if (!GetHostMessage(&m, nullptr, 50)) {
      if (w.monitorRuns <= 0) break;
      continue;
    }
    if (m.hwnd == notifier && m.message == kChangesMessage)
      delete reinterpret_cast<std::vector<KvUsbChange>*>(m.lParam);
    else
      DispatchHostMessage(&m);
  }
  DestroyHostWindow(w.host);
  DestroyHostWindow(notifier);
  // Ctrl-C is how a watch ends: done, exit status 0.
  if (!out.json()) out.Status("kvcomm usb watch: stopped");
  return kExitOk;
}

}  // namespace

std::string UsbPortProblem(const std::string& port) {
  const int index = GetUSBPortIndex(port.c_str());
  KvUsbDeviceSet set;
  if (index < 0 || !KvGetUSBDevices(&set) || index >= static_cast<int>(set.size())) return "";
  const std::string& tty = set[static_cast<size_t>(index)].tty;
  struct stat st;
  if (stat(tty.c_str(), &st) != 0) return "";
  const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  const int e = errno;
  if (e != EACCES && e != EPERM) return "";
  const group* g = getgrgid(st.st_gid);
  const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
  return tty + ": " + strerror(e) + " (join the group " + name + " that owns it: sudo usermod -aG " + name +
         " $USER, then log in again)";
}

int CmdUsb(const GlobalOptions& /*opt*/, const Args& args, Output& out) {
  if (args[0] == "list") return UsbList(out);
  if (args[0] == "watch") return UsbWatch(out);
  out.Fail("usb: unknown subcommand " + args[0] + " (list or watch)");
  return kExitUsage;
}

}  // namespace kvcomm
