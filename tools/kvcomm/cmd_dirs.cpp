// kvcomm mkdir and rmdir, and the protocol of a download to a KV-705 or
// KV-715.
#include <cerrno>
#include <cstring>

#include "commands.h"

namespace kvcomm {

namespace {

// Both commands share this body; make picks the library call and the word that messages use. The
// path is settled before Open, so a bad argument ends with kExitUsage and costs no connection.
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
  // Whether the model has folders is the library's to say (its outcome).
  const bool queued = s->Run([&](TAG_CMUPARAMS* p) {
    return (make ? MakePortableDir(p, path.c_str()) : RemovePortableDir(p, path.c_str())) == 1;
  });
  return Conclude(*s, queued && s->Outcome().nEnd == KV_END_DONE, what, path);
}

}  // namespace

int CmdMkdir(const GlobalOptions& opt, const Args& args, Output& out) { return DirCommand(opt, args, out, true); }

int CmdRmdir(const GlobalOptions& opt, const Args& args, Output& out) { return DirCommand(opt, args, out, false); }

// Returns true when the transfer may start and false once the reason has been told. A model
// without KV_TRAIT_FORM_STREAM leaves options untouched; for the others the chosen protocol is
// added to them. The call with :: reaches the library's function; unqualified, the name would find
// this one.
bool ChooseKV715Protocol(Session& s, const std::string& pcFile, std::string* options) {
  const int model = KvModelGet(*s.channel());
  if (!(GetPortableTraits(model) & KV_TRAIT_FORM_STREAM)) return true;
  const std::string name = GetPortableModelName(model);
  char protocol[32] = "";
  const int reason = ::ChooseKV715Protocol(model, pcFile.c_str(), options->c_str(), protocol);
  if (reason == KV_REASON_PC_FILE) {
    // errno is read before anything else here can change it.
    const std::string why = strerror(errno);
    s.out().Fail("download: cannot read " + pcFile + ": " + why, "",
                 Json{{"file", pcFile}, {"reason", GetReasonName(reason)}, {"reason_text", why}});
    return false;
  }
  if (reason != KV_REASON_NONE) {
    const bool asked = strcasestr(options->c_str(), KV_PROTOCOL_XMODEM) != nullptr;
    s.out().Fail(asked ? "download: a " + name + " has no XMODEM; only a file of form frames goes, with --options \"" +
                             KV_PROTOCOL_FORMIX + "\""
                       : "download: " + pcFile + " is not a sequence of form frames (STX ... ETX), and a " + name +
                             " has no XMODEM for other files",
                 "", Json{{"file", pcFile}, {"reason", GetReasonName(reason)}});
    return false;
  }
  // A protocol already named, in whatever letter case, is not added twice. Otherwise it follows
  // after a space, or stands alone when options was empty.
  if (!strcasestr(options->c_str(), protocol)) *options += std::string(options->empty() ? "" : " ") + protocol;
  if (s.out().verbose()) {
    const int frames = IsFormFrameFile(pcFile.c_str());
    s.out().Status("kvcomm: " + s.out().ForErr(pcFile) + ": " +
                   (frames == 1 ? "a sequence of form frames" : "not a sequence of form frames") + ", sent to the " +
                   name + " by " + (strcmp(protocol, KV_PROTOCOL_FORMIX) == 0 ? "the form stream" : "XMODEM"));
  }
  return true;
}

}  // namespace kvcomm
