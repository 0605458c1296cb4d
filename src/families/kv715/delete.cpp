// The delete of the KV715 family, which answers with a text.
#include <cstring>
#include <string>

#include "base/outcome.h"
#include "families/kv715/kv715.h"

namespace {

// The KV715 family answers a delete within this time.
constexpr int kDeleteReplyMs = 2000;

}  // namespace

int _DeleteFileKV715(TAG_CMUCHANNEL* channel, const char* name) {
  if (!channel || !name) return 0;
  CommDelay(channel, FormixInt("TIMING_START", 200), true);
  if (!SendCommCmd(channel, PC_DELETEFILE, name, -1, false)) {
    kv::OutcomeLost(channel, KV_REASON_LINE_BROKEN, "the delete of \"%s\" could not be sent", name);
    return 0;
  }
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
  std::string text;
  if (lf && lf + 1 < data + n) {
    text.assign(reinterpret_cast<const char*>(lf + 1), (size_t)(data + n - lf - 1));
    TaskReport(channel, "%s", text.c_str());
    kv::OutcomeAnswer(channel, text.c_str());
  }
  // The first line says how it went ("OK", "ERR"); the text after it why.
  const std::string status(reinterpret_cast<const char*>(data), lf ? (size_t)(lf - data) : (size_t)n);
  if (status.compare(0, 2, "OK") == 0)
    kv::OutcomeDone(channel);
  else
    kv::OutcomeFail(channel, KV_REASON_PORTABLE_ANSWER, "%s", text.empty() ? status.c_str() : text.c_str());
  if (channel->pCurTask) channel->pCurTask->nTaskState = KV_TASK_COMPLETED;
  return 1;
}
