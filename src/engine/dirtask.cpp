// The listing operation: its queueing function, the listing task and the
// refresh task. The listing routines of the families are in
// families/common/listing.cpp.
#include <cstdio>
#include <cstring>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "base/tasks.h"
#include "engine/families.h"
#include "engine/operations.h"
#include "engine/seek.h"
#include "families/common/listing.h"

int GetPortableDir(TAG_CMUPARAMS* params, const char* path, void* user) {
  if (!params) return 0;
  // The channel keeps the listing path in a 260-byte field: a longer one
  // would be listed cut, that is as another directory.
  if (!path || !FitsNameField(params->hWnd, path)) {
    ChannelLog(params->pChannel, "dir, path too long, not queued\n");
    return 0;
  }
  const bool known = params->pChannel && KvModelGet(*params->pChannel) != 0;
  if (known)
    SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  else
    SubmitTask(params, KVT_AUTOSEEK, AutoSeekTask, "dir autoseek, connect");
  if (TAG_CMUTASK* task = SubmitTask(params, PC_GETDIR, GetPortableDirTask, "get portable directory")) {
    task->lCallerValue = reinterpret_cast<LPARAM>(user);
    snprintf(task->szFirstName, sizeof task->szFirstName, "%s", path);
  }
  KickTaskQueue(params);
  return 0;
}

int GetPortableDirTask(TAG_CMUCHANNEL* channel) {
  if (!channel) return 0;
  TAG_CMUTASK* task = channel->pCurTask;
  const int result = ListPortableDir(channel, task ? task->szFirstName : channel->szPortable);
  kv::OutcomeSettle(channel, task);
  return result;
}

int ListPortableDir(TAG_CMUCHANNEL* channel, const char* path) {
  if (!channel || !path) return 0;
  return RunListing(channel, path, FamilyOps(channel->nModel).list);
}

int RefreshDirTask(TAG_CMUCHANNEL* channel) {
  if (!channel) return 1;
  if (TAG_CMUTASK* task = channel->pCurTask)
    TaskSendMessage(channel, WM_KVCMU, static_cast<WPARAM>(task->nCode), reinterpret_cast<LPARAM>(task));
  channel->bTaskOk = 1;
  return 1;
}
