/*
 * Turns the host's byte stream into frames and builds the portable's replies. HostParser::Feed
 * takes one byte at a time, keeps the partial frame in the parser, and returns true once `out`
 * holds a finished frame, sound or bad. Commands come in a checksum form and a CRC form, which
 * differ in escaping, in trailer and in the byte that ends them; FinishChecksum and FinishCrc
 * check and decode them. The Build functions write the reply side with the matching escape
 * routines, so a change to an escape rule has to be made in both directions.
 */
#include "wire.h"

#include <algorithm>
#include <cstdio>

#include "protocol/crc.h"

namespace kvsim {

namespace {

// Counts bytes as received, escapes and the leading STX included.
constexpr size_t kMaxFrame = 9000;

bool IsCrcControl(uint8_t b) {
  switch (b) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x11:
    case 0x13:
    case 0x15: return true;
    default: return false;
  }
}

// An address travels with its high bit set: 'A' (0x41) arrives as 0xC1.
bool IsAddressByte(uint8_t b) { return (b & 0x80) && IsAddressChar(b & 0x7F); }

// Checks the encoded bytes p[0..n) of a command as the portable reads them:
// a line control byte (STX, ETX, EOT, ENQ, ACK, XON, XOFF, NAK) travels
// escaped in both forms, never raw. Empty when they are sound, else why not.
std::string CheckEncoding(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == kBackslash) {
      ++i;  // whatever follows is read as escaped
    } else if (IsCrcControl(p[i])) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "unescaped control byte %02X", p[i]);
      return buf;
    }
  }
  return "";
}

}  // namespace

// With the high bit set these give 0xB0 to 0xB6 and 0xC1 to 0xD9, all within the range that ends a
// checksum frame in HostParser::Feed.
bool IsAddressChar(uint8_t c) { return (c >= 'A' && c <= 'Y') || (c >= '0' && c <= '6'); }

// Clears `raw_` and `code_`, so callers copy what they need into the frame first. The choice in
// `crc_data_` survives.
void HostParser::Reset() {
  state_ = kIdle;
  escape_ = false;
  crc_frame_ = false;
  code_.clear();
  raw_.clear();
}

// Gives up a partial frame and hands its bytes over as a bad one; when idle there is nothing to
// report.
bool HostParser::Expire(HostFrame& out) {
  if (state_ == kIdle) return false;
  out = HostFrame{};
  out.kind = HostFrame::kBad;
  out.error = "incomplete frame";
  out.raw = raw_;
  Reset();
  return true;
}

bool HostParser::Feed(uint8_t b, HostFrame& out) {
  switch (state_) {
    case kIdle:
      if (b == kSTX) {
        raw_.assign(1, b);
        state_ = kAfterStx;
      } else if (b == kBEL) {
        raw_.assign(1, b);
        state_ = kAfterBel;
      } else if (b == kACK || b == kNAK) {
        out = HostFrame{};
        out.kind = b == kACK ? HostFrame::kAck : HostFrame::kNak;
        out.raw.assign(1, b);
        return true;
      }
      return false;  // wake-up and lead-in bytes, noise

    case kAfterBel:
      raw_.push_back(b);
      if (b == 0xAA || IsAddressByte(b)) {
        out = HostFrame{};
        out.kind = b == 0xAA ? HostFrame::kWinCESeek : HostFrame::kAutoSeek;
        out.address = b == 0xAA ? 0 : (b & 0x7F);
        out.raw = raw_;
        Reset();
        return true;
      }
      Reset();
      // The byte that broke the sequence may itself start a frame, so it is read again from idle.
      // The state was just reset, so this recurses only once.
      return Feed(b, out);

    case kAfterStx:
      if (b == kESC) {
        raw_.push_back(b);
        state_ = kCode;
        return false;
      }
      if (IsAddressByte(b)) {
        raw_.push_back(b);
        out = HostFrame{};
        out.kind = HostFrame::kPoll;
        out.address = b & 0x7F;
        out.raw = raw_;
        Reset();
        return true;
      }
      Reset();
      return Feed(b, out);

    case kCode:
      raw_.push_back(b);
      // The size is tested before the byte is added, so a code can reach 17 characters, brackets
      // included.
      if (b < 0x20 || b >= 0x80 || code_.size() > 16) {
        out = HostFrame{};
        out.kind = HostFrame::kBad;
        out.error = "bad command code";
        out.raw = raw_;
        Reset();
        return true;
      }
      code_.push_back(static_cast<char>(b));
      // A code is a single character unless it opens with '<'; then it runs up to and including
      // '>'.
      if (code_[0] != '<' || b == '>') {
        state_ = kBody;
        crc_frame_ = crc_data_ && code_ == "Y";
      }
      return false;

    case kBody:
      raw_.push_back(b);
      if (raw_.size() > kMaxFrame) {
        out = HostFrame{};
        out.kind = HostFrame::kBad;
        out.error = "frame too long";
        out.raw = raw_;
        Reset();
        return true;
      }
      // The byte after a backslash is data whatever its value, so it can neither end the frame nor
      // start another escape.
      if (escape_) {
        escape_ = false;
        return false;
      }
      if (b == kBackslash) {
        escape_ = true;
        return false;
      }
      // The CRC form ends at a raw ETX. The checksum form ends at its address, the first unescaped
      // byte from 0xA0 up; 0xDC is excepted because it travels raw as data.
      if (crc_frame_) {
        if (b == kETX) return FinishCrc(out);
      } else if (b >= 0xA0 && b != 0xDC) {
        return FinishChecksum(out);
      }
      return false;
  }
  return false;
}

