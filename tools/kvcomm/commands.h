// kvcomm's commands. Each returns the program's exit status: 0 when the
// operation succeeded, 1 when it failed, 2 for a usage error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "session.h"

namespace kvcomm {

enum { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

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
int CmdSettings(const GlobalOptions& opt, const Args& args, Output& out);
int CmdSim(const GlobalOptions& opt, const Args& args, Output& out);
int CmdDemo(const GlobalOptions& opt, const Args& args, Output& out);
int CmdUsb(const GlobalOptions& opt, const Args& args, Output& out);  // cmd_usb.cpp
int CmdMkdir(const GlobalOptions& opt, const Args& args, Output& out);
int CmdRmdir(const GlobalOptions& opt, const Args& args, Output& out);

// Shared by the commands: the end of a portable command (exit status, a
// line when the library said nothing, the JSON result); a portable path
// from the command line (a full one or a name on --portable; a usage error
// is shown); a connected session, or null after a failed connection.
int Conclude(Session& s, bool ok, const std::string& what);
bool PortablePath(const GlobalOptions& opt, const std::string& arg, std::string* path, Output& out);
std::unique_ptr<Session> Open(const GlobalOptions& opt, Output& out);
// A download to a KV-705 or KV-715 names its protocol in the options: one
// the user named is checked against the model, otherwise the file decides
// (form frames: the form stream, else XMODEM). False, with the reason
// shown, when the file cannot go to this portable.
bool ChooseKV715Protocol(Session& s, const std::string& pcFile, std::string* options);

// Steps shared by the commands and the demo, on a connected session.
int DoDir(Session& s, const std::string& path);
int DoDownload(Session& s, const std::string& pcFile, const std::string& portablePath, const std::string& options);
int DoUpload(Session& s, const std::string& portablePath, const std::string& pcFile, const std::string& options);
int DoPoll(Session& s, const std::string& pcFile, const std::string& options);
int DoSetTime(Session& s, const std::string& time);
void PrintConnection(Session& s);

// A new private directory below $TMPDIR (else /tmp) whose name begins
// with prefix; empty on failure.
std::string MakeTempDir(const char* prefix);

// The current local time as YYYYMMDDhhmmss.
std::string NowText();

}  // namespace kvcomm
