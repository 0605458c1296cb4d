// KvCmu USB medium: portables in a USB cradle, their port names "USBn",
// opening and closing them, and the monitor that tells a host when they
// arrive and leave.
//
// A USB portable is the tty of a USB serial interface (/dev/ttyACM0,
// /dev/ttyUSB0, ...) whose "vendor:product" is listed in the setting
// "Settings"/"USB_DEVICEIDS" (hexadecimal pairs separated by commas; "vvvv:*"
// takes every product of a vendor). Without the setting the list is
// KV_USB_DEFAULT_DEVICEIDS. The present devices are sorted by their USB
// path (the port chain of the hub, never the tty number), and a device's
// index in that order names it: "USB0" is the first. Its device path is
// the tty path. A port name "USB:" followed by a USB path ("USB:1-1.2:1.0")
// names the device at that place of the bus wherever it is in the order:
// another device arriving or leaving does not make it name another one, and
// it cannot be opened while no present portable has that path.
//
// The devices come from sysfs, or, when the environment variable
// KVCMU_USB_TESTDIR (or else "Settings"/"USB_TESTDIR") names a directory,
// from the fake device entries in it: one text file per device, named by a
// USB path (for example "1-2"), with the lines "tty=PATH", "id=VVVV:PPPP" and
// optionally "serial=TEXT". The simulator of tests and demos stands behind
// such an entry with the id 1209:4B56.
//
// On a USB channel the line speed is fixed (the portable's driver sets it),
// the tty is opened shared and in raw mode without any other line settings,
// no line activity is posted, the medium's timing defaults come from
// Protocol\Multipoint\USB, and a channel without a model seeks a WinCE
// portable. Opens and closes of USB devices are at least 300 ms apart.
//
// Arrival and removal: a notifier (in this system `kvcomm usb watch`) owns
// a host window titled KV_USB_NOTIFIER_TITLE. It writes one record per event
// into section "Notify" of the store of company "Vantrel Devudir Inc.",
// product "DAZAzavod": the value named by the decimal entry number holds
// "av," (arrived) or "rm," (removed) followed by the device path. A host
// asks the monitor to reach it with MonitorUSBPort(host, 10, 0); the monitor
// posts WM_KVUSB_NOTIFIER (word 10, long the host window) to the notifier,
// which from then on posts WM_KVUSB_DEVICE to the host for every record
// (word 236 arrival or 237 removal, long the entry number). The host passes
// both values on to MonitorUSBPort and gets KVN_USB_ARRIVED or
// KVN_USB_REMOVED, followed by a KVN_USB_REISSUE asking it to refresh the
// device list (MonitorUSBPort(host, 230, 12)), answered by KVN_USB_DEVLIST.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvcmu/export.h"
#include "kvcmu/platform.h"

#define KV_USB_NOTIFIER_TITLE "KVComm DAZAzavod"
#define KV_USB_NOTIFY_COMPANY "Vantrel Devudir Inc."
#define KV_USB_NOTIFY_PRODUCT "DAZAzavod"
// The simulated portable (and CDC-ACM cradles under the same pid.codes id),
// FTDI FT232R, FT2232, FT4232, FT232H and FT-X, PL2303, CP210x, CH340.
#define KV_USB_DEFAULT_DEVICEIDS \
  "1209:4B56,0403:6001,0403:6010,0403:6011,0403:6014,0403:6015,067B:2303,10C4:EA60,1A86:7523"

enum : int {
  USB_MAXDEVICES = 127,  // devices the device list holds at most
  KV_USB_SETTLE_MS = 300,
  KV_USB_PATH_MAX = 260,  // path buffers of OpenUSBCommPort and GetUSBDevnameFromNotify
};

// Monitor commands (MonitorUSBPort) and notifier messages.
enum : int {
  KV_USBCMD_NOTIFIER = 10,  // reach the notifier window
  KV_USBCMD_DEVLIST = 12,   // refresh the device list
  KV_USBCMD_ARRIVAL = 15,   // parameter: a notify entry number
  KV_USBCMD_REMOVAL = 16,
  KV_USBCMD_LISTING = 17,   // slow listing of the present devices
  KV_USBCMD_REISSUE = 230,  // parameter: the command to run
  KV_USBCMD_NOTIFY_ARRIVAL = 236,
  KV_USBCMD_NOTIFY_REMOVAL = 237,
};
enum : unsigned int {
  WM_KVUSB_NOTIFIER = 1061,  // to the notifier: wParam 10, lParam the host window
  WM_KVUSB_DEVICE = 1062,    // from the notifier: wParam 236/237, lParam the entry number
};

