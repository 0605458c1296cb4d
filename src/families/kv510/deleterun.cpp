// Deleting a file on a KV510-family portable and starting a program on it:
// one command each, judged by the status byte that leads the portable's data
// reply (0: done; anything else: refused).
#include <string>

#include "base/outcome.h"
#include "platform/support.h"
#include "protocol/exchange.h"

namespace {

// KV-610 and WCE810 portables take rooted paths (and the run command the
// whole portable path); the others a bare path.
bool TakesFullPaths(int model) { return model == KV_MODEL_KV610 || IsWCE810fam(model); }

// Sends cmd with text in its own exchange; 1 when the portable answered with
// status 0 (and the current task is then marked completed).
int StatusCommand(TAG_CMUCHANNEL* channel, int cmd, const std::string& text) {
  BeginExchange(channel);
  int result = 0;
  const bool answered = SendCmdRetry(channel, cmd, text.c_str(), -1, false, true, 1, KV_ETX) != 0;
  if (answered && channel->nReplyLen >= 1 && channel->rxBuf[0] == 0) {
    if (channel->pCurTask) channel->pCurTask->nTaskState = KV_TASK_COMPLETED;
    kv::OutcomeDone(channel);
    result = 1;
  } else if (answered) {
    // A status other than 0: the portable refused (no such file or program).
    kv::OutcomeFail(channel, KV_REASON_PORTABLE_REFUSED, "the portable refused to %s \"%s\" (status %d)",
                    cmd == PC_RUNFILE ? "run" : "delete", text.c_str(),
                    channel->nReplyLen >= 1 ? (int)channel->rxBuf[0] : -1);
  } else {
    kv::OutcomeLost(channel, KV_REASON_TIMEOUT, "the portable did not answer the %s of \"%s\"",
                    cmd == PC_RUNFILE ? "run" : "delete", text.c_str());
  }
  EndExchange(channel);
  return result;
}

}  // namespace

int _DeleteFileKV510(TAG_CMUCHANNEL* channel, const char* name) {
  if (!channel || !name) return 0;
  std::string data = name;
  if (TakesFullPaths(channel->nModel) && data.compare(0, 1, "\\") != 0) data = "\\" + data;
  return StatusCommand(channel, PC_DELETEFILE, data);
}

int _RunFileKV510(TAG_CMUCHANNEL* channel, const char* path) {
  if (!channel || !path) return 0;
  std::string data = path;
  if (!TakesFullPaths(channel->nModel)) data = data.size() > 4 ? data.substr(4) : std::string();
  return StatusCommand(channel, PC_RUNFILE, data);
}
