#include "help.h"

#include <cstring>
#include <string>

#include "kvsim.h"

namespace kvcomm {

namespace {

struct OptionHelp {
  const char* flags;  // as shown: "-p, --port NAME"
  const char* help;
};

const OptionHelp kOptions[] = {
    {"-p, --port NAME", "channel and port name: COM1 (default), COM2, ..., USB0, ..."},
    {"-d, --device PATH", "the tty of that COM port for this run only (/dev/ttyUSB0, a pseudo-terminal)"},
    {"--portable PREFIX", "portable path prefix, the portable's address (default A::\\)"},
    {"--home DIR", "settings, INI file and logs (default: KVCOMM_HOME, else the XDG directories)"},
    {"--options TEXT", "option text handed to download, upload and poll (OVERWRITE, UPDATE, APPEND, ...)"},
    {"--timeout SECONDS", "give up connecting after SECONDS, and a task when the portable is silent that long"},
    {"-y, --yes", "answer yes to every overwrite question"},
    {"-n, --no", "answer no to every overwrite question (without -y or -n: ask on a terminal, else no)"},
    {"-j, --json", "one JSON object per line on standard output: event, t (ms since start), fields; a result last"},
    {"-q, --quiet", "nothing on standard error but errors"},
    {"-v, --verbose", "the library's own texts and advice too (and the line activity in JSON)"},
    {"--log", "enable the library log for this run"},
    {"--force", "settings set and unset: also a key the library does not read"},
    {"--check", "batch: check the file's statements and parameters only, without connecting"},
    {"-h, --help", "this text; COMMAND --help: the command's"},
    {"-V, --version", "the program's version"},
};

const struct {
  int status;
  const char* meaning;
} kExits[] = {
    {kExitOk, "done"},
    {kExitFailed, "failed: a PC file, the portable refused, the line broke"},
    {kExitUsage, "usage error: an option, an argument or a portable name"},
    {kExitSkipped, "nothing done on purpose: an overwrite declined, an UPDATE skip"},
    {kExitNoPortable, "no portable answered, or it fell silent for --timeout"},
    {kExitPort, "the port cannot be used: no such device, no permission, not a tty, in use"},
    {kExitInterrupted, "interrupted (Ctrl-C; 128 + the signal for others)"},
};

const char kIntro[] = "Talks to a handheld portable data terminal on a serial line (or to a simulated one).";

// Text for troff: backslashes doubled, a leading dot or quote guarded.
std::string Roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    lineStart = c == '\n';
  }
  return out;
}

std::string Joined(const char* text) {
  std::string s = text;
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

}  // namespace

void PrintGlobalHelp(FILE* f) {
  fprintf(f, "usage: kvcomm [options] COMMAND [ARGS]\n\n%s\n\noptions:\n", kIntro);
  for (const OptionHelp& o : kOptions) {
    if (strlen(o.flags) > 20)
      fprintf(f, "  %s\n  %-20s %s\n", o.flags, "", o.help);
    else
      fprintf(f, "  %-20s %s\n", o.flags, o.help);
  }
  fputs(
      "Options may stand before or after the command; -- ends them; - as a PC file is standard input or output.\n"
      "\ncommands:\n",
      f);
  for (const Command& c : Commands()) {
    std::string usage = std::string(c.name) + " " + c.synopsis;
    if (usage.size() > 30)
      fprintf(f, "  %s\n  %-30s %s\n", usage.c_str(), "", c.brief);
    else
      fprintf(f, "  %-30s %s\n", usage.c_str(), c.brief);
  }
  fputs("\nexit status:\n", f);
  for (const auto& e : kExits) fprintf(f, "  %-4d %s\n", e.status, e.meaning);
}

void PrintCommandHelp(const Command& c, FILE* f) {
  fprintf(f, "usage: kvcomm [options] %s %s\n\n%s\n", c.name, c.synopsis, c.help);
  if (std::string(c.name) == "sim") fputs(kvsim::Usage().c_str(), f);
}

