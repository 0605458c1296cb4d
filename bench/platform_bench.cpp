// The settings store and the log under the load the library puts on them:
// integer reads (every exchange loads its timings), a read of an absent
// value (the default path), writes, a string read, and log entries with the
// log enabled and disabled, single-threaded and from four threads.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kvcmu/kvcmu.h"

namespace {

std::string gHome;

// nftw callback: remove() deletes files and empty directories alike, and a nonzero result ends the
// walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void BM_StoreGetInt(benchmark::State& state) {
  // Runs once in each thread before the timed loop; all threads write the same value, so their
  // order does not matter.
  theReg->WriteInt("Protocol\\Multipoint\\COM1", "TIMING_TIMEOUT", 5000);
  for (auto _ : state) benchmark::DoNotOptimize(theReg->GetInt("Protocol\\Multipoint\\COM1", "TIMING_TIMEOUT", 1));
}
BENCHMARK(BM_StoreGetInt)->ThreadRange(1, 4)->UseRealTime();

void BM_StoreGetIntAbsent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(theReg->GetInt("Protocol\\Multipoint\\COM1", "TIMING_ABSENT", 1));
}
BENCHMARK(BM_StoreGetIntAbsent);

void BM_PortDefaultInt(benchmark::State& state) {
  // Same key and name that BM_StoreGetInt writes, so a filter that leaves that benchmark out
  // changes what the store holds here.
  for (auto _ : state)
    benchmark::DoNotOptimize(GetPortDefaultInt("Protocol\\Multipoint\\COM1", "TIMING_TIMEOUT", 5000, "COM1"));
}
BENCHMARK(BM_PortDefaultInt);

void BM_StoreGetString(benchmark::State& state) {
  theReg->WriteString("AutoSeek", "MODELTITLES_KV-510", std::string(200, 'T').c_str());
  for (auto _ : state) benchmark::DoNotOptimize(theReg->GetString("AutoSeek", "MODELTITLES_KV-510", ""));
}
BENCHMARK(BM_StoreGetString);

void BM_StoreWriteInt(benchmark::State& state) {
  DWORD v = 0;
  // Incrementing first makes each write in a run differ from the one before: 1, 2, 3.
  for (auto _ : state) theReg->WriteInt("AutoSeek\\COM1", "PORTABLE_BAUD", ++v);
}
BENCHMARK(BM_StoreWriteInt);

void BM_LogDump(benchmark::State& state) {
  _gLog->Enable(state.range(0) != 0);
  for (auto _ : state) _gLog->dump("%s, done, %s\n", "download file", "succeeded");
  // Flushing and purging come after the loop, so their cost stays out of the measured time.
  _gLog->_flush();
  _gLog->Purge(0);
}
// Two arguments times 1, 2 and 4 threads give six runs, timed by wall clock.
BENCHMARK(BM_LogDump)->Arg(1)->Arg(0)->ThreadRange(1, 4)->UseRealTime();

void BM_LogDump16(benchmark::State& state) {
  _gLog->Enable(true);
  unsigned char packet[256];
  for (int i = 0; i < 256; ++i) packet[i] = static_cast<unsigned char>(i);
  for (auto _ : state) _gLog->dump16("SendSerialData", "< ", packet, sizeof packet);
  _gLog->_flush();
  _gLog->Purge(0);
  // 256 bytes per iteration: 1000 iterations count as 256000.
  state.SetBytesProcessed(state.iterations() * sizeof packet);
}
BENCHMARK(BM_LogDump16);

}  // namespace

int main(int argc, char** argv) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/kvbench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  gHome = pattern;
  setenv("KVCOMM_HOME", gHome.c_str(), 1);
  // Reloading after KVCOMM_HOME is set makes the library start on the temporary home.
  KvLibraryUnload();
  KvLibraryLoad();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KvLibraryUnload();
  // FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS keeps
  // the walk from following symbolic links.
  nftw(gHome.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