bool HostParser::FinishChecksum(HostFrame& out) {
  out = HostFrame{};
  out.raw = raw_;
  out.code = code_;
  const size_t n = raw_.size();
  const size_t body = 2 + code_.size();
  Reset();
  // Set to bad up front, so that each early return below reports a bad frame; only the end of the
  // method makes it a command.
  out.kind = HostFrame::kBad;
  if (n < body + 3) {
    out.error = "frame too short";
    return true;
  }
  const uint8_t c1 = out.raw[n - 3], c2 = out.raw[n - 2], addr = out.raw[n - 1];
  unsigned sum = 0;
  // Sums from ESC through the last data byte, then adds the number of those bytes and the address.
  // For 02 1B 41 .. .. C1 that is 5C + 2 + C1 = 11F, so the low byte 1F is sent as 41 4F.
  for (size_t i = 1; i + 3 < n; ++i) sum += out.raw[i];
  sum += static_cast<unsigned>(n - 4) + addr;
  const uint8_t want = sum & 0xFF;
  if (c1 != 0x40 + (want >> 4) || c2 != 0x40 + (want & 0x0F)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "checksum error (%02X%02X, expected %02X%02X)", c1, c2, 0x40 + (want >> 4),
                  0x40 + (want & 0x0F));
    out.error = buf;
    return true;
  }
  out.error = CheckEncoding(out.raw.data() + body, n - 3 - body);
  if (!out.error.empty()) return true;
  out.encoded = n - 3 - body;
  for (size_t i = body; i + 3 < n; ++i) {
    uint8_t b = out.raw[i];
    if (b == kBackslash && i + 4 < n) {
      uint8_t x = out.raw[++i];
      // This test must come before the ranges: a backslash lies within 0x20 to 0x7F and would
      // otherwise decode to 0xDC. Of the others, 5C 82 gives 02 and 5C 25 gives A5.
      if (x == kBackslash)
        b = x;
      else if (x >= 0x80 && x <= 0x9F)
        b = x - 0x80;
      else if (x >= 0x20 && x <= 0x7F)
        b = x + 0x80;
      else
        b = x;
    }
    out.data.push_back(b);
  }
  static const char kRom[] = "/ROM";
  if (out.data.size() >= 4 && std::equal(kRom, kRom + 4, out.data.end() - 4)) {
    out.rom = true;
    out.data.resize(out.data.size() - 4);
    // No escape decodes to any of these four characters, so each took exactly one byte on the
    // line.
    out.encoded -= 4;
  }
  out.address = addr & 0x7F;
  out.kind = HostFrame::kCommand;
  return true;
}

bool HostParser::FinishCrc(HostFrame& out) {
  out = HostFrame{};
  out.raw = raw_;
  out.code = code_;
  out.crc = true;
  const Bytes& r = out.raw;
  const size_t n = r.size();
  Reset();
  out.kind = HostFrame::kBad;
  const size_t head = 2 + out.code.size();
  if (n < head + 6) {
    out.error = "frame too short";
    return true;
  }
  // The trailer's own length: two to four written CRC bytes plus this byte, the address and ETX.
  // 0x85 means neither CRC byte was escaped, 0x87 both. A byte below 0x80 wraps to a large value
  // and is refused.
  const size_t t = static_cast<size_t>(static_cast<uint8_t>(r[n - 3] - 0x80));
  if (t < 5 || t > 7 || t + head > n) {
    out.error = "bad trailer length";
    return true;
  }
  const uint8_t addr = r[n - 2];
  out.error = CheckEncoding(r.data() + head, n - 3 - head);
  if (!out.error.empty()) return true;
  // The CRC bytes: t - 3 written bytes holding two escaped bytes.
  Bytes crc;
  for (size_t i = n - t; i < n - 3; ++i) {
    if (r[i] == kBackslash && i + 1 < n - 3) {
      const uint8_t e = r[++i];  // an escaped backslash stays one
      crc.push_back(e == kBackslash ? e : static_cast<uint8_t>(e - 0x80));
    } else {
      crc.push_back(r[i]);
    }
  }
  // Catches a length that disagrees with the escapes, such as 0x86 over three plain bytes.
  if (crc.size() != 2) {
    out.error = "bad CRC field";
    return true;
  }
  // The CRC covers the frame from STX on, with the data as written, escapes included, and then the
  // address. The CRC field, the length byte and ETX stay out.
  uint32_t reg = kvcrc::Compute(r.data(), head);
  for (size_t i = head; i < n - t; ++i) reg = kvcrc::Update(reg, r[i]);
  reg = kvcrc::Update(reg, addr);
  const unsigned got = (crc[0] << 8) | crc[1];
  if ((reg & 0xFFFF) != got) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "CRC error (%04X, expected %04X)", got, reg & 0xFFFF);
    out.error = buf;
    return true;
  }
  for (size_t i = head; i < n - t; ++i) {
    uint8_t b = r[i];
    if (b == kBackslash && i + 1 < n - t) {
      uint8_t x = r[++i];
      // The subtraction wraps within a byte, so 5C 82 gives 02.
      b = x == kBackslash ? x : static_cast<uint8_t>(x - 0x80);
    }
    out.data.push_back(b);
  }
  out.encoded = n - t - head;
  out.address = addr;
  out.kind = HostFrame::kCommand;
  return true;
}

