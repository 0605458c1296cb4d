#include "commands.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "kvsim.h"

namespace kvcomm {

// The end of every portable command: the outcome in the exit status, with
// a line saying why when the library said nothing.
int Conclude(Session& s, bool ok, const std::string& what) {
  Output& out = s.out();
  int status = kExitOk;
  if (s.interrupted()) {
    status = kExitFailed;
  } else if (!ok) {
    status = kExitFailed;
    if (s.declined())
      out.Fail(what + ": not overwritten");
    else if (s.Errors().empty())
      out.Fail(what + " failed");
  }
  if (out.json())
    out.Say("", "result",
            std::string("\"command\":") + JsonString(what) + ",\"ok\":" + (status == kExitOk ? "true" : "false") +
                ",\"exit\":" + std::to_string(status));
  return status;
}

// A portable path from the command line: a full one (A::\DATA.DAT), or a
// name on the portable of --portable.
bool PortablePath(const GlobalOptions& opt, const std::string& arg, std::string* path, Output& out) {
  std::string p = arg;
  if (p.find("::") == std::string::npos && p != "*") {
    while (!p.empty() && p[0] == '\\') p.erase(0, 1);
    p = opt.portable + p;
  }
  if (!IsPortablePath(p.c_str(), nullptr)) {
    out.Fail("not a portable path: " + arg + " (expected for example A::\\DATA.DAT)");
    return false;
  }
  *path = p;
  return true;
}

// Opens a session for a command; null after a failed connection (the
// reason is shown).
std::unique_ptr<Session> Open(const GlobalOptions& opt, Output& out) {
  auto s = std::make_unique<Session>(opt, out);
  if (!s->Connect()) return nullptr;
  return s;
}

namespace {

bool NoErrors(Session& s) { return s.Errors().empty(); }

// A step that ends with the library's "Done" status line.
bool Done(Session& s, bool queued) { return queued && NoErrors(s) && s.out().SawDone() && !s.declined(); }

bool AllDigits(const std::string& t) {
  return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string AbsolutePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return name;
  return std::string(cwd) + "/" + name;
}

std::string MakeTempDir(const char* prefix) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

std::string NowText() {
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

void PrintConnection(Session& s) {
  TAG_CMUCHANNEL* ch = s.channel();
  Output& out = s.out();
  const int model = ch->nModel;
  const std::string title = ch->szTitle[0] ? ch->szTitle : out.title();
  const char address = ch->szPortable[0];
  const unsigned baud = ch->dwBaud;
  if (out.json()) {
    out.Say("", "portable",
            "\"model\":" + std::to_string(model) + ",\"model_name\":" + JsonString(GetPortableModelName(model)) +
                ",\"title\":" + JsonString(title) + ",\"address\":" + JsonString(std::string(1, address)) +
                ",\"baud\":" + std::to_string(baud) + ",\"port\":" + JsonString(ch->szPort));
    return;
  }
  out.Say(std::string("Model:      ") + GetPortableModelName(model) + " (" + std::to_string(model) + ")");
  out.Say("Title:      " + title);
  out.Say(std::string("Address:    ") + address);
  out.Say("Line speed: " + std::to_string(baud) + " baud on " + ch->szPort);
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------
int DoDir(Session& s, const std::string& path) {
  const bool ran = s.Run([&](TAG_CMUPARAMS* p) {
    GetPortableDir(p, path.c_str(), nullptr);  // answers 0 also when queued
    return true;
  });
  const bool ok = ran && NoErrors(s) && s.out().listing().begun;
  if (ok) s.out().PrintListing(path);
  return Conclude(s, ok, "dir");
}

int DoDownload(Session& s, const std::string& pcFile, const std::string& portablePath, const std::string& given) {
  std::string options = given;
  if (!ChooseKV715Protocol(s, pcFile, &options)) return Conclude(s, false, "download");
  const bool queued = s.Run([&](TAG_CMUPARAMS* p) {
    return DownloadFile(p, pcFile.c_str(), portablePath.c_str(), options.c_str(), nullptr) == 1;
  });
  return Conclude(s, Done(s, queued), "download");
}

int DoUpload(Session& s, const std::string& portablePath, const std::string& pcFile, const std::string& options) {
  const bool queued = s.Run([&](TAG_CMUPARAMS* p) {
    return UploadFile(p, portablePath.c_str(), pcFile.c_str(), options.c_str(), nullptr) == 1;
  });
  return Conclude(s, Done(s, queued), "upload");
}

int DoPoll(Session& s, const std::string& pcFile, const std::string& options) {
  const bool queued =
      s.Run([&](TAG_CMUPARAMS* p) { return PollData(p, pcFile.c_str(), options.c_str()) == 1; });
  return Conclude(s, Done(s, queued), "poll");
}

int DoSetTime(Session& s, const std::string& time) {
  TAG_SETPORTABLEDATA request{};
  request.bSetTime = 1;
  snprintf(request.szTime, sizeof request.szTime, "%s", time.c_str());
  const bool queued = s.Run([&](TAG_CMUPARAMS* p) { return SetPortable(p, &request) == 1; });
  return Conclude(s, Done(s, queued), "settime");
}

// ---------------------------------------------------------------------------
// Commands on a portable
// ---------------------------------------------------------------------------
int CmdSeek(const GlobalOptions& opt, const Args&, Output& out) {
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  PrintConnection(*s);
  return Conclude(*s, true, "seek");
}

int CmdInfo(const GlobalOptions& opt, const Args& args, Output& out) {
  std::string drive = args.empty() ? "" : args[0];
  if (drive.size() > 1 || (!drive.empty() && !isalnum(static_cast<unsigned char>(drive[0])))) {
    out.Fail("a drive is one letter: " + drive);
    return kExitUsage;
  }
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  const std::string path = std::string(s->channel()->szPortable, 4) + drive;
  const bool ran = s->Run([&](TAG_CMUPARAMS* p) {
    GetPortableDeviceInfo(p, path.c_str());  // answers 0 also when queued
    return true;
  });
  const auto& lines = s->out().diskLines();
  for (const std::string& line : lines) {
    std::vector<std::string> cols = SplitTabs(line);
    cols.resize(6);
    if (out.json()) continue;  // the disk line notification carries it
    if (cols[0] == "*")
      out.Say("Free space: " + cols[2] + " KB");
    else
      out.Say("Disk " + cols[0] + ": " + cols[1] + "  " + cols[2] + "  " + cols[3] + "  " + cols[4] + "  " + cols[5]);
  }
  if (ran && lines.empty() && NoErrors(*s))
    out.Fail(std::string("no disk information from a ") + GetPortableModelName(s->channel()->nModel));
  return Conclude(*s, ran && NoErrors(*s) && !lines.empty(), "info");
}

int CmdDir(const GlobalOptions& opt, const Args& args, Output& out) {
  std::string path;
  if (!PortablePath(opt, args.empty() ? "" : args[0], &path, out)) return kExitUsage;
  if (path.back() != '\\') path += '\\';
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  return DoDir(*s, path);
}

int CmdDownload(const GlobalOptions& opt, const Args& args, Output& out) {
  std::string dest;
  if (!PortablePath(opt, args[1], &dest, out)) return kExitUsage;
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  return DoDownload(*s, AbsolutePath(args[0]), dest, opt.options);
}

int CmdUpload(const GlobalOptions& opt, const Args& args, Output& out) {
  std::string source;
  if (!PortablePath(opt, args[0], &source, out)) return kExitUsage;
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  return DoUpload(*s, source, AbsolutePath(args[1]), opt.options);
}

int CmdDelete(const GlobalOptions& opt, const Args& args, Output& out) {
  std::string path;
  if (!PortablePath(opt, args[0], &path, out)) return kExitUsage;
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  const bool queued = s->Run([&](TAG_CMUPARAMS* p) {
    return DeletePortableFile(p, path.c_str(), reinterpret_cast<void*>(1)) == 1;
  });
  return Conclude(*s, Done(*s, queued) && s->out().fileDeleted(), "delete");
}

int CmdRun(const GlobalOptions& opt, const Args& args, Output& out) {
  std::string path;
  if (!PortablePath(opt, args[0], &path, out)) return kExitUsage;
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  const bool queued = s->Run([&](TAG_CMUPARAMS* p) { return RunPortableApp(p, path.c_str()) == 1; });
  return Conclude(*s, Done(*s, queued), "run");
}

int CmdPoll(const GlobalOptions& opt, const Args& args, Output& out) {
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  return DoPoll(*s, AbsolutePath(args[0]), opt.options);
}

// Whether the 14 digits t name a moment of the calendar.
bool IsCalendarTime(const std::string& t) {
  auto num = [&](size_t at, size_t len) { return atoi(t.substr(at, len).c_str()); };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  return num(8, 2) < 24 && num(10, 2) < 60 && num(12, 2) < 60;
}

int CmdSetTime(const GlobalOptions& opt, const Args& args, Output& out) {
  const std::string t = args.empty() ? NowText() : args[0];
  if (t.size() != 14 || !AllDigits(t)) {
    out.Fail("the time is 14 digits, YYYYMMDDhhmmss: " + t);
    return kExitUsage;
  }
  if (!IsCalendarTime(t)) {
    out.Fail("not a valid time (YYYYMMDDhhmmss): " + t);
    return kExitUsage;
  }
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  return DoSetTime(*s, t);
}

int CmdSetBaud(const GlobalOptions& opt, const Args& args, Output& out) {
  if (!AllDigits(args[0]) || args[0].size() > 7 || atol(args[0].c_str()) <= 0) {
    out.Fail("the rate is a positive number of baud: " + args[0]);
    return kExitUsage;
  }
  auto s = Open(opt, out);
  if (!s) return kExitFailed;
  TAG_SETPORTABLEDATA request{};
  request.bSetComm = 1;
  request.dwBaud = static_cast<DWORD>(atol(args[0].c_str()));
  const bool queued = s->Run([&](TAG_CMUPARAMS* p) { return SetPortable(p, &request) == 1; });
  return Conclude(*s, Done(*s, queued), "setbaud");
}

// ---------------------------------------------------------------------------
// The simulator
// ---------------------------------------------------------------------------
int CmdSim(const GlobalOptions& opt, const Args& args, Output& out) {
  kvsim::Config cfg;
  std::string error;
  if (!kvsim::ParseArgs(args, cfg, error)) {
    out.Fail(error);
    fputs(kvsim::Usage().c_str(), stderr);
    return kExitUsage;
  }
  // Only sigwait below receives the stop signals, not the simulator's thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kvsim::Simulator sim(cfg);
  if (!sim.Start(&error)) {
    out.Fail("simulator: " + error);
    return kExitFailed;
  }
  const std::string device = sim.SlavePath();
  const bool map = opt.port.compare(0, 3, "COM") == 0 && opt.port.size() > 3;
  if (map) theReg->WriteString("Ports", opt.port.c_str(), device.c_str());
  if (out.json()) {
    out.Say("", "simulator",
            "\"device\":" + JsonString(device) + ",\"model\":" + JsonString(kvsim::ModelName(kvsim::ModelId(cfg.model))) +
                ",\"baud\":" + std::to_string(cfg.baud) + ",\"port\":" + JsonString(map ? opt.port : ""));
  } else {
    printf("%s\n", device.c_str());
    fflush(stdout);
    fprintf(stderr, "kvcomm sim: %s at %u baud on %s%s; Ctrl-C ends it\n",
            kvsim::ModelName(kvsim::ModelId(cfg.model)).c_str(), cfg.baud, device.c_str(),
            map ? (", mapped to " + opt.port).c_str() : "");
  }
  if (const std::string warning = kvsim::ConfigWarning(cfg); !warning.empty())
    fprintf(stderr, "kvcomm sim: %s\n", warning.c_str());
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return kExitOk;
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"seek", "", "Connects to the portable and prints its model, title, address and line speed.", 0, 0, true,
       CmdSeek, "connect; print model, title, address and line speed"},
      {"info", "[DRIVE]",
       "Prints disk information: the free space of the portable, or for a KV-610 the values of DRIVE.", 0, 1, true,
       CmdInfo, "disk information and free space"},
      {"dir", "[PORTABLE-PATH]",
       "Lists a directory of the portable (default: its root), files with their lengths, subdirectories and the "
       "free space.",
       0, 1, true, CmdDir, "list a directory (default: the root)"},
      {"download", "PC-FILE PORTABLE-PATH",
       "Sends a PC file to the portable. --options takes OVERWRITE, UPDATE, CHECKROM; an existing file is\n"
       "overwritten only after a yes (asked on a terminal, or --yes). To a KV-705 or KV-715 --options names the\n"
       "protocol, \"Formix (Protocol On)\" (form stream) or \"Xmodem\" (KV-715 only); without one a file of\n"
       "form frames (STX ... ETX) goes by the form stream, any other by XMODEM.",
       2, 2, true, CmdDownload, "send a PC file to the portable"},
      {"upload", "PORTABLE-PATH PC-FILE",
       "Fetches a file of the portable into a PC file. --options takes OVERWRITE, APPEND, ADDR-PREFIX.", 2, 2, true,
       CmdUpload, "fetch a file of the portable"},
      {"delete", "PORTABLE-PATH", "Deletes a file on the portable.", 1, 1, true, CmdDelete, "delete a file on the portable"},
      {"mkdir", "PORTABLE-PATH", "Makes a directory on the portable (KV510 family, KV-610, WinCE).", 1, 1, true, CmdMkdir,
       "make a directory on the portable"},
      {"rmdir", "PORTABLE-PATH", "Removes an empty directory of the portable (KV510 family, KV-610, WinCE).", 1, 1,
       true, CmdRmdir, "remove an empty directory of the portable"},
      {"run", "PORTABLE-PATH", "Starts a program on the portable.", 1, 1, true, CmdRun, "start a program on the portable"},
      {"poll", "PC-FILE",
       "Collects the portable's polled data into a PC file until the end mark, or Ctrl-C. --options takes\n"
       "APPEND, OVERWRITE.",
       1, 1, true, CmdPoll, "collect polled data until the end mark, or Ctrl-C"},
      {"settime", "[YYYYMMDDhhmmss]", "Sets the portable's clock (default: now).", 0, 1, true, CmdSetTime, "set the portable's clock (default: now)"},
      {"setbaud", "RATE", "Sets the line speed of the portable and of the port.", 1, 1, true, CmdSetBaud, "set the line speed"},
      {"batch", "BATCH-FILE",
       "Runs a batch file of statements on the portable (DIRECTION:, DESTDIR:, FILE:, FILE(options):, DELETE:,\n"
       "SETTIME, FASTSPEED:, ECHO:, remarks after ';'), shows each statement and its outcome, and ends with a\n"
       "summary. Exit status 0 only when no statement failed; Ctrl-C cancels the batch.",
       1, 1, true, CmdBatch, "run a batch file of transfers and deletes"},
      {"settings", "list | get SECTION KEY | set SECTION KEY VALUE",
       "Shows or changes the settings store: list prints every setting the library reads (for --port), get one\n"
       "value, set writes one (a known key keeps its type; otherwise digits are an integer). Sections are\n"
       "backslash paths such as AutoSeek\\COM1.",
       1, 4, false, CmdSettings, "show or change the settings store"},
      {"sim", "[SIMULATOR OPTIONS]",
       "Runs a simulated portable on a pseudo-terminal until Ctrl-C and prints its device path; the COM port of\n"
       "--port (default COM1) is mapped to it in the settings store, so that other runs on the same --home find\n"
       "it. The simulator's options:\n",
       0, 1000, false, CmdSim, "run a simulated portable, print its device path"},
      {"usb", "list | watch",
       "list: the USB portables present (index, port name, tty, vendor:product, serial number, and the model\n"
       "when a portable answers). watch: reports USB portables arriving and leaving until Ctrl-C, writing the\n"
       "notify records of the store's \"DAZAzavod\" product as the USB notifier.",
       1, 1, false, CmdUsb, "list USB portables, or watch them arrive and leave"},
      {"demo", "",
       "The guided tour: a simulated KV-510 with a temporary disk and home; connect, list, download a sample,\n"
       "list again, upload it back under a new name and compare, poll records, set the clock, summary.",
       0, 0, false, CmdDemo, "the guided tour against a simulated KV-510"},
  };
  return commands;
}

const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace kvcomm
