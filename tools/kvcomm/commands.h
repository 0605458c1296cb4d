// kvcomm's commands. Each returns the program's exit status (below); main
// writes the JSON result line and checks standard output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvcmu/dock.h"
#include "output.h"
#include "session.h"

namespace kvcomm {

// Exit statuses, documented in --help, the man page and the README; keep
// them stable. After an interrupt: 128 + the signal (130 for Ctrl-C).
enum {
  kExitOk = 0,          // done
  kExitFailed = 1,      // failed (a file, the portable refused, the line broke)
  kExitUsage = 2,       // usage error: an option, an argument, a name
  kExitSkipped = 3,     // nothing done on purpose: overwrite declined, UPDATE skip
  kExitNoPortable = 4,  // no portable answered (or --timeout ran out)
  kExitPort = 5,        // the port cannot be used: missing, no permission, not a tty, in use
  kExitInterrupted = 130,
};
// The worse of two exit statuses (interrupt, port, no portable, failure,
// usage, nothing done, done).
int Worst(int a, int b);

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* synopsis;  // arguments, for the usage lines
  const char* help;      // what it does, for --help
  int minArgs, maxArgs;
  bool connects;  // needs a portable (a session with a thread channel)
  int (*run)(const GlobalOptions& opt, const Args& args, Output& out);
  const char* brief = "";  // one line for the command list of --help
};

const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

// A PC file name as an absolute path (relative to the working directory).
std::string AbsolutePath(const std::string& name);

// The commands that talk to a portable, in one session each.
int CmdSeek(const GlobalOptions& opt, const Args& args, Output& out);
int CmdInfo(const GlobalOptions& opt, const Args& args, Output& out);
int CmdDir(const GlobalOptions& opt, const Args& args, Output& out);
int CmdDownload(const GlobalOptions& opt, const Args& args, Output& out);
int CmdUpload(const GlobalOptions& opt, const Args& args, Output& out);
int CmdDelete(const GlobalOptions& opt, const Args& args, Output& out);
int CmdRun(const GlobalOptions& opt, const Args& args, Output& out);
int CmdPoll(const GlobalOptions& opt, const Args& args, Output& out);
int CmdSetTime(const GlobalOptions& opt, const Args& args, Output& out);
int CmdSetBaud(const GlobalOptions& opt, const Args& args, Output& out);
int CmdBatch(const GlobalOptions& opt, const Args& args, Output& out);  // cmd_batch.cpp
// A batch statement's outcome ("ok", "failed", "skipped", "ignored",
// "running") and a FILE statement's direction ("download", "upload", "").
const char* BatchOutcomeName(int outcome);
const char* BatchDirectionName(int direction);
// One statement's result as kvcomm batch --json and the dock's reports
// show it: line, text, outcome, errors, the library's outcome (end, skip,
// reason, reason_text, answer, name, protocol, warnings), direction, bytes.
Json BatchStatementJson(int line, const std::string& text, int outcome, int errors, int direction, long long bytes,
                        const TAG_TASKOUTCOME& ended);
int CmdSettings(const GlobalOptions& opt, const Args& args, Output& out);
int CmdSim(const GlobalOptions& opt, const Args& args, Output& out);
int CmdDemo(const GlobalOptions& opt, const Args& args, Output& out);
int CmdUsb(const GlobalOptions& opt, const Args& args, Output& out);   // cmd_usb.cpp
int CmdDock(const GlobalOptions& opt, const Args& args, Output& out);  // cmd_dock.cpp
// When the USB port's (USBn) tty may not be opened: one line naming the tty
// and the group to join ("/dev/ttyUSB0: Permission denied (join the group
// kvcomm ...)"); empty otherwise (the library's reason stands).
std::string UsbPortProblem(const std::string& port);
// The settings home of a command that runs as a service (usb, dock) when
// neither --home nor KVCOMM_HOME names one and no HOME or XDG folder is
// there: STATE_DIRECTORY (systemd's), else for usb a private temporary
// folder; empty when the usual home serves. *error says why there is none.
std::string ServiceHome(const std::string& command, std::string* error);
int CmdMkdir(const GlobalOptions& opt, const Args& args, Output& out);
int CmdRmdir(const GlobalOptions& opt, const Args& args, Output& out);

// Shared by the commands: the end of a portable command (exit status, a
// line when the library said nothing, the JSON result); a portable path
// from the command line (a full one or a name on --portable; a usage error
// is shown); a connected session, or null after a failed connection (the
// reason shown, the exit status in *status).
int Conclude(Session& s, bool ok, const std::string& what, const std::string& object);
bool PortablePath(const GlobalOptions& opt, const std::string& arg, std::string* path, Output& out);
// With early, a command's first operation (as its first Session::Run
// would queue it) goes right behind the connection when the portable is
// known; that Run then takes its outcome.
std::unique_ptr<Session> Open(const GlobalOptions& opt, Output& out, int* status,
                              const Session::Submit& early = nullptr);
// A download to a KV-705 or KV-715 names its protocol in the options: one
// the user named is checked against the model, otherwise the file decides
// (form frames: the form stream, else XMODEM). False, with the reason
// shown, when the file cannot go to this portable.
bool ChooseKV715Protocol(Session& s, const std::string& pcFile, std::string* options);

// Steps shared by the commands and the demo, on a connected session.
int DoDir(Session& s, const std::string& path);
int DoDownload(Session& s, const std::string& pcFile, const std::string& portablePath, const std::string& options,
               const std::string& shown = "");
// shown: how the PC file is named in messages (default: pcFile).
int DoUpload(Session& s, const std::string& portablePath, const std::string& pcFile, const std::string& options,
             const std::string& shown = "");
// The PC file an upload of portablePath to pcFile wrote (or would have
// written), as the library names it for the connected model.
std::string UploadedName(Session& s, const std::string& portablePath, const std::string& pcFile);
// Reading an operation's outcome (kvcmu/outcome.h): as the JSON object of a
// result or statement; the warnings one per element; the exit status it
// stands for (done 0, skipped 3, failed 1, 4 for no portable, 2 for a
// request refused before anything was sent); its reason in one line (the
// library's text, with the portable's answer); its warnings and, when done,
// the portable's answer as status lines "kvcomm: object: ...".
Json OutcomeJson(const TAG_TASKOUTCOME& o);
std::vector<std::string> OutcomeWarnings(const TAG_TASKOUTCOME& o);
int OutcomeStatus(const TAG_TASKOUTCOME& o);
std::string OutcomeReason(const TAG_TASKOUTCOME& o);
void TellOutcomeNotes(Output& out, const TAG_TASKOUTCOME& o, const std::string& object);
int DoPoll(Session& s, const std::string& pcFile, const std::string& options);
int DoSetTime(Session& s, const std::string& time);
void PrintConnection(Session& s);

// A new private directory below $TMPDIR (else /tmp) whose name begins
// with prefix; empty on failure.
std::string MakeTempDir(const char* prefix);

// The current local time as YYYYMMDDhhmmss.
std::string NowText();

}  // namespace kvcomm