// Must agree with EscapeChecksum and EscapeCrc, byte for byte.
size_t EscapedSize(uint8_t b, bool crc) {
  if (b == kBackslash) return 2;
  if (crc) return IsCrcControl(b) ? 2 : 1;
  return (b < 0x20 || (b >= 0xA0 && b != 0xDC)) ? 2 : 1;
}

// The byte count is part of the sum. Unlike a command's checksum, no address goes in.
uint8_t ReplySum(const uint8_t* bytes, size_t n) {
  unsigned sum = static_cast<unsigned>(n);
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  return sum & 0xFF;
}

void EscapeChecksum(const uint8_t* data, size_t n, Bytes& out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    if (b == kBackslash) {
      out.push_back(kBackslash);
      out.push_back(kBackslash);
    } else if (b < 0x20) {
      out.push_back(kBackslash);
      out.push_back(b + 0x80);
    } else if (b >= 0xA0 && b != 0xDC) {
      out.push_back(kBackslash);
      out.push_back(b - 0x80);
    } else {
      out.push_back(b);
    }
  }
}

void EscapeCrc(const uint8_t* data, size_t n, Bytes& out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    if (b == kBackslash) {
      out.push_back(kBackslash);
      out.push_back(kBackslash);
    } else if (IsCrcControl(b)) {
      out.push_back(kBackslash);
      out.push_back(static_cast<uint8_t>(b + 0x80));
    } else {
      out.push_back(b);
    }
  }
}

namespace {
void AppendSum(Bytes& out, size_t from) {
  const uint8_t s = ReplySum(out.data() + from, out.size() - from);
  // Each half of the sum becomes a byte from 0x40 to 0x4F, so it cannot be taken for ETX.
  out.push_back(0x40 + (s >> 4));
  out.push_back(0x40 + (s & 0x0F));
  out.push_back(kETX);
}
}  // namespace

// The sum starts after STX. Code "A" without data gives 1B + 41 + 2 = 5E, and so 02 1B 41 45 4E
// 03.
Bytes BuildReply(const std::string& code, const Bytes& data) {
  Bytes out{kSTX, kESC};
  out.insert(out.end(), code.begin(), code.end());
  EscapeChecksum(data.data(), data.size(), out);
  AppendSum(out, 1);
  return out;
}

Bytes BuildCrcReply(const std::string& code, const Bytes& data, uint8_t address) {
  Bytes out{kSTX, kESC};
  out.insert(out.end(), code.begin(), code.end());
  EscapeCrc(data.data(), data.size(), out);
  uint32_t reg = kvcrc::Compute(out.data(), out.size());
  reg = kvcrc::Update(reg, address);
  const uint8_t crc[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
  const size_t before = out.size();
  EscapeCrc(crc, 2, out);
  // Gives 0x85 to 0x87, the trailer length that FinishCrc reads back from a command.
  out.push_back(static_cast<uint8_t>(0x83 + (out.size() - before)));
  out.push_back(address);
  out.push_back(kETX);
  return out;
}

// Has neither ESC nor code; empty data gives 02 40 40 03.
Bytes BuildPollReply(const Bytes& data) {
  Bytes out{kSTX};
  EscapeChecksum(data.data(), data.size(), out);
  AppendSum(out, 1);
  return out;
}

// The text goes out as given, with no escaping and no sum.
Bytes BuildNak2(const std::string& text) {
  Bytes out{kSTX, kESC, 0x95};
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(kETX);
  return out;
}

Bytes BuildSeekReport(uint8_t address, int report_byte, bool with_report) {
  if (!with_report) return Bytes{kSTX, kETX};
  return Bytes{kSTX, kBEL, address, static_cast<uint8_t>(report_byte), kETX};
}

// `limit` counts input bytes, not characters written: 41 02 becomes "A<02>".
std::string Printable(const uint8_t* p, size_t n, size_t limit) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i < n && i < limit; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      s.push_back(static_cast<char>(p[i]));
    } else {
      std::snprintf(buf, sizeof buf, "<%02X>", p[i]);
      s += buf;
    }
  }
  if (n > limit) s += "...";
  return s;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  // Just fits a space, two digits and the terminating null.
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

}  // namespace kvsim
