// The portable's side of the standard framing: an incremental parser for
// the host's frames and builders for the portable's replies. Written from
// the wire tables; independent of the host library's codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvsim {

using Bytes = std::vector<uint8_t>;

// Control bytes of the line.
enum : uint8_t {
  kSOH = 0x01,
  kSTX = 0x02,
  kETX = 0x03,
  kEOT = 0x04,
  kENQ = 0x05,
  kACK = 0x06,
  kBEL = 0x07,
  kCR = 0x0D,
  kXON = 0x11,
  kXOFF = 0x13,
  kNAK = 0x15,
  kSUB = 0x1A,
  kESC = 0x1B,
  kBackslash = 0x5C,
};

// True for a portable address character: 'A' to 'Y' or '0' to '6'.
bool IsAddressChar(uint8_t c);

// One unit the host sent, as recognised by the parser.
struct HostFrame {
  enum Kind {
    kCommand,    // 02 1B code data checksum address|80, or the CRC form
    kAutoSeek,   // ... 07 address|80
    kWinCESeek,  // 07 AA
    kPoll,       // 02 address|80
    kAck,        // 06
    kNak,        // 15
    kBad,        // a frame that failed its check or was malformed
  };
  Kind kind = kBad;
  std::string code;     // wire code ("v", "<GFSS>", ...) of a command
  Bytes data;           // unescaped data of a command (without the ROM suffix)
  size_t encoded = 0;   // bytes the data took on the wire, escapes counted
  bool rom = false;     // the data ended with "/ROM"
  bool crc = false;     // the command came in the CRC form
  uint8_t address = 0;  // plain address character, 0 when none
  std::string error;    // why a kBad frame was rejected
  Bytes raw;            // the bytes of the frame as received
};

// Splits the host's byte stream into frames. Bytes that belong to no frame
// (wake-up FF, the E0/F0 lead-in of the seek frame, line noise) are skipped.
// A partial frame is dropped by Expire() after a silence. A command is
// refused as a portable refuses it: a failed checksum or CRC, or a line
// control byte that the host sent unescaped.
class HostParser {
 public:
  // Data frames ("Y") are expected in the CRC form while this is set.
  void SetCrcData(bool on) { crc_data_ = on; }
  bool crc_data() const { return crc_data_; }

  // Feeds one byte; returns true and fills `out` when a frame completed.
  bool Feed(uint8_t b, HostFrame& out);

  // Drops a partial frame; returns true when one was pending (then `out`
  // is a kBad frame holding what had arrived).
  bool Expire(HostFrame& out);

  bool InFrame() const { return state_ != kIdle; }

 private:
  enum State { kIdle, kAfterBel, kAfterStx, kCode, kBody };
  bool FinishChecksum(HostFrame& out);
  bool FinishCrc(HostFrame& out);
  void Reset();

  State state_ = kIdle;
  bool crc_data_ = false;
  bool escape_ = false;
  bool crc_frame_ = false;
  std::string code_;
  Bytes raw_;
};

// The 8-bit checksum of a reply: the sum of `bytes` plus their count.
uint8_t ReplySum(const uint8_t* bytes, size_t n);

// Bytes that `b` takes on the wire once escaped, in the CRC form or the
// checksum form.
size_t EscapedSize(uint8_t b, bool crc);

// Checksum-form data encoding (portable to host and host to portable use
// the same table).
void EscapeChecksum(const uint8_t* data, size_t n, Bytes& out);
// CRC-form data encoding: 5C and the eight control bytes are escaped.
void EscapeCrc(const uint8_t* data, size_t n, Bytes& out);

// A reply in the checksum form: 02 1B code data sum-hi sum-lo 03.
Bytes BuildReply(const std::string& code, const Bytes& data);
// A reply in the CRC form: 02 1B code data crc count address 03.
Bytes BuildCrcReply(const std::string& code, const Bytes& data, uint8_t address);
// A polling data packet: 02 data sum-hi sum-lo 03.
Bytes BuildPollReply(const Bytes& data);
// A refusal carrying a text: 02 1B 95 text 03.
Bytes BuildNak2(const std::string& text);
// The AutoSeek report 02 07 address model 03, or the plain 02 03.
Bytes BuildSeekReport(uint8_t address, int report_byte, bool with_report);

// Readable form of bytes for transcripts: printable ASCII as is, others as
// <hex>; cut after `limit` bytes.
std::string Printable(const uint8_t* p, size_t n, size_t limit = 48);
inline std::string Printable(const Bytes& b, size_t limit = 48) { return Printable(b.data(), b.size(), limit); }
std::string Hex(const uint8_t* p, size_t n);

}  // namespace kvsim
