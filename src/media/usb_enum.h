// Finding USB portables: the ttys of USB serial interfaces whose vendor and
// product ids are listed in "Settings"/"USB_DEVICEIDS".
//
// One interface, two implementations:
//  - sysfs: /sys/class/tty, each tty followed up to its USB device (the
//    directory with idVendor and idProduct), the node in /dev;
//  - a test directory of fake device entries, one small text file each,
//    named by a USB path and pointing at a tty (a pseudo-terminal):
//        tty=/dev/pts/7
//        id=1209:4b56
//        serial=SIM0001        (optional)
// Both give the devices sorted by their USB path (digit runs compared as
// numbers, so 1-2 comes before 1-10), never by tty number; a device's index
// is its position in that order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"

namespace kv {

// One "vendor:product" rule of the id list; product -1 matches any.
struct UsbIdRule {
  int vendor = 0;
  int product = -1;
};
// Parses an id list: pairs of hexadecimal ids "vvvv:pppp" (or "vvvv:*")
// separated by commas, semicolons or blanks. Malformed items are skipped and
// counted in *bad (may be null).
std::vector<UsbIdRule> ParseUsbIdList(const std::string& text, int* bad = nullptr);
bool UsbIdListed(const std::vector<UsbIdRule>& rules, unsigned vendor, unsigned product);
// The id list in force: "Settings"/"USB_DEVICEIDS", else the default.
std::vector<UsbIdRule> UsbIdsInForce();

// Orders USB paths: digit runs by value, everything else by byte.
bool UsbPathLess(const std::string& a, const std::string& b);

class UsbEnumerator {
 public:
  virtual ~UsbEnumerator() = default;
  // Every USB serial tty found (listed or not), sorted; false when the
  // source cannot be read at all.
  virtual bool Scan(std::vector<KvUsbDevice>* out) = 0;
  // Where the devices come from, for people ("sysfs /sys", "test directory X").
  virtual std::string Source() const = 0;
  // The directory whose changes mean a device came or went (for the
  // inotify watch), and whether udev's monitor applies.
  virtual std::string WatchDir() const = 0;
  virtual bool UsesUdev() const = 0;
};

// The sysfs enumerator below root ("" is the real system: /sys and /dev).
std::unique_ptr<UsbEnumerator> MakeSysfsEnumerator(const std::string& root);
// The test enumerator over a directory of fake device entries.
std::unique_ptr<UsbEnumerator> MakeTestEnumerator(const std::string& dir);
// The enumerator in force: the test directory named by the environment
// variable KVCMU_USB_TESTDIR, else by "Settings"/"USB_TESTDIR", else sysfs
// (below KVCMU_SYSFS_ROOT when that is set).
std::unique_ptr<UsbEnumerator> MakeUsbEnumerator();

}  // namespace kv
