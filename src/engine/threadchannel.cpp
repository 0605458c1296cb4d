// The thread channel: one port, one portable, a queue of task records and a
// worker thread that runs them one after the other on the channel.
//
// Submission rules: an "autoseek2" check is ignored while a task runs or
// waits, and everything is ignored while a poll runs. The worker groups the
// tasks queued before a pass starts into that pass; within a pass a failed
// task drops the following tasks that need their predecessor, and a cancelled
// batch drops the rest of the pass.
//
// A task becomes visible to the worker only with the KickTaskQueue that
// follows its submission, so that the submitting thread fills in the record's
// parameters before the worker reads them.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/notify.h"
#include "base/outcome.h"
#include "base/taskqueue.h"
#include "base/taskrecord.h"
#include "base/tasks.h"
#include "engine/seek.h"
#include "engine/tasks.h"
#include "platform/support.h"
#include "protocol/exchange.h"

// ---------------------------------------------------------------------------
// The opaque objects of a thread channel.
// ---------------------------------------------------------------------------
struct KvThread {
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;  // the worker has left its loop and touches nothing more
  bool orphaned = false;  // DeleteThreadChannel gave up waiting: the worker frees the record
  // The channel's own question hook (SetChannelQuestionHook), under hookLock.
  std::mutex hookLock;
  KvMessageBoxHook hook = nullptr;
  void* hookUser = nullptr;
};

namespace {

// The calling thread's nice value before the library raised its priority;
// whether it did. A thread is raised once, however many thread channels it
// creates.
thread_local bool tRaised = false;
thread_local int tNormalNice = 0;

id_t ThisThread() { return static_cast<id_t>(syscall(SYS_gettid)); }

// The worker's question hook: the channel's, where it has one.
int ChannelQuestion(const char* text, UINT type, void* user) {
  auto* worker = static_cast<KvThread*>(user);
  KvMessageBoxHook hook;
  void* hookUser;
  {
    std::lock_guard<std::mutex> lock(worker->hookLock);
    hook = worker->hook;
    hookUser = worker->hookUser;
  }
  return hook ? hook(text, type, hookUser) : 0;
}

// Above-normal priority (nice one step lower) for the calling thread where
// the system allows it, once.
void RaiseCallerPriority() {
  if (tRaised) return;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, ThisThread());
  if (nice == -1 && errno != 0) return;
  tNormalNice = nice;
  tRaised = true;
  setpriority(PRIO_PROCESS, ThisThread(), nice - 1);
}

// The nice value of normal priority for threads the calling thread starts.
int NormalNice() {
  if (tRaised) return tNormalNice;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, ThisThread());
  return nice == -1 && errno != 0 ? 0 : nice;
}

// A system short of threads or memory for the moment (many processes at
// once) refuses a new thread with EAGAIN: the worker's start is asked again
// this many times, this long apart, before the thread channel fails.
constexpr int kWorkerStartAttempts = 40;
constexpr int kWorkerStartPauseMs = 50;
std::atomic<int> gFailWorkerStarts{0};

constexpr int kWorkerWaitMs = 1000;
constexpr int kDeleteWaitMs = 30000;
// A busy channel being deleted has this long to end its task on the
// portable; then its line is broken off (every send, wait and pause ends at
// once; PC destinations stay as they were) and the worker comes back.
constexpr int kDeleteGraceMs = 1000;

void FlushLog(const TAG_CMUPARAMS* params) {
  CAppLogfile* log = params->pLog ? params->pLog : _gLog;
  if (log) log->_flush();
}

void CopyText(char* target, size_t size, const char* source) {
  if (!size) return;
  snprintf(target, size, "%s", source ? source : "");
}

// Frees everything of a thread channel whose worker has ended (or never ran).
void DestroyThreadChannel(TAG_CMUPARAMS* params) {
  if (params->csQueue && params->pQueue) {
    QueueGuard lock(params->csQueue->m);
    for (TAG_CMUTASK* t : params->pQueue->tasks) delete t;
    params->pQueue->tasks.clear();
    params->pQueue->published = 0;
  }
  delete params->pQueue;
  params->pQueue = nullptr;
  kv::OutcomeForget(params, params->pChannel);
  if (params->pChannel) CloseChannel(params);
  delete params->hEvent;
  params->hEvent = nullptr;
  delete params->csQueue;
  params->csQueue = nullptr;
  delete params->pWorker;
  params->pWorker = nullptr;
  delete params;
}

// Takes the earliest released task into the channel's pCurTask; null when
// none is released.
TAG_CMUTASK* TakeTask(TAG_CMUPARAMS* params) {
  QueueGuard lock(params->csQueue->m);
  KvTaskList* q = params->pQueue;
  if (q->tasks.empty() || q->published == 0) return nullptr;
  TAG_CMUTASK* t = q->tasks.front();
  q->tasks.pop_front();
  --q->published;
  params->pChannel->pCurTask = t;
  return t;
}

