// Fault campaign: N seeded round trips (a download to a simulated KV-510,
// then an upload from it) through the library, each against a fresh
// simulator with its own mix of faults: corrupted, lost and inserted bytes
// in both directions, a lost reply, a refused data packet and a reply that
// comes after the reply time-out. Half of the trials use the checksum form
// (a bare ACK or protocol 0 at the start), half the CRC form; file sizes
// (1 byte to about 200 KB), announced packet sizes (255 to 1024 bytes) and
// byte-fault rates (down to one in 1650, as a noisy line shows them) are
// mixed.
//
// Every transfer is judged against the file it should have moved:
//   identical       the routine reported success and the copy is exact;
//   failed cleanly  the routine reported failure;
//   silent          the routine reported success and the copy differs:
//                   "longer" (bytes added: a packet stored twice), "shorter"
//                   or "same length, other bytes", told apart by whether
//                   the line's changes of one packet leave its 8-bit sum as
//                   it was ("cancelling": what the checksum form cannot
//                   see, among the data bytes or with the sum characters
//                   hit too, soak_judge.h) or not ("other"). The checksum
//                   form's residual rate is given per MB it moved.
//
//   build/bench/soak --trials 1000 --seed 1 --jobs 8
//   build/bench/soak --trials 24 --seed 7 --jobs 4 --check
//   build/bench/soak --seed 2 --trial 784 --keep /tmp/t784   # one trial again, its line kept
//
// --check makes the exit status 1 when the CRC form shows any silent
// transfer or the checksum form a silent one that is not of the cancelling
// kind. Trials run in
// --jobs processes (each one channel, so the exchange stays in its
// single-channel mode); the figures do not depend on the number of jobs.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/taskrecord.h"
#include "kvsim.h"
#include "platform/support.h"
#include "soak_judge.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

struct Options {
  int trials = 100;
  uint64_t seed = 1;
  int jobs = 4;
  bool check = false;
  bool verbose = false;
  int only = -1;     // --trial: run this trial of the seed alone
  std::string keep;  // --keep: the trial folders stay there, with the line's transcript and the library log
};

const size_t kSizes[] = {1, 2, 100, 248, 249, 250, 453, 1000, 4000, 20000, 41000, 70000, 120000, 196000};
const int kPackets[] = {255, 255, 512, 929, 1024};

// One trial's parameters, all drawn from the trial's own generator.
struct Trial {
  int index = 0;
  bool crc = false;
  size_t size = 0;
  int packet = 255;
  kvsim::Faults faults;
  std::string text;  // the faults as a short description
};

Trial MakeTrial(uint64_t seed, int index) {
  std::mt19937_64 rng(seed * 1000003u + static_cast<uint64_t>(index));
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Trial t;
  t.index = index;
  t.crc = index % 2 == 1;
  t.size = kSizes[rng() % std::size(kSizes)];
  t.packet = kPackets[rng() % std::size(kPackets)];
  kvsim::Faults& f = t.faults;
  f.seed = rng();
  std::ostringstream d;
  d << " packet=" << t.packet;
  // Byte faults per byte: a few per large transfer; a noisy line (3 to 6 in
  // 10000) in a part of the trials.
  const bool noisy = chance(0.3);
  auto rate = [&] { return noisy ? 1.0 / pick(1650, 3300) : 1.0 / pick(3000, 40000); };
  if (chance(0.35)) d << " rx-corrupt", f.to_portable.corrupt = rate();
  if (chance(0.35)) d << " tx-corrupt", f.to_host.corrupt = rate();
  if (noisy) d << " noisy";
  if (chance(0.15)) d << " rx-drop", f.to_portable.drop = 1.0 / pick(10000, 80000);
  if (chance(0.15)) d << " tx-drop", f.to_host.drop = 1.0 / pick(10000, 80000);
  if (chance(0.10)) d << " rx-insert", f.to_portable.insert = 1.0 / pick(10000, 80000);
  if (chance(0.10)) d << " tx-insert", f.to_host.insert = 1.0 / pick(10000, 80000);
  // Reply faults count replies from the first of the trial; a download of
  // these sizes takes 4 to about 300 of them.
  const int replies = 4 + static_cast<int>(t.size / static_cast<size_t>(t.packet - 15));
  if (chance(0.25)) f.drop_reply = pick(1, replies + 4), d << " drop-reply=" << f.drop_reply;
  if (chance(0.45)) {
    f.delay_reply = pick(1, replies + 4);
    f.delay_ms = pick(5200, 9000);  // after the 5 s reply time-out
    d << " delay-reply=" << f.delay_reply << ":" << f.delay_ms;
  }
  if (chance(0.15))
    f.nak_data = pick(1, 1 + static_cast<int>(t.size / static_cast<size_t>(t.packet - 15))),
    d << " nak-data=" << f.nak_data;
  t.text = d.str().empty() ? " none" : d.str();
  return t;
}

