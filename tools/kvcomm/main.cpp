// kvcomm: the host program of the KvCmu library on the command line. It
// plays the manager program's role: a host window, a thread channel on one
// port, and the notifications turned into text or JSON.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "kvsim.h"

namespace {

using namespace kvcomm;

const char kGlobalHelp[] =
    "usage: kvcomm [global options] COMMAND [ARGS]\n"
    "\n"
    "Talks to a handheld portable data terminal on a serial line (or to a simulated one).\n"
    "\n"
    "global options:\n"
    "  --port NAME        channel and port name (default COM1; USB0, ...)\n"
    "  --device PATH      the tty to use for that COM port (a pseudo-terminal, /dev/ttyUSB0, ...)\n"
    "  --portable PREFIX  portable path prefix (default A::\\)\n"
    "  --home DIR         settings, INI file and logs (default: KVCOMM_HOME, else the XDG directories)\n"
    "  --options TEXT     option text handed to download, upload and poll\n"
    "  --yes | --no       answer to every overwrite question (without either: ask on a terminal, else No)\n"
    "  --json             one JSON object per notification on standard output instead of text\n"
    "  --log              enable the library log for this run\n"
    "  --help             this text; COMMAND --help: the command's\n"
    "\n"
    "commands:\n";

void PrintGlobalHelp(FILE* f) {
  fputs(kGlobalHelp, f);
  for (const Command& c : Commands()) {
    std::string usage = std::string(c.name) + " " + c.synopsis;
    if (usage.size() > 31) {
      fprintf(f, "  %s\n  %-30s %s\n", usage.c_str(), "", c.brief);
    } else {
      fprintf(f, "  %-30s %s\n", usage.c_str(), c.brief);
    }
  }
  fputs("\nExit status: 0 success, 1 failure (the library's error texts on standard error), 2 usage error.\n", f);
}

void PrintCommandHelp(const Command& c) {
  printf("usage: kvcomm [global options] %s %s\n\n%s\n", c.name, c.synopsis, c.help);
  if (std::string(c.name) == "sim") fputs(kvsim::Usage().c_str(), stdout);
}

int Usage(const std::string& message) {
  fprintf(stderr, "kvcomm: %s\n", message.c_str());
  fprintf(stderr, "Try 'kvcomm --help'.\n");
  return kExitUsage;
}

// Parses one global option at args[i]; 1 taken, 0 not a global option, -1
// a usage error (message set).
int TakeGlobal(const std::vector<std::string>& args, size_t& i, GlobalOptions& opt, std::string& message) {
  const std::string& a = args[i];
  auto value = [&](std::string& dst) {
    if (i + 1 >= args.size()) {
      message = a + " needs a value";
      return -1;
    }
    dst = args[++i];
    return 1;
  };
  if (a == "--port") return value(opt.port);
  if (a == "--device") return value(opt.device);
  if (a == "--portable") return value(opt.portable);
  if (a == "--home") return value(opt.home);
  if (a == "--options") return value(opt.options);
  if (a == "--yes") return opt.answer = 1, 1;
  if (a == "--no") return opt.answer = 2, 1;
  if (a == "--json") return opt.json = true, 1;
  if (a == "--log") return opt.log = true, 1;
  return 0;
}

// Runs this program again with env set, so that the library's load
// sequence opens the settings store there from the start.
void ReExec(char** argv) {
  std::vector<char> self(4096);
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return;
  self[n] = 0;
  execv(self.data(), argv);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  GlobalOptions opt;
  std::string message;
  std::string name;
  Args args;
  bool help = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& a = all[i];
    if (!name.empty() && name == "sim") {
      // Everything after "sim" belongs to the simulator.
      if (a == "--help" || a == "-h") help = true;
      args.push_back(a);
      continue;
    }
    const int taken = TakeGlobal(all, i, opt, message);
    if (taken < 0) return Usage(message);
    if (taken > 0) continue;
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a.size() > 1 && a[0] == '-' && a.compare(0, 2, "--") == 0) {
      return Usage("unknown option " + a);
    } else if (name.empty()) {
      name = a;
    } else {
      args.push_back(a);
    }
  }
  if (name.empty() || name == "help") {
    if (!help && name.empty()) {
      PrintGlobalHelp(stderr);
      return kExitUsage;
    }
    if (name == "help" && !args.empty()) {
      if (const Command* c = FindCommand(args[0])) {
        PrintCommandHelp(*c);
        return kExitOk;
      }
    }
    PrintGlobalHelp(stdout);
    return kExitOk;
  }
  const Command* cmd = FindCommand(name);
  if (!cmd) return Usage("unknown command " + name);
  if (help) {
    PrintCommandHelp(*cmd);
    return kExitOk;
  }
  if (static_cast<int>(args.size()) < cmd->minArgs || static_cast<int>(args.size()) > cmd->maxArgs)
    return Usage(std::string("usage: kvcomm ") + cmd->name + " " + cmd->synopsis);
  if (opt.portable.size() < 4 || !IsPortablePath(opt.portable.c_str(), nullptr))
    return Usage("not a portable path prefix: " + opt.portable);
  opt.portable = opt.portable.substr(0, 4);

  // The settings store: --home, or a temporary one for the demo.
  const char* envHome = getenv("KVCOMM_HOME");
  if (!opt.home.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt.home, ec);
    opt.home = AbsolutePath(opt.home);
    if (!envHome || opt.home != envHome) {
      setenv("KVCOMM_HOME", opt.home.c_str(), 1);
      ReExec(argv);
      KvLibraryUnload();  // exec failed: reload in place
      KvLibraryLoad();
    }
  } else if (name == "demo" && !getenv("KVCOMM_DEMO_HOME")) {
    const std::string tmp = MakeTempDir("kvcomm-demo");
    if (tmp.empty()) {
      fprintf(stderr, "kvcomm: cannot make a temporary directory\n");
      return kExitFailed;
    }
    setenv("KVCOMM_HOME", tmp.c_str(), 1);
    setenv("KVCOMM_DEMO_HOME", tmp.c_str(), 1);
    ReExec(argv);
    KvLibraryUnload();
    KvLibraryLoad();
  }
  if (!theReg) {
    fprintf(stderr, "kvcomm: the settings store could not be opened\n");
    return kExitFailed;
  }
  // A store that cannot be read or written is told once, with its path:
  // what the library found at its start now, anything later as it happens.
  const CString storeError = theReg->GetStoreError();
  if (!storeError.empty()) fprintf(stderr, "kvcomm: %s\n", storeError.c_str());
  SetStoreNoticeHook([](const char* text, void*) { fprintf(stderr, "kvcomm: %s\n", text); }, nullptr);

  if (name != "sim") InstallInterruptHandler();
  Output out(opt.json, stdout, stderr);
  const int status = cmd->run(opt, args, out);

  const char* demoHome = getenv("KVCOMM_DEMO_HOME");
  if (name == "demo" && demoHome && envHome && std::string(demoHome) == envHome && opt.home.empty()) {
    KvLibraryUnload();
    std::error_code ec;
    std::filesystem::remove_all(demoHome, ec);
  }
  return status;
}