// With postEnd, the end notice goes out in the same step: whoever finds the
// channel idle finds the notice already queued, and the host that handles
// the notice finds the channel without a current task.
void FinishTask(TAG_CMUPARAMS* params, TAG_CMUTASK* task, bool postEnd = false) {
  QueueGuard lock(params->csQueue->m);
  if (postEnd) kv::OutcomePush(params, kv::OutcomeFinish(params->pChannel, task));
  delete task;
  params->pChannel->pCurTask = nullptr;
  if (postEnd) TaskPostMessage(params->pChannel, WM_KVCMU, KVN_TASK_END, reinterpret_cast<LPARAM>(params));
}

void PostSignal(TAG_CMUCHANNEL* ch, LPARAM value) { TaskPostMessage(ch, WM_KVCMU, KVN_BATCH_SIGNAL, value); }

// Runs the tasks queued before the pass began; false when the worker must
// stop at once.
void RunPass(TAG_CMUPARAMS* params) {
  TAG_CMUCHANNEL* ch = params->pChannel;
  const int lastIdAtStart = LastSubmittedTaskId();
  KvFlagSet(ch->bCancelBatch, 0);
  {
    QueueGuard lock(params->csQueue->m);
    ch->bTaskOk = 1;
  }
  while (!KvFlagGet(params->bShutdown) && !KvFlagGet(ch->bAbort) && VerifyCPS(params, "worker")) {
    KvFlagSet(ch->bStopTask, 0);
    TAG_CMUTASK* task = TakeTask(params);
    if (!task) return;
    ParamsLog(params,
              "\n\n- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -\n"
              "===exec task %d, %s\n\n",
              task->nId, task->szName);
    if (IsRefresh(task->nCode) && KvFlagGet(params->bSkipRefresh)) {
      ParamsLog(params, "ignore dir-refresh task\n");
    } else if (task->nId > lastIdAtStart) {
      // Queued while this pass ran: it starts the next pass.
      QueueGuard lock(params->csQueue->m);
      params->pQueue->tasks.push_front(task);
      ++params->pQueue->published;
      ch->pCurTask = nullptr;
      return;
    } else if (KvFlagGet(ch->bCancelBatch)) {
      ParamsLog(params, "task %d [%s] dropped because cancel of batch!\n", task->nId, task->szName);
      if (task->lCompletion) PostSignal(ch, task->lCompletion);
    } else if (!task->pRoutine) {
      ParamsLog(params, "task %d [%s] with NULL function\n", task->nId, task->szName);
      if (task->nCode == KVN_BATCH_SIGNAL) PostSignal(ch, task->lCompletion);
      if (task->nCode == KVN_STATUS1) TaskStatus1(ch, "%s", task->szName);
    } else if (ch->nModel == 0 && task->nCode != KVT_AUTOSEEK) {
      ParamsLog(params, "task %d [%s] dropped because no connection!\n", task->nId, task->szName);
    } else if (task->bNeedsPrevious && !ch->bTaskOk) {
      ParamsLog(params, "task %d [%s] dropped because previous one failed!\n", task->nId, task->szName);
    } else {
      TaskPostMessage(ch, WM_KVCMU, KVN_TASK_START, reinterpret_cast<LPARAM>(params));
      task->szPortablePath[0] = params->szPortable[0];
      {
        QueueGuard lock(params->csQueue->m);
        ch->bTaskOk = 0;
      }
      kv::ResetProgressTally();
      kv::OutcomeBegin(ch);
      NoteTaskStart(ch, task->nCode);
      task->pRoutine(ch);
      ParamsLog(params, "\n\n===end task %d, %s\n\n", task->nId, task->szName);
      // The task is off the channel when the host hears of its end: a
      // request queued on that notice finds the channel idle, and its
      // reconnection check is not ignored as if a task were still running.
      FinishTask(params, task, true);
      task = nullptr;
      FlushLog(params);
    }
    if (task) FinishTask(params, task);
  }
}

// The worker's end: frees the record itself when DeleteThreadChannel has
// stopped waiting for it.
void WorkerFinished(TAG_CMUPARAMS* params) {
  KvThread* worker = params->pWorker;
  bool orphaned;
  {
    std::lock_guard<std::mutex> lock(worker->m);
    worker->finished = true;
    orphaned = worker->orphaned;
  }
  worker->cv.notify_all();
  if (orphaned) DestroyThreadChannel(params);
}

