// Directory and file maintenance: making and removing directories on
// portables of the standard framing (KV510 family, KV-610, WinCE), each as a
// connection check, the operation and a refresh of the host's view; and the
// delete of the KV715 family, which answers with a text.
#include <cstring>
#include <string>

#include "internal.h"
#include "outcome/outcome.h"

namespace {

// The portable answers a directory command within this time.
constexpr int kDirReplyMs = 15000;
// The KV715 family answers a delete within this time.
constexpr int kDeleteReplyMs = 2000;

int QueueDirTask(TAG_CMUPARAMS* params, const char* path, int code, KvTaskRoutine routine, const char* name) {
  char prefix[8] = "";
  if (!params || !path || !GetPortablePath(path, prefix)) return 0;
  if (std::strlen(path) >= sizeof(TAG_CMUTASK::szSecondName)) return 0;  // would be cut into another name
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  if (TAG_CMUTASK* task = SubmitTask(params, code, routine, name)) {
    CopyTextField(task->szPortablePath, sizeof task->szPortablePath, prefix);
    CopyTextField(task->szSecondName, sizeof task->szSecondName, path);
  }
  if (TAG_CMUTASK* refresh = SubmitTask(params, KVN_REFRESH_DIR, RefreshDirTask, "refresh dir")) {
    refresh->nCode = KVN_REFRESH_DIR;
    refresh->lCallerValue = 0;
    CopyTextField(refresh->szFirstName, sizeof refresh->szFirstName, path);
  }
  KickTaskQueue(params);
  return 1;
}

// The task's directory on the wire: the path without its address (a WinCE
// portable keeps the leading backslash).
std::string WireDir(const TAG_CMUCHANNEL* channel) {
  const char* path = channel->pCurTask ? channel->pCurTask->szSecondName : "";
  const size_t cut = IsWCE810fam(channel->nModel) ? 3 : 4;
  return std::strlen(path) > cut ? std::string(path + cut) : std::string();
}

int RunDirTask(TAG_CMUCHANNEL* channel, int (*routine)(TAG_CMUCHANNEL*, const char*)) {
  if (!channel) return 0;
  const bool asked = !IsKV715fam(channel->nModel) && (IsKV510fam(channel->nModel) || IsWCE810fam(channel->nModel));
  if (!asked)
    kv::OutcomeFail(channel, KV_REASON_NOT_SUPPORTED, "a %s has no folders to make or remove",
                    GetPortableModelName(channel->nModel));
  kv::OutcomeName(channel, channel->pCurTask ? channel->pCurTask->szSecondName : "");
  int result = asked ? routine(channel, WireDir(channel).c_str()) : 0;
  channel->bTaskOk = result == 1 ? 1 : 0;
  ChannelLog(channel, "%s, done, %s\n", channel->pCurTask ? channel->pCurTask->szName : "",
             result == 1 ? "succeeded" : "failed");
  return result;
}

// Sends a directory command; 1 when the portable acknowledged it.
int DirCommand(TAG_CMUCHANNEL* channel, int cmd, const char* dir, const char* doneText, const char* failText) {
  if (!channel || !dir) return 0;
  if (!SendCommCmd(channel, cmd, dir, -1, false)) return 0;
  BYTE reply = 0xFF;
  const int waited = WaitForReply(channel, -1, reply, kDirReplyMs);
  if (waited == KV_WAIT_OK && reply == KV_ACK) {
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

int MakePortableDir(TAG_CMUPARAMS* params, const char* path) {
  return QueueDirTask(params, path, PC_MAKEDIR, MakePortableDirTask, "make portable directory");
}

int RemovePortableDir(TAG_CMUPARAMS* params, const char* path) {
  return QueueDirTask(params, path, PC_REMOVEDIR, RemovePortableDirTask, "remove portable directory");
}

int MakePortableDirTask(TAG_CMUCHANNEL* channel) { return RunDirTask(channel, _MakeDirKV610); }

int RemovePortableDirTask(TAG_CMUCHANNEL* channel) { return RunDirTask(channel, _RemoveDirKV610); }

int _MakeDirKV610(TAG_CMUCHANNEL* channel, const char* dir) {
  return DirCommand(channel, PC_MAKEDIR, dir, "Created new directory: \"%s\"", "Create directory \"%s\" failed!");
}

int _RemoveDirKV610(TAG_CMUCHANNEL* channel, const char* dir) {
  return DirCommand(channel, PC_REMOVEDIR, dir, "Removed directory: \"%s\"",
                    "Remove directory \"%s\" failed!\nDirectory must be empty to remove.");
}

int _DeleteFileKV715(TAG_CMUCHANNEL* channel, const char* name) {
  if (!channel || !name) return 0;
  CommDelay(channel, FormixInt("TIMING_START", 200), true);
  if (!SendCommCmd(channel, PC_DELETEFILE, name, -1, false)) return 0;
  // The answer is text without an end byte: whatever came counts.
  BYTE reply = 0xFF;
  WaitForReply(channel, -1, reply, kDeleteReplyMs);
  const int n = channel->nReplyLen;
  if (n <= 0) {
    kv::OutcomeFail(channel, KV_REASON_TIMEOUT, "the portable did not answer the delete of \"%s\"", name);
    return 0;
  }
  const BYTE* data = channel->rxBuf;
  const BYTE* lf = static_cast<const BYTE*>(std::memchr(data, 0x0A, (size_t)n));
  if (lf && lf + 1 < data + n) {
    std::string text(reinterpret_cast<const char*>(lf + 1), (size_t)(data + n - lf - 1));
    TaskReport(channel, "%s", text.c_str());
    kv::OutcomeAnswer(channel, text.c_str());
  }
  // The first line says how it went ("OK", "ERR"); the text after it why.
  const std::string status(reinterpret_cast<const char*>(data), lf ? (size_t)(lf - data) : (size_t)n);
  if (status.compare(0, 2, "OK") == 0) {
    kv::OutcomeDone(channel);
  } else {
    const std::string said = lf && lf + 1 < data + n ? std::string(reinterpret_cast<const char*>(lf + 1), (size_t)(data + n - lf - 1)) : status;
    kv::OutcomeFail(channel, KV_REASON_PORTABLE_ANSWER, "%s", said.c_str());
  }
  if (channel->pCurTask) channel->pCurTask->nTaskState = KV_TASK_COMPLETED;
  return 1;
}