void PrintManPage(FILE* f) {
  fprintf(f,
          ".\\\" Made by kvcomm --man from the program's own help texts; do not edit.\n"
          ".TH KVCOMM 1 \"\" \"kvcomm %s\" \"User Commands\"\n"
          ".SH NAME\nkvcomm \\- talk to a handheld portable data terminal\n"
          ".SH SYNOPSIS\n.B kvcomm\n[\\fIoptions\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
          ".SH DESCRIPTION\n%s\nErrors, status lines and the progress bar go to standard error; standard output "
          "carries only results (listings, reports, JSON).\n"
          "A portable path is an address letter, two colons and a backslash followed by the file on the portable "
          "(A::\\eORDERS.DAT); a bare name is taken on the portable of \\-\\-portable.\n"
          ".SH OPTIONS\n",
          KVCOMM_VERSION, kIntro);
  for (const OptionHelp& o : kOptions) fprintf(f, ".TP\n.B %s\n%s\n", Roff(o.flags).c_str(), Roff(o.help).c_str());
  fputs(".SH COMMANDS\n", f);
  for (const Command& c : Commands())
    fprintf(f, ".TP\n.B %s %s\n%s\n", c.name, Roff(c.synopsis).c_str(), Roff(Joined(c.help)).c_str());
  fputs(".SH EXIT STATUS\n", f);
  for (const auto& e : kExits) fprintf(f, ".TP\n.B %d\n%s\n", e.status, Roff(e.meaning).c_str());
  fputs(
      ".SH ENVIRONMENT\n"
      ".TP\n.B KVCOMM_HOME\nthe folder of the settings store, the INI file and the logs (\\-\\-home sets it for "
      "one run); without it the XDG folders below\n"
      ".TP\n.B XDG_CONFIG_HOME\nthe settings store and the INI file go to \\fI$XDG_CONFIG_HOME/kvcomm\\fR "
      "(default \\fI~/.config/kvcomm\\fR)\n"
      ".TP\n.B XDG_STATE_HOME\nthe library log goes to \\fI$XDG_STATE_HOME/kvcomm\\fR "
      "(default \\fI~/.local/state/kvcomm\\fR)\n"
      ".TP\n.B KVCOMM_LOCK_DIR\nthe folder of the port lock files (default \\fI/run/lock\\fR)\n"
      ".TP\n.B KVCMU_USB_TESTDIR\na folder that stands for the USB devices of the system: one file per device, "
      "for trying the USB medium with simulated portables\n"
      ".TP\n.B TMPDIR\nwhere the demo and the sending of standard input keep their temporary files\n"
      ".SH FILES\n"
      ".TP\n.B $KVCOMM_HOME/Vantrel Devudir Inc./KVComm Manager.db\nthe settings store (SQLite), with the "
      "initialisation file \\fIKVComm Manager.ini\\fR beside it (under \\fI~/.config/kvcomm\\fR without "
      "KVCOMM_HOME)\n"
      ".TP\n.B $KVCOMM_HOME/*.log\nthe library log and the logs of the channels (under "
      "\\fI~/.local/state/kvcomm\\fR without KVCOMM_HOME)\n"
      ".TP\n.B /run/lock/LCK..\\fIdevice\\fR\nthe lock file of a port in use (UUCP format, as picocom "
      "and minicom use; in KVCOMM_LOCK_DIR when set)\n"
      ".SH EXAMPLES\n.nf\nkvcomm \\-\\-device /dev/ttyUSB0 seek\nkvcomm download orders.dat 'A::\\eORDERS.DAT'\n"
      "kvcomm upload 'A::\\eORDERS.DAT' 'A::\\ePRICES.DAT' pc\\-folder/\nkvcomm \\-\\-json dir\n"
      "kvcomm settings set 'Protocol\\eMultipoint\\eCOM1' TIMING_CONTROLBYTE 0\n.fi\n",
      f);
}

