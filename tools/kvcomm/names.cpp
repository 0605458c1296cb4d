#include "names.h"

#include <cstring>

#include "kvcmu/kvcmu.h"

namespace kvcomm {

namespace {

const char kDosRule[] = "8.3, letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~";

bool DosChar(unsigned char c) {
  return isalnum(c) || c >= 0x80 || strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

bool DosPart(const std::string& p) {
  const size_t dot = p.find('.');
  const std::string base = p.substr(0, dot), ext = dot == std::string::npos ? "" : p.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (unsigned char c : base + ext)
    if (!DosChar(c)) return false;
  return true;
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsDosName(const std::string& name) {
  if (name.empty() || name.size() > 259) return false;
  size_t start = name[0] == '\\' ? 1 : 0;
  for (;;) {
    const size_t bs = name.find('\\', start);
    if (!DosPart(name.substr(start, bs == std::string::npos ? std::string::npos : bs - start))) return false;
    if (bs == std::string::npos) return true;
    start = bs + 1;
  }
}

bool IsWinCEPath(const std::string& name) {
  if (name.size() < 2 || name[0] != '\\' || name.size() > 259) return false;
  size_t start = 1;
  for (;;) {
    const size_t bs = name.find('\\', start);
    const std::string p = name.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (p.empty() || p.size() > 255 || p == "." || p == ".." || p.back() == ' ' || p.back() == '.') return false;
    for (unsigned char c : p)
      if (c < 0x20 || strchr("/:*?\"<>|", c)) return false;
    if (bs == std::string::npos) return true;
    start = bs + 1;
  }
}

bool ModelHasFolders(int model) { return model == KV_MODEL_KV610 || IsWCE810fam(model); }

bool CheckPortableName(Output& out, int model, const std::string& portablePath, const std::string& source) {
  std::string name = portablePath.size() > 4 ? portablePath.substr(4) : "";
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
  const bool wince = IsWCE810fam(model) || (model == 0 && IsWinCEPath("\\" + name));
  if (wince && model != 0) {
    if (!IsWinCEPath(name[0] == '\\' ? name : "\\" + name)) {
      out.Fail(shown + ": not a portable file name (a path without control characters or / : * ? \" < > |)", "",
               Json{{"file", name}, {"reason", "name"}});
      return false;
    }
    return true;
  }
  if (!IsDosName(name) && !wince) {
    out.Fail(shown + ": not a portable file name (" + kDosRule + ")", "",
             Json{{"file", name}, {"reason", "name"}});
    return false;
  }
  if (model != 0 && !IsDosName(name)) {
    out.Fail(shown + ": not a portable file name (" + kDosRule + ")", "",
             Json{{"file", name}, {"reason", "name"}});
    return false;
  }
  if (model != 0 && !ModelHasFolders(model) && name.find('\\', 1) != std::string::npos) {
    out.Fail(out.ForErr(portablePath) + ": a " + GetPortableModelName(model) + " has no folders", "",
             Json{{"file", portablePath}, {"reason", "folder"}});
    return false;
  }
  return true;
}

bool CheckFolderOnModel(Output& out, int model, const std::string& folder) {
  if (model == 0 || ModelHasFolders(model) || IsKV715fam(model) || folder.size() <= 4) return true;
  out.Fail(out.ForErr(folder) + ": a " + GetPortableModelName(model) + " has no folders (its files are all in " +
               folder.substr(0, 4) + ")",
           "", Json{{"file", folder}, {"reason", "folder"}});
  return false;
}

}  // namespace kvcomm
