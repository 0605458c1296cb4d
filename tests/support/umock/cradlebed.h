// A udev test bed of USB cradles (umockdev): the sysfs and udev entries that
// the kernel makes for the USB serial chips portables sit behind, their /dev
// nodes pointing at pseudo-terminals (a simulated portable's line), and the
// add and remove uevents of plugging and unplugging them.
//
// The library sees the bed only in a process that runs with umockdev's
// preload library (tests/CMakeLists.txt starts the umockdev test programs
// so); the processes it starts inherit the bed. Usable() says whether this
// process runs so, and why not.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kvtest {

// A USB serial chip as its driver presents it.
struct CradleChip {
  const char* name;     // "CP2102"
  const char* vendor;   // idVendor, 4 hex digits
  const char* product;  // idProduct
  const char* driver;   // "cp210x", "ftdi_sio", "cdc_acm", ...
  int ports;            // ttys of the device (2 for an FT2232)
  bool acm;             // a CDC-ACM device: ttyACMn on the interface
};

// The chips of the cradles the tests use.
extern const CradleChip kCp210x, kFt232r, kFt232h, kFtX, kFt2232, kPl2303, kCh340, kCdcAcm, kUnknownChip;

class CradleBed {
 public:
  CradleBed();
  ~CradleBed();
  CradleBed(const CradleBed&) = delete;
  CradleBed& operator=(const CradleBed&) = delete;

  // True when the library sees this bed (umockdev's preload library is
  // loaded); otherwise *why says what is missing.
  static bool Usable(std::string* why);

  // Adds a USB device at busPath ("1-4", or "1-1.2" behind the hub at
  // 1-1, which is added with it) with the chip's ttys; returns their
  // /dev names ("/dev/ttyUSB0", ...). The devices are in the bed but no
  // uevent is sent: Plug() does that.
  std::vector<std::string> Add(const CradleChip& chip, const std::string& busPath, const std::string& serial = "");
  // Points a tty's /dev node at another device (a simulator's slave).
  bool Attach(const std::string& devNode, const std::string& target);
  // The add uevents of the device at busPath (each of its ttys).
  void Plug(const std::string& busPath);
  // Unplugs the device at busPath: its /dev nodes go, the remove uevents
  // are sent, its sysfs entries go.
  void Unplug(const std::string& busPath);
  // The bed's root folder (where /dev and /sys are emulated).
  std::string Root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvtest

// Ends a test that needs the bed where it cannot be had: a skip in a
// sanitizer build (whose runtime must be the first library loaded, before
// umockdev's), a failure anywhere else.
#ifdef KV_SANITIZER_BUILD
#define KV_REQUIRE_CRADLE_BED()                                            \
  do {                                                                     \
    std::string why_;                                                      \
    if (!::kvtest::CradleBed::Usable(&why_))                               \
      GTEST_SKIP() << why_                                                 \
                   << ": a " KV_SANITIZER_BUILD                            \
                      " sanitizer build loads its runtime first, without " \
                      "umockdev's preload library";                        \
  } while (0)
#else
#define KV_REQUIRE_CRADLE_BED()                              \
  do {                                                       \
    std::string why_;                                        \
    if (!::kvtest::CradleBed::Usable(&why_)) FAIL() << why_; \
  } while (0)
#endif
