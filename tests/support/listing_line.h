// Listing, polling, delete and run tests without a thread channel: a channel
// opened on a pseudo-terminal with a host window on the test's own thread, so
// that the family routines can be called directly and every message they
// send or post is recorded in order.
//
// The portable on the other end is either the simulator (its SlavePath()) or
// a ScriptedPortable, which answers each host frame with bytes the test
// chooses (for replies the simulator never gives, such as malformed records).
//
//   kvtest::LibraryHome home;
//   kvtest::ScriptedPortable peer([](const std::string& frame) { ... });
//   kvtest::LineChannel line(peer.SlavePath(), KV_MODEL_KV510);
//   ASSERT_TRUE(line.Open());
//   _GetPortableDirKV510(line.ch());
//   line.Pump();  // posted messages
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvcmu/kvcmu.h"

namespace kvtest {

// One message as the host window saw it. Listing blocks are decoded while
// the message is handled (they live only that long); a 3140 chain becomes
// its head's result and one entry per block; text records their text.
struct LineNote {
  int code = 0;
  bool sent = false;
  LPARAM lParam = 0;
  std::string text;
  intptr_t blockChannel = 0, blockUser = 0;
  uint32_t blockCode = 0;
  std::vector<std::pair<int, std::string>> chain;  // 3140: (code, text) of each entry
};

class LineChannel {
 public:
  // Opens nothing yet: Open() maps "Ports"/port to device and opens the line.
  LineChannel(const std::string& device, int model, const char* portablePath = "A::\\", const char* port = "COM5");
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  bool Open();
  TAG_CMUCHANNEL* ch() const { return ch_; }
  HWND hWnd() const { return hWnd_; }
  // A task record that the channel runs "now" (caller value, names).
  TAG_CMUTASK& Task() { return task_; }

  // Handles what was posted so far; the notes in order.
  const std::vector<LineNote>& Pump();
  std::vector<LineNote> Notes(int code);
  std::vector<std::string> Texts(int code);
  void Clear() { notes_.clear(); }

 private:
  static LRESULT Proc(HWND h, UINT message, WPARAM wParam, LPARAM lParam);
  std::string device_, port_;
  TAG_CMUCHANNEL* ch_ = nullptr;
  HWND hWnd_ = nullptr;
  TAG_CMUTASK task_{};
  std::vector<LineNote> notes_;
};

// A portable played by the test: a pseudo-terminal whose master end answers
// every host frame through the given function (an empty answer sends
// nothing). Frames are the command packets (ending with the address byte),
// the polling request, and single ACK/NAK bytes; wake-up bytes FF are
// skipped. The frames seen are kept.
class ScriptedPortable {
 public:
  using Script = std::function<std::string(const std::string& frame)>;
  explicit ScriptedPortable(Script script, char address = 'A');
  ~ScriptedPortable();
  ScriptedPortable(const ScriptedPortable&) = delete;
  ScriptedPortable& operator=(const ScriptedPortable&) = delete;

  const std::string& SlavePath() const { return slave_; }
  std::vector<std::string> Frames() const;

 private:
  void Run();
  Script script_;
  unsigned char address_;
  int master_ = -1, slaveKeep_ = -1, stopPipe_[2] = {-1, -1};
  std::string slave_;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> frames_;
};

// A reply of the checksum form: 02 1B code, the escaped data, the two
// checksum characters, ETX.
std::string ReplyFrame(const std::string& code, const std::string& data);
// A polling reply: 02, the escaped data, the checksum characters, ETX.
std::string PollReplyFrame(const std::string& data);
// The command code and unescaped data of a host frame ("D", "<DIR>", ...);
// data keeps a "/ROM" suffix. Empty code for special frames.
void ParseHostFrame(const std::string& frame, std::string* code, std::string* data);

}  // namespace kvtest
