// Making and removing directories on portables of the standard framing
// (KV510 family, KV-610, WinCE); the directory routines of every family.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/outcome.h"
#include "families/common/listing.h"
#include "platform/support.h"
#include "protocol/exchange.h"

namespace {

// The portable answers a directory command within this time.
constexpr int kDirReplyMs = 15000;

// Sends a directory command; 1 when the portable acknowledged it.
int DirCommand(TAG_CMUCHANNEL* channel, int cmd, const char* dir, const char* doneText, const char* failText) {
  if (!channel || !dir) return 0;
  if (!SendCommCmd(channel, cmd, dir, -1, false)) {
    kv::OutcomeLost(channel, KV_REASON_LINE_BROKEN, "the directory command for \"%s\" could not be sent", dir);
    return 0;
  }
  BYTE reply = 0xFF;
  const int waited = WaitForReply(channel, -1, reply, kDirReplyMs);
  // A late answer to this command is read off, not left for the next one.
  if (waited == KV_WAIT_TIMEOUT) DrainStrayReplies(channel);
  if (waited == KV_WAIT_OK && reply == KV_ACK) {
    kv::OutcomeDone(channel);
    TaskReport(channel, doneText, dir);
    return 1;
  }
  if (waited == KV_WAIT_OK && channel->szNakText[0]) kv::OutcomeAnswer(channel, channel->szNakText);
  {
    std::string said = failText;
    for (char& c : said)
      if (c == '\n') c = ' ';
    char text[600];
    std::snprintf(text, sizeof text, said.c_str(), dir);
    kv::OutcomeFail(channel,
                    waited == KV_WAIT_TIMEOUT ? KV_REASON_TIMEOUT
                    : waited == KV_WAIT_OK    ? KV_REASON_PORTABLE_REFUSED
                                              : KV_REASON_LINE_BROKEN,
                    "%s", text);
  }
  TaskError(channel, failText, dir);
  return 0;
}

}  // namespace

int _MakeDirKV610(TAG_CMUCHANNEL* channel, const char* dir) {
  return DirCommand(channel, PC_MAKEDIR, dir, "Created new directory: \"%s\"", "Create directory \"%s\" failed!");
}

int _RemoveDirKV610(TAG_CMUCHANNEL* channel, const char* dir) {
  return DirCommand(channel, PC_REMOVEDIR, dir, "Removed directory: \"%s\"",
                    "Remove directory \"%s\" failed!\nDirectory must be empty to remove.");
}

const char* PathAfterAddress(const char* path) {
  if (!path) return "";
  return std::strlen(path) > 4 ? path + 4 : "";
}

const char* PathAfterAddressRooted(const char* path) {
  if (!path) return "";
  return std::strlen(path) > 3 ? path + 3 : "";
}

int _NoDiskInfo(TAG_CMUCHANNEL* channel, const char* /*drive*/, std::string& line) {
  line.clear();
  if (channel)
    kv::OutcomeFail(channel, KV_REASON_NOT_SUPPORTED, "a %s has no disk information",
                    GetPortableModelName(channel->nModel));
  return 0;
}