TAG_CMUPARAMS* OpenThreadChannelRecord(HWND hWnd, const char* portName, const char* portablePath, CAppLogfile* log,
                                       bool connect) {
  if (!portName || !portablePath) return nullptr;
  auto* params = new TAG_CMUPARAMS{};
  params->pLog = log;
  ParamsLog(params, "create cps= %X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
  params->hWnd = hWnd;
  CopyText(params->szPort, sizeof params->szPort, portName);
  CopyText(params->szAutoSeekPath, sizeof params->szAutoSeekPath, GetAutoSeekSettingPath(portName).c_str());
  CopyText(params->szComPortPath, sizeof params->szComPortPath, GetComPortSettingPath(portName).c_str());
  if (!GetPortablePath(portablePath, params->szPortable) || !SetupThreadChannel(params)) {
    DestroyThreadChannel(params);
    return nullptr;
  }
  params->pWorker = new KvThread;
  KvFlagSet(params->bRunning, 1);
  for (int attempt = 1;; ++attempt) {
    try {
      if (gFailWorkerStarts.load() > 0 && gFailWorkerStarts.fetch_sub(1) > 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      // A new thread inherits its creator's raised priority; the worker runs
      // at normal priority.
      params->pWorker->thread = std::thread([params, worker = params->pWorker, nice = NormalNice()] {
        setpriority(PRIO_PROCESS, ThisThread(), nice);
        kv::SetThreadQuestionHook(ChannelQuestion, worker);
        TaskThreadChannel(params);
      });
      break;
    } catch (const std::system_error& e) {
      const bool again = e.code() == std::errc::resource_unavailable_try_again && attempt < kWorkerStartAttempts;
      ParamsLog(params, "worker thread not started: %s%s\n", e.what(), again ? ", asked again" : "");
      if (again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerStartPauseMs));
        continue;
      }
      _TaskError(hWnd, "Start worker thread failed: %s", e.what());
      KvFlagSet(params->bRunning, 0);
      DestroyThreadChannel(params);
      return nullptr;
    }
  }
  if (connect) AutoSeek(params);
  return params;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and shutdown
// ---------------------------------------------------------------------------
TAG_CMUPARAMS* CreateThreadChannel(HWND hWnd, const char* portName, const char* portablePath, CAppLogfile* log) {
  return OpenThreadChannelRecord(hWnd, portName, portablePath, log, true);
}

void KvFailWorkerStarts(int count) { gFailWorkerStarts = count; }

TAG_CMUPARAMS* OpenThreadChannel(HWND hWnd, const char* portName, const char* portablePath, CAppLogfile* log) {
  return OpenThreadChannelRecord(hWnd, portName, portablePath, log, false);
}

int SetupThreadChannel(TAG_CMUPARAMS* params) {
  if (!params) return 0;
  RaiseCallerPriority();

  if (!params->csQueue) params->csQueue = new KvLock;
  if (!params->hEvent) params->hEvent = new KvEvent;
  KvFlagSet(params->bShutdown, 0);
  if (!params->pQueue) params->pQueue = new KvTaskList;

  const CString modelName = theReg ? theReg->GetString(params->szAutoSeekPath, "PORTABLE_MODEL", "") : CString();
  const int model = GetPortableModelID(modelName.c_str());
  TAG_CMUCHANNEL* ch = OpenChannel(params->hWnd, params->szPortable, model);
  if (!ch) {
    _TaskError(params->hWnd, "Open channel failed!");
    return 0;
  }
  params->pChannel = ch;
  ParamsLog(params, "create chn= %X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(ch)));
  ch->pParams = params;
  ch->pLog = params->pLog;
  auto setting = [](const char* key) -> BYTE { return theReg && theReg->GetInt("Settings", key, 0) ? 1 : 0; };
  ch->bLogAll = setting("LOG_ALL");
  ch->bLogSeek = setting("LOG_AUTOSEEK");
  ch->bLogDir = setting("LOG_GETDIR");
  ch->bLogPacket = setting("LOG_PACKET");
  const char* name = GetPortableModelName(static_cast<unsigned>(model));
  ParamsLog(params, "channel model: [%s]\n", name ? name : "");
  ParamsLog(params, "channel address: [%s]\n\n", params->szPortable);
  return GetCommMedia(ch, 180000);
}

int ShutdownThreadChannel(TAG_CMUPARAMS* params) {
  if (!params) return 0;
  KvFlagSet(params->bShutdown, 1);
  if (TAG_CMUCHANNEL* ch = params->pChannel) {
    EndExchange(ch);
    RaiseChannelFlag(ch, ch->bCancel);
    RaiseChannelFlag(ch, ch->bStopTask);
    RaiseChannelFlag(ch, ch->bCancelBatch);
  }
  if (params->hEvent) params->hEvent->Set();
  return 1;
}

int StopChannelTask(TAG_CMUPARAMS* params) {
  if (!params || !params->pChannel) return 0;
  RaiseChannelFlag(params->pChannel, params->pChannel->bStopTask);
  return 1;
}

int DeleteThreadChannelWait(TAG_CMUPARAMS* params, int waitMs) {
  if (!params) return 0;
  if (!KvFlagGet(params->bShutdown)) ShutdownThreadChannel(params);
  if (KvThread* worker = params->pWorker) {
    std::unique_lock<std::mutex> lock(worker->m);
    const int grace = std::min(waitMs, kDeleteGraceMs);
    bool ended = worker->cv.wait_for(lock, std::chrono::milliseconds(grace), [worker] { return worker->finished; });
    if (!ended) {
      if (TAG_CMUCHANNEL* ch = params->pChannel) {
        ParamsLog(params, "thread-channel busy at its deletion: the line is broken off\n");
        RaiseChannelFlag(ch, ch->bAbort);
      }
      ended =
          worker->cv.wait_for(lock, std::chrono::milliseconds(waitMs - grace), [worker] { return worker->finished; });
    }
    if (!ended) {
      // The worker is stuck in a task (a host that does not answer a
      // synchronous message, a line that does not return): leave the record
      // to it; it frees everything when it ends. Nothing here touches the
      // record once the lock is released.
      ParamsLog(params, "thread-channel still running, released when it ends\n");
      worker->thread.detach();
      worker->orphaned = true;
      return 1;
    }
    lock.unlock();
    if (worker->thread.joinable()) worker->thread.join();
  }
  DestroyThreadChannel(params);
  return 1;
}

int DeleteThreadChannel(TAG_CMUPARAMS* params) { return DeleteThreadChannelWait(params, kDeleteWaitMs); }

int SetChannelQuestionHook(TAG_CMUPARAMS* params, KvMessageBoxHook hook, void* user) {
  if (!params || !params->pWorker) return 0;
  std::lock_guard<std::mutex> lock(params->pWorker->hookLock);
  params->pWorker->hook = hook;
  params->pWorker->hookUser = user;
  return 1;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------
int GetTasksNum(TAG_CMUPARAMS* params) {
  if (!params || !params->csQueue || !params->pQueue) return 0;
  QueueGuard lock(params->csQueue->m);
  return static_cast<int>(params->pQueue->tasks.size());
}

BOOL IsChannelBusy(TAG_CMUPARAMS* params) {
  if (!params || !params->pChannel || !params->pQueue || !params->csQueue) return 0;
  if (KvFlagGet(params->pChannel->bAbort) || !KvFlagGet(params->bRunning)) return 0;
  QueueGuard lock(params->csQueue->m);
  return params->pChannel->pCurTask != nullptr || !params->pQueue->tasks.empty();
}

// ---------------------------------------------------------------------------
// The worker
// ---------------------------------------------------------------------------
void TaskThreadChannel(TAG_CMUPARAMS* params) {
  TAG_CMUCHANNEL* ch = params->pChannel;
  ParamsLog(params, "thread-channel start running\n\n");
  KvFlagSet(params->bRunning, 1);
  params->hEvent->Wait(kWorkerWaitMs);
  bool shutdown = false;
  while (VerifyCPS(params, "worker")) {
    if (KvFlagGet(params->bShutdown)) {
      shutdown = true;
      break;
    }
    if (KvFlagGet(ch->bAbort)) break;
    RunPass(params);
    if (KvFlagGet(params->bShutdown)) {
      shutdown = true;
      break;
    }
    if (!VerifyCPS(params, "worker")) break;
    // More released tasks start the next pass at once.
    bool more;
    {
      QueueGuard lock(params->csQueue->m);
      more = params->pQueue->published > 0;
    }
    if (!more) params->hEvent->Wait(kWorkerWaitMs);
  }
  if (shutdown) {
    RaiseChannelFlag(ch, ch->bCancel);
    RaiseChannelFlag(ch, ch->bStopTask);
    RaiseChannelFlag(ch, ch->bCancelBatch);
  }
  for (;;) {
    TAG_CMUTASK* task;
    {
      QueueGuard lock(params->csQueue->m);
      if (params->pQueue->tasks.empty()) break;
      task = params->pQueue->tasks.front();
      params->pQueue->tasks.pop_front();
      if (params->pQueue->published) --params->pQueue->published;
    }
    if (task->nCode == KVN_BATCH_SIGNAL)
      PostSignal(ch, task->lCompletion);
    else
      ParamsLog(params, "abort task, tid=%d, top=%d, %s\n\n", task->nId, task->nCode, task->szName);
    delete task;
  }
  if (ch->bReportCtrl) TaskReport(ch, "-end of service");
  ParamsLog(params, "\n\nthread-channel ended\n\n");
  FlushLog(params);
  KvFlagSet(params->bRunning, 0);
  WorkerFinished(params);
}
