// A minimal host side for tests of the simulated portable: opens the slave
// of a pseudo-terminal raw at a given rate, writes bytes and reads replies.
// Host packets are built here by hand from the wire tables, independently
// of both the library's codec and the simulator's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostline {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v);
Bytes B(const std::string& s);
Bytes Cat(const Bytes& a, const Bytes& b);
std::string Hex(const Bytes& b);
std::string Text(const Bytes& b);

// A temporary directory removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;  // empty when missing
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

class HostLine {
 public:
  HostLine() = default;
  ~HostLine() { Close(); }
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  bool Open(const std::string& path, uint32_t baud);
  void Close();
  bool SetBaud(uint32_t baud);
  bool Write(const Bytes& b);
  // Reads until a byte of `ends` arrives (the host's end-byte rule: ETX,
  // EOT, ENQ, ACK, NAK) or `timeout_ms` of silence; returns what came.
  Bytes ReadReply(int timeout_ms = 2000, const Bytes& ends = {0x03, 0x04, 0x05, 0x06, 0x15});
  // Reads until `n` bytes came or `timeout_ms` of silence.
  Bytes ReadCount(size_t n, int timeout_ms = 2000);
  // Reads whatever arrives until `quiet_ms` pass without a byte.
  Bytes ReadQuiet(int quiet_ms);
  // Writes `request` and reads the reply.
  Bytes Exchange(const Bytes& request, int timeout_ms = 2000);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A command in the checksum form: 02 1B code data sum-hi sum-lo address|80.
Bytes Packet(const std::string& code, const Bytes& data = {}, char address = 'A', bool rom = false);
// A data packet in the CRC form: 02 1B code data crc count address 03.
Bytes CrcPacket(const std::string& code, const Bytes& data, char address = 'A');
// The AutoSeek frame of the KV510 family.
Bytes SeekFrame(char address = 'A');

// Checks and unpacks a checksum-form reply 02 1B code data sum 03 (or a
// polling reply 02 data sum 03 when `code` is null). False when the frame
// or its checksum is wrong.
bool DecodeReply(const Bytes& raw, std::string* code, Bytes& data);
// Checks and unpacks a CRC-form reply.
bool DecodeCrcReply(const Bytes& raw, std::string& code, Bytes& data, char address = 'A');

}  // namespace hostline
