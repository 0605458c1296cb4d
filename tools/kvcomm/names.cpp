/*
 * Checks portable names and folders before a command queues work. CheckPortableName settles the
 * final file name and tests it against the model's rules; CheckFolderOnModel does the same for a
 * folder to list. Both report the reason through Output::Fail with a JSON "reason" and return
 * false.
 */
#include "names.h"

#include <cstring>

#include "kvcmu/kvcmu.h"

namespace kvcomm {

namespace {

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool CheckPortableName(Output& out, int model, const std::string& portablePath, const std::string& source) {
  std::string name = portablePath.size() > 4 ? portablePath.substr(4) : "";
  // With the four-character prefix gone, an empty rest or a trailing backslash names a folder, so
  // source's file name completes it. Standard input ("-") has none to lend.
  if (name.empty() || name.back() == '\\') {
    const std::string file = Basename(source);
    if (file.empty() || source == "-") {
      out.Fail(portablePath + ": a file name is needed, not a folder", "",
               Json{{"file", portablePath}, {"reason", "folder"}});
      return false;
    }
    name += file;
  }
  const std::string shown = out.ForErr(name);
  // The rules are the library's: a WinCE path on the WCE810 family, a DOS
  // name elsewhere, either while the model is unknown.
  if (!IsPortableFileName(model, name.c_str())) {
    out.Fail(shown + ": not a portable file name (" + GetPortableNameRule(model) + ")", "",
             Json{{"file", name}, {"reason", "name"}});
    return false;
  }
  // The search starts at index 1, so a leading backslash does not count as a folder.
  if (model != 0 && !PortableHasFolders(model) && name.find('\\', 1) != std::string::npos) {
    out.Fail(out.ForErr(portablePath) + ": a " + GetPortableModelName(model) + " has no folders", "",
             Json{{"file", portablePath}, {"reason", "folder"}});
    return false;
  }
  return true;
}

bool CheckFolderOnModel(Output& out, int model, const std::string& folder) {
  // Four characters are the bare root, such as A::\, which passes on each model.
  if (!PortableRefusesFolders(model) || folder.size() <= 4) return true;
  out.Fail(out.ForErr(folder) + ": a " + GetPortableModelName(model) + " has no folders (its files are all in " +
               folder.substr(0, 4) + ")",
           "", Json{{"file", folder}, {"reason", "folder"}});
  return false;
}

}  // namespace kvcomm
