// kvcomm mkdir and rmdir, and the protocol of a download to a KV-705 or
// KV-715.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "commands.h"

namespace kvcomm {

namespace {

const char kFormix[] = "Formix (Protocol On)";
const char kXmodem[] = "Xmodem";

// Matches a substring with both sides lowered, so "XMODEM" and "xmodem" both find kXmodem. The
// cast to unsigned char is needed because tolower is undefined for negative char values.
bool HasWord(const std::string& options, const char* word) {
  std::string a = options, b = word;
  for (char& c : a) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char& c : b) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return a.find(b) != std::string::npos;
}

// Whether the file holds form frames: an STX that a later ETX closes.
// -1 when it cannot be read.
int HoldsFormFrames(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Both flags outlive the read loop, so a frame whose STX ends one 65536-byte block and whose ETX
  // starts the next is still found. An ETX before the first STX does not count.
  bool stx = false, frame = false;
  unsigned char buf[65536];
  ssize_t n;
  while (!frame && (n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n && !frame; ++i) {
      if (buf[i] == 0x02) stx = true;
      if (buf[i] == 0x03 && stx) frame = true;
    }
  }
  close(fd);
  // A found frame ends the loop before another read, so n is negative here only after a failed
  // read. An empty file leaves n at 0 and gives 0.
  return n < 0 ? -1 : frame ? 1 : 0;
}

int DirCommand(const GlobalOptions& opt, const Args& args, Output& out, bool make) {
  const char* what = make ? "mkdir" : "rmdir";
  std::string path;
  if (!PortablePath(opt, args[0], &path, out)) return kExitUsage;
  while (path.size() > 4 && path.back() == '\\') path.pop_back();
  if (path.size() <= 4) {
    out.Fail(std::string(what) + ": name a directory below the root, for example A::\\FORMS");
    return kExitUsage;
  }
  int status = kExitFailed;
  auto s = Open(opt, out, &status);
  if (!s) return status;
  const int model = s->channel()->nModel;
  if (IsKV715fam(model)) {
    out.Fail(std::string(what) + ": a " + GetPortableModelName(model) +
             " has no directories (it keeps the forms of its last download)");
    return Conclude(*s, false, what, path);
  }
  const bool queued = s->Run([&](TAG_CMUPARAMS* p) {
    return (make ? MakePortableDir(p, path.c_str()) : RemovePortableDir(p, path.c_str())) == 1;
  });
  // An empty error list alone does not count as success: the call must have been queued and the
  // channel's bTaskOk set as well.
  return Conclude(*s, queued && s->Errors().empty() && s->channel()->bTaskOk, what, path);
}

}  // namespace

int CmdMkdir(const GlobalOptions& opt, const Args& args, Output& out) { return DirCommand(opt, args, out, true); }

int CmdRmdir(const GlobalOptions& opt, const Args& args, Output& out) { return DirCommand(opt, args, out, false); }

// Adds the protocol's name to *options in place. False means the reason has been told and nothing
// is to be sent; models outside the family pass with their options untouched.
bool ChooseKV715Protocol(Session& s, const std::string& pcFile, std::string* options) {
  const int model = s.channel()->nModel;
  if (!IsKV715fam(model)) return true;
  const std::string name = GetPortableModelName(model);
  const bool xmodemOk = model == KV_MODEL_KV715;
  // The full name is tested first because it also contains "formix": the short-name branch below
  // would append it a second time.
  if (HasWord(*options, kFormix)) return true;
  if (HasWord(*options, "formix")) {
    // The protocol named by its short name.
    *options += std::string(" ") + kFormix;
    return true;
  }
  if (HasWord(*options, kXmodem)) {
    if (xmodemOk) return true;
    s.out().Fail("download: a " + name + " has no XMODEM; only a form file goes, with --options \"" + kFormix + "\"");
    return false;
  }
  const int frames = HoldsFormFrames(pcFile);
  if (frames < 0) {
    s.out().Fail("download: cannot read " + pcFile + ": " + strerror(errno));
    return false;
  }
  if (frames) {
    *options += std::string(options->empty() ? "" : " ") + kFormix;
    s.out().Status("kvcomm: " + s.out().ForErr(pcFile) + ": form frames, sent to the " + name + " by the form stream");
    return true;
  }
  if (!xmodemOk) {
    s.out().Fail("download: " + pcFile + " holds no form frames (STX ... ETX), and a " + name +
                 " has no XMODEM for other files");
    return false;
  }
  *options += std::string(options->empty() ? "" : " ") + kXmodem;
  s.out().Status("kvcomm: " + s.out().ForErr(pcFile) + ": no form frames, sent to the " + name + " by XMODEM");
  return true;
}

}  // namespace kvcomm
