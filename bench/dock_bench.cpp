// kvcomm dock on a udev test bed (umockdev): simulated WinCE portables in
// emulated cradles, each with the same batch (a download of the day's
// prices, then an upload of its orders), docked one at a time and all at
// once.
//
//  - arrival to first file request: from the add uevent of a cradle to the
//    first frame the portable receives that names a file of its batch
//    (kvcomm dock's settle time, the seek and the identification between);
//  - aggregate throughput: the file bytes of every docking (both ways)
//    over the time from the uevents to the last report, for N cradles at
//    once and for one.
//
// Runs itself again with umockdev's preload library when it was started
// without it.
//
//   build/bench/dock_bench [--cradles 8] [--kib 256] [--pace 115200] [--runs 3] [--settle 0]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kvsim.h"
#include "support/kvcomm_process.h"
#include "support/tempdir.h"
#include "support/umock/cradlebed.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kvtest::CradleBed;

// Defaults for the command line. The size kib is that of each upload; the download is a quarter of
// it, so 256 means 256 KiB up and 64 KiB down.
struct Options {
  int cradles = 8;
  int kib = 256;
  unsigned pace = 115200;
  int runs = 3;
  int settle = 0;
};

// Result of one Run. Every early return leaves ok false, and the numbers count only when it is
// true.
struct Figures {
  double firstRequestMs = 0;  // median over the cradles
  double seconds = 0;         // uevents to the last report
  double bytes = 0;
  bool ok = false;
};

// Cradle i takes entry i % 7, so the divisor in Run must follow the length of this table; the
// eighth cradle gets the first chip again.
const kvtest::CradleChip* const kChips[] = {&kvtest::kCp210x, &kvtest::kFt232r, &kvtest::kFtX,   &kvtest::kPl2303,
                                            &kvtest::kCh340,  &kvtest::kCdcAcm, &kvtest::kFt232h};

// Sets up a fresh bed, home directory and simulators for each call, so no run starts from what an
// earlier one stored. Index i means the same cradle in sims, buses and plugged.
Figures Run(const Options& o, int cradles) {
  Figures f;
  CradleBed bed;
  kvtest::TempDir home("kvdockbench");
  const std::string reports = home.Join("reports"), config = home.Join("dock.ini");
  std::vector<std::unique_ptr<kvsim::Simulator>> sims;
  std::vector<std::string> buses;
  std::string ini = "[dock]\nconcurrent = " + std::to_string(cradles) + "\nsettle = " + std::to_string(o.settle) +
                    "\nreports = " + reports + "\n[portable]\n";
  const std::string data(static_cast<size_t>(o.kib) * 1024, 'o');
  for (int i = 0; i < cradles; ++i) {
    const std::string disk = home.Join("disk" + std::to_string(i)), pc = home.Join("pc" + std::to_string(i));
    fs::create_directories(disk);
    fs::create_directories(pc + "/in");
    kvtest::WriteFile(disk + "/ORDERS.DAT", data);
    kvtest::WriteFile(pc + "/prices.dat", std::string(static_cast<size_t>(o.kib) * 256, 'p'));
    kvsim::Config cfg;
    cfg.model = "WinCE";
    cfg.baud = 0;
    cfg.portable_id = "B" + std::to_string(1000 + i);
    cfg.disk_dir = disk;
    cfg.pace = o.pace;
    sims.push_back(std::make_unique<kvsim::Simulator>(cfg));
    std::string error;
    if (!sims.back()->Start(&error)) {
      fprintf(stderr, "dock_bench: simulator: %s\n", error.c_str());
      return f;
    }
    // Each cradle needs a bus name of its own: cradle 0 is plugged as 1-1, cradle 7 as 1-8.
    const std::string bus = "1-" + std::to_string(i + 1);
    const auto nodes = bed.Add(*kChips[i % 7], bus);
    if (nodes.size() != 1 || !bed.Attach(nodes[0], sims.back()->SlavePath())) return f;
    buses.push_back(bus);
    const std::string batch = home.Join("b" + std::to_string(i) + ".bat");
    // The prices line stands before DIRECTION: upload and is the download; the orders line after
    // it is the upload.
    kvtest::WriteFile(batch, "FILE(OVERWRITE): " + pc + "/prices.dat <> PRICES.DAT\nDIRECTION: upload\nDESTDIR: " + pc +
                                 "/in\nFILE: ORDERS.DAT <> orders.dat\n");
    // Ties the portable's id to its batch, as in B1000 = .../b0.bat for cradle 0.
    ini += cfg.portable_id + " = " + batch + "\n";
  }
  kvtest::WriteFile(config, ini);
  {
    // Runs to its end in the same home before dock starts, so that the setting is already stored
    // by then.
    kvtest::Process set({"settings", "set", "Protocol\\Multipoint\\USB", "TIMING_WAKEUP", "50"}, home.path());
    set.Wait(30000);
  }
  kvtest::Process dock({"dock", config}, home.path());
  // Nothing is plugged until dock says it is serving, which keeps its start-up time out of the
  // figures.
  if (!dock.ReadUntil([](const kvtest::Result& r) { return r.err.find("serving cradles") != std::string::npos; },
                      30000)) {
    fprintf(stderr, "dock_bench: kvcomm dock did not start: %s\n", dock.Snapshot().err.c_str());
    return f;
  }
  std::vector<Clock::time_point> plugged;
  for (const std::string& bus : buses) {
    // The time is taken before the plug call, so the call's own duration counts towards the
    // arrival figure.
    plugged.push_back(Clock::now());
    bed.Plug(bus);
  }
  const auto start = plugged.front();
  // Counts finished dockings as the non-empty report lines without a "statement" key. Only lines
  // ended by a newline count, so one still being written waits for the next poll.
  auto reportsDone = [&]() {
    size_t finals = 0;
    if (fs::exists(reports))
      for (const auto& e : fs::directory_iterator(reports)) {
        const std::string text = kvtest::ReadFile(e.path().string());
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
          finals += text.compare(at, nl - at, "") != 0 &&
                    text.substr(at, nl - at).find("\"statement\":") == std::string::npos;
      }
    return finals;
  };
  // The predicate is never true, so ReadUntil serves as the 20 ms pause between polls. After five
  // minutes the loop gives up and the checks below decide.
  while (reportsDone() < static_cast<size_t>(cradles) && Clock::now() - start < std::chrono::minutes(5))
    dock.ReadUntil([](const kvtest::Result&) { return false; }, 20);
  // Taken before the signal, so that dock's shutdown is not measured.
  const auto end = Clock::now();
  dock.Signal(SIGTERM);
  dock.Wait(60000);
  std::vector<double> firsts;
  for (int i = 0; i < cradles; ++i) {
    for (const auto& e : sims[static_cast<size_t>(i)]->Transcript()) {
      if (!e.from_host || e.summary.find("PRICES.DAT") == std::string::npos) continue;
      // Entry times are milliseconds from the transcript's origin; adding the origin puts them on
      // the same clock as plugged.
      const auto at = sims[static_cast<size_t>(i)]->TranscriptOrigin() + std::chrono::milliseconds(e.ms);
      firsts.push_back(std::chrono::duration<double, std::milli>(at - plugged[static_cast<size_t>(i)]).count());
      break;
    }
  }
  const std::string err = dock.Snapshot().err;
  size_t done = 0;
  for (size_t at = 0; (at = err.find(": done,", at)) != std::string::npos; ++at) ++done;
  // A final report line does not show success, so each cradle must also have a first request and a
  // "done" message in dock's error output.
  if (firsts.size() != static_cast<size_t>(cradles) || done != static_cast<size_t>(cradles)) {
    fprintf(stderr, "dock_bench: %zu of %d dockings done:\n%s\n", done, cradles, err.c_str());
    return f;
  }
  std::sort(firsts.begin(), firsts.end());
  // With an even count this is the upper middle value: for 8 cradles, the fifth smallest.
  f.firstRequestMs = firsts[firsts.size() / 2];
  f.seconds = std::chrono::duration<double>(end - start).count();
  // For 8 cradles at 256 KiB: 8 x (262144 + 65536) = 2621440 bytes.
  f.bytes = static_cast<double>(cradles) * (static_cast<double>(o.kib) * 1024 + static_cast<double>(o.kib) * 256);
  f.ok = true;
  return f;
}

