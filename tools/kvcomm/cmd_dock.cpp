// kvcomm dock CONFIG: a host of the library's dock service (kvcmu/dock.h),
// which watches the cradles, docks each portable on its own channel, runs
// its batch and writes the day's report file. What is left here is one
// service host's business: the signals (SIGTERM or SIGINT stops the dock:
// the running transfers are cancelled on the portables, their reports
// written, and the program ends with 0; SIGHUP reads the configuration
// again), one line per docking on standard error, its journal entry under
// systemd, and systemd's readiness, watchdog, reload and stop notifications.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands.h"
#include "dock_report.h"
#include "kvcmu/dock.h"

namespace kvcomm {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> gReload{0};
void OnHangup(int) { gReload.fetch_add(1); }

}  // namespace

std::string ServiceHome(const std::string& command, std::string* error) {
  error->clear();
  auto set = [](const char* name) {
    const char* v = getenv(name);
    return v && *v;
  };
  struct stat st;
  const char* home = getenv("HOME");
  if (set("XDG_CONFIG_HOME") || (home && *home && stat(home, &st) == 0 && S_ISDIR(st.st_mode))) return "";
  if (set("STATE_DIRECTORY")) {
    // systemd gives one folder per StateDirectory= entry, separated by ':'.
    std::string dir = getenv("STATE_DIRECTORY");
    return dir.substr(0, dir.find(':'));
  }
  if (command == "usb") {
    // A watch or a listing keeps nothing worth keeping: a private folder
    // for the run.
    static std::string temp;
    temp = MakeTempDir("kvcomm-usb");
    if (temp.empty())
      *error = "no folder for the settings store and none can be made: " + std::string(strerror(errno));
    else
      std::atexit([] {
        KvLibraryUnload();
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
      });
    return temp;
  }
  *error =
      "dock: no state folder: give --home DIR, or run it as a systemd service with StateDirectory= "
      "(no HOME, KVCOMM_HOME or STATE_DIRECTORY is set)";
  return "";
}

int CmdDock(const GlobalOptions&, const Args& args, Output& out) {
  const char* home = getenv("KVCOMM_HOME");
  std::string state = home && *home ? home : "";
  if (state.empty()) {
    const char* xdg = getenv("XDG_STATE_HOME");
    const char* user = getenv("HOME");
    state = xdg && *xdg ? std::string(xdg) + "/kvcomm" : std::string(user ? user : "") + "/.local/state/kvcomm";
  }
  const std::string config = AbsolutePath(args[0]);
  std::string error;
  std::unique_ptr<KvDock> dock = KvDock::Start(config, state, &error);
  if (!dock) {
    out.Fail("dock: " + error);
    return kExitFailed;
  }
  struct sigaction sa {};
  sa.sa_handler = OnHangup;
  sigemptyset(&sa.sa_mask);
  struct sigaction previous;
  sigaction(SIGHUP, &sa, &previous);
  out.Status("kvcomm dock: serving cradles (" + dock->Source() + ", devices from " + KvGetUSBSource() +
                 "; configuration " + config + "; reports in " + dock->Reports() + "; " +
                 std::to_string(dock->Concurrent()) + " at once)",
             Json{{"dock", "ready"}});
  ServiceNotify("READY=1\nSTATUS=serving cradles");
  const unsigned long long watchdogUs = WatchdogUsec();
  auto lastPet = Clock::now();
  int reloads = gReload.load();
  int stops = 0;
  for (;;) {
    const int signals = InterruptCount();
    if (signals > stops) {
      if (stops == 0) {
        ServiceNotify("STOPPING=1");
        out.Status("kvcomm dock: stopping (" + std::to_string(dock->Running()) + " dockings running)");
      }
      // Once: the running statements stop as Ctrl-C stops them; twice: their
      // lines are broken off.
      for (; stops < signals && stops < 2; ++stops) dock->Stop();
      stops = signals;
    }
    if (stops == 0 && gReload.load() != reloads) {
      reloads = gReload.load();
      ServiceNotify("RELOADING=1");
      std::string why;
      if (dock->Reload(&why))
        out.Status("kvcomm dock: configuration read again from " + config);
      else
        out.Fail("dock: " + why + " (the configuration in force stays)");
      ServiceNotify("READY=1");
    }
    KvDockEvent e;
    if (dock->Next(&e, 100)) {
      if (e.kind == KV_DOCK_ENDED) {
        // The journal entry's fields, also in the docking's JSON line.
        const std::vector<std::string> fields = JournalFields(e.docking);
        Json journal = Json::object();
        for (const std::string& f : fields) journal[f.substr(0, f.find('='))] = f.substr(f.find('=') + 1);
        out.Status(DockingLine(e.docking),
                   Json{{"docking", e.docking.id}, {"outcome", e.docking.outcome}, {"journal", journal}});
        JournalReport(fields);
      } else if (e.kind == KV_DOCK_NOTICE && e.error) {
        out.Fail("dock: " + e.text);
      }
    } else if (dock->Stopped()) {
      break;
    }
    if (watchdogUs && stops == 0 && Clock::now() - lastPet >= std::chrono::microseconds(watchdogUs / 2)) {
      ServiceNotify("WATCHDOG=1");
      lastPet = Clock::now();
    }
  }
  dock.reset();
  sigaction(SIGHUP, &previous, nullptr);
  out.Status("kvcomm dock: stopped");
  return kExitOk;
}

}  // namespace kvcomm
