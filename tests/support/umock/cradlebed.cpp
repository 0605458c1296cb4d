// The cradle test bed on umockdev's testbed.
#include "support/umock/cradlebed.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <umockdev.h>
#include <unistd.h>

#include <map>

namespace kvtest {

// Builds textual umockdev descriptions of USB devices, interfaces and ttys, loads them into one
// testbed and remembers them by bus path. Add writes a device's entries and records its tty paths
// and node names; Attach, Plug and Unplug then work on those, so a device has to be added first,
// and a node is best attached before Plug announces it. The tty numbering runs across the whole
// bed, as it does across a machine. All of it depends on the preload library that Usable looks
// for.
const CradleChip kCp210x{"CP2102", "10c4", "ea60", "cp210x", 1, false};
const CradleChip kFt232r{"FT232R", "0403", "6001", "ftdi_sio", 1, false};
const CradleChip kFt232h{"FT232H", "0403", "6014", "ftdi_sio", 1, false};
const CradleChip kFtX{"FT230X", "0403", "6015", "ftdi_sio", 1, false};
const CradleChip kFt2232{"FT2232H", "0403", "6010", "ftdi_sio", 2, false};
const CradleChip kPl2303{"PL2303", "067b", "2303", "pl2303", 1, false};
const CradleChip kCh340{"CH340", "1a86", "7523", "ch341", 1, false};
const CradleChip kCdcAcm{"CDC-ACM cradle", "1209", "4b56", "cdc_acm", 1, true};
const CradleChip kUnknownChip{"unknown", "dead", "beef", "usbserial_generic", 1, false};

namespace {

// Written without the leading /sys because description text takes device paths that way. The
// uevent and removal calls take full paths, which is why /sys is put in front elsewhere.
const char kRootHub[] = "/devices/pci0000:00/0000:00:14.0/usb1";

// One uevent file's worth: "P:" path, "E:" properties, "A:" attributes,
// "L:" links, "N:" the device node.
struct Entry {
  std::string text;
  // The P: line opens a device's description, so it is written here, before a chained call can
  // append anything. Each chained call ends its own line, but a blank line is needed between two
  // devices, which callers joining entries add themselves.
  explicit Entry(const std::string& path) : text("P: " + path + "\n") {}
  Entry& E(const std::string& kv) {
    text += "E: " + kv + "\n";
    return *this;
  }
  Entry& A(const std::string& kv) {
    text += "A: " + kv + "\n";
    return *this;
  }
  Entry& L(const std::string& kv) {
    text += "L: " + kv + "\n";
    return *this;
  }
  Entry& N(const std::string& node) {
    text += "N: " + node + "\n";
    return *this;
  }
};

// Files in /proc report no useful size, so the text is read in chunks until fread returns 0. If
// the file cannot be opened the result is empty, and Usable then answers false.
std::string ReadMaps() {
  std::string text;
  if (FILE* f = fopen("/proc/self/maps", "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

}  // namespace

struct CradleBed::Impl {
  UMockdevTestbed* bed = nullptr;
  // The next ttyUSB and ttyACM numbers. They only grow, so a device added after an unplug gets a
  // new name, not the old one.
  int nextUsb = 0, nextAcm = 0;
  struct Device {
    std::string sysPath;                // below /sys
    std::vector<std::string> ttyPaths;  // the tty class devices
    std::vector<std::string> nodes;     // /dev/...
  };
  // Keyed by bus path, such as "1-4". Plug and Unplug find a device's ttys here.
  std::map<std::string, Device> devices;
  // Hubs already described to the testbed, so that a second device behind the same hub does not
  // add it again.
  std::map<std::string, bool> hubs;

  // On failure the reason goes to stderr and the GError, which the caller of the library owns, is
  // freed here.
  bool AddText(const std::string& text) {
    GError* error = nullptr;
    const bool ok = umockdev_testbed_add_from_string(bed, text.c_str(), &error);
    if (!ok) {
      fprintf(stderr, "umockdev: %s\n", error ? error->message : "cannot add the device");
      if (error) g_error_free(error);
    }
    return ok;
  }
};

CradleBed::CradleBed() : impl_(std::make_unique<Impl>()) {
  impl_->bed = umockdev_testbed_new();
  // Later devices are placed below this hub, so it has to be in the bed before the first Add.
  impl_->AddText(Entry(kRootHub)
                     .E("SUBSYSTEM=usb")
                     .E("DEVTYPE=usb_device")
                     .E("DRIVER=usb")
                     .A("idVendor=1d6b")
                     .A("idProduct=0002")
                     .A("busnum=1")
                     .A("devnum=1")
                     .text);
}

CradleBed::~CradleBed() {
  if (impl_->bed) g_object_unref(impl_->bed);
}

bool CradleBed::Usable(std::string* why) {
  // umockdev_in_mock_environment() also wants a bed made already: the
  // preload library among this process's mappings says it alone.
  const std::string maps = ReadMaps();
  if (maps.find("libumockdev-preload") != std::string::npos) return true;
  if (why) *why = "umockdev's preload library is not loaded (run under umockdev-wrapper)";
  return false;
}

std::string CradleBed::Root() const {
  // The library returns a newly allocated string, which is copied and then released with g_free.
  gchar* root = umockdev_testbed_get_root_dir(impl_->bed);
  std::string r = root ? root : "";
  g_free(root);
  return r;
}

std::vector<std::string> CradleBed::Add(const CradleChip& chip, const std::string& busPath, const std::string& serial) {
  Impl& m = *impl_;
  std::string parent = kRootHub;
  // A device behind a hub: 1-1.2 sits below the hub 1-1.
  const size_t dot = busPath.rfind('.');
  // For "1-1.2" the text before the last dot is "1-1", so the device ends up at
  // .../usb1/1-1/1-1.2. A path without a dot, such as "1-4", sits directly on the root hub.
  if (dot != std::string::npos) {
    const std::string hub = busPath.substr(0, dot);
    parent += "/" + hub;
    if (!m.hubs[hub])
      m.AddText(Entry(parent)
                    .E("SUBSYSTEM=usb")
                    .E("DEVTYPE=usb_device")
                    .E("DRIVER=usb")
                    .A("idVendor=05e3")
                    .A("idProduct=0610")
                    .A("bDeviceClass=09")
                    .text);
    m.hubs[hub] = true;
  }
  Impl::Device dev;
  dev.sysPath = parent + "/" + busPath;
  Entry usb(dev.sysPath);
  usb.E("SUBSYSTEM=usb")
      .E("DEVTYPE=usb_device")
      .E("DRIVER=usb")
      .E(std::string("ID_VENDOR_ID=") + chip.vendor)
      .E(std::string("ID_MODEL_ID=") + chip.product)
      .A(std::string("idVendor=") + chip.vendor)
      .A(std::string("idProduct=") + chip.product)
      .A(std::string("product=") + chip.name);
  // Without a serial number both the sysfs attribute and the udev property are absent, not present
  // and empty.
  if (!serial.empty()) usb.A("serial=" + serial).E("ID_SERIAL_SHORT=" + serial);
  std::string text = usb.text + "\n";
  for (int port = 0; port < chip.ports; ++port) {
    // Each port is an interface of its own: a two-port chip at 1-4 gets 1-4:1.0 and 1-4:1.1, each
    // with its own tty.
    const std::string intf = dev.sysPath + "/" + busPath + ":1." + std::to_string(port);
    text += Entry(intf)
                .E("SUBSYSTEM=usb")
                .E("DEVTYPE=usb_interface")
                .E(std::string("DRIVER=") + chip.driver)
                .A("bInterfaceNumber=0" + std::to_string(port))
                .A(chip.acm ? "bInterfaceClass=02" : "bInterfaceClass=ff")
                .text +
            "\n";
    std::string name, classPath, link;
    // A CDC-ACM tty hangs directly on the interface, while a usb-serial one has a port device in
    // between. Both links climb three levels from the class device: that reaches the USB device in
    // the first case and the interface in the second, and the link then names the child the tty
    // belongs to.
    if (chip.acm) {
      name = "ttyACM" + std::to_string(m.nextAcm++);
      classPath = intf + "/tty/" + name;
      link = "device=../../../" + busPath + ":1." + std::to_string(port);
    } else {
      name = "ttyUSB" + std::to_string(m.nextUsb++);
      text += Entry(intf + "/" + name).E("SUBSYSTEM=usb-serial").E(std::string("DRIVER=") + chip.driver).text + "\n";
      classPath = intf + "/" + name + "/tty/" + name;
      link = "device=../../../" + name;
    }
    const int major = chip.acm ? 166 : 188;
    // The counter has already moved on, so one is taken off to make the minor equal the number in
    // the name: ttyUSB0 has minor 0.
    const int minor = chip.acm ? m.nextAcm - 1 : m.nextUsb - 1;
    text += Entry(classPath)
                .N(name)
                .E("SUBSYSTEM=tty")
                .E("DEVNAME=/dev/" + name)
                .E("MAJOR=" + std::to_string(major))
                .E("MINOR=" + std::to_string(minor))
                .A("dev=" + std::to_string(major) + ":" + std::to_string(minor))
                .L(link)
                .text +
            "\n";
    dev.ttyPaths.push_back("/sys" + classPath);
    dev.nodes.push_back("/dev/" + name);
  }
  // The device, its interfaces and its ttys go in as one text. If that fails nothing is recorded
  // and the caller gets an empty list, though the tty numbers stay used.
  if (!m.AddText(text)) return {};
  m.devices[busPath] = dev;
  return dev.nodes;
}

bool CradleBed::Attach(const std::string& devNode, const std::string& target) {
  const std::string node = Root() + devNode;
  // symlink fails when the name already exists, so the present node is removed first. This also
  // lets a node be pointed at another target later.
  unlink(node.c_str());
  return symlink(target.c_str(), node.c_str()) == 0;
}

void CradleBed::Plug(const std::string& busPath) {
  auto it = impl_->devices.find(busPath);
  if (it == impl_->devices.end()) return;
  // Events are sent for the ttys only, not for the USB device or its interfaces.
  for (const std::string& tty : it->second.ttyPaths) umockdev_testbed_uevent(impl_->bed, tty.c_str(), "add");
}

void CradleBed::Unplug(const std::string& busPath) {
  auto it = impl_->devices.find(busPath);
  if (it == impl_->devices.end()) return;
  // As the kernel does: the nodes go first, then the events are told and
  // the device's entries go.
  for (const std::string& node : it->second.nodes) unlink((Root() + node).c_str());
  for (const std::string& tty : it->second.ttyPaths) umockdev_testbed_uevent(impl_->bed, tty.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->bed, ("/sys" + it->second.sysPath).c_str());
  // Once the record is gone, another Plug or Unplug of this path does nothing until the device is
  // added again.
  impl_->devices.erase(it);
}

}  // namespace kvtest
