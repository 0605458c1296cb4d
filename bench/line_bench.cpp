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
//          of the receiving process)
// A transfer's time ends when the library's routine returns, or when the
// lrzsz sender exits after its last acknowledgement.
//
//   build/bench/line_bench [--size BYTES] [--delays 0,5,20] [--only TEXT] [--runs N] [--chunk-us US]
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

#include "internal.h"
#include "kvsim.h"
#include "line_relay.h"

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
};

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
  bool zeroPauses;     // TIMING_BETWEENPACKAGES and TIMING_REPLYACK 0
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
    if (row.controlBytePause >= 0) theReg->WriteInt("Protocol\\Multipoint\\COM", "TIMING_CONTROLBYTE", row.controlBytePause);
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
        f.ok = result == 1 && (row.upload ? SameFile(back, cfg.disk_dir + "/DATA.BIN")
                                          : SameFile(pc, cfg.disk_dir + "/COPY.BIN"));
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
    rusage ru{};
    // The transfer ends when the sender has its last acknowledgement and
    // exits; a receiver still waiting for the session's last bytes after that
    // is given two seconds. A transfer that hangs is ended after ten times
    // its wire time.
    const auto limit = t0 + std::chrono::duration<double>(10.0 * size / kBytesPerSecond + 30);
    bool txDone = false, rxDone = false;
    Clock::time_point txEnd{};
    while (!(txDone && rxDone)) {
      if (!txDone && waitpid(tx, &stTx, WNOHANG) == tx) {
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
        waitpid(tx, &stTx, 0);
        txDone = true;
        stTx = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.cpuSeconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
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

}  // namespace

int main(int argc, char** argv) {
  size_t size = 256 * 1024;
  std::vector<int> delays = {0, 5, 20};
  std::string only;
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--size") size = std::stoul(val);
    else if (opt == "--only") only = val;
    else if (opt == "--runs") runs = std::max(1, std::stoi(val));
    else if (opt == "--chunk-us") gChunkUs = std::max(0, std::stoi(val));
    else if (opt == "--delays") {
      delays.clear();
      for (size_t p = 0; p < val.size();) {
        const size_t q = val.find(',', p);
        delays.push_back(std::stoi(val.substr(p, q - p)));
        p = q == std::string::npos ? val.size() : q + 1;
      }
    } else {
      fprintf(stderr, "usage: line_bench [--size BYTES] [--delays 0,5,20] [--only TEXT] [--runs N] [--chunk-us US]\n");
      return 2;
    }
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
  printf("%zu bytes of random data, %u baud 8N1, hand-over %s, %d run(s) each: median share of the line rate, "
         "bound/time, CPU s/MiB\n",
         size, kBaud, gChunkUs ? (std::to_string(gChunkUs) + " us chunks").c_str() : "byte by byte", runs);
  printf("%-52s %6s %8s %8s %7s %7s %8s\n", "transfer", "delay", "bytes", "seconds", "share", "bound", "cpu/MiB");
  auto report = [&](const char* name, int delay, size_t size, const std::function<Figures()>& run) {
    if (!only.empty() && std::string(name).find(only) == std::string::npos) return;
    std::vector<Figures> all;
    for (int r = 0; r < runs; ++r) all.push_back(run());
    std::sort(all.begin(), all.end(), [](const Figures& x, const Figures& y) { return x.seconds < y.seconds; });
    const Figures& m = all[all.size() / 2];
    if (!m.ok) {
      printf("%-52s %4d ms %8zu   failed\n", name, delay, size);
    } else {
      printf("%-52s %4d ms %8zu %8.2f %7.3f %7.3f %8.3f\n", name, delay, size, m.seconds,
             size / (m.seconds * kBytesPerSecond), m.boundSeconds / m.seconds, m.cpuSeconds * (1 << 20) / size);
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
