// The portable file name forms and the transfer destination names of the
// families' tables.
#include "families/common/names.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ruletext.h"
#include "base/taskrecord.h"
#include "platform/support.h"

namespace {

// The name part of a portable path (after the last '\'), prefix or not.
std::string PortableTitle(const char* source) {
  const char* slash = std::strrchr(source, '\\');
  return slash ? slash + 1 : source;
}

std::string WithRoot(const char* name) { return name[0] == '\\' ? std::string(name) : "\\" + std::string(name); }

}  // namespace

const char kDOSNameRule[] = "8.3, letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~";
const char kWinCENameRule[] = "a path without control characters or / : * ? \" < > |";

int IsDOSPortableFileName(const char* name) { return name && *name && IsDOSFileName(name, false) ? 1 : 0; }

int IsWinCEPortableFileName(const char* name) {
  return name && *name && IsWinCEPathName(WithRoot(name).c_str()) ? 1 : 0;
}

int IsAnyPortableFileName(const char* name) {
  return name && *name && (IsDOSFileName(name, false) || IsWinCEPathName(WithRoot(name).c_str())) ? 1 : 0;
}

int UploadDestinationWith(const char* source, const char* destination, const char* defaultExtension, char* out,
                          int size) {
  if (!source || !destination || !out) return 0;
  char completed[260];
  if (std::strlen(destination) >= sizeof completed) return CopyRuleText(std::string(size + 1, 'x'), out, size);
  std::snprintf(completed, sizeof completed, "%s", destination);
  const std::string title = PortableTitle(source);
  MakeDestinationName(completed, title.c_str(), defaultExtension);
  return CopyRuleText(completed, out, size);
}

int PlainUploadDestination(const char* source, const char* destination, char* out, int size) {
  return UploadDestinationWith(source, destination, nullptr, out, size);
}

int DownloadDestinationWith(const char* source, const char* destination, bool upperName, char* out, int size) {
  if (!source || !destination || !out) return 0;
  char completed[260];
  if (std::strlen(destination) >= sizeof completed) return CopyRuleText(std::string(size + 1, 'x'), out, size);
  std::snprintf(completed, sizeof completed, "%s", destination);
  MakeDestinationName(completed, source, nullptr);
  std::string name = completed;
  if (upperName)
    for (size_t i = 4; i < name.size(); ++i) name[i] = (char)std::toupper((unsigned char)name[i]);
  return CopyRuleText(name, out, size);
}

int PlainDownloadDestination(const char* source, const char* destination, char* out, int size) {
  return DownloadDestinationWith(source, destination, false, out, size);
}
