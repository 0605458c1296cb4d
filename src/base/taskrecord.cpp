// Task-record helpers shared by the operations and the family routines: the
// name fields, the option words, the task state of a transfer's end, the
// destination-name rule and the transfer statistics.
#include "base/taskrecord.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/outcome.h"
#include "platform/support.h"

namespace {

// The file name after the last '/' (PC names) or '\' (portable names).
std::string TitleOf(const char* path) {
  const char* title = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') title = p + 1;
  return title;
}

}  // namespace

bool HasTransferOption(const char* options, const char* word) {
  return options && std::strstr(options, word) != nullptr;
}

void CopyTextField(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text ? text : ""); }

void SetCurrentTaskState(TAG_CMUCHANNEL* channel, int state) {
  if (channel && channel->pCurTask) channel->pCurTask->nTaskState = state;
}

int CanceledTransferResult(TAG_CMUCHANNEL* channel) {
  if (KvFlagGet(channel->bStopTask)) {
    kv::OutcomeCancel(channel);
    SetCurrentTaskState(channel, KV_TASK_CANCELED);
    return 1;
  }
  // A failure said before the cancel stands; a shutdown (bCancel) is a stop
  // on request too.
  kv::OutcomeLost(channel, KV_REASON_OTHER, nullptr);
  SetCurrentTaskState(channel, KV_TASK_FAILED);
  return 0;
}

// A folder destination ("A::\", "A::\DATA\", "/home/me/in/") gets the
// source's file name; then a name without extension gets defaultExtension.
// destination must hold 260 characters; a completed name that would not fit
// is left as it was (the later name checks refuse a folder name).
int MakeDestinationName(char* destination, const char* source, const char* defaultExtension) {
  if (!destination) return 1;
  std::string completed = destination;
  if (IsFolderName(destination) && source) completed += TitleOf(source);
  if (defaultExtension) {
    char extension[260] = "";
    GetExtentionName(TitleOf(completed.c_str()).c_str(), extension);
    if (extension[0] == 0) completed += defaultExtension;
  }
  if (completed.size() < 260) std::memcpy(destination, completed.c_str(), completed.size() + 1);
  return 1;
}

void ReportTransferStatistics(TAG_CMUCHANNEL* channel, DWORD elapsed, long long lineBytes, long long fileBytes) {
  if (!channel->bReportCtrl) return;
  DWORD t = elapsed ? elapsed : 1;
  TaskReport(channel, "total time: %s second\n", fns((elapsed + 500) / 1000).c_str());
  TaskReport(channel, "speed: %s bytes/second\n", fns((long long)(lineBytes * 1000.0 / t)).c_str());
  TaskReport(channel, "-total packets= %s\n", fns(channel->nPacketNo).c_str());
  TaskReport(channel, "-total send= %s\n", fns(channel->nBytesSent).c_str());
  TaskReport(channel, "-total rcv= %s\n", fns(channel->nBytesReceived).c_str());
  TaskReport(channel, "-total retries= %d\n", channel->nRetriesTotal);
  TaskReport(channel, "-efficiency= %d %%\n", lineBytes > 0 ? (int)(fileBytes * 100 / lineBytes) : 0);
  TaskReport(channel, "-collisions= %d\n", channel->nPaced);
  TaskReport(channel, "-slim size= %d\n", (int)channel->dwAvgExchange);
}

// Names go into the task record's 260-character fields; a longer name would
// be cut into another file's name, so it is refused, and the host is told.
bool FitsNameField(HWND hWnd, const char* text) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  constexpr size_t kField = sizeof(TAG_CMUTASK::szFirstName);
  if (length < kField) return true;
  _TaskError(hWnd, "Name too long (%zu characters, at most %zu): \"%.60s...\"", length, kField - 1, text);
  return false;
}