Bytes RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (char& c : b) c = static_cast<char>(rng());
  return b;
}

bool WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

bool ReadFile(const std::string& path, Bytes& b) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  b.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

std::string JudgeFile(int result, const std::string& copyPath, const Bytes& want, int packet,
                      const std::vector<soak::Frame>& frames, bool fromPc, std::string* detail) {
  Bytes got;
  const bool have = ReadFile(copyPath, got);
  return soak::Judge(result, have ? &got : nullptr, want, packet, frames, fromPc, detail);
}

// One round trip on a fresh simulator; prints one result line per transfer.
void RunTrial(const Trial& t, const std::string& dir, FILE* out, bool verbose, bool keep) {
  const std::string base = dir + "/t" + std::to_string(t.index);
  const std::string disk = base + "/disk";
  fs::create_directories(disk);
  kvsim::Config cfg;
  cfg.disk_dir = disk;
  cfg.baud = 0;
  cfg.proto = t.crc ? 1 : (t.index % 4 == 0 ? -1 : 0);  // checksum: a bare ACK or protocol 0
  cfg.packet = t.packet;
  cfg.free_kb = 1 << 20;
  cfg.faults = t.faults;
  if (keep) cfg.transcript_file = base + "/transcript.txt";
  kvsim::Simulator sim(cfg);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(out, "%d %s download failed simulator: %s\n", t.index, t.crc ? "crc" : "checksum", error.c_str());
    return;
  }
  const Bytes data = RandomBytes(t.size, t.faults.seed ^ 0x5eed);
  const std::string pcSource = base + "/pc.bin", pcCopy = base + "/copy.bin";
  WriteFile(pcSource, data);
  WriteFile(disk + "/UP.DAT", data);

  theReg->WriteString("Ports", "COM1", sim.SlavePath().c_str());
  TAG_CMUPARAMS params{};
  TAG_CMUCHANNEL* ch = OpenChannel(nullptr, "A::\\", KV_MODEL_KV510);
  std::strcpy(params.szPort, "COM1");
  std::strcpy(params.szAutoSeekPath, GetAutoSeekSettingPath("COM1").c_str());
  std::strcpy(params.szComPortPath, GetComPortSettingPath("COM1").c_str());
  params.pChannel = ch;
  ch->pParams = &params;
  std::strcpy(ch->szPort, "COM1");
  const bool open = GetCommMedia(ch, 0) != 0;
  const char* form = t.crc ? "crc" : "checksum";
  const auto started = std::chrono::steady_clock::now();
  int down = open ? _DownloadFileKV510_v2(ch, pcSource.c_str(), "A::\\DOWN.DAT", "OVERWRITE") : 0;
  // The portable's copy as it stands once the download has ended; the
  // upload that follows reads another file.
  std::string downDetail, upDetail;
  // The frames each side received: the portable's during the download,
  // the PC's during the upload.
  auto received = [&](bool fromPc) {
    std::vector<soak::Frame> frames;
    for (const kvsim::TranscriptEntry& e : sim.Transcript())
      if (e.from_host == fromPc) frames.push_back(e.bytes);
    return frames;
  };
  const std::string downOutcome =
      JudgeFile(down, disk + "/DOWN.DAT", data, t.packet, received(true), true, &downDetail);
  sim.ClearTranscript();  // from here on, the upload's frames
  int up = open ? _UploadFileKV510_v2(ch, "A::\\UP.DAT", pcCopy.c_str(), "OVERWRITE") : 0;
  const std::string upOutcome = JudgeFile(up, pcCopy, data, t.packet, received(false), false, &upDetail);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  CloseChannel(&params);
  sim.Stop();
  std::fprintf(out, "%d %s download %s %zu%s%s\n", t.index, form, downOutcome.c_str(), t.size, t.text.c_str(),
               downDetail.c_str());
  std::fprintf(out, "%d %s upload %s %zu%s%s\n", t.index, form, upOutcome.c_str(), t.size, t.text.c_str(),
               upDetail.c_str());
  std::fflush(out);
  if (verbose)
    std::fprintf(stderr, "trial %d (%s, %zu bytes,%s): download %s, upload %s, %.1f s\n", t.index, form, t.size,
                 t.text.c_str(), downOutcome.c_str(), upOutcome.c_str(), seconds);
  std::error_code ec;
  if (!keep) fs::remove_all(base, ec);
}

