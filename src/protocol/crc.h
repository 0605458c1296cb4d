// The protocol's CRC: a 32-bit register, reset to 0, polynomial 04C11DB7
// processed most-significant bit first, no reflection and no final XOR; one
// table step per byte. Only the low 16 bits travel on the wire.
//
// This header has no dependency on the rest of the library so that the
// portable simulator can share the table without sharing the codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvcrc {

// The 256-entry table, built on first use (thread-safe).
const uint32_t* Table();

inline uint32_t Update(uint32_t reg, uint8_t byte) { return (reg << 8) ^ Table()[((reg >> 24) ^ byte) & 0xFF]; }

inline uint32_t Compute(const void* data, size_t len, uint32_t reg = 0) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) reg = Update(reg, p[i]);
  return reg;
}

}  // namespace kvcrc
