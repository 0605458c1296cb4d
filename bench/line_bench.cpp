// Whole transfers over one emulated serial line (115200 baud 8N1, 11,520
// bytes/s, a fixed one-way delay), the library against a simulated KV-510
// and, over the same relay, lrzsz's XMODEM-1K (sx -k / rx) and ZMODEM
// (sz / rz) for comparison. For each frame form, packet size, pause setting
// and delay it prints:
//   share  file bytes / (transfer time x 11,520): the share of the line rate
//   bound  the stop-and-wait bound of the transfer / its time: every byte the
//          line carried at the line's rate, plus one round trip of the delay
//          per reply of the portable (for lrzsz: per XMODEM block, and a few
//          round trips for ZMODEM's streaming)
//   cpu    CPU seconds per MiB of the library's calling thread (for lrzsz:
//          of the receiving process); on a download the library sends
//   send cpu  for lrzsz: CPU seconds per MiB of the sending process
// A transfer's time ends when the library's routine returns, or when the
// lrzsz sender exits after its last acknowledgement.
//
//   build/bench/line_bench [--size BYTES] [--delays 0,5,20] [--only TEXT] [--runs N] [--chunk-us US]
//   build/bench/line_bench --adaptive [--slow MS] [--slow715 MS] [--size BYTES] [--delays 0,5,20] [--only TEXT]
//
// --adaptive compares each transfer with the pauses as shipped ("TIMING_ADAPTIVE"
// at its default) against the same with every pause 0 and against lrzsz's
// XMODEM-1K; tail is the time after the first 32 data packets. --slow adds
// transfers to a slow simulated portable that refuses a packet begun sooner
// than MS after its last reply (KV-715 rows: --slow715, default 12, below
// the shipped 20 ms): whether the file arrived whole, the refusals,
// the back-off entries of the library log and the pause the library learned.
//
// --chunk-us hands received bytes over in chunks of that many microseconds
// (1000: a USB serial adapter's frames) instead of byte by byte.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kvsim.h"
#include "line_relay.h"
#include "platform/support.h"
#include "protocol/pacing.h"

