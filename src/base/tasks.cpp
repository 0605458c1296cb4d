// Task submission: queueing a task record on a thread channel and releasing
// the queue to its worker (engine/threadchannel.cpp runs it).
#include "base/tasks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "base/taskqueue.h"
#include "platform/clock.h"

namespace {

std::atomic<int> gLastTaskId{0};

// The record handed back for an ignored submission: never queued, one per
// thread so that callers on several threads may fill it at once.
thread_local TAG_CMUTASK tDummyTask;

void CopyText(char* target, size_t size, const char* source) {
  if (!size) return;
  snprintf(target, size, "%s", source ? source : "");
}

TAG_CMUTASK* IgnoredTask() {
  tDummyTask = TAG_CMUTASK{};
  return &tDummyTask;
}

}  // namespace

int LastSubmittedTaskId() { return gLastTaskId.load(); }

void ParamsLog(const TAG_CMUPARAMS* params, const char* format, ...) {
  CAppLogfile* log = params && params->pLog ? params->pLog : _gLog;
  if (!log) return;
  va_list args;
  va_start(args, format);
  log->vdump(format, args);
  va_end(args);
}

void SetChannelCurrentTask(TAG_CMUCHANNEL* channel, TAG_CMUTASK* task) {
  TAG_CMUPARAMS* params = channel->pParams;
  if (params && params->csQueue) {
    QueueGuard lock(params->csQueue->m);
    channel->pCurTask = task;
  } else {
    channel->pCurTask = task;
  }
}

int VerifyCPS(TAG_CMUPARAMS* params, const char* /*label*/) {
  if (!params || !params->pChannel) return 0;
  if (KvFlagGet(params->pChannel->bAbort) || KvFlagGet(params->bInvalid)) return 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------
TAG_CMUTASK* SubmitTask(TAG_CMUPARAMS* params, int code, KvTaskRoutine routine, const char* name) {
  if (!params) return nullptr;
  if (!params->csQueue || !params->pQueue) return IgnoredTask();
  QueueGuard lock(params->csQueue->m);
  const TAG_CMUTASK* running = params->pChannel ? params->pChannel->pCurTask : nullptr;
  if (running) {
    if (code == KVT_AUTOSEEK2) {
      ParamsLog(params, "ignore autoseek task\n");
      return IgnoredTask();
    }
    if (running->nCode == KVT_POLL) {
      ParamsLog(params, "ignore task because of polling, task: %s\n", name ? name : "");
      return IgnoredTask();
    }
  }
  if (!params->pQueue->tasks.empty() && code == KVT_AUTOSEEK2) {
    ParamsLog(params, "ignore autoseek task\n");
    return IgnoredTask();
  }
  auto* task = new TAG_CMUTASK{};
  task->nId = ++gLastTaskId;
  task->nCode = code;
  task->dwSubmitted = GetTickCount();
  task->bNeedsPrevious = 1;
  task->pRoutine = routine;
  CopyText(task->szName, sizeof task->szName, name);
  params->pQueue->tasks.push_back(task);
  ParamsLog(params, "submit new task %d, %s\n", task->nId, task->szName);
  return task;
}

void KickTaskQueue(TAG_CMUPARAMS* params) {
  if (!params || !params->csQueue || !params->pQueue || !params->hEvent) return;
  {
    QueueGuard lock(params->csQueue->m);
    KvTaskList* q = params->pQueue;
    // Of a run of refreshes with the same caller value only the newest
    // works; the earlier ones lose their routine.
    const TAG_CMUTASK* newer = nullptr;
    for (auto it = q->tasks.rbegin(); it != q->tasks.rend(); ++it) {
      TAG_CMUTASK* t = *it;
      if (!IsRefresh(t->nCode)) continue;
      if (newer && newer->lCallerValue == t->lCallerValue && t->pRoutine) {
        ParamsLog(params, "discard redundant task %d, %s\n", t->nId, t->szName);
        t->pRoutine = nullptr;
      }
      newer = t;
    }
    q->published = q->tasks.size();
  }
  params->hEvent->Set();
}
