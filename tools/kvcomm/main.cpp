// kvcomm: the host program of the KvCmu library on the command line. It
// plays the manager program's role: a host window, a thread channel on one
// port, and the notifications turned into text or JSON.
#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "help.h"
#include "kvsim.h"
#include "port.h"

namespace {

using namespace kvcomm;

int Usage(Output& out, const std::string& message) {
  out.Fail(message, "try 'kvcomm --help'");
  return kExitUsage;
}

// The edits (insertions, deletions, changes, swaps of neighbours) that
// turn a into b.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The commands a mistyped name most likely meant, as git suggests them:
// the nearest within two edits (one for names of three letters), or those
// it begins.
std::vector<std::string> NearestCommands(const std::string& typed) {
  std::vector<std::string> best;
  size_t bestDistance = 3;
  for (const Command& c : Commands()) {
    const std::string name = c.name;
    size_t d = Distance(typed, name);
    if (typed.size() >= 2 && name.rfind(typed, 0) == 0) d = std::min<size_t>(d, 1);
    if (d > (name.size() <= 3 ? 1u : 2u) || d > bestDistance) continue;
    if (d < bestDistance) best.clear();
    bestDistance = d;
    best.push_back(name);
  }
  return best;
}

// Points the library at the home dir. The library opens its store and log
// only at their first use, which has not come yet: the documented re-load
// makes sure of it, and nothing is opened outside dir.
void UseHome(const std::string& dir) {
  setenv("KVCOMM_HOME", dir.c_str(), 1);
  KvLibraryUnload();
  KvLibraryLoad();
}

enum {
  kOptPortable = 1000,
  kOptHome,
  kOptOptions,
  kOptLog,
  kOptTimeout,
  kOptMan,
  kOptCompletion,
  kOptForce,
  kOptCheck
};

const option kLongOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"device", required_argument, nullptr, 'd'},
    {"portable", required_argument, nullptr, kOptPortable},
    {"home", required_argument, nullptr, kOptHome},
    {"options", required_argument, nullptr, kOptOptions},
    {"timeout", required_argument, nullptr, kOptTimeout},
    {"yes", no_argument, nullptr, 'y'},
    {"no", no_argument, nullptr, 'n'},
    {"json", no_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"log", no_argument, nullptr, kOptLog},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"man", no_argument, nullptr, kOptMan},
    {"completion", no_argument, nullptr, kOptCompletion},
    {"force", no_argument, nullptr, kOptForce},
    {"check", no_argument, nullptr, kOptCheck},
    {nullptr, 0, nullptr, 0},
};

struct Parsed {
  GlobalOptions opt;
  bool help = false, version = false, man = false, completion = false;
  std::string error;
  std::vector<std::string> rest;  // the arguments that are not options
  bool ended = false;             // "--" ended the options
};

// Parses words (without the program name) with getopt_long. With
// stopAtCommand, parsing ends at the first argument that is not an option
// (the command); otherwise options may stand anywhere, and "--" ends them.
void Parse(const std::vector<std::string>& words, bool stopAtCommand, Parsed& p) {
  std::vector<std::string> storage = {"kvcomm"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& w : storage) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string shortOpts = std::string(stopAtCommand ? "+" : "") + ":p:d:ynjqvhV";
  optind = 0;  // a full new start of getopt
  opterr = 0;
  const int argc = static_cast<int>(storage.size());
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv.data(), shortOpts.c_str(), kLongOptions, &index);
    if (c == -1) break;
    const std::string value = optarg ? optarg : "";
    switch (c) {
      case 'p': p.opt.port = value; break;
      case 'd': p.opt.device = value; break;
      case kOptPortable: p.opt.portable = value, p.opt.portableGiven = true; break;
      case kOptHome: p.opt.home = value; break;
      case kOptOptions: p.opt.options = value; break;
      case kOptTimeout: {
        char* end = nullptr;
        const double secs = strtod(value.c_str(), &end);
        if (value.empty() || *end || !(secs > 0) || secs > 86400) {
          if (p.error.empty()) p.error = "--timeout takes a number of seconds: " + value;
        } else {
          p.opt.timeoutMs = static_cast<int>(secs * 1000 + 0.5);
        }
        break;
      }
      case 'y': p.opt.answer = 1; break;
      case 'n': p.opt.answer = 2; break;
      case 'j': p.opt.json = true; break;
      case 'q': p.opt.quiet = true; break;
      case 'v': p.opt.verbose = true; break;
      case kOptLog: p.opt.log = true; break;
      case 'h': p.help = true; break;
      case 'V': p.version = true; break;
      case kOptMan: p.man = true; break;
      case kOptCompletion: p.completion = true; break;
      case kOptForce: p.opt.force = true; break;
      case kOptCheck: p.opt.check = true; break;
      case ':': {
        const std::string word = argv[optind - 1];
        if (p.error.empty())
          p.error = (word.rfind("--", 0) == 0 ? word.substr(0, word.find('=')) : word) + " needs a value";
        break;
      }
      default: {
        const std::string word = argv[optind - 1] ? argv[optind - 1] : "";
        if (p.error.empty())
          p.error =
              "unknown option " + (optopt && word.rfind("--", 0) != 0 ? std::string("-") + static_cast<char>(optopt)
                                                                      : word.substr(0, word.find('=')));
      }
    }
  }
  p.ended = optind > 1 && optind <= argc && storage[optind - 1] == "--";
  for (int i = optind; i < argc; ++i) p.rest.push_back(argv[i]);
}