namespace {

namespace fs = std::filesystem;
using linebench::LineRelay;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBaud = 115200;
constexpr double kBytesPerSecond = kBaud / 10.0;
int gChunkUs = 0;  // the relay's hand-over granularity

struct Figures {
  bool ok = false;
  double seconds = 0, boundSeconds = 0, cpuSeconds = 0;
  double senderCpuSeconds = -1;  // lrzsz only: the sending process
};

double RusageSeconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::string TempDir() {
  char dir[] = "/tmp/kvlinebenchXXXXXX";
  return mkdtemp(dir) ? dir : "";
}

void WriteRandomFile(const std::string& path, size_t size) {
  std::mt19937 rng(42);
  std::vector<char> data(size);
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(fa), {}) == std::string(std::istreambuf_iterator<char>(fb), {});
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// One library transfer of the row's kind.
struct LibraryRow {
  const char* name;
  int proto, packet;
  bool upload;
  bool zeroPauses;       // TIMING_BETWEENPACKAGES and TIMING_REPLYACK 0
  int controlBytePause;  // TIMING_CONTROLBYTE, or -1 for the default
  bool slow = false;     // runs on at most kSlowSize bytes
};

// The rows that pause 100 ms after every packet run on less data: their
// share of the line rate hardly depends on the size.
constexpr size_t kSlowSize = 64 * 1024;

Figures RunLibrary(const LibraryRow& row, int delayMs, size_t size) {
  Figures f;
  const std::string home = TempDir();
  if (home.empty()) return f;
  kvsim::Config cfg;
  cfg.disk_dir = home + "/disk";
  fs::create_directories(cfg.disk_dir);
  cfg.proto = row.proto;
  cfg.packet = row.packet;
  cfg.baud = 0;
  cfg.free_kb = 1 << 20;
  kvsim::Simulator sim(cfg);
  LineRelay relay(kBaud, delayMs, gChunkUs);
  std::string line;
  if (sim.Start() && !(line = relay.NewPty(0)).empty() && relay.OpenTty(1, sim.SlavePath())) {
    relay.Start();
    setenv("KVCOMM_HOME", home.c_str(), 1);
    KvLibraryUnload();
    KvLibraryLoad();
    theReg->WriteString("Ports", "COM1", line.c_str());
    theReg->WriteString("Settings", "TEMPDIR", home.c_str());
    if (row.zeroPauses)
      for (const char* key : {"TIMING_BETWEENPACKAGES", "TIMING_REPLYACK"})
        theReg->WriteInt("Protocol\\Multipoint\\COM", key, 0);
    if (row.controlBytePause >= 0)
      theReg->WriteInt("Protocol\\Multipoint\\COM", "TIMING_CONTROLBYTE", row.controlBytePause);
    TAG_CMUPARAMS params{};
    TAG_CMUCHANNEL* ch = OpenChannel(nullptr, "A::\\", KV_MODEL_KV510);
    if (ch) {
      std::strcpy(params.szPort, "COM1");
      std::strcpy(params.szAutoSeekPath, GetAutoSeekSettingPath("COM1").c_str());
      std::strcpy(params.szComPortPath, GetComPortSettingPath("COM1").c_str());
      params.pChannel = ch;
      ch->pParams = &params;
      if (GetCommMedia(ch, 0)) {
        const std::string pc = home + "/pc.bin", back = home + "/back.bin";
        WriteRandomFile(pc, size);
        WriteRandomFile(cfg.disk_dir + "/DATA.BIN", size);
        TAG_CMUTASK task{};
        ch->pCurTask = &task;
        const uint64_t bytesBefore = relay.Bytes(0) + relay.Bytes(1);
        const uint64_t repliesBefore = sim.GetCounters().replies_out;
        const double cpu0 = ThreadCpu();
        const auto t0 = Clock::now();
        const int result = row.upload ? _UploadFileKV510_v2(ch, "A::\\DATA.BIN", back.c_str(), "OVERWRITE")
                                      : _DownloadFileKV510_v2(ch, pc.c_str(), "A::\\COPY.BIN", "OVERWRITE");
        f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        f.cpuSeconds = ThreadCpu() - cpu0;
        ch->pCurTask = nullptr;
        const uint64_t lineBytes = relay.Bytes(0) + relay.Bytes(1) - bytesBefore;
        // Every reply of the portable waited for something of the host's to
        // arrive: one round trip of the delay each.
        const uint64_t exchanges = sim.GetCounters().replies_out - repliesBefore;
        f.boundSeconds = lineBytes / kBytesPerSecond + exchanges * 2.0 * delayMs / 1000.0;
        f.ok = result == 1 &&
               (row.upload ? SameFile(back, cfg.disk_dir + "/DATA.BIN") : SameFile(pc, cfg.disk_dir + "/COPY.BIN"));
      }
      CloseChannel(&params);
    }
    KvLibraryUnload();
  }
  relay.Stop();
  sim.Stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return f;
}

// Starts argv with standard input and output on the tty at path, in dir.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& path, const std::string& dir) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
  dup2(fd, 0);
  dup2(fd, 1);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

bool Have(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// lrzsz over the same kind of line: the sender on one end, the receiver on
// the other; `zmodem` chooses sz/rz over sx -k/rx.
Figures RunLrzsz(bool zmodem, int delayMs, size_t size) {
  Figures f;
  if (!Have(zmodem ? "sz" : "sx")) return f;
  const std::string home = TempDir();
  if (home.empty()) return f;
  const std::string out = home + "/out";
  fs::create_directories(out);
  const std::string src = home + "/FILE.BIN";
  WriteRandomFile(src, size);
  LineRelay relay(kBaud, delayMs, gChunkUs);
  const std::string a = relay.NewPty(0), b = relay.NewPty(1);
  if (!a.empty() && !b.empty()) {
    relay.Start();
    const auto t0 = Clock::now();
    const pid_t rx = zmodem ? Spawn({"rz", "-q", "-y"}, b, out) : Spawn({"rx", "-q", "-c", "FILE.BIN"}, b, out);
    const pid_t tx = zmodem ? Spawn({"sz", "-q", src}, a, home) : Spawn({"sx", "-q", "-k", src}, a, home);
    int stTx = 0, stRx = 0;
    rusage ru{}, ruTx{};
    // The transfer ends when the sender has its last acknowledgement and
    // exits; a receiver still waiting for the session's last bytes after that
    // is given two seconds. A transfer that hangs is ended after ten times
    // its wire time.
    const auto limit = t0 + std::chrono::duration<double>(10.0 * size / kBytesPerSecond + 30);
    bool txDone = false, rxDone = false;
    Clock::time_point txEnd{};
    while (!(txDone && rxDone)) {
      if (!txDone && wait4(tx, &stTx, WNOHANG, &ruTx) == tx) {
        txDone = true;
        txEnd = Clock::now();
        f.seconds = std::chrono::duration<double>(txEnd - t0).count();
      }
      if (!rxDone && wait4(rx, &stRx, WNOHANG, &ru) == rx) rxDone = true;
      const auto now = Clock::now();
      if (!rxDone && (now > limit || (txDone && now - txEnd > std::chrono::seconds(2)))) {
        kill(rx, SIGKILL);
        wait4(rx, &stRx, 0, &ru);
        rxDone = true;
      }
      if (!txDone && now > limit) {
        kill(tx, SIGKILL);
        wait4(tx, &stTx, 0, &ruTx);
        txDone = true;
        stTx = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.cpuSeconds = RusageSeconds(ru);
    f.senderCpuSeconds = RusageSeconds(ruTx);
    const uint64_t lineBytes = relay.Bytes(0) + relay.Bytes(1);
    const uint64_t exchanges = zmodem ? 4 : (size + 1023) / 1024 + 2;
    f.boundSeconds = lineBytes / kBytesPerSecond + exchanges * 2.0 * delayMs / 1000.0;
    // XMODEM pads the last block; the file must begin with the source.
    std::ifstream got(out + "/FILE.BIN", std::ios::binary), want(src, std::ios::binary);
    std::string g(std::istreambuf_iterator<char>(got), {}), w(std::istreambuf_iterator<char>(want), {});
    f.ok = stTx == 0 && g.size() >= w.size() && g.compare(0, w.size(), w) == 0;
  }
  relay.Stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return f;
}

// ---------------------------------------------------------------------------
// Adaptive pauses (--adaptive): each transfer with the pauses as shipped and
// "TIMING_ADAPTIVE" at its default, against the same with every pause 0, in
// the same run; and against a slow simulated portable (--slow MS: a packet
// that begins sooner than MS after its last reply is refused).
// ---------------------------------------------------------------------------
enum class Kind { kDownload, kUpload, kFormStream, kXmodem };
enum class Pauses { kZero, kShipped };

struct PacedRow {
  const char* name;
  Kind kind;
  int proto, packet;  // KV510 family: the announced form
};

struct PacedFigures {
  bool ok = false;
  double seconds = 0, tailSeconds = 0, cpuSeconds = 0;
  int packets = 0;       // data packets, frames or blocks the portable saw
  int refused = 0;       // of them refused as too soon
  int learned = -1;      // the stored pause after the transfer
  int backoffLines = 0;  // back-off entries in the library log
  std::string settled;   // the report of the pause a transfer settled on
};

constexpr int kHeadPackets = 32;

bool IsKv715(Kind k) { return k == Kind::kFormStream || k == Kind::kXmodem; }

// A KV-715 form file of `size` bytes: frames of STX, 250 printable bytes, ETX.
void WriteFormFile(const std::string& path, size_t size) {
  std::string data;
  for (size_t i = 0; data.size() < size; ++i) {
    std::string frame = "\x02";
    for (int j = 0; j < 250; ++j) frame += static_cast<char>('A' + (i + j) % 26);
    frame += '\x03';
    data += frame;
  }
  data.resize(size - 1);
  data += '\x03';
  std::ofstream(path, std::ios::binary) << data;
}

// Whether a transcript entry is one of the transfer's data packets.
bool IsDataPacket(const kvsim::TranscriptEntry& e, Kind kind, const std::string& dataCmd) {
  if (!e.from_host) return false;
  switch (kind) {
    case Kind::kFormStream: return e.summary.rfind("formix frame", 0) == 0;
    case Kind::kXmodem: return e.summary.rfind("xmodem block", 0) == 0;
    default: return e.summary.rfind(dataCmd, 0) == 0;
  }
}

// One home (store and log) for a series of transfers to the same portable.
struct PacedRig {
  std::string home;
  kvsim::Config cfg;
  std::unique_ptr<kvsim::Simulator> sim;
  std::unique_ptr<LineRelay> relay;
  TAG_CMUPARAMS params{};
  TAG_CMUCHANNEL* ch = nullptr;

  bool Open(const PacedRow& row, Pauses pauses, int delayMs, int slowMs) {
    home = TempDir();
    if (home.empty()) return false;
    cfg.model = IsKv715(row.kind) ? "KV-715" : "KV-510";
    cfg.disk_dir = home + "/disk";
    fs::create_directories(cfg.disk_dir);
    cfg.proto = row.proto;
    cfg.packet = row.packet;
    cfg.baud = 0;
    cfg.free_kb = 1 << 20;
    cfg.slow_ms = slowMs;
    cfg.transcript_limit = 1 << 22;
    // A slow portable counts from the end of its reply on the line: it is
    // joined to the host without the relay and paces its own bytes, so that
    // it knows when that is.
    if (slowMs > 0) cfg.pace = kBaud;
    sim = std::make_unique<kvsim::Simulator>(cfg);
    if (!sim->Start()) return false;
    std::string line = sim->SlavePath();
    if (slowMs <= 0) {
      relay = std::make_unique<LineRelay>(kBaud, delayMs, gChunkUs);
      if ((line = relay->NewPty(0)).empty() || !relay->OpenTty(1, sim->SlavePath())) return false;
      relay->Start();
    }
    setenv("KVCOMM_HOME", home.c_str(), 1);
    KvLibraryUnload();
    KvLibraryLoad();
    theReg->WriteString("Ports", "COM1", line.c_str());
    theReg->WriteString("Settings", "TEMPDIR", home.c_str());
    if (slowMs > 0) {
      theReg->WriteInt("Settings", "LOGENABLE", 1);
      _gLog->Enable(true);
    }
    if (pauses == Pauses::kZero) {
      for (const char* key : {"TIMING_BETWEENPACKAGES", "TIMING_REPLYACK", "TIMING_CONTROLBYTE"})
        theReg->WriteInt("Protocol\\Multipoint\\COM", key, 0);
      theReg->WriteInt("Protocol\\Formix", "TIMING_BETWEENBLOCKS", 0);
    }
    ch = OpenChannel(nullptr, "A::\\", IsKv715(row.kind) ? KV_MODEL_KV715 : KV_MODEL_KV510);
    if (!ch) return false;
    std::strcpy(params.szPort, "COM1");
    std::strcpy(params.szAutoSeekPath, GetAutoSeekSettingPath("COM1").c_str());
    std::strcpy(params.szComPortPath, GetComPortSettingPath("COM1").c_str());
    params.pChannel = ch;
    ch->pParams = &params;
    return GetCommMedia(ch, 0) != 0;
  }

  PacedFigures Transfer(const PacedRow& row, size_t size) {
    PacedFigures f;
    const std::string pc = home + "/pc.bin", back = home + "/back.bin";
    const std::string disk = cfg.disk_dir + "/DATA.BIN";
    if (IsKv715(row.kind))
      WriteFormFile(pc, size);
    else
      WriteRandomFile(pc, size);
    WriteRandomFile(disk, size);
    for (const char* stale : {"COPY.BIN", "FORMIX.DAT", "XMODEM.DAT"}) fs::remove(cfg.disk_dir + "/" + stale);
    const std::string logName = theReg->GetString("Settings", "LOGFILENAME", "");
    const uintmax_t logBefore = fs::exists(logName) ? fs::file_size(logName) : 0;
    sim->ClearTranscript();
    const uint64_t downloadsBefore = sim->GetCounters().downloads;
    TAG_CMUTASK task{};
    ch->pCurTask = &task;
    const double cpu0 = ThreadCpu();
    const auto t0 = Clock::now();
    int result = 0;
    switch (row.kind) {
      case Kind::kDownload: result = _DownloadFileKV510_v2(ch, pc.c_str(), "A::\\COPY.BIN", "OVERWRITE"); break;
      case Kind::kUpload: result = _UploadFileKV510_v2(ch, "A::\\DATA.BIN", back.c_str(), "OVERWRITE"); break;
      case Kind::kFormStream:
        result = _DownloadFileKV715(ch, pc.c_str(), "A::\\FORMS.FRM", "Formix (Protocol On)");
        break;
      case Kind::kXmodem: result = _DownloadFileKV715(ch, pc.c_str(), "A::\\FORMS.FRM", "Xmodem"); break;
    }
    const auto t1 = Clock::now();
    f.seconds = std::chrono::duration<double>(t1 - t0).count();
    f.cpuSeconds = ThreadCpu() - cpu0;
    ch->pCurTask = nullptr;
    // The time after the first kHeadPackets data packets: from the moment the
    // portable had the next one whole to the end of the transfer.
    const double endMs = std::chrono::duration<double, std::milli>(t1 - sim->TranscriptOrigin()).count();
    const std::string dataCmd = std::string("cmd ") + GetCmdCode(PC_TRANXDATA);
    int n = 0;
    double headEndMs = -1;
    for (const auto& e : sim->Transcript()) {
      if (!IsDataPacket(e, row.kind, dataCmd)) continue;
      if (++n == kHeadPackets + 1) headEndMs = static_cast<double>(e.ms);
    }
    for (const auto& e : sim->Transcript())
      if (!e.from_host && e.summary.find("too soon") != std::string::npos) ++f.refused;
    f.packets = n;
    f.tailSeconds = headEndMs < 0 ? 0 : (endMs - headEndMs) / 1000.0;
    const kv::Pause which = IsKv715(row.kind) ? kv::Pause::kBetweenBlocks : kv::Pause::kBetweenPackets;
    f.learned = kv::LearnedPause(ch, which);
    if (_gLog) _gLog->_flush();
    if (!logName.empty() && fs::exists(logName)) {
      std::ifstream in(logName, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(logBefore));
      for (std::string line; std::getline(in, line);) {
        if (line.find("refused: back to") != std::string::npos) ++f.backoffLines;
        if (line.find("needed longer pauses") != std::string::npos) f.settled = line;
      }
    }
    // The KV-715 forms end with an EOT the library does not wait on: the
    // portable stores the file once it has it.
    if (IsKv715(row.kind) && result == 1)
      for (int i = 0; i < 200 && sim->GetCounters().downloads == downloadsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool same = false;
    switch (row.kind) {
      case Kind::kDownload: same = SameFile(pc, cfg.disk_dir + "/COPY.BIN"); break;
      case Kind::kUpload: same = SameFile(back, disk); break;
      case Kind::kFormStream: same = SameFile(pc, cfg.disk_dir + "/FORMIX.DAT"); break;
      case Kind::kXmodem: {
        // XMODEM pads the last block: the stored file begins with the source.
        std::ifstream got(cfg.disk_dir + "/XMODEM.DAT", std::ios::binary), want(pc, std::ios::binary);
        std::string g(std::istreambuf_iterator<char>(got), {}), w(std::istreambuf_iterator<char>(want), {});
        same = g.size() >= w.size() && g.compare(0, w.size(), w) == 0 && g.size() - w.size() < 128;
        break;
      }
    }
    f.ok = result == 1 && task.nTaskState != KV_TASK_FAILED && same;
    return f;
  }

  ~PacedRig() {
    if (ch) CloseChannel(&params);
    KvLibraryUnload();
    if (relay) relay->Stop();
    if (sim) sim->Stop();
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
};

const PacedRow kPacedRows[] = {
    {"CRC 1024 download", Kind::kDownload, 1, 1024},    {"CRC 1024 upload", Kind::kUpload, 1, 1024},
    {"KV-715 form stream", Kind::kFormStream, -1, 255}, {"KV-715 XMODEM", Kind::kXmodem, -1, 255},
    {"checksum download", Kind::kDownload, -1, 255},
};

void RunAdaptive(const std::vector<int>& delays, size_t size, const std::string& only, int slowMs, int slow715Ms) {
  printf("adaptive pauses: %zu bytes, %u baud 8N1, hand-over %s; tail = time after the first %d data packets\n", size,
         kBaud, gChunkUs ? (std::to_string(gChunkUs) + " us chunks").c_str() : "byte by byte", kHeadPackets);
  printf("%-22s %6s %9s %9s %7s %9s %9s %7s %8s\n", "transfer", "delay", "0: s", "0: tail", "0: share", "shipped: s",
         "tail", "share", "tail/0");
  for (int delay : delays) {
    for (const PacedRow& row : kPacedRows) {
      if (!only.empty() && std::string(row.name).find(only) == std::string::npos) continue;
      PacedFigures z, a;
      {
        PacedRig rig;
        if (rig.Open(row, Pauses::kZero, delay, 0)) z = rig.Transfer(row, size);
      }
      {
        PacedRig rig;
        if (rig.Open(row, Pauses::kShipped, delay, 0)) a = rig.Transfer(row, size);
      }
      if (!z.ok || !a.ok) {
        printf("%-22s %4d ms   failed (pauses 0: %s, shipped: %s)\n", row.name, delay, z.ok ? "ok" : "failed",
               a.ok ? "ok" : "failed");
        continue;
      }
      printf("%-22s %4d ms %9.2f %9.2f %8.3f %9.2f %9.2f %7.3f %8.3f\n", row.name, delay, z.seconds, z.tailSeconds,
             size / (z.seconds * kBytesPerSecond), a.seconds, a.tailSeconds, size / (a.seconds * kBytesPerSecond),
             a.tailSeconds / z.tailSeconds);
      fflush(stdout);
    }
    if (only.empty() || std::string("lrzsz XMODEM-1K").find(only) != std::string::npos) {
      const Figures l = RunLrzsz(false, delay, size);
      if (l.ok)
        printf("%-22s %4d ms %9.2f %9s %8.3f\n", "lrzsz XMODEM-1K", delay, l.seconds, "",
               size / (l.seconds * kBytesPerSecond));
      else
        printf("%-22s %4d ms   failed\n", "lrzsz XMODEM-1K", delay);
      fflush(stdout);
    }
  }
  if (slowMs <= 0) return;
  // The slow portable: two transfers in a row to the same portable (the
  // second starts from what the first learned), shipped pauses, no delay.
  printf("\nslow portable: a packet sooner than %d ms (KV-715: %d ms) after the reply to the one before is refused\n",
         slowMs, slow715Ms);
  printf("%-22s %4s %4s %8s %8s %8s %8s %8s %9s  %s\n", "transfer", "run", "ok", "seconds", "packets", "refused", "log",
         "learned", "/slow", "report");
  for (const PacedRow& row : kPacedRows) {
    if (row.kind == Kind::kDownload && row.proto < 0) continue;  // the checksum form does not adapt by default
    if (!only.empty() && std::string(row.name).find(only) == std::string::npos) continue;
    const int slow = IsKv715(row.kind) ? slow715Ms : slowMs;
    PacedRig rig;
    if (!rig.Open(row, Pauses::kShipped, 0, slow)) continue;
    for (int run = 1; run <= 3; ++run) {
      const PacedFigures f = rig.Transfer(row, size);
      // A KV-715 transfer that broke off leaves the portable inside it until
      // its own time-out (10 s without a byte).
      if (!f.ok && IsKv715(row.kind)) std::this_thread::sleep_for(std::chrono::seconds(11));
      printf("%-22s %4d %4s %8.2f %8d %8d %8d %8d %9.2f  %s\n", row.name, run, f.ok ? "yes" : "NO", f.seconds,
             f.packets, f.refused, f.backoffLines, f.learned,
             f.learned >= 0 ? static_cast<double>(f.learned) / slow : 0.0,
             f.settled.empty() ? "-" : f.settled.substr(f.settled.find("The portable")).c_str());
      fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 256 * 1024;
  std::vector<int> delays = {0, 5, 20};
  std::string only;
  int runs = 1;
  bool adaptive = false;
  int slowMs = 0, slow715Ms = 12;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--adaptive") {
      adaptive = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "line_bench: %s needs a value\n", opt.c_str());
      return 2;
    }
    const std::string val = argv[i + 1];
    if (opt == "--size")
      size = std::stoul(val);
    else if (opt == "--slow")
      slowMs = std::max(0, std::stoi(val));
    else if (opt == "--slow715")
      slow715Ms = std::max(0, std::stoi(val));
    else if (opt == "--only")
      only = val;
    else if (opt == "--runs")
      runs = std::max(1, std::stoi(val));
    else if (opt == "--chunk-us")
      gChunkUs = std::max(0, std::stoi(val));
    else if (opt == "--delays") {
      delays.clear();
      for (size_t p = 0; p < val.size();) {
        const size_t q = val.find(',', p);
        delays.push_back(std::stoi(val.substr(p, q - p)));
        p = q == std::string::npos ? val.size() : q + 1;
      }
    } else {
      fprintf(
          stderr,
          "usage: line_bench [--size BYTES] [--delays 0,5,20] [--only TEXT] [--runs N] [--chunk-us US]\n"
          "       line_bench --adaptive [--slow MS] [--slow715 MS] [--size BYTES] [--delays 0,5,20] [--only TEXT]\n");
      return 2;
    }
  }
  if (adaptive) {
    RunAdaptive(delays, size, only, slowMs, slow715Ms);
    return 0;
  }
  const LibraryRow rows[] = {
      {"CRC 1024 download, pauses 0", 1, 1024, false, true, -1},
      {"CRC 1024 upload, pauses 0", 1, 1024, true, true, -1},
      {"CRC 4096 download, pauses 0", 1, 4096, false, true, -1},
      {"CRC 255 download, pauses 0", 1, 255, false, true, -1},
      {"checksum download, pauses 0", -1, 255, false, true, -1},
      {"checksum upload, pauses 0, control-byte pause 100", -1, 255, true, true, -1, true},
      {"checksum upload, pauses 0, control-byte pause 0", -1, 255, true, true, 0},
      {"CRC 1024 download, default pauses", 1, 1024, false, false, -1},
      {"CRC 1024 upload, default pauses", 1, 1024, true, false, -1},
      {"checksum download, default pauses", -1, 255, false, false, -1, true},
      {"checksum upload, default pauses", -1, 255, true, false, -1, true},
  };
  printf(
      "%zu bytes of random data, %u baud 8N1, hand-over %s, %d run(s) each: median share of the line rate, "
      "bound/time, CPU s/MiB\n",
      size, kBaud, gChunkUs ? (std::to_string(gChunkUs) + " us chunks").c_str() : "byte by byte", runs);
  printf("%-52s %6s %8s %8s %7s %7s %8s %9s\n", "transfer", "delay", "bytes", "seconds", "share", "bound", "cpu/MiB",
         "send cpu");
  auto report = [&](const char* name, int delay, size_t size, const std::function<Figures()>& run) {
    if (!only.empty() && std::string(name).find(only) == std::string::npos) return;
    std::vector<Figures> all;
    for (int r = 0; r < runs; ++r) all.push_back(run());
    std::sort(all.begin(), all.end(), [](const Figures& x, const Figures& y) { return x.seconds < y.seconds; });
    const Figures& m = all[all.size() / 2];
    if (!m.ok) {
      printf("%-52s %4d ms %8zu   failed\n", name, delay, size);
    } else {
      char sender[16] = "-";
      if (m.senderCpuSeconds >= 0) snprintf(sender, sizeof sender, "%.3f", m.senderCpuSeconds * (1 << 20) / size);
      printf("%-52s %4d ms %8zu %8.2f %7.3f %7.3f %8.3f %9s\n", name, delay, size, m.seconds,
             size / (m.seconds * kBytesPerSecond), m.boundSeconds / m.seconds, m.cpuSeconds * (1 << 20) / size, sender);
    }
    fflush(stdout);
  };
  for (int delay : delays) {
    for (const LibraryRow& row : rows) {
      const size_t n = row.slow ? std::min(size, kSlowSize) : size;
      report(row.name, delay, n, [&] { return RunLibrary(row, delay, n); });
    }
    report("lrzsz XMODEM-1K (sx -k / rx)", delay, size, [&] { return RunLrzsz(false, delay, size); });
    report("lrzsz ZMODEM (sz / rz)", delay, size, [&] { return RunLrzsz(true, delay, size); });
  }
  return 0;
}
