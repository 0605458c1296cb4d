// USB arrival: the time from a fake device's arrival (its entry moved into
// the test directory) to the host's notification 240.
//
//  - WholeRoad: `kvcomm --json usb watch` as its own process; the clock runs
//    from the rename to the moment its "usb-arrived" line (printed when the
//    host window gets 240) is read from its standard output. Covers inotify,
//    the rescan, the notifier's record in the store, the message to the
//    host, the monitor thread and the enumeration.
//  - MonitorOnly: in this process, from MonitorUSBPort(host, 236, entry) with
//    the record already written to 240 at the host window: the library's
//    share (the notify lookup with its two re-pointings of the store, and
//    the enumeration).
//
//   build/bench/usb_bench
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "media/usb.h"
#include "platform/support.h"
#include "support/kvcomm_process.h"
#include "support/ptypair.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

bool WriteEntry(const std::string& dir, const std::string& scratch, const std::string& name, const std::string& tty) {
  FILE* f = fopen(scratch.c_str(), "w");
  if (!f) return false;
  fprintf(f, "tty=%s\nid=1209:4b56\n", tty.c_str());
  fclose(f);
  return rename(scratch.c_str(), (dir + "/" + name).c_str()) == 0;
}

void WholeRoad(benchmark::State& state) {
  kvtest::TempDir home("kvusbbench");
  const std::string dir = home.Join("usb");
  mkdir(dir.c_str(), 0755);
  kvtest::PtyPair line;
  kvtest::Process watch({"--json", "usb", "watch"}, home.path(), {"KVCMU_USB_TESTDIR=" + dir});
  size_t seen = 0;
  auto waitFor = [&](const std::string& text) {
    return watch.ReadUntil(
        [&](const kvtest::Result& r) {
          const size_t at = r.out.find(text, seen);
          if (at == std::string::npos) return false;
          seen = at + text.size();
          return true;
        },
        20000);
  };
  if (!waitFor("\"event\":\"usb-devices\"")) {
    state.SkipWithError("kvcomm usb watch did not start");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    WriteEntry(dir, home.Join("entry.tmp"), "1-2", line.slavePath());
    if (!waitFor("\"event\":\"usb-arrived\"")) {
      state.SkipWithError("no arrival");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    unlink((dir + "/1-2").c_str());
    if (!waitFor("\"devices\":[],\"text\":\"present: none\"")) {
      state.SkipWithError("no removal");
      break;
    }
  }
  watch.Signal(SIGINT);
  watch.Wait(20000);
}
BENCHMARK(WholeRoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// A host window on this thread that notes when 240 arrives.
LRESULT ArrivalProc(HWND, UINT message, WPARAM code, LPARAM lParam) {
  if (message == WM_KVCMU && (code == KVN_USB_ARRIVED || code == KVN_USB_REMOVED)) ReleaseHostRecord(lParam);
  return 0;
}

void MonitorOnly(benchmark::State& state) {
  kvtest::TempDir home("kvusbbench");
  const std::string dir = home.Join("usb");
  mkdir(dir.c_str(), 0755);
  setenv("KVCOMM_HOME", home.path().c_str(), 1);
  setenv("KVCMU_USB_TESTDIR", dir.c_str(), 1);
  KvLibraryUnload();
  KvLibraryLoad();
  kvtest::PtyPair line;
  WriteEntry(dir, home.Join("entry.tmp"), "1-2", line.slavePath());
  {
    CAppProfile notifier(KV_USB_NOTIFY_COMPANY, KV_USB_NOTIFY_PRODUCT);
    notifier.WriteString("Notify", "1", ("av," + line.slavePath()).c_str());
  }
  HWND host = CreateHostWindow("usb bench host", ArrivalProc, nullptr);
  MSG m;
  for (auto _ : state) {
    const auto start = Clock::now();
    MonitorUSBPort(host, KV_USBCMD_NOTIFY_ARRIVAL, 1);
    bool arrived = false;
    while (!arrived && GetHostMessage(&m, host, 5000)) {
      arrived = m.message == WM_KVCMU && m.wParam == KVN_USB_ARRIVED;
      if (arrived) state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      DispatchHostMessage(&m);
    }
    if (!arrived) {
      state.SkipWithError("no 240");
      break;
    }
    // The rest of this run (230, 220) before the next one.
    while (kv::UsbMonitorRunning() || GetHostMessage(&m, host, 0))
      if (GetHostMessage(&m, host, 10)) DispatchHostMessage(&m);
  }
  DestroyHostWindow(host);
  KvLibraryUnload();
  unsetenv("KVCMU_USB_TESTDIR");
}
BENCHMARK(MonitorOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