// A job: the library on its own store, trials index = job (mod jobs).
void RunJob(const Options& o, int job, const std::string& dir, FILE* out) {
  const std::string home = dir + "/job" + std::to_string(job);
  fs::create_directories(home);
  KvLibraryUnload();
  setenv("KVCOMM_HOME", home.c_str(), 1);
  setenv("KVCOMM_LOCK_DIR", home.c_str(), 1);  // the port lock files stay in the job's folder
  KvLibraryLoad();
  theReg->WriteString("Settings", "TEMPDIR", home.c_str());
  const char* com = "Protocol\\Multipoint\\COM";
  theReg->WriteInt(com, "TIMING_BETWEENPACKAGES", 0);
  theReg->WriteInt(com, "TIMING_REPLYACK", 0);
  theReg->WriteInt(com, "TIMING_RETRY", 20);
  const bool keep = !o.keep.empty();
  if (keep) {  // the library log, with every packet, read at load
    theReg->WriteInt("Settings", "LOGENABLE", 1);
    theReg->WriteInt("Settings", "LOG_PACKET", 1);
    theReg->WriteInt("Settings", "LOG_ALL", 1);
    KvLibraryUnload();
    KvLibraryLoad();
  }
  if (o.only >= 0) {
    RunTrial(MakeTrial(o.seed, o.only), home, out, o.verbose, keep);
  } else {
    for (int i = job; i < o.trials; i += o.jobs) RunTrial(MakeTrial(o.seed, i), home, out, o.verbose, keep);
  }
  KvLibraryUnload();
}

