// The set-portable operation: its queueing function and task handler; the
// routine is the family's (families/kv510/setportable.cpp).
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "outcome/outcome.h"

int SetPortableTask(TAG_CMUCHANNEL* ch) {
  TAG_SETPORTABLEDATA request{};
  if (ch->pCurTask) memcpy(&request, ch->pCurTask->options, sizeof request);
  int result = 0;
  const KvFamilyOps& family = FamilyOps(ch->nModel);
  if (family.setPortable) {
    result = family.setPortable(ch, &request);
    if (!result) MessageBeep(MB_ICONWARNING);
  } else {
    kv::OutcomeFail(ch, KV_REASON_NOT_SUPPORTED, "a %s has no line or clock setting",
                    GetPortableModelName(ch->nModel));
    MessageBeep(MB_ICONWARNING);
  }
  ch->bTaskOk = result == 1;
  ChannelLog(ch, "%s, done, %s\n", ch->pCurTask ? ch->pCurTask->szName : "setup portable",
             result == 1 ? "succeeded" : "failed");
  return result;
}

int IsPortableTime(const char* t) {
  if (!t || strlen(t) != 14) return 0;
  for (int i = 0; i < 14; ++i)
    if (t[i] < '0' || t[i] > '9') return 0;
  auto num = [t](int at, int len) {
    int v = 0;
    for (int i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return 0;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return 0;
  return num(8, 2) < 24 && num(10, 2) < 60 && num(12, 2) < 60 ? 1 : 0;
}

int SetPortable(TAG_CMUPARAMS* params, TAG_SETPORTABLEDATA* request) {
  if (!params || !request) return 0;
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  TAG_CMUTASK* task = SubmitTask(params, KVT_SETPORTABLE, SetPortableTask, "setup portable");
  if (task) {
    snprintf(task->szPortablePath, sizeof task->szPortablePath, "%s", params->szPortable);
    static_assert(sizeof(TAG_SETPORTABLEDATA) <= KV_TASK_OPTIONS_SIZE, "request fits the task options");
    memcpy(task->options, request, sizeof *request);
  }
  KickTaskQueue(params);
  return 1;
}
