/*
 * Precomputes the effect of eight single-bit steps for each top byte, which Update looks up.
 */
#include "protocol/crc.h"

namespace kvcrc {
namespace {

struct CrcTableHolder {
  uint32_t entries[256];
  CrcTableHolder() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      // For i = 1 only the eighth step XORs, giving 04C11DB7.
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
      entries[i] = r;
    }
  }
};

}  // namespace

const uint32_t* Table() {
  static const CrcTableHolder holder;
  return holder.entries;
}

}  // namespace kvcrc
