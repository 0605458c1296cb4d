// Fuzzes what the USB enumeration reads from outside: the id list of
// "Settings"/"USB_DEVICEIDS" and the bus paths the devices are sorted by.
// The first byte splits the rest into an id list and two paths.
//
// Besides the sanitizers, the target checks that every rule holds 16-bit
// ids (a product of -1 for "any"), that no more rules and refused items come
// out than the list has words, and that the path order is a strict order
// (never a < a, never both a < b and b < a).
#include <cstdint>
#include <sstream>
#include <string>

#include "media/usb_enum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string list = rest.substr(0, cut), paths = rest.substr(cut);
  int bad = 0;
  const auto rules = kv::ParseUsbIdList(list, &bad);
  for (const kv::UsbIdRule& r : rules)
    if (r.vendor < 0 || r.vendor > 0xFFFF || r.product < -1 || r.product > 0xFFFF) __builtin_trap();
  std::string spaced = list;
  for (char& c : spaced)
    if (c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r') c = ' ';
  std::istringstream words(spaced);
  size_t count = 0;
  for (std::string w; words >> w;) ++count;
  if (rules.size() + static_cast<size_t>(bad) != count) __builtin_trap();

  const std::string a = paths.substr(0, paths.size() / 2), b = paths.substr(paths.size() / 2);
  if (kv::UsbPathLess(a, a) || kv::UsbPathLess(b, b)) __builtin_trap();
  if (kv::UsbPathLess(a, b) && kv::UsbPathLess(b, a)) __builtin_trap();
  return 0;
}