// Sorts its own copy, leaving the caller's order alone; no values give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!CradleBed::Usable(&why)) {
    // The variable marks the second start: if the bed is still unusable then, the reason is
    // printed instead of starting over again.
    if (getenv("KVDOCK_BENCH_REEXEC")) {
      fprintf(stderr, "dock_bench: %s\n", why.c_str());
      return 1;
    }
    setenv("KVDOCK_BENCH_REEXEC", "1", 1);
    setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
    // A preload library takes effect only at program start, hence the exec. It passes argv on, so
    // the options survive, and returns only on failure.
    execv("/proc/self/exe", argv);
    perror("dock_bench: exec");
    return 1;
  }
  Options o;
  // Options are read in pairs; a last one without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = atoi(argv[i + 1]);
    if (a == "--cradles")
      o.cradles = v;
    else if (a == "--kib")
      o.kib = v;
    else if (a == "--pace")
      o.pace = static_cast<unsigned>(v);
    else if (a == "--runs")
      o.runs = v;
    else if (a == "--settle")
      o.settle = v;
    else {
      fprintf(stderr, "usage: dock_bench [--cradles N] [--kib K] [--pace BAUD] [--runs R] [--settle MS]\n");
      return 2;
    }
  }
  printf("dock_bench: WinCE portables, %d KiB up and %d KiB down each, line paced at %u baud, settle %d ms, %d runs\n",
         o.kib, o.kib / 4, o.pace, o.settle, o.runs);
  printf("%-8s %22s %12s %16s\n", "cradles", "arrival->first file ms", "seconds", "aggregate KiB/s");
  for (int n : {1, o.cradles}) {
    std::vector<double> first, secs, rate;
    for (int r = 0; r < o.runs; ++r) {
      const Figures f = Run(o, n);
      // One failed run ends the program before its row is printed.
      if (!f.ok) return 1;
      first.push_back(f.firstRequestMs);
      secs.push_back(f.seconds);
      rate.push_back(f.bytes / 1024 / f.seconds);
    }
    printf("%-8d %22.0f %12.2f %16.1f\n", n, Median(first), Median(secs), Median(rate));
  }
  return 0;
}
