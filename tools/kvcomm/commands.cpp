/*
 * Carries out the kvcomm commands that work on a portable, runs the simulator, and holds the table
 * of all commands. A portable command checks whatever arguments it takes before it calls Open,
 * which connects a Session and compares the address that answered with the one asked for. The work
 * itself is a callable given to Session::Run that queues one library call; the library leaves a
 * TAG_TASKOUTCOME, and Conclude turns that, together with an interruption or a time-out, into
 * messages and an exit status. Transfers pass through TransferOutcome as well, which keeps the
 * Tally that Summary prints.
 */
#include "commands.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "kvsim.h"
#include "names.h"
#include "port.h"

namespace kvcomm {

namespace {

namespace fs = std::filesystem;

// Milliseconds on the monotonic clock, which a change of the system's date does not move. Only the
// difference of two values means something: 12 s and 345678901 ns give 12345.
unsigned long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
         static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

}  // namespace

Json OutcomeJson(const TAG_TASKOUTCOME& o) { return Json::parse(KvOutcomeJson(o)); }

// Splits szWarning at its newlines and drops empty lines, so "a\n\nb" gives "a" and "b". A last
// line without a newline still counts, because the end of the text then stands in for the missing
// one.
std::vector<std::string> OutcomeWarnings(const TAG_TASKOUTCOME& o) {
  std::vector<std::string> lines;
  const std::string all = o.szWarning;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    if (nl > start) lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Only a failure looks at the reason, since a missing portable and an invalid request have exit
// statuses of their own. A canceled operation and one without an outcome fall to the default;
// Conclude tells those two apart itself and calls this for KV_END_FAILED only.
int OutcomeStatus(const TAG_TASKOUTCOME& o) {
  switch (o.nEnd) {
    case KV_END_DONE: return kExitOk;
    case KV_END_SKIPPED: return kExitSkipped;
    case KV_END_FAILED:
      return o.nReason == KV_REASON_NO_PORTABLE       ? kExitNoPortable
             : o.nReason == KV_REASON_INVALID_REQUEST ? kExitUsage
                                                      : kExitFailed;
    default: return kExitFailed;
  }
}

std::string OutcomeReason(const TAG_TASKOUTCOME& o) { return KvOutcomeReason(o); }

// Warnings are told however the operation ended, the portable's answer only when it was done. The
// readable text goes through ForErr, while the JSON fields take the strings as they are.
void TellOutcomeNotes(Output& out, const TAG_TASKOUTCOME& o, const std::string& object) {
  for (const std::string& w : OutcomeWarnings(o))
    out.Status("kvcomm: " + out.ForErr(object) + ": warning: " + out.ForErr(w), Json{{"file", object}, {"warning", w}});
  if (o.nEnd == KV_END_DONE && o.szAnswer[0])
    out.Status("kvcomm: " + out.ForErr(object) + ": the portable answered: " + out.ForErr(o.szAnswer),
               Json{{"file", object}, {"answer", std::string(o.szAnswer)}});
}

// The end of every portable command: the exit status and the line saying
// why come from the outcome the library gave the command's operation; ok
// adds kvcomm's own judgement (a listing that never began). A request the
// library refused (its call returned 0) and an operation that left no
// outcome are told as such, never guessed from the library's texts.
int Conclude(Session& s, bool ok, const std::string& what, const std::string& object) {
  Output& out = s.out();
  const TAG_TASKOUTCOME o = s.Outcome();
  // Recorded before the early returns below, so that an interrupted or timed-out operation still
  // leaves its outcome in the tally. KV_END_NONE has nothing to record.
  if (o.nEnd != KV_END_NONE) out.tally().outcomes.push_back(OutcomeJson(o));
  // Interruption and time-out are judged before the outcome. A command that was interrupted ends
  // with InterruptStatus even if the library had already called the operation done.
  if (s.interrupted()) {
    out.Status("kvcomm: " + out.ForErr(object) + ": " + what + " cancelled");
    return InterruptStatus();
  }
  if (s.timedOut()) {
    out.Fail(object + ": " + what + " stopped: the portable was silent for the --timeout", "",
             Json{{"file", object}, {"reason", "time-out"}});
    return kExitNoPortable;
  }
  TellOutcomeNotes(out, o, object);
  switch (o.nEnd) {
    case KV_END_FAILED:
      out.Fail(object + ": " + what + " failed: " + out.ForErr(OutcomeReason(o)), "",
               Json{{"file", object}, {"reason", GetReasonName(o.nReason)}, {"reason_text", std::string(o.szReason)}});
      return OutcomeStatus(o);
    case KV_END_CANCELED:
      out.Fail(object + ": " + what + " canceled: " + out.ForErr(OutcomeReason(o)), "",
               Json{{"file", object}, {"reason", "canceled"}});
      return kExitFailed;
    case KV_END_SKIPPED:
      out.Status("kvcomm: " + out.ForErr(object) + ": " + what + " skipped: " + out.ForErr(OutcomeReason(o)),
                 Json{{"file", object}, {"skipped", true}, {"skip", GetSkipName(o.nSkip)}});
      return kExitSkipped;
    case KV_END_DONE:
      // The only place where ok counts: it can turn a done operation into a failure, but never a
      // failed, canceled or skipped one into a success.
      if (ok) return kExitOk;
      // What the command needed did not come although the library says it
      // is done: a fault of the library, said plainly.
      out.Fail(object + ": " + what + " failed: the library says done, but nothing came back", "",
               Json{{"file", object}, {"reason", GetReasonName(KV_REASON_OTHER)}});
      return kExitFailed;
    default: break;
  }
  // Reached when the switch knew no end for the operation. queued() then separates a request the
  // library refused, which is a usage error, from one it took and left without an outcome, which
  // is a failure.
  if (!s.queued()) {
    out.Fail(object + ": " + what + " failed: the library refused the request", "",
             Json{{"file", object}, {"reason", GetReasonName(KV_REASON_INVALID_REQUEST)}});
    return kExitUsage;
  }
  out.Fail(object + ": " + what + " failed: the library ended it without an outcome", "",
           Json{{"file", object}, {"reason", GetReasonName(KV_REASON_OTHER)}});
  return kExitFailed;
}

namespace {

// A step whose operation the library says is done.
bool Done(Session& s, bool queued) { return queued && s.Outcome().nEnd == KV_END_DONE; }

// Empty text is refused too, as are signs and spaces, so a caller may convert the text without
// testing for them.
bool AllDigits(const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; }

// The model the settings remember for the port (0 when none): the names
// can be checked against its family before the line is touched.
int StoredModel(const GlobalOptions& opt) {
  // Without an open settings store no model is known. Callers pass the 0 on to their name checks
  // and treat it in Open as a portable never met.
  if (!theReg) return 0;
  const std::string section = GetAutoSeekSettingPath(opt.port.c_str());
  return GetPortableModelID(theReg->GetString(section.c_str(), "PORTABLE_MODEL", "").c_str());
}

std::string Seconds(unsigned long long ms) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
  return buf;
}

// A duration of zero gives "-" instead of a division by zero. 9600 bytes in 2000 ms come to 4800 a
// second; the product is taken as a double, so a large file cannot overflow it.
std::string Rate(long long bytes, unsigned long long ms) {
  return ms ? Bytes(static_cast<long long>(bytes * 1000.0 / ms)) + "/s" : "-";
}

// Belongs right behind the call that failed, since a later library call may replace errno.
std::string ErrnoText() { return strerror(errno); }

// A private temporary folder, removed with the object.
struct TempFolder {
  // Empty when no folder could be made. Users test for that before they open a file in it, and the
  // destructor then has nothing to remove.
  std::string path;
  TempFolder() : path(MakeTempDir("kvcomm")) {}
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Copies up to the end of the input and returns true only when every byte was written. On false,
// errno is that of the failing read or write, and part of the data may already be out. Neither
// descriptor is closed here.
bool CopyFd(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      // A signal that arrives during the read is no error; the same read is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe or terminal may take less than it was offered. If 4096 of 65536 bytes went out, the
    // next write starts at offset 4096; without this loop the rest would be lost.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += w;
    }
  }
}

// The checksum frame form pauses after every acknowledgement; say so once
// when an upload runs in it.
void NoteChecksumForm(Session& s) {
  // Once per process, not per session. The flag is set before the pause is looked up, so a port
  // without a pause is asked only once, while a call without a channel leaves the flag alone and a
  // later one can still speak.
  static bool said = false;
  if (said || !s.channel()) return;
  said = true;
  const char* port = s.channel()->szPort;
  const std::string section = GetComPortSettingPath(port);
  const DWORD pause = GetPortDefaultInt(section.c_str(), "TIMING_CONTROLBYTE", 100, port);
  if (pause == 0) return;
  s.out().Status("kvcomm: note: this portable sends checksum frames, and the line pauses " + std::to_string(pause) +
                 " ms (TIMING_CONTROLBYTE) after each of their acknowledgements; for a portable that keeps up: "
                 "kvcomm settings set '" +
                 section + "' TIMING_CONTROLBYTE 0");
}

}  // namespace