void PrintBashCompletion(FILE* f) {
  std::string commands, options;
  for (const Command& c : Commands()) commands += std::string(commands.empty() ? "" : " ") + c.name;
  for (const OptionHelp& o : kOptions) {
    std::string flags = o.flags;
    size_t pos = 0;
    while ((pos = flags.find('-', pos)) != std::string::npos) {
      size_t end = flags.find_first_of(", ", pos);
      if (end == std::string::npos) end = flags.size();
      options += (options.empty() ? "" : " ") + flags.substr(pos, end - pos);
      pos = end;
    }
  }
  // Plain bash (no bash-completion package needed): the words and the
  // word under the cursor come from COMP_WORDS; "--home=DIR" is one option
  // whether or not bash split it at the "=".
  fprintf(f,
          "# bash completion for kvcomm; made by kvcomm --completion, do not edit.\n"
          "# Needs bash only: source it, or put it in /usr/share/bash-completion/completions/kvcomm.\n"
          "_kvcomm() {\n"
          "  local cur=${COMP_WORDS[COMP_CWORD]} prev= opt= value=\n"
          "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
          "  COMPREPLY=()\n"
          "  if [[ $cur == --*=* ]]; then\n"
          "    opt=${cur%%%%=*} value=${cur#*=}\n"
          "  elif [[ $cur == = ]] && ((COMP_CWORD > 1)); then\n"
          "    opt=$prev value=\n"
          "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
          "    opt=${COMP_WORDS[COMP_CWORD-2]} value=$cur\n"
          "  elif [[ $prev == -* ]]; then\n"
          "    opt=$prev value=$cur\n"
          "  fi\n"
          "  local prefix=\n"
          "  [[ $cur == --*=* ]] && prefix=$opt=\n"
          "  case $opt in\n"
          "    -p|--port) COMPREPLY=($(compgen -P \"$prefix\" -W 'COM1 COM2 COM3 COM4 USB0 USB1' -- \"$value\")); "
          "return ;;\n"
          "    -d|--device) COMPREPLY=($(compgen -P \"$prefix\" -f -- \"${value:-/dev/tty}\")); return ;;\n"
          "    --home) COMPREPLY=($(compgen -P \"$prefix\" -d -- \"$value\")); return ;;\n"
          "    --portable|--options|--timeout) return ;;\n"
          "  esac\n"
          "  if [[ $cur == -* ]]; then\n"
          "    COMPREPLY=($(compgen -W '%s' -- \"$cur\"))\n"
          "    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == --@(home|port|device|portable|options|timeout) ]] &&\n"
          "      COMPREPLY=(\"${COMPREPLY[0]}=\") && compopt -o nospace 2>/dev/null\n"
          "    return\n"
          "  fi\n"
          "  local i command= w\n"
          "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
          "    w=${COMP_WORDS[i]}\n"
          "    case $w in\n"
          "      -p|--port|-d|--device|--home|--portable|--options|--timeout)\n"
          "        ((i++)); [[ ${COMP_WORDS[i]} == = ]] && ((i++)) ;;\n"
          "      -*|=) ;;\n"
          "      *) command=$w; break ;;\n"
          "    esac\n"
          "  done\n"
          "  case $command in\n"
          "    '') COMPREPLY=($(compgen -W '%s' -- \"$cur\")) ;;\n"
          "    settings) ((i + 1 == COMP_CWORD)) && COMPREPLY=($(compgen -W 'list get set unset' -- \"$cur\")) ;;\n"
          "    usb) ((i + 1 == COMP_CWORD)) && COMPREPLY=($(compgen -W 'list watch' -- \"$cur\")) ;;\n"
          "    help) COMPREPLY=($(compgen -W '%s' -- \"$cur\")) ;;\n"
          "    download|upload|poll|batch) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
          "  esac\n"
          "}\n"
          "complete -o default -F _kvcomm kvcomm\n",
          options.c_str(), commands.c_str(), commands.c_str());
}

}  // namespace kvcomm
