// The set-portable operation: its queueing function and task handler; the
// routine is the family's (families/kv510/setportable.cpp).
#include <cstdio>
#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/tasks.h"
#include "engine/families.h"
#include "engine/operations.h"
#include "engine/seek.h"

// Carries a line or clock request from the host to the portable in two steps. SetPortable checks
// it, queues an AutoSeek2 check and then the task, with the request copied into the task's
// options. SetPortableTask later copies it out, runs the family's setPortable and settles the
// outcome.
int SetPortableTask(TAG_CMUCHANNEL* ch) {
  TAG_SETPORTABLEDATA request{};
  // With no current task the request stays all zero.
  if (ch->pCurTask) memcpy(&request, ch->pCurTask->options, sizeof request);
  int result = 0;
  const KvFamilyOps& family = FamilyOps(ch->nModel);
  if (family.setPortable) {
    result = family.setPortable(ch, &request);
    if (!result) MessageBeep(MB_ICONWARNING);
  } else {
    kv::OutcomeFail(ch, KV_REASON_NOT_SUPPORTED, "a %s has no line or clock setting", GetPortableModelName(ch->nModel));
    MessageBeep(MB_ICONWARNING);
  }
  ch->bTaskOk = result == 1;
  kv::OutcomeSettle(ch, ch->pCurTask);
  ChannelLog(ch, "%s, done, %s\n", ch->pCurTask ? ch->pCurTask->szName : "setup portable",
             result == 1 ? "succeeded" : "failed");
  return result;
}

int SetPortable(TAG_CMUPARAMS* params, TAG_SETPORTABLEDATA* request) {
  if (!params || !request) return 0;
  if (request->bSetTime) {
    // The time may fill szTime with no terminator, so the length is bounded before a C string is
    // made.
    const std::string t(request->szTime, strnlen(request->szTime, sizeof request->szTime));
    if (!KvIsPortableTime(t.c_str())) return 0;
  }
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  TAG_CMUTASK* task = SubmitTask(params, KVT_SETPORTABLE, SetPortableTask, "setup portable");
  if (task) {
    snprintf(task->szPortablePath, sizeof task->szPortablePath, "%s", params->szPortable);
    static_assert(sizeof(TAG_SETPORTABLEDATA) <= KV_TASK_OPTIONS_SIZE, "request fits the task options");
    // Copied by value, so the caller's request need not outlive this call.
    memcpy(task->options, request, sizeof *request);
  }
  KickTaskQueue(params);
  return 1;
}