// Keeps the graver of two exit statuses. The ranks are a scale of their own, because the numbers
// of the statuses are not relied on to grow with gravity: a skipped file outweighs success, a
// failed one outweighs a skipped one, and a lost port outweighs a missing portable. On equal rank
// a stays, so in a loop the first of equals is kept.
int Worst(int a, int b) {
  auto rank = [](int x) {
    switch (x) {
      case kExitOk: return 0;
      case kExitSkipped: return 1;
      case kExitUsage: return 2;
      case kExitFailed: return 3;
      case kExitNoPortable: return 4;
      case kExitPort: return 5;
      // Statuses above 128, by the shell's custom those of a signal, outrank everything. An
      // unknown status below that counts as an ordinary failure.
      default: return x > 128 ? 7 : 3;
    }
  };
  return rank(b) > rank(a) ? b : a;
}

// Joins a relative name to the working directory as text: in /home/u, ../a.dat becomes
// /home/u/../a.dat. Dots and links are not resolved and the file need not exist. If the working
// directory cannot be read, the name comes back unchanged.
std::string AbsolutePath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return name;
  return std::string(cwd) + "/" + name;
}

// Returns the path of a new folder that only this user can enter, or an empty string when none
// could be made. Before that it clears the base folder of what killed runs with the same prefix
// left behind. Each test in the loop narrows what may be deleted, so loosening one puts folders of
// others at risk.
std::string MakeTempDir(const char* prefix) {
  const char* env = getenv("TMPDIR");
  const std::string base = env && *env ? env : "/tmp";
  // Named with this process's id: the folders of a run that was killed
  // (prefix, a dead process's id, '-', six characters, ours) go now.
  const std::string head = std::string(prefix) + "-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, head.size(), head) != 0) continue;
    const size_t dash = name.find('-', head.size());
    // With the prefix kvcomm, kvcomm-1234-AbC123 has its second dash at 11 and is 18 long, which
    // is 11 + 7: the dash and six characters. A folder of the longer prefix kvcomm-usb has its
    // next dash at 10, does not fit this length and stays.
    if (dash == std::string::npos || dash == head.size() || name.size() != dash + 7) continue;
    const std::string digits = name.substr(head.size(), dash - head.size());
    // At most nine digits, so the number fits pid_t and cannot wrap round to the id of some other
    // process.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(atol(digits.c_str()));
    struct stat st;
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves it gone;
    // EPERM means that it lives under another user, and its folder must stay.
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    // lstat does not follow links, so a symbolic link with a fitting name is not taken for a
    // folder. A folder that belongs to another user is left alone as well.
    if (lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    std::error_code gone;
    fs::remove_all(e.path(), gone);
  }
  std::string tmpl = base + "/" + head + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp writes the six characters over the X's in tmpl itself, so tmpl holds the real name by
  // the time it is returned.
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// The local time in the fourteen digits that CmdSetTime accepts, its default when no time is
// given. With the closing zero they take 15 of the 16 bytes.
std::string NowText() {
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

// Shows what connecting left behind in the channel, the session and the output; no operation is
// run for it. In JSON everything goes out as one event, otherwise as four lines of text.
void PrintConnection(Session& s) {
  TAG_CMUCHANNEL* ch = s.channel();
  if (!ch) return;  // no connection: nothing to show
  Output& out = s.out();
  const int model = KvModelGet(*ch);
  const std::string title = ch->szTitle[0] ? ch->szTitle : out.title();
  const char address = ch->szPortable[0];
  const unsigned baud = ch->dwBaud;
  if (out.json()) {
    out.Say("", "portable",
            Json{{"model", model},
                 {"model_name", GetPortableModelName(model)},
                 {"title", title},
                 {"address", std::string(1, address)},
                 {"baud", baud},
                 {"port", ch->szPort},
                 {"device", s.device()}});
    return;
  }
  out.Say(std::string("Model:      ") + GetPortableModelName(model) + " (" + std::to_string(model) + ")");
  out.Say("Title:      " + out.ForOut(title));
  out.Say(std::string("Address:    ") + address);
  out.Say("Line speed: " + std::to_string(baud) + " baud on " + out.ForOut(s.where()));
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------
namespace {

// An empty listing of a folder does not tell a missing folder from an empty
// one: the parent's listing does, where it lists its folders (a KV-610's
// root lists its disks instead, and is taken at its word).
bool FolderExists(Session& s, const std::string& folder) {
  const std::string trimmed = folder.substr(0, folder.size() - 1);
  const size_t bs = trimmed.rfind('\\');
  if (bs == std::string::npos || bs < 3) return true;
  std::string parent = trimmed.substr(0, bs + 1);
  const std::string name = trimmed.substr(bs + 1);
  // A KV-610's root lists its disks; its current disk's root is A::\\.
  if (parent.size() == 4 && (GetPortableTraits(KvModelGet(*s.channel())) & KV_TRAIT_DISK_ROOT)) parent += '\\';
  const bool ran = s.Run([&](TAG_CMUPARAMS* p) {
    GetPortableDir(p, parent.c_str(), nullptr);
    return true;
  });
  const Listing& l = s.out().listing();
  // A parent that could not be listed proves nothing, and the folder then counts as present: a
  // missing folder is reported only on evidence.
  if (!Done(s, ran) || !l.begun) return true;
  bool anyFolder = false;
  for (const Listing::Entry& e : l.entries) {
    if (!e.dir || e.columns.empty()) continue;
    anyFolder = true;
    if (strcasecmp(e.columns[0].c_str(), name.c_str()) == 0) return true;
  }
  // No entry had the name. If the parent showed disks and not one folder, its listing says nothing
  // about folders and the answer is still true. In every other case, such as a parent that lists
  // OLD and NEW but not FORMS, the folder is missing.
  return !anyFolder && !l.disks.empty() ? true : false;
}

// The library calls of the listing and the transfers, as the commands queue
// them behind the connection and as the steps below queue them.
Session::Submit DirSubmit(const std::string& path) {
  // The path is captured by value, because Open may be handed this callable and run it long after
  // DirSubmit has returned. True only says that the call was made; whether the listing succeeded
  // has to come from the outcome and from Listing::begun.
  return [path](TAG_CMUPARAMS* p) {
    GetPortableDir(p, path.c_str(), nullptr);  // answers 0 also when queued
    return true;
  };
}

Session::Submit DownloadSubmit(const std::string& pcFile, const std::string& portablePath, const std::string& options) {
  // The strings are copied into the callable for the same reason as in DirSubmit. Here the
  // library's answer does count: anything but 1 means the request was not queued, and that reaches
  // TransferOutcome as queued.
  return [=](TAG_CMUPARAMS* p) {
    return DownloadFile(p, pcFile.c_str(), portablePath.c_str(), options.c_str(), nullptr) == 1;
  };
}

Session::Submit UploadSubmit(const std::string& portablePath, const std::string& pcFile, const std::string& options) {
  // The argument order is the reverse of DownloadFile: first the portable path as the source, then
  // the PC file.
  return [=](TAG_CMUPARAMS* p) {
    return UploadFile(p, portablePath.c_str(), pcFile.c_str(), options.c_str(), nullptr) == 1;
  };
}

}  // namespace

int DoDir(Session& s, const std::string& path) {
  if (!CheckFolderOnModel(s.out(), KvModelGet(*s.channel()), path)) return kExitUsage;
  const bool ran = s.Run(DirSubmit(path));
  bool ok = Done(s, ran) && s.out().listing().begun;
  // A copy, because the Output holds just one listing and both the second run below and
  // FolderExists fill it again.
  Listing listing = s.out().listing();
  if (ok && path.size() == 4 && (GetPortableTraits(KvModelGet(*s.channel())) & KV_TRAIT_DISK_ROOT)) {
    // A KV-610's root is the list of its disks; the files of the current
    // disk are listed at A::\\ and shown with them.
    ok = Done(s, s.Run(DirSubmit(path + "\\"))) && s.out().listing().begun;
    const Listing& files = s.out().listing();
    listing.entries.insert(listing.entries.end(), files.entries.begin(), files.entries.end());
  }
  // Only an empty listing below the root is in doubt, and only then is the parent listed as well.
  // The library calls the listing of a missing folder done, so leaving this to Conclude would
  // report success.
  if (ok && listing.entries.empty() && path.size() > 4 && !FolderExists(s, path)) {
    s.out().Fail(s.out().ForErr(path) + ": no such folder on the portable", "",
                 Json{{"file", path}, {"reason", "no such folder"}});
    return kExitFailed;
  }
  if (ok) s.out().PrintListing(path, KvModelGet(*s.channel()), &listing);
  return Conclude(s, ok, "dir", path);
}

// One transfer's outcome: counted, and told in one line on standard error.
int TransferOutcome(Session& s, bool queued, const std::string& what, const std::string& from, const std::string& to,
                    long long bytes, unsigned long long ms) {
  Output& out = s.out();
  Tally& tally = out.tally();
  const TAG_TASKOUTCOME o = s.Outcome();
  // A skipped file is settled here and not in Conclude, so that it is counted and its line can say
  // how to replace the file. Conclude is not reached on this way, so the outcome is added to the
  // tally here. An interrupted or timed-out transfer goes on to Conclude whatever its outcome
  // says.
  if (!s.interrupted() && !s.timedOut() && queued && o.nEnd == KV_END_SKIPPED) {
    ++tally.skipped;
    tally.outcomes.push_back(OutcomeJson(o));
    TellOutcomeNotes(out, o, to);
    out.Status("kvcomm: " + out.ForErr(to) + ": exists, not " + what + " (" +
                   (o.nSkip == KV_SKIP_DECLINED ? std::string("declined; --yes or --options OVERWRITE replaces it")
                    : o.nSkip == KV_SKIP_UPDATE ? std::string("UPDATE: the same length")
                                                : out.ForErr(OutcomeReason(o))) +
                   ")",
               Json{{"file", to}, {"skipped", true}, {"skip", GetSkipName(o.nSkip)}});
    return kExitSkipped;
  }
  // The portable's side is named: that is where a transfer goes wrong.
  const bool down = what == "downloaded";
  const int status = Conclude(s, queued && o.nEnd == KV_END_DONE, down ? "download" : "upload", down ? to : from);
  // Conclude has already told the reason, so only the count is left to do. An interrupted transfer
  // counts as failed too.
  if (status != kExitOk) {
    ++tally.failed;
    return status;
  }
  ++tally.done;
  tally.bytes += bytes;
  // The protocol is named only when the outcome holds exactly one of these two words; otherwise
  // the line leaves it out.
  const std::string by = std::strcmp(o.szProtocol, "Formix") == 0   ? ", by the form stream"
                         : std::strcmp(o.szProtocol, "Xmodem") == 0 ? ", by XMODEM"
                                                                    : "";
  out.Status("kvcomm: " + out.ForErr(from) + " -> " + out.ForErr(to) + ": " + Bytes(bytes) + " in " + Seconds(ms) +
                 " (" + Rate(bytes, ms) + by + ")",
             Json{{"from", from}, {"to", to}, {"bytes", bytes}, {"ms", ms}});
  return kExitOk;
}

// Sends one file on the open connection. given is copied because the protocol choice may add to
// it. shown, when not empty, replaces the PC file in the summary line: for standard input the path
// of the held copy would tell the user nothing.
int DoDownload(Session& s, const std::string& pcFile, const std::string& portablePath, const std::string& given,
               const std::string& shown) {
  // CmdDownload has checked the names against the stored model, which can be 0 or no longer true;
  // this is the check on the connected one. A refusal is not counted here, but the sum at the end
  // of CmdDownload takes it in.
  if (!CheckPortableName(s.out(), KvModelGet(*s.channel()), portablePath, pcFile)) return kExitUsage;
  std::string options = given;
  // If the settings remembered a model without the form stream, the download was handed to Open
  // before a protocol had been chosen. That early operation must not stand for the one queued
  // below.
  if (GetPortableTraits(KvModelGet(*s.channel())) & KV_TRAIT_FORM_STREAM) s.DiscardEarly();
  // The reason has been told by then. TransferOutcome is not reached, so the failure is counted
  // here.
  if (!ChooseKV715Protocol(s, pcFile, &options)) {
    ++s.out().tally().failed;
    return kExitFailed;
  }
  struct stat st {};
  // The size serves only the figures of the summary line. A failing stat makes it 0 and does not
  // stop the transfer.
  const long long size = stat(pcFile.c_str(), &st) == 0 ? st.st_size : 0;
  const bool queued = s.Run(DownloadSubmit(pcFile, portablePath, options));
  // The portable file as the library names it (a folder takes the file's
  // name; the KV715 family's listing keeps it in upper case).
  const TAG_TASKOUTCOME o = s.Outcome();
  // The library's name is used only when it is a full portable path; otherwise the path that was
  // asked for is shown.
  const std::string stored = o.szName[0] && IsPortablePath(o.szName, nullptr) ? o.szName : portablePath;
  return TransferOutcome(s, queued, "downloaded", shown.empty() ? pcFile : shown, stored, size,
                         NowMs() - s.runStartMs());
}

// Fetches one file on the open connection. The name and length it reports come from the file found
// on the PC afterwards, because the name that was written can differ from pcFile. shown, when not
// empty, replaces that name in the summary line.
int DoUpload(Session& s, const std::string& portablePath, const std::string& pcFile, const std::string& options,
             const std::string& shown) {
  if (!CheckPortableName(s.out(), KvModelGet(*s.channel()), portablePath, "")) return kExitUsage;
  const bool queued = s.Run(UploadSubmit(portablePath, pcFile, options));
  const unsigned long long start = s.runStartMs();
  // The file the library wrote (a KV715 upload gives a name without
  // extension its default one) and its length.
  const std::string written = UploadedName(s, portablePath, pcFile);
  struct stat st {};
  const long long size = stat(written.c_str(), &st) == 0 ? st.st_size : 0;
  const int status =
      TransferOutcome(s, queued, "uploaded", portablePath, shown.empty() ? written : shown, size, NowMs() - start);
  // The pause after each acknowledgement belongs to the checksum frames of
  // the KV510 family's upload.
  if (status == kExitOk && s.checksumFrames() && (GetPortableTraits(KvModelGet(*s.channel())) & KV_TRAIT_PACKETS))
    NoteChecksumForm(s);
  return status;
}

// Finds the file an upload wrote, in three steps: the name in the outcome, else the one the
// library derives from the model and both paths, else pcFile itself. The upload has to be the
// session's latest operation, because another Run would put its own outcome in the way.
std::string UploadedName(Session& s, const std::string& portablePath, const std::string& pcFile) {
  const TAG_TASKOUTCOME o = s.Outcome();
  if (o.szName[0]) return o.szName;
  char name[KV_OUTCOME_NAME_SIZE];
  return GetUploadDestination(KvModelGet(*s.channel()), portablePath.c_str(), pcFile.c_str(), name, sizeof name)
             ? name
             : pcFile;
}

// The PC file stands as the object of every message, since polled data have no path on the
// portable.
int DoPoll(Session& s, const std::string& pcFile, const std::string& options) {
  const bool queued = s.Run([&](TAG_CMUPARAMS* p) { return PollData(p, pcFile.c_str(), options.c_str()) == 1; });
  return Conclude(s, Done(s, queued), "poll", pcFile);
}

// The request starts zeroed, so bSetTime is the only change it asks for. The text is not checked
// here; CmdSetTime does that before it connects. snprintf cuts it to the field and always closes
// it with a zero.
int DoSetTime(Session& s, const std::string& time) {
  TAG_SETPORTABLEDATA request{};
  request.bSetTime = 1;
  snprintf(request.szTime, sizeof request.szTime, "%s", time.c_str());
  const bool queued = s.Run([&](TAG_CMUPARAMS* p) { return SetPortable(p, &request) == 1; });
  return Conclude(s, Done(s, queued), "settime", s.where());
}

// ---------------------------------------------------------------------------
// Arguments checked before the line is touched
// ---------------------------------------------------------------------------
// A portable path from the command line: a full one (A::\DATA.DAT), or a
// name on the portable of --portable.
bool PortablePath(const GlobalOptions& opt, const std::string& arg, std::string* path, Output& out) {
  std::string p = arg;
  if (p.find("::") == std::string::npos && p != "*") {
    while (!p.empty() && p[0] == '\\') p.erase(0, 1);
    p = opt.portable + p;
  }
  if (!IsPortablePath(p.c_str(), nullptr)) {
    out.Fail("not a portable path: " + out.ForErr(arg) + " (expected for example A::\\DATA.DAT)");
    return false;
  }
  *path = p;
  return true;
}

namespace {

// The portable paths of a command decide the portable's address: all must
// agree with each other and with --portable. The session is opened on it.
bool PortablePaths(GlobalOptions& opt, const std::vector<std::string>& args, std::vector<std::string>* paths,
                   Output& out) {
  std::string prefix;
  for (const std::string& a : args) {
    std::string p;
    if (!PortablePath(opt, a, &p, out)) return false;
    // Only the address letter is raised, and only in this copy, so a::\X and A::\Y agree while the
    // paths keep the case they were typed in.
    std::string up = p.substr(0, 4);
    up[0] = static_cast<char>(toupper(static_cast<unsigned char>(up[0])));
    // A bare name carries no address of its own, so only arguments with :: take part in the
    // comparison.
    if (a.find("::") != std::string::npos) {
      if (!prefix.empty() && up != prefix) {
        out.Fail(out.ForErr(a) + ": another portable than " + prefix + " (one address per run)");
        return false;
      }
      // An address typed in --portable is not overruled by a path; the conflict is refused.
      // Without that option the address in the paths replaces the default.
      if (opt.portableGiven && up != opt.portable) {
        out.Fail(out.ForErr(a) + ": not on the portable of --portable " + opt.portable);
        return false;
      }
      prefix = up;
    }
    paths->push_back(p);
  }
  // opt is the calling command's own copy of the global options, so this steers the Open that
  // follows and nothing beyond that command.
  if (!prefix.empty()) opt.portable = prefix;
  return true;
}

// A PC file to send: it must open and be a regular file.
bool CheckSource(Output& out, const std::string& file) {
  // Standard input has no name to look up; CmdDownload finds out whether it can be read when it
  // copies it.
  if (file == "-") return true;
  const Json fields = {{"file", file}};
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    const std::string reason = ErrnoText();
    out.Fail("cannot open " + file + ": " + reason, "", With(fields, "reason", reason));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    out.Fail(file + ": " + strerror(EISDIR), "", With(fields, "reason", strerror(EISDIR)));
    return false;
  }
  // Pipes and devices have no length of their own, and the transfer needs one.
  if (!S_ISREG(st.st_mode)) {
    out.Fail(file + ": not a regular file", "", With(fields, "reason", "not a regular file"));
    return false;
  }
  // Opening the file is the real test of the right to read it. O_NONBLOCK keeps the call from
  // waiting if the name has become a pipe since the stat.
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const std::string reason = ErrnoText();
    out.Fail("cannot open " + file + ": " + reason, "", With(fields, "reason", reason));
    return false;
  }
  close(fd);
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A PC file to write: its folder must exist and take new files.
bool CheckDestination(Output& out, const std::string& file) {
  if (file == "-") return true;
  const Json fields = {{"file", file}};
  const size_t slash = file.rfind('/');
  // The folder of a.dat is ".", of /a.dat "/", and of out/a.dat "out". Without the middle case
  // /a.dat would give an empty name, which stat refuses.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat st {};
  const bool found = stat(dir.c_str(), &st) == 0;
  if (!found || !S_ISDIR(st.st_mode)) {
    // errno says something only when stat failed. If the name exists but is no folder, stat
    // succeeded and the reason has to be supplied.
    const std::string r = !found ? ErrnoText() : std::string(strerror(ENOTDIR));
    out.Fail("cannot create " + file + ": " + r, "", With(fields, "reason", r));
    return false;
  }
  // The folder's permission decides, even when the file itself exists and could be written.
  if (access(dir.c_str(), W_OK) != 0) {
    const std::string r = ErrnoText();
    out.Fail("cannot create " + file + ": " + r, "", With(fields, "reason", r));
    return false;
  }
  if (IsDirectory(file)) {
    out.Fail(file + ": " + strerror(EISDIR), "", With(fields, "reason", strerror(EISDIR)));
    return false;
  }
  return true;
}

// A::\FORMS\A.DAT gives A.DAT; a path that ends in a backslash gives an empty name.
std::string PortableBase(const std::string& portablePath) {
  const size_t bs = portablePath.rfind('\\');
  return bs == std::string::npos ? portablePath : portablePath.substr(bs + 1);
}

bool IsPortableFolder(const std::string& path) { return !path.empty() && path.back() == '\\'; }

}  // namespace

namespace {

// The address the portable last answered at on a port, kept by kvcomm
// beside the model and rate the library stores.
const char kAnsweredSection[] = "Ports\\Answered";

// Returns 0 when nothing usable is stored. A value that is not exactly one character counts as
// nothing, and Open then queues no operation early.
char AnsweredAddress(const GlobalOptions& opt) {
  if (!theReg) return 0;
  const std::string a = theReg->GetString(kAnsweredSection, opt.port.c_str(), "");
  return a.size() == 1 ? a[0] : 0;
}

}  // namespace

// Opens a session for a command; null after a failed connection (the
// reason is shown, the exit status in *status).
std::unique_ptr<Session> Open(const GlobalOptions& opt, Output& out, int* status, const Session::Submit& early) {
  auto s = std::make_unique<Session>(opt, out);
  // A portable the settings know, last answering at the address asked:
  // the command's operation goes right behind the connection.
  const char asked = opt.portable[0];
  // The address is compared only after Connect, by which time an early operation may have run. It
  // is therefore sent ahead only when the settings know the model and this very address answered
  // last. With * no particular portable is asked for, so there is nothing to compare.
  const bool known = early && StoredModel(opt) != 0 && asked != '*' && AnsweredAddress(opt) == asked;
  if (!s->Connect(known ? early : nullptr)) {
    *status = s->failStatus();
    return nullptr;
  }
  // The address of the paths is the portable's, or the portable says
  // which one it answers at: never another portable's files silently.
  TAG_CMUCHANNEL* ch = s->channel();
  // A zero cSeekAddress means that the channel names no address that answered; the one asked for
  // then stands.
  const char answered = ch->cSeekAddress ? ch->cSeekAddress : asked;
  // Stored before the mismatch is refused below. If A was asked and B answered, B is kept, and the
  // next run that asks for A finds a difference and sends nothing early. An unchanged address is
  // not written again.
  if (theReg && answered != '*' && AnsweredAddress(opt) != answered)
    theReg->WriteString(kAnsweredSection, opt.port.c_str(), std::string(1, answered).c_str());
  if (ch->cSeekAddress && ch->cSeekAddress != asked && asked != '*') {
    out.Fail(s->where() + ": the portable answers at address " + std::string(1, ch->cSeekAddress) + ", not " +
             std::string(1, asked) + " (" + std::string(1, ch->cSeekAddress) + "::\\ names its files)");
    *status = kExitFailed;
    return nullptr;
  }
  return s;
}

namespace {

// Several files one after another on one connection: the worst status,
// and a summary line when there was more than one.
int Summary(Output& out, const char* verb, int status, size_t files, unsigned long long ms) {
  // The status passes through unchanged, so callers return this call directly. They must complete
  // the tally first, because the line prints its counts as they stand.
  if (files < 2) return status;
  const Tally& t = out.tally();
  out.Status("kvcomm: " + std::to_string(t.done) + " " + verb + ", " + std::to_string(t.skipped) + " skipped, " +
             std::to_string(t.failed) + " failed; " + Bytes(t.bytes) + " in " + Seconds(ms));
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Commands on a portable
// ---------------------------------------------------------------------------
int CmdSeek(const GlobalOptions& opt, const Args&, Output& out) {
  int status = kExitFailed;
  auto s = Open(opt, out, &status);
  if (!s) return status;
  PrintConnection(*s);
  return kExitOk;
}

int CmdInfo(const GlobalOptions& opt, const Args& args, Output& out) {
  std::string drive = args.empty() ? "" : args[0];
  // The cast keeps isalnum defined for bytes above 127, which are negative where char is signed.
  // An empty drive is allowed and asks about the portable as a whole.
  if (drive.size() > 1 || (!drive.empty() && !isalnum(static_cast<unsigned char>(drive[0])))) {
    out.Fail("a drive is one letter: " + drive);
    return kExitUsage;
  }
  int status = kExitFailed;
  auto s = Open(opt, out, &status);
  if (!s) return status;
  const std::string path = std::string(s->channel()->szPortable, 4) + drive;
  const bool ran = s->Run([&](TAG_CMUPARAMS* p) {
    GetPortableDeviceInfo(p, path.c_str());  // answers 0 also when queued
    return true;
  });
  const auto& lines = s->out().diskLines();
  for (const std::string& line : lines) {
    std::vector<std::string> cols = SplitTabs(line);
    // A line may have fewer columns than are read below. Padding with empty ones keeps every index
    // up to 5 valid.
    cols.resize(6);
    if (out.json()) continue;  // the disk line notification carries it
    if (cols[0] == "*")
      out.Say("Free space: " + cols[2] + " KB");
    else
      out.Say(out.ForOut("Disk " + cols[0] + ": " + cols[1] + "  " + cols[2] + "  " + cols[3] + "  " + cols[4] + "  " +
                         cols[5]));
  }
  // An operation that is done but brought no line is told here with the model's name; Conclude
  // would put it down to the library.
  if (Done(*s, ran) && lines.empty()) {
    out.Fail(s->where() + ": no disk information from a " + GetPortableModelName(KvModelGet(*s->channel())));
    return kExitFailed;
  }
  return Conclude(*s, Done(*s, ran) && !lines.empty(), "info", s->where());
}

int CmdDir(const GlobalOptions& global, const Args& args, Output& out) {
  GlobalOptions opt = global;
  std::vector<std::string> paths;
  if (!PortablePaths(opt, {args.empty() ? "" : args[0]}, &paths, out)) return kExitUsage;
  std::string path = paths[0];
  // From here on the path ends in a backslash, as DoDir and FolderExists need it: A::\FORMS
  // becomes A::\FORMS\.
  if (path.back() != '\\') path += '\\';
  if (!CheckFolderOnModel(out, StoredModel(opt), path)) return kExitUsage;
  int status = kExitFailed;
  // The early operation has to be the same listing that DoDir asks for, so both are built by
  // DirSubmit from the same path.
  auto s = Open(opt, out, &status, DirSubmit(path));
  if (!s) return status;
  return DoDir(*s, path);
}

int CmdDownload(const GlobalOptions& global, const Args& args, Output& out) {
  GlobalOptions opt = global;
  // The last argument is the destination. The command table asks for at least two arguments, so
  // there is at least one source.
  const std::vector<std::string> sources(args.begin(), args.end() - 1);
  std::vector<std::string> dest;
  if (!PortablePaths(opt, {args.back()}, &dest, out)) return kExitUsage;
  // Under one file name, each of several files would replace the one before it.
  if (sources.size() > 1 && !IsPortableFolder(dest[0]) && dest[0].size() > 4) {
    out.Fail(out.ForErr(args.back()) + ": several files go to a folder (ending with \\, such as A::\\)");
    return kExitUsage;
  }
  int stdinCount = 0;
  for (const std::string& src : sources) stdinCount += src == "-";
  if (stdinCount > 1) {
    out.Fail("- (standard input) can be given once");
    return kExitUsage;
  }
  // Every local mistake before the line is touched.
  const int model = StoredModel(opt);
  bool ok = true;
  // CheckSource stands to the left of && so that every source is checked and every bad one is
  // told. The other way round, the first failure would hide the rest.
  for (const std::string& src : sources) ok = CheckSource(out, src) && ok;
  if (!ok) {
    out.tally().failed = static_cast<int>(sources.size());
    return kExitFailed;
  }
  for (const std::string& src : sources)
    if (!CheckPortableName(out, model, dest[0], src)) return kExitUsage;
  // Standard input is kept in a private file first: the transfer needs its
  // length, and a broken-off input must not reach the portable.
  TempFolder temp;
  // files and sources stay in step by index; the transfer loop looks at sources[i] to know which
  // entry was standard input.
  std::vector<std::string> files;
  for (const std::string& src : sources) {
    if (src != "-") {
      files.push_back(AbsolutePath(src));
      continue;
    }
    const std::string held = temp.path + "/" + PortableBase(dest[0]);
    const int fd = temp.path.empty() ? -1 : open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // close is checked as well, because a write error may show only there, and a shortened copy
    // would otherwise be sent as if it were whole.
    if (fd < 0 || !CopyFd(STDIN_FILENO, fd) || close(fd) != 0) {
      out.Fail("cannot read standard input: " + ErrnoText());
      return kExitFailed;
    }
    files.push_back(held);
  }
  // One file goes right behind the connection; to a KV-705 or KV-715 the
  // protocol is chosen on the connected model first.
  const Session::Submit early = files.size() == 1 && !(GetPortableTraits(model) & KV_TRAIT_FORM_STREAM)
                                    ? DownloadSubmit(files[0], dest[0], opt.options)
                                    : nullptr;
  int status = kExitFailed;
  auto s = Open(opt, out, &status, early);
  if (!s) return status;
  const unsigned long long start = NowMs();
  status = kExitOk;
  for (size_t i = 0; i < files.size(); ++i) {
    const int one = DoDownload(*s, files[i], dest[0], opt.options, sources[i] == "-" ? "standard input" : "");
    status = Worst(status, one);
    // An ordinary failure lets the next file have its turn. After an interruption, a silent
    // portable or an aborted channel the rest could only fail in the same way.
    if (s->interrupted() || s->timedOut() || !s->channel() || KvFlagGet(s->channel()->bAbort)) break;
  }
  // Files the loop never reached count as failed. With 5 files, 2 done, 1 skipped and 1 failed
  // before a break, 5 - 2 - 1 - 1 adds 1 and makes 2 failed.
  out.tally().failed += static_cast<int>(files.size()) - out.tally().done - out.tally().skipped - out.tally().failed;
  return Summary(out, "downloaded", status, files.size(), NowMs() - start);
}

int CmdUpload(const GlobalOptions& global, const Args& args, Output& out) {
  GlobalOptions opt = global;
  std::vector<std::string> sources;
  if (!PortablePaths(opt, Args(args.begin(), args.end() - 1), &sources, out)) return kExitUsage;
  const std::string& target = args.back();
  const bool toStdout = target == "-";
  if (toStdout && (sources.size() > 1 || opt.json)) {
    out.Fail(opt.json ? "- (standard output) cannot take a file with --json" : "- (standard output) takes one file");
    return kExitUsage;
  }
  // A target is a folder when it is one already or is spelled as one. out/ counts even when it
  // does not exist; CheckDestination then refuses the file in it, because its folder cannot be
  // found.
  const bool intoFolder = !toStdout && (IsDirectory(target) || target.back() == '/');
  if (sources.size() > 1 && !intoFolder) {
    out.Fail(target + ": several files go to a folder" + (IsDirectory(target) ? "" : " (no such folder)"));
    return sources.size() > 1 && target.back() == '/' ? kExitFailed : kExitUsage;
  }
  const int model = StoredModel(opt);
  std::vector<std::string> targets;
  for (const std::string& src : sources) {
    if (!CheckPortableName(out, model, src, "")) return kExitUsage;
    std::string folder = AbsolutePath(target);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    targets.push_back(toStdout ? "-" : intoFolder ? folder + "/" + PortableBase(src) : AbsolutePath(target));
  }
  // Every target is checked before the first transfer, so a bad one cannot stop the command
  // halfway through.
  for (const std::string& t : targets)
    if (!CheckDestination(out, t)) return kExitFailed;
  TempFolder temp;
  if (toStdout) {
    if (temp.path.empty()) {
      out.Fail("cannot make a temporary folder: " + ErrnoText());
      return kExitFailed;
    }
    // The data go to a private file first, so that standard output receives them only after a
    // whole transfer and a broken one writes nothing there.
    targets[0] = temp.path + "/" + PortableBase(sources[0]);
  }
  const Session::Submit early = sources.size() == 1 ? UploadSubmit(sources[0], targets[0], opt.options) : nullptr;
  int status = kExitFailed;
  auto s = Open(opt, out, &status, early);
  if (!s) return status;
  const unsigned long long start = NowMs();
  status = kExitOk;
  if (toStdout) out.HoldStatuses();  // told once the data are written
  for (size_t i = 0; i < sources.size(); ++i) {
    status = Worst(status, DoUpload(*s, sources[i], targets[i], opt.options, toStdout ? "standard output" : ""));
    if (s->interrupted() || s->timedOut() || !s->channel() || KvFlagGet(s->channel()->bAbort)) break;
  }
  // The same sum as in CmdDownload: sources after a break count as failed.
  out.tally().failed += static_cast<int>(sources.size()) - out.tally().done - out.tally().skipped - out.tally().failed;
  if (toStdout && status == kExitOk) {
    // Asks for the name actually written, which may have gained an extension. The single upload is
    // still the session's latest operation here, as UploadedName requires.
    const int fd = open(UploadedName(*s, sources[0], targets[0]).c_str(), O_RDONLY | O_CLOEXEC);
    // CopyFd writes straight to the descriptor, past the stdio buffer. Text still waiting there
    // would otherwise come out after the file's data.
    fflush(stdout);
    if (fd < 0 || !CopyFd(fd, STDOUT_FILENO)) {
      const std::string why = ErrnoText();
      out.ReleaseStatuses(false);
      out.Fail("standard output: " + why);
      status = kExitFailed;
    }
    if (fd >= 0) close(fd);
  }
  out.ReleaseStatuses(true);
  return Summary(out, "uploaded", status, sources.size(), NowMs() - start);
}

int CmdDelete(const GlobalOptions& global, const Args& args, Output& out) {
  GlobalOptions opt = global;
  std::vector<std::string> paths;
  if (!PortablePaths(opt, args, &paths, out)) return kExitUsage;
  if (!CheckPortableName(out, StoredModel(opt), paths[0], "")) return kExitUsage;
  int status = kExitFailed;
  auto s = Open(opt, out, &status);
  if (!s) return status;
  // Checked a second time now that the real model is known, and before anything is deleted; the
  // stored model may have been 0 or another one.
  if (!CheckPortableName(out, KvModelGet(*s->channel()), paths[0], "")) return kExitUsage;
  const bool queued = s->Run(
      [&](TAG_CMUPARAMS* p) { return DeletePortableFile(p, paths[0].c_str(), reinterpret_cast<void*>(1)) == 1; });
  // A done outcome is not enough: fileDeleted() must confirm the deletion too, or Conclude reports
  // a failure.
  return Conclude(*s, Done(*s, queued) && s->out().fileDeleted(), "delete", paths[0]);
}

int CmdRun(const GlobalOptions& global, const Args& args, Output& out) {
  GlobalOptions opt = global;
  std::vector<std::string> paths;
  if (!PortablePaths(opt, args, &paths, out)) return kExitUsage;
  if (!CheckPortableName(out, StoredModel(opt), paths[0], "")) return kExitUsage;
  int status = kExitFailed;
  auto s = Open(opt, out, &status);
  if (!s) return status;
  const bool queued = s->Run([&](TAG_CMUPARAMS* p) { return RunPortableApp(p, paths[0].c_str()) == 1; });
  return Conclude(*s, Done(*s, queued), "run", paths[0]);
}

int CmdPoll(const GlobalOptions& opt, const Args& args, Output& out) {
  const std::string file = AbsolutePath(args[0]);
  // Checked before the connection, so that no polled data are taken from the portable with nowhere
  // to put them.
  if (!CheckDestination(out, args[0])) return kExitFailed;
  int status = kExitFailed;
  auto s = Open(opt, out, &status);
  if (!s) return status;
  return DoPoll(*s, file, opt.options);
}

int CmdSetTime(const GlobalOptions& opt, const Args& args, Output& out) {
  const std::string t = args.empty() ? NowText() : args[0];
  // First the form, then the value: 20251301000000 passes here although it names month 13, and
  // KvIsPortableTime is left to judge it.
  if (t.size() != 14 || !AllDigits(t)) {
    out.Fail("the time is 14 digits, YYYYMMDDhhmmss: " + t);
    return kExitUsage;
  }
  if (!KvIsPortableTime(t.c_str())) {
    out.Fail("not a valid time (YYYYMMDDhhmmss, the year 1980 to 2099): " + t);
    return kExitUsage;
  }
  int status = kExitFailed;
  auto s = Open(opt, out, &status);
  if (!s) return status;
  return DoSetTime(*s, t);
}

int CmdSetBaud(const GlobalOptions& opt, const Args& args, Output& out) {
  // Seven digits at most keep atol within its range, the largest value being 9999999. AllDigits
  // has ruled out a sign and empty text, so the last test only catches zero.
  if (!AllDigits(args[0]) || args[0].size() > 7 || atol(args[0].c_str()) <= 0) {
    out.Fail("the rate is a positive number of baud: " + args[0]);
    return kExitUsage;
  }
  int status = kExitFailed;
  auto s = Open(opt, out, &status);
  if (!s) return status;
  TAG_SETPORTABLEDATA request{};
  request.bSetComm = 1;
  request.dwBaud = static_cast<DWORD>(atol(args[0].c_str()));
  const bool queued = s->Run([&](TAG_CMUPARAMS* p) { return SetPortable(p, &request) == 1; });
  return Conclude(*s, Done(*s, queued), "setbaud", s->where());
}

// ---------------------------------------------------------------------------
// The simulator
// ---------------------------------------------------------------------------
int CmdSim(const GlobalOptions& opt, const Args& given, Output& out) {
  kvsim::Config cfg;
  std::string error;
  // A simulated line runs at its rate unless told otherwise (--pace 0).
  Args args = given;
  bool paced = false;
  // Both spellings count, --pace 0 and --pace=0; rfind from position 0 matches only at the
  // beginning. This remembers that a pace was asked for, so an explicit 0 is not overwritten
  // below.
  for (const std::string& a : args) paced = paced || a == "--pace" || a.rfind("--pace=", 0) == 0;
  if (!kvsim::ParseArgs(args, cfg, error)) {
    out.Fail(error);
    fputs(kvsim::Usage().c_str(), stderr);
    return kExitUsage;
  }
  // Without a rate in the configuration the line is paced at 9600 baud.
  if (!paced) cfg.pace = cfg.baud ? cfg.baud : 9600;
  // Only sigwait below receives the stop signals, not the simulator's thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Has to come before Start: a new thread inherits the signal mask of the one that creates it. A
  // stop signal that arrives during the start stays pending until sigwait takes it, so the
  // clean-up at the end still runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kvsim::Simulator sim(cfg);
  if (!sim.Start(&error)) {
    out.Fail("simulator: " + error);
    return kExitFailed;
  }
  const std::string device = sim.SlavePath();
  // The port is mapped to the simulator while it runs; what the setting
  // held before comes back when it ends.
  const bool map = IsComPort(opt.port);
  // From here to UnmarkSimulatorMapping there is no return. One added in between would leave the
  // port mapped to a device that is gone.
  if (map) MarkSimulatorMapping(opt.port, device);
  const std::string ready =
      "kvcomm " + (opt.home.empty() ? std::string() : "--home " + opt.home + " ") + "--device " + device + " dir";
  if (out.json()) {
    out.Say("", "simulator",
            Json{{"device", device},
                 {"model", kvsim::ModelName(kvsim::ModelId(cfg.model))},
                 {"baud", cfg.baud},
                 {"pace", cfg.pace},
                 {"port", map ? opt.port : ""}});
  } else {
    printf("%s\n", device.c_str());
    fflush(stdout);
    out.Status("kvcomm sim: " + kvsim::ModelName(kvsim::ModelId(cfg.model)) + " at " + std::to_string(cfg.baud) +
               " baud on " + device + (cfg.pace ? ", paced at " + std::to_string(cfg.pace) + " baud" : ", not paced") +
               (map ? "; " + opt.port + " maps to it until it ends" : "") + "; Ctrl-C ends it");
    out.Status("kvcomm sim: try: " + ready);
  }
  if (const std::string warning = kvsim::ConfigWarning(cfg); !warning.empty()) out.Status("kvcomm sim: " + warning);
  int sig = 0;
  // Whichever of the three signals comes, the end is the same orderly one with kExitOk.
  sigwait(&set, &sig);
  sim.Stop();
  if (map) UnmarkSimulatorMapping(opt.port, device);
  return kExitOk;
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------
const std::vector<Command>& Commands() {
  // The two numbers in an entry are the smallest and largest count of arguments. The handlers rely
  // on them: they use args[0] or args.back() without a test wherever the minimum is above zero, so
  // lowering a minimum calls for a check in the handler. The flag behind them is true for commands
  // that work on the portable of the options, and false for settings, sim, usb, dock and demo.
  static const std::vector<Command> commands = {
      {"seek", "", "Connects to the portable and prints its model, title, address and line speed.", 0, 0, true, CmdSeek,
       "connect; print model, title, address and line speed"},
      {"info", "[DRIVE]",
       "Prints disk information: the free space of the portable, or for a KV-610 the values of DRIVE.", 0, 1, true,
       CmdInfo, "disk information and free space"},
      {"dir", "[PORTABLE-PATH]",
       "Lists a directory of the portable (default: its root), files with their lengths, subdirectories and the "
       "free space.",
       0, 1, true, CmdDir, "list a directory (default: the root)"},
      {"download", "PC-FILE... PORTABLE-PATH",
       "Sends PC files to the portable; - reads standard input (give the portable file name). Several files go\n"
       "to a folder such as A::\\. --options takes OVERWRITE, UPDATE, CHECKROM; an existing file is overwritten\n"
       "only after a yes (asked on a terminal, or --yes); a file left alone exits 3. To a KV-705 or KV-715\n"
       "--options names the protocol, \"Formix (Protocol On)\" (form stream) or \"Xmodem\" (KV-715 only);\n"
       "without one the library's rule chooses: a file that is wholly a sequence of form frames (STX ... ETX)\n"
       "goes by the form stream, any other by XMODEM; the summary line says which.",
       2, 10000, true, CmdDownload, "send PC files to the portable"},
      {"upload", "PORTABLE-PATH... PC-FILE",
       "Fetches files of the portable into a PC file, or several into a PC folder; - writes standard output.\n"
       "The PC file changes only after a whole transfer. --options takes OVERWRITE, APPEND, ADDR-PREFIX.",
       2, 10000, true, CmdUpload, "fetch files of the portable"},
      {"delete", "PORTABLE-PATH", "Deletes a file on the portable.", 1, 1, true, CmdDelete,
       "delete a file on the portable"},
      {"mkdir", "PORTABLE-PATH",
       "Makes a directory on the portable (KV-610, WinCE: the models whose other commands reach folders).", 1, 1, true,
       CmdMkdir, "make a directory on the portable"},
      {"rmdir", "PORTABLE-PATH", "Removes an empty directory of the portable (KV-610, WinCE).", 1, 1, true, CmdRmdir,
       "remove an empty directory of the portable"},
      {"run", "PORTABLE-PATH", "Starts a program on the portable.", 1, 1, true, CmdRun,
       "start a program on the portable"},
      {"poll", "PC-FILE",
       "Collects the portable's polled data into a PC file until the end mark, or Ctrl-C. --options takes\n"
       "APPEND, OVERWRITE.",
       1, 1, true, CmdPoll, "collect polled data until the end mark, or Ctrl-C"},
      {"settime", "[YYYYMMDDhhmmss]", "Sets the portable's clock (default: now).", 0, 1, true, CmdSetTime,
       "set the portable's clock (default: now)"},
      {"setbaud", "RATE", "Sets the line speed of the portable and of the port.", 1, 1, true, CmdSetBaud,
       "set the line speed"},
      {"batch", "BATCH-FILE",
       "Runs a batch file of statements on the portable (DIRECTION:, DESTDIR:, FILE:, FILE(options):, DELETE:,\n"
       "SETTIME, FASTSPEED:, ECHO:, remarks after ';'), shows each statement and its outcome, and ends with a\n"
       "summary; each statement's reason (what the library or the portable said) stands beside it. Exit\n"
       "status 0 when every statement was done, 3 when none failed but a FILE was skipped (declined, UPDATE),\n"
       "1 when one failed; Ctrl-C cancels the batch.",
       1, 1, true, CmdBatch, "run a batch file of transfers and deletes"},
      {"settings", "list | get SECTION KEY | set SECTION KEY VALUE | unset SECTION KEY",
       "Shows or changes the settings store: list prints every setting the library reads for --port, with its\n"
       "value and where it comes from (the port's section, the medium's, or the default); get prints one stored\n"
       "value; set writes one, checked against the library's keys and their types (a number may be negative;\n"
       "--force writes a key the library does not read); unset removes one, so that the default holds again.\n"
       "Sections are backslash paths such as AutoSeek\\COM1.",
       1, 4, false, CmdSettings, "show or change the settings store"},
      {"sim", "[SIMULATOR OPTIONS]",
       "Runs a simulated portable on a pseudo-terminal until Ctrl-C, on a line paced at its rate (--pace 0: not\n"
       "paced), and prints its device path and a ready command line. While it runs, the COM port of --port\n"
       "(default COM1) maps to it in the settings store, so that other runs on the same --home find it; the\n"
       "mapping that was there comes back when it ends. The simulator's options:\n",
       0, 1000, false, CmdSim, "run a simulated portable, print its device path"},
      {"usb", "list | watch",
       "list: the USB portables present (index, port name, tty, vendor:product, serial number, and the model\n"
       "when a portable answers). watch: reports USB portables arriving and leaving until Ctrl-C, writing the\n"
       "notify records of the store's \"DAZAzavod\" product as the USB notifier.",
       1, 1, false, CmdUsb, "list USB portables, or watch them arrive and leave"},
      {"dock", "CONFIG-FILE",
       "The docking service: watches USB cradles arrive and leave; for each cradle that stays the settle time\n"
       "it seeks the portable, identifies it (model, portable ID) and runs the batch the INI file CONFIG-FILE\n"
       "names for its portable ID, else its model, else the default, on a channel of its own, several cradles\n"
       "at once. Each docking is reported: JSON lines appended to dock-YYYY-MM-DD.jsonl in the report folder,\n"
       "one line on standard error, and the journal under systemd. A cradle removed mid-batch is reported\n"
       "\"removed\" (a batch with the remark \"; kvcomm dock: rerun failed\" then runs only what was not done, for a\n"
       "portable with an ID). SIGTERM stops the running tasks (cancelled on the portable) and exits 0; SIGHUP reads "
       "the\n"
       "file again. Its state folder: --home, else HOME's, else STATE_DIRECTORY. CONFIG-FILE has [dock]\n"
       "(reports, cradles, concurrent, settle, answer, allfamilies), [batches] default, [model] NAME = BATCH\n"
       "and [portable] ID = BATCH. allfamilies = 1 (the default) seeks the portable in a cradle in every\n"
       "family, 0 a WinCE portable only; it is written to the state folder's store as\n"
       "\"Settings\"/\"USB_SEEKALLFAMILIES\".",
       1, 1, false, CmdDock, "serve USB cradles: run each portable's batch when it is docked"},
      {"demo", "",
       "The guided tour: a simulated KV-510 on a line paced at 9600 baud, with a temporary disk and home;\n"
       "connect, list, download a sample, list again, upload it back under a new name and compare, poll\n"
       "records, set the clock, and a summary that explains the figures.",
       0, 0, false, CmdDemo, "the guided tour against a simulated KV-510"},
  };
  return commands;
}

// The name must match exactly, case included; an unknown one gives null. The pointer leads into
// the static table, so it stays valid while the program runs and the caller does not free it.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace kvcomm
