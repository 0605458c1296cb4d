/*
 * Plays the host's end of the serial line for tests. Packet and CrcPacket build a request in the
 * checksum or the CRC form, HostLine sends it over a terminal device and collects the raw answer,
 * and DecodeReply or DecodeCrcReply checks that answer and undoes its escapes. The line's methods
 * share one non-blocking descriptor, so Open must come before any transfer, and all waiting is
 * done with poll. The packet functions keep no state and can be used without a line. TempDir gives
 * a test a directory of its own and removes it afterwards.
 */
#include "support/hostline.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace hostline {

namespace {

speed_t Speed(uint32_t baud) {
  switch (baud) {
    case 110: return B110;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// Bitwise CRC: register of 32 bits from 0, polynomial 04C11DB7, most
// significant bit first, no reflection, no final XOR.
uint32_t CrcUpdate(uint32_t reg, uint8_t b) {
  // The byte enters at the top of the register, and each 1 shifted out folds in the polynomial.
  // From 0, byte 01h becomes 01000000h, seven shifts make it 80000000h, and the eighth leaves
  // 04C11DB7h.
  reg ^= static_cast<uint32_t>(b) << 24;
  for (int i = 0; i < 8; ++i) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  return reg;
}

bool IsControl(uint8_t b) {
  return b == 0x02 || b == 0x03 || b == 0x04 || b == 0x05 || b == 0x06 || b == 0x11 || b == 0x13 || b == 0x15;
}

}  // namespace

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string. If it fails, path_ is not
  // set and the destructor removes nothing.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvsim-test-XXXXXX").string();
  if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
}
TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}
void TempDir::Write(const std::string& name, const std::string& content) const {
  // Lets a name carry directories, as in "ram/A.DAT".
  std::filesystem::create_directories(std::filesystem::path(Sub(name)).parent_path());
  std::ofstream(Sub(name), std::ios::binary) << content;
}
// A file that cannot be opened reads as an empty string; Exists tells the two apart.
std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(Sub(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
bool TempDir::Exists(const std::string& name) const { return std::filesystem::exists(Sub(name)); }

bool HostLine::Open(const std::string& path, uint32_t baud) {
  Close();
  // O_NOCTTY keeps the device from becoming the test's controlling terminal.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct termios t {};
  ::tcgetattr(fd_, &t);
  // Raw mode stops echo, line editing and newline translation, so that control bytes such as 03h
  // and 0Dh pass unchanged.
  cfmakeraw(&t);
  ::tcsetattr(fd_, TCSANOW, &t);
  ::tcflush(fd_, TCIOFLUSH);
  return SetBaud(baud);
}

void HostLine::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HostLine::SetBaud(uint32_t baud) {
  struct termios t {};
  // Starting from the current settings keeps the raw mode that Open chose; only the speeds change.
  if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) return false;
  cfsetispeed(&t, Speed(baud));
  cfsetospeed(&t, Speed(baud));
  return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool HostLine::Write(const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
    // The descriptor does not block, so a full buffer shows up as a failed write. Poll then waits
    // up to a second for room; after a timeout the bytes before off have already been sent.
    if (n < 0) {
      struct pollfd p {
        fd_, POLLOUT, 0
      };
      if (::poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Reads into `out` until `done` holds or `quiet_ms` pass without a byte.
template <class Done>
void ReadLoop(int fd, Bytes& out, int quiet_ms, Done done) {
  uint8_t buf[4096];
  while (!done()) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    // The wait starts anew after each read, so quiet_ms limits the silence and not the whole
    // transfer. A hang-up with no data left also ends the loop, and the caller keeps what has
    // arrived.
    if (::poll(&p, 1, quiet_ms) <= 0 || !(p.revents & POLLIN)) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.insert(out.end(), buf, buf + n);
  }
}
}  // namespace

Bytes HostLine::ReadReply(int timeout_ms, const Bytes& ends) {
  Bytes out;
  size_t scanned = 0;
  bool ended = false;
  ReadLoop(fd_, out, timeout_ms, [&] {
    // scanned persists between reads, so each byte is looked at once. Bytes that arrive in the
    // same read after the end byte are returned too.
    for (; scanned < out.size(); ++scanned)
      for (uint8_t e : ends)
        if (out[scanned] == e) ended = true;
    return ended;
  });
  return out;
}

Bytes HostLine::ReadCount(size_t n, int timeout_ms) {
  Bytes out;
  // A read takes whatever is waiting, so the result can be longer than n; after a timeout it is
  // shorter.
  ReadLoop(fd_, out, timeout_ms, [&] { return out.size() >= n; });
  return out;
}

Bytes HostLine::ReadQuiet(int quiet_ms) {
  Bytes out;
  ReadLoop(fd_, out, quiet_ms, [] { return false; });
  return out;
}

// An empty result means a failed write or no answer. Input is not flushed first, so a late reply
// to an earlier request is returned as the answer to this one.
Bytes HostLine::Exchange(const Bytes& request, int timeout_ms) {
  if (!Write(request)) return {};
  return ReadReply(timeout_ms);
}

Bytes Packet(const std::string& code, const Bytes& data, char address, bool rom) {
  Bytes p{0x02, 0x1B};
  p.insert(p.end(), code.begin(), code.end());
  for (uint8_t b : data) {
    if (b == 0x5C) {
      p.push_back(0x5C);
      p.push_back(0x5C);
    } else if (b < 0x20) {
      // 0Dh goes out as 5C 8D.
      p.push_back(0x5C);
      p.push_back(b + 0x80);
    } else if (b >= 0xA0 && b != 0xDC) {
      // E9h goes out as 5C 69. DCh is left alone because without its high bit it would become 5C
      // 5C, the escape of the backslash itself.
      p.push_back(0x5C);
      p.push_back(b - 0x80);
    } else {
      p.push_back(b);
    }
  }
  if (rom) p.insert(p.end(), {'/', 'R', 'O', 'M'});
  const uint8_t addr = static_cast<uint8_t>(address) | 0x80;
  unsigned sum = 0;
  for (size_t i = 1; i < p.size(); ++i) sum += p[i];
  // The sum leaves out the STX but takes in the count of bytes after it and the address, which is
  // sent after the sum. For code v at address A: 1Bh + 76h + 2 + C1h = 154h, so the characters are
  // 45h and 44h.
  sum += static_cast<unsigned>(p.size() - 1) + addr;
  p.push_back(0x40 + ((sum >> 4) & 0x0F));
  p.push_back(0x40 + (sum & 0x0F));
  p.push_back(addr);
  return p;
}

Bytes CrcPacket(const std::string& code, const Bytes& data, char address) {
  Bytes p{0x02, 0x1B};
  p.insert(p.end(), code.begin(), code.end());
  auto put = [&](uint8_t b) {
    if (b == 0x5C || IsControl(b)) {
      p.push_back(0x5C);
      p.push_back(static_cast<uint8_t>(b + 0x80));
    } else {
      p.push_back(b);
    }
  };
  for (uint8_t b : data) put(b);
  // The CRC runs over the bytes as sent, STX and escapes included, and then over the address,
  // although that follows the CRC on the line.
  uint32_t reg = 0;
  for (uint8_t b : p) reg = CrcUpdate(reg, b);
  reg = CrcUpdate(reg, static_cast<uint8_t>(address));
  const size_t before = p.size();
  // Only the low 16 bits of the register are sent, high byte first and escaped like data.
  put(static_cast<uint8_t>(reg >> 8));
  put(static_cast<uint8_t>(reg));
  // The low bits count the trailer: the CRC as escaped, this byte, the address and ETX. Two plain
  // CRC bytes give 85h, two escaped ones 87h.
  p.push_back(static_cast<uint8_t>(0x83 + (p.size() - before)));
  p.push_back(static_cast<uint8_t>(address));
  p.push_back(0x03);
  return p;
}

Bytes SeekFrame(char address) {
  return B({0xFF, 0xFF, 0xFF, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xF0, 0x07, static_cast<uint8_t>(address) | 0x80});
}

bool DecodeReply(const Bytes& raw, std::string* code, Bytes& data) {
  data.clear();
  // A null code means a frame without ESC and code, whose data starts right after the STX.
  const size_t head = code ? 2 : 1;
  if (raw.size() < head + 3 || raw[0] != 0x02 || raw.back() != 0x03) return false;
  if (code && raw[1] != 0x1B) return false;
  const size_t n = raw.size();
  // n - 4 is the count of bytes between the STX and the sum. Unlike in Packet, no address is
  // added: 02 1B 76 gives 2 + 1Bh + 76h = 93h, sent as 49h 43h.
  unsigned sum = static_cast<unsigned>(n - 4);
  for (size_t i = 1; i + 3 < n; ++i) sum += raw[i];
  if (raw[n - 3] != 0x40 + ((sum >> 4) & 0x0F) || raw[n - 2] != 0x40 + (sum & 0x0F)) return false;
  size_t i = head;
  if (code) {
    code->clear();
    // A code in angle brackets is kept whole, brackets included; any other code is one character.
    if (i < n - 3 && raw[i] == '<') {
      while (i < n - 3 && raw[i] != '>') code->push_back(static_cast<char>(raw[i++]));
      if (i < n - 3) code->push_back(static_cast<char>(raw[i++]));
    } else if (i < n - 3) {
      code->push_back(static_cast<char>(raw[i++]));
    }
  }
  for (; i < n - 3; ++i) {
    uint8_t b = raw[i];
    if (b == 0x5C && i + 1 < n - 3) {
      uint8_t x = raw[++i];
      // 5Ch must be tested first, since it also lies in the range that gains 80h and would come
      // out as DCh.
      b = x == 0x5C ? x : (x >= 0x80 && x <= 0x9F) ? x - 0x80 : (x >= 0x20 && x <= 0x7F) ? x + 0x80 : x;
    }
    data.push_back(b);
  }
  return true;
}

bool DecodeCrcReply(const Bytes& raw, std::string& code, Bytes& data, char address) {
  data.clear();
  const size_t n = raw.size();
  if (n < 9 || raw[0] != 0x02 || raw[1] != 0x1B || raw[n - 1] != 0x03) return false;
  if (raw[n - 2] != static_cast<uint8_t>(address)) return false;
  // Trailer length, from 5 with a plain CRC to 7 with both bytes escaped. A byte below 80h wraps
  // to a large value and fails the range check.
  const size_t t = static_cast<uint8_t>(raw[n - 3] - 0x80);
  if (t < 5 || t > 7 || t + 3 > n) return false;
  code.assign(1, static_cast<char>(raw[2]));
  uint32_t reg = 0;
  for (size_t i = 0; i < n - t; ++i) reg = CrcUpdate(reg, raw[i]);
  reg = CrcUpdate(reg, static_cast<uint8_t>(address));
  Bytes crc;
  for (size_t i = n - t; i < n - 3; ++i) crc.push_back(raw[i] == 0x5C ? static_cast<uint8_t>(raw[++i] - 0x80) : raw[i]);
  if (crc.size() != 2 || static_cast<uint32_t>((crc[0] << 8) | crc[1]) != (reg & 0xFFFF)) return false;
  for (size_t i = 3; i < n - t; ++i)
    data.push_back(raw[i] == 0x5C ? (raw[i + 1] == 0x5C ? raw[++i] : static_cast<uint8_t>(raw[++i] - 0x80)) : raw[i]);
  return true;
}

}  // namespace hostline
