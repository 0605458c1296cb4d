// kvsim: a simulated portable data terminal on a pseudo-terminal.
//
// The simulator speaks the portable's side of the wire protocol of every
// model family (KV510 with QB250 and WinCE, KV715). A host opens the slave
// device named by SlavePath() as its serial port. Files live in a host
// directory that plays the portable's RAM disk (and optionally its ROM).
//
//   kvsim::Config cfg;
//   cfg.model = "KV-510";
//   cfg.disk_dir = "/tmp/portable";
//   kvsim::Simulator sim(cfg);
//   if (!sim.Start(&error)) ...;
//   open(sim.SlavePath().c_str(), ...);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvsim {

// Byte faults of one direction, each a probability per byte (0 to 1).
struct LineFaults {
  double corrupt = 0;  // flip bits of the byte
  double drop = 0;     // lose the byte
  double insert = 0;   // add a random byte after it
};

// Fault injection, reproducible from `seed`. Counts are 1-based; 0 is off.
struct Faults {
  LineFaults to_portable;  // bytes the host sends
  LineFaults to_host;      // bytes the portable sends
  int drop_reply = 0;      // the Nth reply is not sent
  int delay_reply = 0;     // the Nth reply is sent `delay_ms` late
  int delay_ms = 0;
  int nak_data = 0;             // the Nth data packet (or block, or upload request) is answered NAK and not kept
  int end_count_delta = 0;      // the upload's end packet counts this many bytes more than the file has
  int silent_after = 0;         // after N received packets nothing more is answered
  int close_after = 0;          // after N received packets the line is closed
  int bad_sum_after = 0;        // after N received packets every checksum-form command reply carries a wrong sum
  bool endless_upload = false;  // a hostile portable: an upload sends the file
                                // over and over, never its end packet
  uint64_t seed = 1;
};

// One disk of a KV-610: its letter and the five comma-separated values its
// disk reply carries.
struct Disk {
  char letter = 'A';
  std::string fields = "RAM,0,0,0,0";
};

struct Config {
  std::string model = "KV-510";           // catalogue name ("KV-510") or model ID ("151")
  char address = 'A';                     // the portable's address letter
  bool multipoint = false;                // answer only packets that carry our address
  bool seek_report = true;                // AutoSeek answer carries address and model
  std::string title;                      // version title; empty: the model's default
  std::string portable_id;                // WinCE family: the stored portable ID
  uint32_t baud = 9600;                   // rate listened at; 0 answers at any rate (the
                                          // KV715 family: any of 600 to 19200 only)
  uint32_t max_baud = 115200;             // highest rate a set-comm request may choose
  std::string disk_dir;                   // host directory holding the RAM disk
  std::string rom_dir;                    // host directory holding the ROM; empty: none
  std::vector<Disk> disks;                // KV-610 disks
  uint64_t free_kb = 4096;                // free space, units of 1024 bytes
  int proto = -1;                         // announced protocol number; -1 answers a bare ACK
  int packet = 255;                       // announced packet size
  std::vector<std::string> poll_records;  // polled data; an empty record answers EOT once
  bool poll_end_mark = true;              // after the records, a packet ending with 1A
  std::string info_text;                  // program info reply; empty: "<model> MAIN V1.00"
  std::string kv715_delete_ok = "OK\nFile deleted";
  std::string kv715_delete_fail = "ERR\nFile not found";
  std::string kv715_formix_file = "FORMIX.DAT";  // where a form stream is stored
  std::string kv715_xmodem_file = "XMODEM.DAT";  // where an XMODEM file is stored
  uint8_t kv715_xmodem_start = 0x15;             // the XMODEM receiver's start signal: NAK; 'C' asks for CRC blocks
  uint8_t kv715_xmodem_end_reply = 0x06;         // the answer to the XMODEM EOT: ACK keeps the file, anything else not
  bool kv715_long_header = false;                // upload header with a four-digit year
  std::vector<uint8_t> kv715_upload_frame;       // sent as the upload frame instead of the file's; empty: the file's
  uint8_t kv715_upload_end = 0x04;  // the answer to the host's ACK of the upload frame: EOT ends the upload
  int dir_chunk = 200;              // data bytes of one directory reply at most
  uint32_t pace = 0;                // emulated line rate (8N1); 0: no pacing
  int turnaround_ms = 0;            // delay before each reply
  int line_delay_ms = 0;            // one-way delay of the line: a reply comes a round trip later
  int frame_timeout_ms = 1000;      // silence that drops a partial frame
  int abandon_ms = 0;               // KV715 family: silence after which a transfer the host left
                                    // without its end is given up; 0: 10 frame time-outs, at least
                                    // 3 s; below 0: never (the portable stays inside it)
  int slow_ms = 0;                  // a slow portable: a data packet (or block, frame, upload request)
                                    // that begins sooner than this after the reply to the one before
                                    // is refused (NAK, not kept); 0 keeps up with any host
  Faults faults;
  std::string transcript_file;       // optional log of every frame
  size_t transcript_limit = 100000;  // entries kept in memory; the oldest go first
};

