// The time a kvcomm command spends before its first file request, and in
// all, against a simulated KV-510 on a line paced at 9600 baud: a download
// of a small file with the portable known from the store (model and rate of
// its last connection) and with nothing stored. Printed per case: the
// median over the runs of the time from starting kvcomm to the portable's
// receipt of the download request, the requests the portable answered
// before it, and the time until kvcomm exited. With --model KV-715 the
// portable is a simulated KV-715, the file a form file and the request the
// form stream's start command.
//
//   build/bench/connect_bench [--runs N] [--kvcomm PATH] [--model KV-510|KV-715]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kvsim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  bool ok = false;
  double firstRequestMs = 0, totalMs = 0;
  int requestsBefore = 0;
};

int Kvcomm(const std::string& bin, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string gModel = "KV-510";

bool Kv715() { return gModel == "KV-715"; }

// The portable's record of the transfer's first request.
bool IsFirstRequest(const kvsim::TranscriptEntry& e) {
  return e.from_host && e.summary.rfind(Kv715() ? "kv715 formix start" : "cmd L", 0) == 0;
}

Run Once(const std::string& bin, bool known) {
  Run r;
  char tmpl[] = "/tmp/kvconnectbenchXXXXXX";
  if (!mkdtemp(tmpl)) return r;
  const std::string dir = tmpl, home = dir + "/home", disk = dir + "/disk", file = dir + "/ORDERS.DAT";
  fs::create_directories(home);
  fs::create_directories(disk);
  if (Kv715())
    std::ofstream(file) << "\x02" + std::string(198, 'x') + "\x03";
  else
    std::ofstream(file) << std::string(200, 'x');
  kvsim::Config cfg;
  cfg.model = gModel;
  cfg.disk_dir = disk;
  cfg.pace = 9600;
  kvsim::Simulator sim(cfg);
  if (sim.Start()) {
    const std::string dev = sim.SlavePath();
    if (known) {
      Kvcomm(bin, {"--home", home, "--device", dev, "seek"});
      sim.ClearTranscript();
    }
    const auto t0 = Clock::now();
    std::vector<kvsim::TranscriptEntry> seen;
    Clock::time_point requestAt{};
    std::thread watch([&] {
      sim.WaitFor(
          [&](const std::vector<kvsim::TranscriptEntry>& t) {
            for (const auto& e : t)
              if (IsFirstRequest(e)) {
                requestAt = Clock::now();
                seen = t;
                return true;
              }
            return false;
          },
          120000);
    });
    const int status = Kvcomm(bin, {"--home", home, "--device", dev, "--yes", "download", file, "A::\\ORDERS.DAT"});
    r.totalMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    watch.join();
    if (status == 0 && requestAt != Clock::time_point{}) {
      r.ok = true;
      r.firstRequestMs = std::chrono::duration<double, std::milli>(requestAt - t0).count();
      for (const auto& e : seen) {
        if (IsFirstRequest(e)) break;
        // A probe is answered by the portable's report, any other request by
        // its reply (a KV-715 by its title).
        if (!e.from_host &&
            (e.summary.rfind("reply", 0) == 0 || e.summary.rfind("report", 0) == 0 || e.summary.rfind("title", 0) == 0))
          ++r.requestsBefore;
      }
    }
    sim.Stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
#ifdef KVCOMM_BIN
  std::string bin = KVCOMM_BIN;
#else
  std::string bin = "kvcomm";
#endif
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--runs")
      runs = std::max(1, atoi(argv[i + 1]));
    else if (opt == "--kvcomm")
      bin = argv[i + 1];
    else if (opt == "--model")
      gModel = argv[i + 1];
  }
  printf("kvcomm download of 200 bytes, simulated %s at 9600 baud, median of %d runs\n", gModel.c_str(), runs);
  printf("%-28s %18s %16s %12s\n", "portable", "first request ms", "requests before", "total ms");
  for (bool known : {true, false}) {
    std::vector<Run> all;
    for (int i = 0; i < runs; ++i) all.push_back(Once(bin, known));
    std::vector<Run> good;
    for (const Run& r : all)
      if (r.ok) good.push_back(r);
    const char* name = known ? "known (model and rate stored)" : "not known (nothing stored)";
    if (good.empty()) {
      printf("%-28s failed\n", name);
      continue;
    }
    auto median = [&](auto field) {
      std::vector<double> v;
      for (const Run& r : good) v.push_back(field(r));
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    printf("%-28s %18.0f %16.0f %12.0f\n", name, median([](const Run& r) { return r.firstRequestMs; }),
           median([](const Run& r) { return static_cast<double>(r.requestsBefore); }),
           median([](const Run& r) { return r.totalMs; }));
  }
  return 0;
}
