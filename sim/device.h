// The portable's behaviour behind the line: a device takes the bytes the
// host sent and produces the frames it saw and the replies it gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvsim.h"
#include "wire.h"

namespace kvsim {

// What one call into a device produced, in line order.
struct Output {
  struct Item {
    bool from_host = false;
    Bytes bytes;
    std::string summary;
    bool bad = false;  // a host frame that failed its check
  };
  std::vector<Item> items;
  uint32_t switch_baud = 0;  // listen at this rate once the replies are out
  bool close_line = false;   // (fault) hang up once the replies are out
  // Milliseconds from the end of the last reply to the first byte the host
  // sent after it; -1 before the first reply.
  int64_t since_reply_ms = -1;

  // A slow portable (Config::slow_ms) refuses a packet that began too soon.
  bool TooSoon(const Config& cfg) const {
    return cfg.slow_ms > 0 && since_reply_ms >= 0 && since_reply_ms < cfg.slow_ms;
  }

  void Host(Bytes raw, std::string summary, bool bad = false) {
    items.push_back(Item{true, std::move(raw), std::move(summary), bad});
  }
  void Reply(Bytes b, std::string summary) { items.push_back(Item{false, std::move(b), std::move(summary), false}); }
};

class Device {
 public:
  virtual ~Device() = default;
  // Takes bytes the host sent (at the rate the portable listens at).
  virtual void Feed(const uint8_t* p, size_t n, Output& out) = 0;
  // Called regularly: partial frames and waiting transfers time out here.
  virtual void Tick(Output& out) = 0;
  // A new configuration; transfers in progress keep their parameters.
  virtual void SetConfig(const Config& cfg) = 0;
  virtual void FillStatus(Status& s) const = 0;

  uint64_t downloads = 0;
  uint64_t uploads = 0;
};

// The device for the configuration's model family; null for an unknown model.
std::unique_ptr<Device> MakeDevice(const Config& cfg);
std::unique_ptr<Device> MakeKv510Device(const Config& cfg, int model);
std::unique_ptr<Device> MakeKv715Device(const Config& cfg, int model);

// Family tests on model IDs.
bool IsKv715Model(int id);
bool IsWinCEModel(int id);
bool IsStandardModel(int id);  // KV510 family, QB250, WinCE
// The byte a model reports in its AutoSeek answer.
int SeekReportByte(int id);

// Maps a portable file name onto the host directory `root`. Components are
// split at '\' and '/', matched without regard to case; empty names, "." and
// "..", and names with control characters or ':' are refused, so a name can
// never leave `root`. With `must_exist` clear the last component may be new.
std::optional<std::filesystem::path> ResolvePortablePath(const std::string& root, const std::string& name,
                                                         bool must_exist);

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::filesystem::path& p, Bytes& out);
// Writes `data` beside `target` and renames it over `target`, so that no
// reader ever sees half a file.
bool WriteFileAtomically(const std::filesystem::path& target, const Bytes& data);

}  // namespace kvsim