// A write error on standard output (a full disk, a closed pipe) fails the
// run: a listing that did not arrive is not a success.
int CheckStdout(Output& out, int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    const int e = errno ? errno : EIO;
    // A reader that has gone (| head) needs no message; the status tells.
    if (e != EPIPE) fprintf(stderr, "kvcomm: standard output: %s\n", strerror(e));
    return Worst(status, kExitFailed);
  }
  (void)out;
  return status;
}

int Finish(Output& out, const std::string& command, int status) {
  // (A watch that Ctrl-C ends as designed stays done.)
  if (Interrupted() && status != kExitOk) status = InterruptStatus();
  SetStoreNoticeHook(nullptr, nullptr);
  out.Result(command, status);
  status = CheckStdout(out, status);
  ReleasePort();
  if (fclose(stdout) != 0 && status == kExitOk) {
    if (errno != EPIPE) fprintf(stderr, "kvcomm: standard output: %s\n", strerror(errno));
    status = kExitFailed;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  Parsed global;
  Parse(all, true, global);
  std::string name = global.rest.empty() ? "" : global.rest[0];
  Parsed p = global;
  p.rest.clear();
  Args args;
  if (!name.empty()) {
    const std::vector<std::string> after(global.rest.begin() + 1, global.rest.end());
    if (name == "sim") {
      // Everything after "sim" belongs to the simulator.
      for (const std::string& a : after) {
        if (a == "--help" || a == "-h") p.help = true;
        args.push_back(a);
      }
    } else if (global.ended) {
      args = after;
    } else {
      // A negative number is a value of settings, not an option: it is
      // kept from getopt behind a mark that comes off again.
      std::vector<std::string> words = after;
      const char kMark = '\x01';
      for (std::string& w : words)
        if (name == "settings" && w.size() > 1 && w[0] == '-' && isdigit(static_cast<unsigned char>(w[1])))
          w.insert(0, 1, kMark);
      Parse(words, false, p);
      args = p.rest;
      for (std::string& a : args)
        if (!a.empty() && a[0] == kMark) a.erase(0, 1);
    }
  }
  GlobalOptions& opt = p.opt;
  Output out(opt.json, stdout, stderr);
  out.SetVerbosity(opt.quiet, opt.verbose);

  if (p.version) {
    printf("kvcomm %s (KvCmu library %s)\n", KVCOMM_VERSION, KVCOMM_VERSION);
    return Finish(out, "version", kExitOk);
  }
  if (p.man) {
    PrintManPage(stdout);
    return Finish(out, "man", kExitOk);
  }
  if (p.completion) {
    PrintBashCompletion(stdout);
    return Finish(out, "completion", kExitOk);
  }
  if (!p.error.empty()) return Finish(out, name, Usage(out, p.error));
  if (name.empty() || name == "help") {
    if (!p.help && name.empty()) {
      PrintGlobalHelp(stderr);
      return Finish(out, "", kExitUsage);
    }
    if (name == "help" && !args.empty()) {
      if (const Command* c = FindCommand(args[0])) {
        PrintCommandHelp(*c, stdout);
        return Finish(out, "help", kExitOk);
      }
    }
    PrintGlobalHelp(stdout);
    return Finish(out, "help", kExitOk);
  }
  const Command* cmd = FindCommand(name);
  if (!cmd) {
    const std::vector<std::string> near = NearestCommands(name);
    std::string hint = "try 'kvcomm --help'";
    if (near.size() == 1) {
      hint = "did you mean 'kvcomm " + near[0] + "'?";
    } else if (!near.empty()) {
      hint = "did you mean one of these? " + near[0];
      for (size_t i = 1; i < near.size(); ++i) hint += ", " + near[i];
    }
    out.Fail("unknown command " + name, hint);
    return Finish(out, name, kExitUsage);
  }
  if (p.help) {
    PrintCommandHelp(*cmd, stdout);
    return Finish(out, name, kExitOk);
  }
  if (static_cast<int>(args.size()) < cmd->minArgs || static_cast<int>(args.size()) > cmd->maxArgs)
    return Finish(out, name, Usage(out, std::string("usage: kvcomm ") + cmd->name + " " + cmd->synopsis));
  std::string port;
  if (!ValidPortName(opt.port, &port))
    return Finish(out, name, Usage(out, opt.port + ": not a port name (COM1, COM2, ... or USB0, USB1, ...)"));
  opt.port = port;
  if (opt.portable.size() < 4 || !IsPortablePath(opt.portable.c_str(), nullptr))
    return Finish(out, name, Usage(out, "not a portable path prefix: " + opt.portable + " (such as A::\\)"));
  opt.portable = opt.portable.substr(0, 4);
  opt.portable[0] = static_cast<char>(toupper(static_cast<unsigned char>(opt.portable[0])));

  // The settings store: --home, or a temporary one for the demo.
  const char* envHome = getenv("KVCOMM_HOME");
  if (!opt.home.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt.home, ec);
    opt.home = AbsolutePath(opt.home);
    UseHome(opt.home);
  } else if (name == "demo" && !getenv("KVCOMM_DEMO_HOME")) {
    const std::string tmp = MakeTempDir("kvcomm-demo");
    if (tmp.empty()) {
      out.Fail("cannot make a temporary directory: " + std::string(strerror(errno)));
      return Finish(out, name, kExitFailed);
    }
    setenv("KVCOMM_DEMO_HOME", tmp.c_str(), 1);
    UseHome(tmp);
    envHome = getenv("KVCOMM_HOME");
  }
  if (opt.home.empty() && !envHome && (name == "usb" || name == "dock")) {
    // A service has no HOME: its state folder (STATE_DIRECTORY of systemd).
    std::string error;
    const std::string dir = ServiceHome(name, &error);
    if (!error.empty()) {
      out.Fail(error);
      return Finish(out, name, kExitUsage);
    }
    if (!dir.empty()) UseHome(dir);
  }
  if (!theReg) {
    out.Fail("the settings store could not be opened");
    return Finish(out, name, kExitFailed);
  }
  // A store that cannot be read or written is told once, with its path:
  // what the library found at its start now, anything later as it happens.
  // (As kvcomm's other errors: one line, an error object in JSON.)
  const CString storeError = theReg->GetStoreError();
  if (!storeError.empty()) out.Fail(storeError);
  // A store that cannot even be read (a damaged database, --home naming a
  // file) stops a command that talks to a portable at once: it would seek
  // without its settings. (A read-only store is read; settings reports
  // each key it cannot read.)
  if (!storeError.empty() && cmd->connects && theReg->GetValueType("Settings", "LOGENABLE") < 0) {
    out.Fail(std::string(cmd->name) + ": the settings store cannot be used; nothing was sent");
    return Finish(out, name, kExitFailed);
  }
  SetStoreNoticeHook([](const char* text, void* user) { static_cast<Output*>(user)->Fail(text); }, &out);

  if (name != "sim") InstallInterruptHandler();
  int status = cmd->run(opt, args, out);

  const char* demoHome = getenv("KVCOMM_DEMO_HOME");
  if (name == "demo" && demoHome && envHome && std::string(demoHome) == envHome && opt.home.empty()) {
    KvLibraryUnload();
    std::error_code ec;
    std::filesystem::remove_all(demoHome, ec);
  }
  return Finish(out, name, status);
}