// The device list block of KVN_USB_DEVLIST: the number of entries, then the
// index of each present device.
#pragma pack(push, 1)
struct TAG_USBDEVICELIST {
  BYTE nCount;
  BYTE nIndex[USB_MAXDEVICES];
};
#pragma pack(pop)
static_assert(sizeof(TAG_USBDEVICELIST) == 128, "device list is 128 bytes");

// One USB serial tty as the enumeration found it.
struct KvUsbDevice {
  std::string tty;      // the device path, such as /dev/ttyACM0
  std::string usbPath;  // where it sits on the bus (sort key), such as 1-2:1.0
  unsigned vendor = 0;
  unsigned product = 0;
  std::string serial;  // the USB serial number, or empty
  bool active = true;  // its tty node exists
};
typedef std::vector<KvUsbDevice> KvUsbDeviceSet;

// The present USB portables (devices with a listed id) in index order.
// False when the devices cannot be read at all (no sysfs, no test directory).
KVCMU_API bool KvGetUSBDevices(KvUsbDeviceSet* set);
// Where the devices come from: "sysfs /sys" or "test directory DIR".
KVCMU_API CString KvGetUSBSource();

// Opens the portable with that index for reading and writing, shared with
// other openers, the tty in raw mode at its current speed; copies its device
// path into devicePath (may be null; KV_USB_PATH_MAX bytes, longer paths are
// cut). The handle (the descriptor as KvFdHandle), or 0. Waits the settle
// time first when the last USB open or close was less than 300 ms ago.
KVCMU_API intptr_t OpenUSBCommPort(int index, char* devicePath);
// Closes a handle of OpenUSBCommPort after the same settle rule; 1 or 0.
KVCMU_API BOOL CloseUSBCommPort(intptr_t handle);
// 1 when the set has an active device at index (and, with a device path,
// with that path, compared without regard to case); else 0.
KVCMU_API int TestUSBCommPort(const KvUsbDeviceSet* set, int index, const char* devicePath);
// The number after "USB" (any case) as atoi reads it; for "USB:<usb path>"
// the index the device at that path has now (-1 when none is present); -1
// for other names.
KVCMU_API int GetUSBPortIndex(const char* portName);
// "USB%d".
KVCMU_API CString GetUSBPortName(int index);
// Queues a monitor request (the newest waiting request runs first) and
// starts the monitor thread when none runs (then KVN_USB_MONITOR goes to the
// host with the thread object, and again with 0 when the thread ends).
// 1 when this call started the thread, 0 otherwise.
KVCMU_API int MonitorUSBPort(HWND host, int command, LPARAM parameter);
// Reads notify record `entry`: 1 with its device path (KV_USB_PATH_MAX
// bytes, cut to fit) and *arrival set for "av," and cleared for "rm,";
// 0 for an absent or foreign value. devicePath and arrival may be null.
KVCMU_API int GetUSBDevnameFromNotify(int entry, char* devicePath, BOOL* arrival);

// A watch of USB portables arriving and leaving, for a notifier: udev's
// monitor where udev runs, else inotify on /dev; with a test directory,
// inotify on that directory. Each change is found by comparing the present
// devices with those seen before.
struct KvUsbChange {
  bool arrived = false;
  KvUsbDevice device;
};
class KVCMU_API KvUsbWatch {
 public:
  KvUsbWatch();
  ~KvUsbWatch();
  KvUsbWatch(const KvUsbWatch&) = delete;
  KvUsbWatch& operator=(const KvUsbWatch&) = delete;
  // Takes the present devices as seen and starts watching; false with a
  // reason when no event source can be opened.
  bool Start(std::string* error);
  // "udev", "inotify /dev" or "inotify DIR".
  std::string Source() const;
  // Readable when something may have changed (for poll()); -1 before Start.
  int Fd() const;
  // Waits up to timeoutMs (-1: no limit) for changes and returns them (none
  // after the time-out). A wake-up through Fd() is taken here.
  std::vector<KvUsbChange> Wait(int timeoutMs);
  const KvUsbDeviceSet& Present() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
