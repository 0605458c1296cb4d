// kvsim: runs a simulated portable until SIGINT, SIGTERM or SIGHUP. The first line
// on standard output is the device path a host opens as its serial port.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kvsim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kvsim::Usage().c_str(), stdout);
      return 0;
    }
  kvsim::Config cfg;
  std::string error;
  if (!kvsim::ParseArgs(args, cfg, error)) {
    std::fprintf(stderr, "kvsim: %s\n%s", error.c_str(), kvsim::Usage().c_str());
    return 2;
  }
  // Block the stop signals before the simulator's thread starts, so that
  // only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kvsim::Simulator sim(cfg);
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "kvsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", sim.SlavePath().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "kvsim: %s at %u baud on %s\n", kvsim::ModelName(kvsim::ModelId(cfg.model)).c_str(), cfg.baud,
               sim.SlavePath().c_str());
  if (const std::string warning = kvsim::ConfigWarning(cfg); !warning.empty())
    std::fprintf(stderr, "kvsim: %s\n", warning.c_str());
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
