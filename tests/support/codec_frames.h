// The portable's side of the standard framing, written independently of the
// library's codec so that a fault in the codec is not mirrored here: the
// bitwise CRC, the two data escapings and the portable's reply frames. Used
// by the codec tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// The protocol's CRC bit by bit: register from reg, polynomial 04C11DB7
// most-significant bit first, no reflection, no final XOR.
inline uint32_t BitwiseCrc(const Bytes& data, uint32_t reg = 0) {
  for (uint8_t b : data) {
    reg ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return reg;
}

// The control bytes that the CRC form escapes besides the backslash.
inline bool IsCrcControl(uint8_t b) {
  return b == 0x02 || b == 0x03 || b == 0x04 || b == 0x05 || b == 0x06 || b == 0x11 || b == 0x13 || b == 0x15;
}

inline void EscapeCrc(Bytes& out, uint8_t b) {
  if (b == 0x5C) {
    out.insert(out.end(), {0x5C, 0x5C});
  } else if (IsCrcControl(b)) {
    out.insert(out.end(), {0x5C, static_cast<uint8_t>(b + 0x80)});
  } else {
    out.push_back(b);
  }
}

inline void EscapeChecksum(Bytes& out, uint8_t b) {
  if (b == 0x5C) {
    out.insert(out.end(), {0x5C, 0x5C});
  } else if (b < 0x20) {
    out.insert(out.end(), {0x5C, static_cast<uint8_t>(b + 0x80)});
  } else if (b < 0xA0 || b == 0xDC) {
    out.push_back(b);
  } else {
    out.insert(out.end(), {0x5C, static_cast<uint8_t>(b - 0x80)});
  }
}

// Appends the two checksum characters of a reply frame built so far
// (everything after the STX, plus its count).
inline void AppendChecksumChars(Bytes& frame) {
  int sum = 0;
  for (size_t i = 1; i < frame.size(); ++i) sum += frame[i];
  sum = (sum + static_cast<int>(frame.size()) - 1) & 0xFF;
  frame.push_back(static_cast<uint8_t>(0x40 + (sum >> 4)));
  frame.push_back(static_cast<uint8_t>(0x40 + (sum & 0x0F)));
}

// A reply of the portable: STX ESC code data checksum ETX, or in the CRC
// form STX ESC code data CRC count address ETX.
inline Bytes PortableReply(const std::string& code, const Bytes& data, bool crc, uint8_t address = 'A') {
  Bytes f = {0x02, 0x1B};
  for (char c : code) f.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : data) crc ? EscapeCrc(f, b) : EscapeChecksum(f, b);
  if (crc) {
    Bytes covered = f;
    covered.push_back(address);
    const uint32_t reg = BitwiseCrc(covered);
    Bytes word;
    EscapeCrc(word, static_cast<uint8_t>(reg >> 8));
    EscapeCrc(word, static_cast<uint8_t>(reg));
    f.insert(f.end(), word.begin(), word.end());
    f.push_back(static_cast<uint8_t>(0x83 + word.size()));
    f.push_back(address);
  } else {
    AppendChecksumChars(f);
  }
  f.push_back(0x03);
  return f;
}

}  // namespace kvtest