// One frame on the line, as the simulator saw or sent it.
struct TranscriptEntry {
  // Milliseconds since Start(): when a frame from the host was read whole,
  // when the writing of a reply began.
  uint64_t ms = 0;
  bool from_host = false;
  std::vector<uint8_t> bytes;
  std::string summary;  // decoded, e.g. "cmd J \"ORDERS.DAT\"" or "reply J 0 1000"
};

struct Counters {
  uint64_t frames_in = 0;    // frames received from the host
  uint64_t bad_frames = 0;   // frames that failed their check
  uint64_t replies_out = 0;  // replies written to the host
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t ignored_bytes = 0;    // received while the host ran at another rate
  uint64_t dropped_replies = 0;  // withheld by fault injection or silence
  uint64_t downloads = 0;        // files completely received
  uint64_t uploads = 0;          // files completely sent
};

struct Status {
  uint32_t listen_baud = 0;  // the rate the portable listens at now
  uint32_t host_baud = 0;    // the rate the host side runs at
  std::string portable_id;
  std::string clock;               // last time set by the host, 14 digits
  std::vector<std::string> forms;  // form names of the last form stream
  std::string last_run;            // last program started
  bool line_open = false;
  bool line_exclusive = false;  // a host holds the slave in exclusive mode (TIOCEXCL)
};

// Model ID for a catalogue name or a decimal ID text; 0 when unknown.
int ModelId(const std::string& name_or_id);
// Catalogue name of a model ID ("Unknown" for others).
std::string ModelName(int id);
// The default version title of a model, such as "KV-510 V2.10".
std::string DefaultTitle(int id);

// Fills `cfg` from program options (without the program name). Returns
// false with a message in `error` for an unknown option or a bad value.
bool ParseArgs(const std::vector<std::string>& args, Config& cfg, std::string& error);
// Help text for the options ParseArgs understands.
std::string Usage();
// A warning for the user of a program that runs a simulator with cfg, or
// empty. Without a disk directory the portable still reports its disk and
// free space, but holds no file: every directory lists empty and every
// download is refused, which otherwise looks like a fault of the host.
std::string ConfigWarning(const Config& cfg);

class Simulator {
 public:
  explicit Simulator(Config cfg = Config{});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pseudo-terminal and starts answering on its own thread.
  // Returns false with a message in `error` when the terminal cannot be
  // opened or the configuration is invalid.
  bool Start(std::string* error = nullptr);
  // Stops the thread and closes the terminal. Safe to call twice.
  void Stop();
  bool Running() const;

  // The device a host opens as its serial port (valid after Start()).
  std::string SlavePath() const;

  // Replaces the configuration while running. The model, rate, files,
  // transfer parameters, replies, pacing and faults take effect with the
  // next frame; a transfer in progress keeps its parameters.
  void SetConfig(const Config& cfg);
  Config GetConfig() const;

  // The moment the transcript's times (TranscriptEntry::ms) count from, on
  // the steady clock; set by Start().
  std::chrono::steady_clock::time_point TranscriptOrigin() const;

  // A copy of the transcript so far; ClearTranscript() empties it.
  std::vector<TranscriptEntry> Transcript() const;
  void ClearTranscript();
  // Waits until `pred` holds for the transcript or `timeout_ms` passed;
  // returns the last outcome of `pred`. `pred` runs under the transcript's
  // lock and must not call back into the simulator.
  bool WaitFor(const std::function<bool(const std::vector<TranscriptEntry>&)>& pred, int timeout_ms) const;

  Counters GetCounters() const;
  Status GetStatus() const;

  // Sends the last reply once more, unasked, as a portable that repeats an
  // answer between two requests; false when no reply was sent yet.
  bool RepeatLastReply();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvsim
