// A host of the shared library for the start-up tests: it links
// libkvcmu.so as any host does and uses the store and the logs.
//   load_probe pointer      only looks at theReg and _gLog
//   load_probe use          uses the store and the logs
//   load_probe sethome DIR  sets KVCOMM_HOME in main, then uses them
//   load_probe reload DIR   sets KVCOMM_HOME, re-loads, then uses them
//   load_probe threads DIR  sets KVCOMM_HOME; eight threads use the store
//                           and the log for the first time at once
// Prints the database path; exit status 0 when everything worked.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvcmu/kvcmu.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!theReg || !_gLog) return 3;
  if (mode == "pointer") return 0;
  if (mode == "sethome" || mode == "reload") {
    if (argc < 3) return 2;
    setenv("KVCOMM_HOME", argv[2], 1);
    if (mode == "reload") {
      KvLibraryUnload();
      KvLibraryLoad();
    }
  } else if (mode == "threads") {
    if (argc < 3) return 2;
    setenv("KVCOMM_HOME", argv[2], 1);
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([i, &ok] {
        const std::string key = "K" + std::to_string(i);
        if (i % 2) _gLog->dump("thread %d\n", i);
        ok[i] = theReg->WriteInt("Probe", key.c_str(), i) && theReg->GetInt("Probe", key.c_str(), 99) == (DWORD)i;
      });
    for (auto& t : threads) t.join();
    for (int v : ok)
      if (!v) return 5;
  } else if (mode != "use") {
    return 2;
  }
  if (!theReg->WriteString("Probe", "KEY", "value") || theReg->GetString("Probe", "KEY", "") != "value") return 4;
  _gLog->Enable(true);
  _gLog->dump("written by the probe\n");
  CAppLogfile channelLog(GetLogFileName("com1").c_str());
  channelLog.dump("channel log of the probe\n");
  printf("%s\n", theReg->GetDatabasePath().c_str());
  return 0;
}
