// The two USB enumerators (sysfs and a test directory) and the id list.
#include "media/usb_enum.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "media/portlock.h"
#include "platform/support.h"

namespace kv {

namespace {

// Takes one to four hex digits without a prefix, so the value stays within 0 to 65535: "4b56"
// builds up as 4, 75, 1205, 19286. *value is written only on success.
bool ParseHexId(const std::string& text, int* value) {
  if (text.empty() || text.size() > 4) return false;
  int v = 0;
  for (char c : text) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
  }
  *value = v;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The first line of a small file, trimmed; empty when it cannot be read.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return Trim(line);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// An unreadable folder gives the same empty list as an empty one, so both Scan methods first open
// the folder themselves to tell the two apart.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

CString EnvOr(const char* name) {
  const char* v = getenv(name);
  return v && *v ? CString(v) : CString();
}

// readdir promises no order, yet an index has to mean the same device from one scan to the next
// while the same devices are present.
void SortDevices(std::vector<KvUsbDevice>* out) {
  std::stable_sort(out->begin(), out->end(), [](const KvUsbDevice& a, const KvUsbDevice& b) {
    if (a.usbPath != b.usbPath) return UsbPathLess(a.usbPath, b.usbPath);
    return UsbPathLess(a.tty, b.tty);
  });
}

// /sys/class/tty/NAME/device leads to the interface (ttyACM) or to the
// usb-serial port below it (ttyUSB); the USB device is the first directory
// above that holds idVendor and idProduct.
class SysfsEnumerator : public UsbEnumerator {
 public:
  explicit SysfsEnumerator(std::string root) : root_(std::move(root)) {}

  bool Scan(std::vector<KvUsbDevice>* out) override {
    out->clear();
    const std::string classDir = root_ + "/sys/class/tty";
    DIR* d = opendir(classDir.c_str());
    if (!d) return false;
    closedir(d);
    const std::string devices = Real(root_ + "/sys/devices");
    for (const std::string& name : ListDir(classDir)) {
      std::string dev = Real(classDir + "/" + name + "/device");
      if (dev.empty()) continue;
      // Climb to the USB device, no further than /sys/devices.
      std::string usb = dev;
      bool found = false;
      // For a ttyACM one step up reaches the USB device, for a ttyUSB two, since the port lies
      // below the interface. Both names are resolved paths, so their lengths show when the climb
      // has reached /sys/devices.
      for (int up = 0; up < 4 && usb.size() > devices.size(); ++up) {
        if (Exists(usb + "/idVendor") && Exists(usb + "/idProduct")) {
          found = true;
          break;
        }
        usb = usb.substr(0, usb.rfind('/'));
      }
      int vendor = 0, product = 0;
      if (!found || !ParseHexId(ReadLine(usb + "/idVendor"), &vendor) ||
          !ParseHexId(ReadLine(usb + "/idProduct"), &product))
        continue;
      KvUsbDevice device;
      device.tty = root_ + "/dev/" + name;
      // The bus position: the USB device's name and the interface below it.
      const std::string below = dev.substr(usb.rfind('/') + 1);
      // With dev ending in "/1-2/1-2:1.0" and usb in "/1-2" this is "1-2/1-2:1.0", so two
      // interfaces of one device get different paths.
      device.usbPath = below;
      device.vendor = static_cast<unsigned>(vendor);
      device.product = static_cast<unsigned>(product);
      device.serial = ReadLine(usb + "/serial");
      // A tty whose node is absent is still returned, marked inactive: KvUsbWatch leaves such
      // devices out, KvGetUSBDevices keeps them.
      device.active = Exists(device.tty);
      out->push_back(device);
    }
    SortDevices(out);
    return true;
  }
  std::string Source() const override { return "sysfs " + root_ + "/sys"; }
  std::string WatchDir() const override { return root_ + "/dev"; }
  bool UsesUdev() const override { return root_.empty(); }

 private:
  static std::string Real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
  }
  std::string root_;
};

// A test entry is a few short lines.
constexpr size_t kMaxEntry = 4096;

class TestEnumerator : public UsbEnumerator {
 public:
  explicit TestEnumerator(std::string dir) : dir_(std::move(dir)) {}

  bool Scan(std::vector<KvUsbDevice>* out) override {
    out->clear();
    DIR* d = opendir(dir_.c_str());
    if (!d) return false;
    closedir(d);
    for (const std::string& name : ListDir(dir_)) {
      // Read without blocking and bounded: a FIFO or a huge file in the
      // folder is no entry.
      std::string text;
      if (!kv::ReadSmallFile(dir_ + "/" + name, kMaxEntry + 1, &text) || text.size() > kMaxEntry) continue;
      std::istringstream in(text);
      KvUsbDevice device;
      device.usbPath = name;
      bool haveId = false;
      std::string line;
      while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "tty") device.tty = value;
        if (key == "serial") device.serial = value;
        if (key == "id") {
          const size_t colon = value.find(':');
          int v = 0, p = 0;
          // The last id line decides: a malformed one sets haveId back to false even after a good
          // one, and the entry is then dropped. Blanks beside the colon make an id malformed,
          // since only the value as a whole is trimmed.
          haveId = colon != std::string::npos && ParseHexId(value.substr(0, colon), &v) &&
                   ParseHexId(value.substr(colon + 1), &p);
          device.vendor = static_cast<unsigned>(v);
          device.product = static_cast<unsigned>(p);
        }
      }
      // An entry still being written (no tty or id yet) is not a device.
      if (device.tty.empty() || !haveId) continue;
      device.active = Exists(device.tty);
      out->push_back(device);
    }
    SortDevices(out);
    return true;
  }
  std::string Source() const override { return "test directory " + dir_; }
  std::string WatchDir() const override { return dir_; }
  bool UsesUdev() const override { return false; }

 private:
  std::string dir_;
};

}  // namespace

