// The disk and program information operations: their queueing functions and
// task handlers. The KV-610 disk routines are in families/kv510/devinfo.cpp.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/tasks.h"
#include "engine/families.h"
#include "engine/operations.h"
#include "engine/seek.h"
#include "families/kv510/kv510.h"

namespace {

const char kDiskInfoFailed[] = "Retrieve disk info failed!";

void LogTaskEnd(TAG_CMUCHANNEL* ch, const char* fallback, int result) {
  ch->bTaskOk = result == 1;
  ChannelLog(ch, "%s, done, %s\n", ch->pCurTask ? ch->pCurTask->szName : fallback,
             result == 1 ? "succeeded" : "failed");
}

// The file name part of a name: after the last '/' or '\'.
const char* FileNamePart(const char* name) {
  const char* part = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') part = p + 1;
  return part;
}

}  // namespace

int GetPortableDeviceInfoTask(TAG_CMUCHANNEL* ch) {
  TaskStatus0(ch, "Retrieving disk info...");
  const char* path = ch->pCurTask ? ch->pCurTask->szPortablePath : "";
  char drive[2] = {strlen(path) > 4 ? path[4] : '\0', 0};
  std::string line;
  // A family without the routine (WinCE, KV715) is not asked.
  const KvFamilyOps& family = FamilyOps(ch->nModel);
  const bool asked = family.diskInfo != nullptr;
  ch->szNakText[0] = 0;  // a refusal's text is this request's answer only
  int result = asked ? family.diskInfo(ch, drive, line) : 0;
  if (result) {
    kv::OutcomeDone(ch);
    SendDiskLine(ch, KVN_DISK_LINE, line);
  } else if (asked && ch->szNakText[0]) {
    // The portable said why ("No such disk").
    kv::OutcomeAnswer(ch, ch->szNakText);
    kv::OutcomeFail(ch, KV_REASON_PORTABLE_ANSWER, "%s: %s", kDiskInfoFailed, ch->szNakText);
    TaskError(ch, "%s", kDiskInfoFailed);
  } else if (asked) {
    kv::OutcomeLost(ch, KV_REASON_PORTABLE_REFUSED, "%s", kDiskInfoFailed);
    TaskError(ch, "%s", kDiskInfoFailed);
  } else {
    kv::OutcomeFail(ch, KV_REASON_NOT_SUPPORTED, "a %s has no disk information", GetPortableModelName(ch->nModel));
  }
  LogTaskEnd(ch, "get portable info", result);
  kv::OutcomeSettle(ch, ch->pCurTask);
  return result;
}

int GetPortableInfoTask(TAG_CMUCHANNEL* ch) {
  TaskStatus0(ch, "Retrieving portable info...");
  const KvFamilyOps& family = FamilyOps(ch->nModel);
  if (family.programInfo) family.programInfo(ch);
  // The version line is only a remark: the task never counts as done, so
  // the work queued behind it for the same pass is dropped.
  LogTaskEnd(ch, "get portable info (KV-310)", 0);
  return 0;
}

int GetPortableDeviceInfo(TAG_CMUPARAMS* params, const char* path) {
  if (!params) return 0;
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  TAG_CMUTASK* task = SubmitTask(params, 0, GetPortableDeviceInfoTask, "get portable info");
  if (task) snprintf(task->szPortablePath, sizeof task->szPortablePath, "%s", path ? path : "");
  KickTaskQueue(params);
  return 0;
}

int GetPortableInfo(TAG_CMUPARAMS* params, const char* file) {
  if (!params) return 0;
  int model = params->pChannel ? KvModelGet(*params->pChannel) : 0;
  if (!FamilyOps(model).programInfo) return 1;
  const char* name = FileNamePart(file ? file : "");
  if (strcasecmp(name, "MAIN.EXE") != 0) return 1;
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  TAG_CMUTASK* task = SubmitTask(params, KVT_TRANSFER, GetPortableInfoTask, "get portable info (KV-310)");
  if (task) snprintf(task->szPortablePath, sizeof task->szPortablePath, "%s", name);
  KickTaskQueue(params);
  return 0;
}