const char kUsage[] =
    "usage: soak [--trials 1..1000000] [--seed N] [--jobs 1..64] [--trial N] [--keep DIR] [--check]\n"
    "            [--verbose]\n"
    "  --trial N   run trial N of the seed alone (the same faults as in a full run)\n"
    "  --keep DIR  keep the trial folders in DIR, each with the simulator's transcript of the line\n"
    "              (transcript.txt) and the library log with every packet\n";

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](long long lo, long long hi, long long& v) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      v = std::strtoll(argv[++i], &end, 10);
      return *end == 0 && v >= lo && v <= hi;
    };
    long long v = 0;
    const bool numeric = a == "--trials" || a == "--seed" || a == "--jobs" || a == "--trial";
    bool ok = true;
    if (a == "--trials") {
      ok = next(1, 1000000, v);
      o.trials = static_cast<int>(v);
    } else if (a == "--seed") {
      ok = next(0, INT64_MAX, v);
      o.seed = static_cast<uint64_t>(v);
    } else if (a == "--jobs") {
      ok = next(1, 64, v);
      o.jobs = static_cast<int>(v);
    } else if (a == "--trial") {
      ok = next(0, 999999, v);
      o.only = static_cast<int>(v);
    } else if (a == "--keep") {
      ok = i + 1 < argc && argv[i + 1][0] != 0;
      if (ok) o.keep = argv[++i];
    } else if (a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "%ssoak: %s %s\n", kUsage, a.c_str(),
                   numeric         ? "needs a number in its range"
                   : a == "--keep" ? "needs a folder"
                                   : "is an unknown option");
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  if (o.only >= 0) o.trials = 1, o.jobs = 1;  // the one trial, under its own number
  if (o.jobs > o.trials) o.jobs = o.trials;
  // The run's own folder below $TMPDIR (else /tmp), removed at the end; or
  // the folder --keep names, which stays.
  std::string dir;
  if (!o.keep.empty()) {
    std::error_code ec;
    fs::create_directories(o.keep, ec);
    if (ec || !fs::is_directory(o.keep)) {
      std::fprintf(stderr, "soak: %s: cannot make the folder: %s\n", o.keep.c_str(), ec.message().c_str());
      return 1;
    }
    dir = fs::absolute(o.keep).string();
  } else {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvsoak-XXXXXX";
    const char* tmp = mkdtemp(tmpl.data());
    if (!tmp) {
      std::perror("soak: mkdtemp");
      return 1;
    }
    dir = tmp;
  }
  const auto started = std::chrono::steady_clock::now();

  std::vector<pid_t> children;
  std::vector<std::string> files;
  for (int j = 0; j < o.jobs; ++j) {
    files.push_back(dir + "/results" + std::to_string(j));
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("soak: fork");
      return 1;
    }
    if (pid == 0) {
      FILE* out = std::fopen(files.back().c_str(), "w");
      if (!out) _exit(1);
      RunJob(o, j, dir, out);
      std::fclose(out);
      _exit(0);
    }
    children.push_back(pid);
  }
  bool jobsOk = true;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) jobsOk = false;
  }

  // form -> direction -> outcome -> count
  std::map<std::string, std::map<std::string, std::map<std::string, int>>> table;
  std::map<std::string, double> megabytes;  // form -> MB its transfers were to move
  std::vector<std::string> silentLines;
  int lines = 0;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string index, form, direction, outcome;
      size_t size = 0;
      s >> index >> form >> direction >> outcome >> size;
      ++table[form][direction][outcome];
      megabytes[form] += static_cast<double>(size) / 1e6;
      ++lines;
      if (outcome != "identical" && outcome != "failed") silentLines.push_back(line);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (o.only >= 0)
    std::printf("soak: trial %d of seed %llu, %.0f s\n", o.only, static_cast<unsigned long long>(o.seed), seconds);
  else
    std::printf("soak: %d trials, seed %llu, %d jobs, %.0f s\n", o.trials, static_cast<unsigned long long>(o.seed),
                o.jobs, seconds);
  std::printf("%-9s %-9s %9s %14s %7s %8s %8s %10s %6s\n", "form", "transfer", "identical", "failed cleanly", "silent",
              "longer", "shorter", "cancelling", "other");
  bool ok = jobsOk && lines == 2 * o.trials;
  for (const char* form : {"checksum", "crc"}) {
    int formSilent = 0;
    for (const char* direction : {"download", "upload"}) {
      auto& c = table[form][direction];
      const int silent = c["longer"] + c["shorter"] + c["cancelling"] + c["other"];
      formSilent += silent;
      std::printf("%-9s %-9s %9d %14d %7d %8d %8d %10d %6d\n", form, direction, c["identical"], c["failed"], silent,
                  c["longer"], c["shorter"], c["cancelling"], c["other"]);
      // The CRC form never passes a wrong copy; the checksum form only one
      // whose changes its sum cannot see.
      if (std::strcmp(form, "crc") == 0 ? silent > 0 : silent > c["cancelling"]) ok = false;
    }
    std::printf("%-9s %.1f MB moved, %d silent: %.4f per MB\n", form, megabytes[form], formSilent,
                megabytes[form] > 0 ? formSilent / megabytes[form] : 0.0);
  }
  // The trials to look at again (index, form, transfer, outcome, size, faults).
  const size_t shown = std::min<size_t>(silentLines.size(), 20);
  for (size_t i = 0; i < shown; ++i) std::printf("silent: %s\n", silentLines[i].c_str());
  if (silentLines.size() > shown) std::printf("silent: ... and %zu more\n", silentLines.size() - shown);
  if (!jobsOk || lines != 2 * o.trials) std::printf("soak: %d of %d results (a job failed)\n", lines, 2 * o.trials);
  if (o.keep.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  } else {
    std::printf("soak: kept in %s (job*/t<trial>/transcript.txt, job*/*.log)\n", dir.c_str());
  }
  return o.check && !ok ? 1 : 0;
}