// For example, "1209:4b56,1209:*;12" gives two rules and sets *bad to 1, as "12" has no colon.
std::vector<UsbIdRule> ParseUsbIdList(const std::string& text, int* bad) {
  std::vector<UsbIdRule> rules;
  if (bad) *bad = 0;
  std::string item;
  std::string all = text;
  for (char& c : all)
    if (c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r') c = ' ';
  std::istringstream words(all);
  while (words >> item) {
    const size_t colon = item.find(':');
    UsbIdRule rule;
    bool ok = colon != std::string::npos && ParseHexId(item.substr(0, colon), &rule.vendor);
    if (ok) {
      const std::string product = item.substr(colon + 1);
      // A "*" leaves product at its default of -1. The vendor has no such wildcard, so "*:4b56"
      // counts as bad.
      if (product != "*") ok = ParseHexId(product, &rule.product);
    }
    if (ok)
      rules.push_back(rule);
    else if (bad)
      ++*bad;
  }
  return rules;
}

// The sign of the product is tested before the cast, because -1 turned unsigned would equal no
// real id and the wildcard would be lost. An empty rule list matches no device.
bool UsbIdListed(const std::vector<UsbIdRule>& rules, unsigned vendor, unsigned product) {
  for (const UsbIdRule& r : rules)
    if (static_cast<unsigned>(r.vendor) == vendor && (r.product < 0 || static_cast<unsigned>(r.product) == product))
      return true;
  return false;
}

std::vector<UsbIdRule> UsbIdsInForce() {
  const CString text =
      theReg ? theReg->GetString("Settings", "USB_DEVICEIDS", KV_USB_DEFAULT_DEVICEIDS) : KV_USB_DEFAULT_DEVICEIDS;
  return ParseUsbIdList(text);
}

// Walks both names in step. For "1-2" and "1-10" the "1" and the "-" match, then the run "2" is
// shorter than "10", so 1-2 comes first. Names that differ only in leading zeros, such as "1-02"
// and "1-2", are neither less than the other and keep their scan order in the stable sort.
bool UsbPathLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = isdigit(static_cast<unsigned char>(a[i])), db = isdigit(static_cast<unsigned char>(b[j]));
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Compare the runs as numbers: leading zeros off, then length, then digits.
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Comparing lengths and then digits converts nothing to an integer, so a run of any length
      // cannot overflow. One digit is always kept, so "0" and "00" are equal.
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One name has run out, and the one with less left comes first: "1-2" before "1-2:1.0".
  return a.size() - i < b.size() - j;
}

// Taking off trailing slashes turns "/" into "", the real system and the only root for which
// UsesUdev is true.
std::unique_ptr<UsbEnumerator> MakeSysfsEnumerator(const std::string& root) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return std::make_unique<SysfsEnumerator>(r);
}

std::unique_ptr<UsbEnumerator> MakeTestEnumerator(const std::string& dir) {
  return std::make_unique<TestEnumerator>(dir);
}

// Builds a new enumerator at each call, so a changed variable counts from the next call on; a
// KvUsbWatch keeps the one that its Start obtained.
std::unique_ptr<UsbEnumerator> MakeUsbEnumerator() {
  CString dir = EnvOr("KVCMU_USB_TESTDIR");
  if (dir.empty() && theReg) dir = theReg->GetString("Settings", "USB_TESTDIR", "");
  if (!dir.empty()) return MakeTestEnumerator(dir);
  return MakeSysfsEnumerator(EnvOr("KVCMU_SYSFS_ROOT"));
}

}  // namespace kv

// The set is cleared first, so a scan that fails leaves it empty, while true with an empty set
// means that the source was readable but held no listed device. Filtering keeps the sorted order,
// and unlisted devices leave no gaps in the positions.
bool KvGetUSBDevices(KvUsbDeviceSet* set) {
  if (!set) return false;
  set->clear();
  std::vector<KvUsbDevice> all;
  if (!kv::MakeUsbEnumerator()->Scan(&all)) return false;
  const std::vector<kv::UsbIdRule> ids = kv::UsbIdsInForce();
  for (KvUsbDevice& d : all)
    if (kv::UsbIdListed(ids, d.vendor, d.product)) set->push_back(std::move(d));
  return true;
}

CString KvGetUSBSource() { return kv::MakeUsbEnumerator()->Source(); }
