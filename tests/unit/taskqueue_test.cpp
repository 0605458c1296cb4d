// The task engine of a thread channel: which submissions are ignored, which
// queued tasks are merged or dropped, how passes group tasks, and how the
// worker ends (shutdown, broken line, a worker stuck past the delete wait).
//
// The thread channel runs on a pseudo-terminal nobody answers; its tasks are
// routines of this test that record that they ran and succeed, fail, block or
// raise flags as the case needs.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/taskrecord.h"
#include "base/tasks.h"
#include "engine/tasks.h"
#include "platform/state.h"
#include "platform/support.h"
#include "protocol/exchange.h"
#include "support/casename.h"
#include "support/hostrecorder.h"
#include "support/library_env.h"

namespace {

using namespace std::chrono_literals;

// What the routines of the current test do and saw.
struct Script {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> ran;  // task names in the order they ran
  bool gateOpen = false;
  bool blocked = false;                         // a blocking routine is waiting at the gate
  pid_t workerTid = 0;                          // thread of the blocking routine
  std::function<void(TAG_CMUCHANNEL*)> inside;  // run by RunInside
};
Script* gScript = nullptr;

void NoteRun(TAG_CMUCHANNEL* ch) {
  std::lock_guard<std::mutex> lock(gScript->m);
  gScript->ran.push_back(ch->pCurTask ? ch->pCurTask->szName : "?");
}

int Succeed(TAG_CMUCHANNEL* ch) {
  NoteRun(ch);
  ch->bTaskOk = 1;
  return 1;
}
int Fail(TAG_CMUCHANNEL* ch) {
  NoteRun(ch);
  return 0;
}
int CancelBatch(TAG_CMUCHANNEL* ch) {
  NoteRun(ch);
  RaiseChannelFlag(ch, ch->bCancelBatch);
  ch->bTaskOk = 1;
  return 1;
}
int BreakLine(TAG_CMUCHANNEL* ch) {
  NoteRun(ch);
  RaiseChannelFlag(ch, ch->bAbort);
  return 0;
}
// Fails, and runs the test's code on the worker while the task runs.
int RunInside(TAG_CMUCHANNEL* ch) {
  NoteRun(ch);
  gScript->inside(ch);
  return 0;
}
// Waits until the test opens the gate or the task is stopped.
int BlockUntilStopped(TAG_CMUCHANNEL* ch) {
  NoteRun(ch);
  std::unique_lock<std::mutex> lock(gScript->m);
  gScript->blocked = true;
  gScript->cv.notify_all();
  while (!gScript->gateOpen && !KvFlagGet(ch->bStopTask)) gScript->cv.wait_for(lock, 5ms);
  ch->bTaskOk = 1;
  return 1;
}
// Waits for the gate only: a task that does not listen to stop requests.
int BlockIgnoringStop(TAG_CMUCHANNEL* ch) {
  NoteRun(ch);
  std::unique_lock<std::mutex> lock(gScript->m);
  gScript->blocked = true;
  gScript->workerTid = static_cast<pid_t>(syscall(SYS_gettid));
  gScript->cv.notify_all();
  gScript->cv.wait(lock, [] { return gScript->gateOpen; });
  return 1;
}

class TaskQueueTest : public kvtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    gScript = &script_;
    char name[256];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    theReg->WriteString("Ports", "COM9", name);
    log_ = std::make_unique<CAppLogfile>(home().Join("channel.log").c_str());
    host_ = std::make_unique<kvtest::HostRecorder>();
    params_ = OpenThreadChannel(host_->Window(), "COM9", "B::\\", log_.get());
    ASSERT_NE(params_, nullptr);
    ch_ = params_->pChannel;
    ch_->nModel = KV_MODEL_KV510;
  }
  void TearDown() override {
    if (params_) DeleteThreadChannel(params_);
    host_.reset();
    log_.reset();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    gScript = nullptr;
    LibraryTest::TearDown();
  }

  TAG_CMUTASK* Submit(int code, KvTaskRoutine routine, const char* name) {
    return SubmitTask(params_, code, routine, name);
  }
  bool WaitIdle() {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms))
      if (!IsChannelBusy(params_)) return true;
    return false;
  }
  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(script_.m);
    return script_.cv.wait_for(lock, 20s, [&] { return script_.blocked; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(script_.m);
    script_.gateOpen = true;
    script_.cv.notify_all();
  }
  bool WaitWorkerEnded() {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms))
      if (!KvFlagGet(params_->bRunning)) return true;
    return false;
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> lock(script_.m);
    return script_.ran;
  }
  std::string Log() {
    log_->_flush();
    return kvtest::ReadFile(log_->GetFileName());
  }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The 51 signals the host received, once `count` have arrived.
  std::vector<LPARAM> Signals(size_t count) {
    host_->WaitFor(
        [&](const std::vector<kvtest::Note>& notes) {
          size_t n = 0;
          for (const auto& note : notes) n += note.code == KVN_BATCH_SIGNAL;
          return n >= count;
        },
        5000);
    std::vector<LPARAM> values;
    for (const auto& note : host_->Notes())
      if (note.code == KVN_BATCH_SIGNAL) values.push_back(note.lParam);
    return values;
  }

  Script script_;
  int master_ = -1, slave_ = -1;
  std::unique_ptr<CAppLogfile> log_;
  std::unique_ptr<kvtest::HostRecorder> host_;
  TAG_CMUPARAMS* params_ = nullptr;
  TAG_CMUCHANNEL* ch_ = nullptr;
};

// ---------------------------------------------------------------------------
// One pass of queued tasks: what runs, what is dropped and why.
// ---------------------------------------------------------------------------
enum Kind { kNone, kOk, kFail, kCancelBatch };

struct TaskRow {
  int code;
  Kind kind;
  const char* name;
  bool needsPrevious = true;
  LPARAM callerValue = 0;
  LPARAM completion = 0;
};

struct PassCase {
  const char* title;
  int model;
  bool skipRefresh;
  std::vector<TaskRow> tasks;
  std::vector<std::string> ran;
  // Log lines expected, with %d standing for the id of the task named after
  // the '@' that ends the pattern: "task %d [B] dropped ...@B".
  std::vector<std::string> logged;
  std::vector<LPARAM> signals;  // 51 values posted, in order
  std::string status1;          // text of a 3208 notification, if any
};

const PassCase kPassCases[] = {
    {"a failed task drops the following ones that need it",
     KV_MODEL_KV510,
     false,
     {{350, kFail, "A"}, {350, kOk, "B"}, {100, kOk, "C"}, {100, kOk, "D", false}, {100, kOk, "E"}},
     {"A", "D", "E"},
     {"task %d [B] dropped because previous one failed!\n@B", "task %d [C] dropped because previous one failed!\n@C"},
     {},
     ""},
    {"without a model only the connection task runs",
     KV_MODEL_NONE,
     false,
     {{100, kOk, "dir"}, {200, kOk, "autoseek, connect"}, {350, kOk, "download file", false}},
     {"autoseek, connect"},
     {"task %d [dir] dropped because no connection!\n@dir",
      "task %d [download file] dropped because no connection!\n@download file"},
     {},
     ""},
    {"a cancelled batch drops the rest of the pass, signalling those that ask",
     KV_MODEL_KV510,
     false,
     {{3131, kCancelBatch, "batch process"},
      {350, kOk, "download file", false},
      {51, kNone, "batch completed", true, 0, 77}},
     {"batch process"},
     {"task %d [download file] dropped because cancel of batch!\n@download file",
      "task %d [batch completed] dropped because cancel of batch!\n@batch completed"},
     {77},
     ""},
    {"tasks without a routine signal or show their name",
     KV_MODEL_KV510,
     false,
     {{51, kNone, "batch completed", true, 0, 55}, {3208, kNone, "Error!"}, {350, kOk, "after"}},
     {"after"},
     {"task %d [batch completed] with NULL function\n@batch completed", "task %d [Error!] with NULL function\n@Error!"},
     {55},
     "Error!"},
    {"of a run of equal refreshes only the newest works",
     KV_MODEL_KV510,
     false,
     {{217, kOk, "r1", true, 7}, {217, kOk, "r2", true, 7}, {217, kOk, "r3", true, 7}, {218, kOk, "h", true, 8}},
     {"r3", "h"},
     {"discard redundant task %d, r1\n@r1", "discard redundant task %d, r2\n@r2",
      "task %d [r1] with NULL function\n@r1", "task %d [r2] with NULL function\n@r2"},
     {},
     ""},
    {"refreshes separated by another caller value all work",
     KV_MODEL_KV510,
     false,
     {{217, kOk, "r1", true, 7}, {217, kOk, "r2", true, 8}, {217, kOk, "r3", true, 7}},
     {"r1", "r2", "r3"},
     {},
     {},
     ""},
    {"skipped refreshes do not run",
     KV_MODEL_KV510,
     true,
     {{217, kOk, "r", true, 1}, {218, kOk, "h", true, 2}, {350, kOk, "download file"}},
     {"download file"},
     {"ignore dir-refresh task\n"},
     {},
     ""},
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.title; }

class TaskQueuePassTest : public TaskQueueTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(TaskQueuePassTest, RunsAndDropsAsQueued) {
  const PassCase& c = GetParam();
  ch_->nModel = c.model;
  KvFlagSet(params_->bSkipRefresh, c.skipRefresh ? 1 : 0);
  std::map<std::string, int> ids;
  for (const TaskRow& row : c.tasks) {
    KvTaskRoutine routine = row.kind == kOk            ? Succeed
                            : row.kind == kFail        ? Fail
                            : row.kind == kCancelBatch ? CancelBatch
                                                       : nullptr;
    TAG_CMUTASK* t = Submit(row.code, routine, row.name);
    ASSERT_NE(t, nullptr);
    t->bNeedsPrevious = row.needsPrevious;
    t->lCallerValue = row.callerValue;
    t->lCompletion = row.completion;
    ids[row.name] = t->nId;
  }
  EXPECT_EQ(GetTasksNum(params_), static_cast<int>(c.tasks.size()));
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitIdle());

  EXPECT_EQ(Ran(), c.ran);
  const std::string log = Log();
  for (const std::string& pattern : c.logged) {
    std::string line = pattern;
    if (size_t at = pattern.rfind('@'); at != std::string::npos) {
      char buf[256];
      snprintf(buf, sizeof buf, pattern.substr(0, at).c_str(), ids[pattern.substr(at + 1)]);
      line = buf;
    }
    EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line;
  }
  EXPECT_EQ(Signals(c.signals.size()), c.signals);
  if (!c.status1.empty()) {
    EXPECT_TRUE(host_->WaitForCode(KVN_STATUS1, 5000, c.status1));
  }
  // Every task that ran was announced to the host at its start and end.
  EXPECT_TRUE(host_->WaitFor(
      [&](const std::vector<kvtest::Note>& notes) {
        size_t starts = 0, ends = 0;
        for (const auto& n : notes) {
          starts += n.code == KVN_TASK_START && n.lParam == reinterpret_cast<LPARAM>(params_);
          ends += n.code == KVN_TASK_END && n.lParam == reinterpret_cast<LPARAM>(params_);
        }
        return starts == c.ran.size() && ends == c.ran.size();
      },
      5000));
}

INSTANTIATE_TEST_SUITE_P(Passes, TaskQueuePassTest, ::testing::ValuesIn(kPassCases), kvtest::CaseTitle());

// ---------------------------------------------------------------------------
// Ignored submissions
// ---------------------------------------------------------------------------
struct IgnoreCase {
  const char* title;
  int runningCode;  // 0: nothing runs
  bool otherQueued;
  int code;
  const char* name;
  const char* logged;  // nullptr: the task is queued
};

const IgnoreCase kIgnoreCases[] = {
    {"autoseek2 while a task runs", 350, false, 201, "autoseek2", "ignore autoseek task\n"},
    {"autoseek2 while a task waits", 0, true, 201, "autoseek2", "ignore autoseek task\n"},
    {"anything while a poll runs", 510, false, 350, "download file",
     "ignore task because of polling, task: download file\n"},
    {"a task while another runs", 350, false, 350, "download file", nullptr},
    {"autoseek2 on an idle channel", 0, false, 201, "autoseek2", nullptr},
};

void PrintTo(const IgnoreCase& c, std::ostream* os) { *os << c.title; }

class TaskQueueIgnoreTest : public TaskQueueTest, public ::testing::WithParamInterface<IgnoreCase> {};

TEST_P(TaskQueueIgnoreTest, QueuesOrIgnores) {
  const IgnoreCase& c = GetParam();
  if (c.runningCode) {
    Submit(c.runningCode, BlockUntilStopped, "running");
    KickTaskQueue(params_);
    ASSERT_TRUE(WaitBlocked());
  }
  if (c.otherQueued) Submit(350, Succeed, "waiting");
  const int before = GetTasksNum(params_);
  TAG_CMUTASK* t = Submit(c.code, Succeed, c.name);
  ASSERT_NE(t, nullptr);
  // The caller fills in the record either way.
  strcpy(t->szFirstName, "X.DAT");
  if (c.logged) {
    EXPECT_EQ(GetTasksNum(params_), before);
    EXPECT_NE(Log().find(c.logged), std::string::npos);
  } else {
    EXPECT_EQ(GetTasksNum(params_), before + 1);
    EXPECT_EQ(+t->nCode, c.code);
  }
  OpenGate();
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitIdle());
  const auto ran = Ran();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), c.name), c.logged ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Submissions, TaskQueueIgnoreTest, ::testing::ValuesIn(kIgnoreCases), kvtest::CaseTitle());

TEST_F(TaskQueueTest, IgnoredSubmissionsOnSeveralThreadsGetTheirOwnRecord) {
  Submit(350, Succeed, "waiting");  // queued, so every autoseek2 is ignored
  std::vector<TAG_CMUTASK*> records(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        TAG_CMUTASK* t = Submit(201, Succeed, "autoseek2");
        snprintf(t->szFirstName, sizeof t->szFirstName, "thread %d", i);
        t->lCallerValue = i;
        ASSERT_EQ(+t->lCallerValue, i);
        records[i] = t;
      }
    });
  for (auto& th : threads) th.join();
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(records[i], records[j]);
  EXPECT_EQ(GetTasksNum(params_), 1);
}

TEST_F(TaskQueueTest, TaskRunsOnlyAfterTheKickThatFollowsItsSubmission) {
  std::string seen;
  script_.inside = [&](TAG_CMUCHANNEL* ch) { seen = ch->pCurTask->szFirstName; };
  TAG_CMUTASK* t = Submit(350, RunInside, "filled late");
  // The worker wakes on its own every second; a task that its submitter is
  // still filling in is not taken then.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Ran().empty());
  strcpy(t->szFirstName, "ORDERS.DAT");
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Ran(), std::vector<std::string>{"filled late"});
  EXPECT_EQ(seen, "ORDERS.DAT");
}

// A host that queues its next request as soon as it hears a task end (its
// reconnection check first, which is ignored while a task runs) must find
// the channel idle; and once the channel is idle the end notice is on its
// way. Repeated, since a late worker shows only now and then.
TEST_F(TaskQueueTest, TaskEndNoticeAndIdleChannelComeTogether) {
  for (int i = 1; i <= 50; ++i) {
    Submit(350, Succeed, "work");
    KickTaskQueue(params_);
    ASSERT_TRUE(host_->WaitFor(
        [i](const std::vector<kvtest::Note>& notes) {
          return std::count_if(notes.begin(), notes.end(),
                               [](const kvtest::Note& n) { return n.code == KVN_TASK_END; }) >= i;
        },
        20000));
    EXPECT_FALSE(IsChannelBusy(params_)) << "end notice " << i << " came while its task was current";
  }
  Submit(350, Succeed, "last");
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(host_->Flush());
  EXPECT_EQ(host_->Count(KVN_TASK_END), 51);
}

// ---------------------------------------------------------------------------
// Passes
// ---------------------------------------------------------------------------
TEST_F(TaskQueueTest, TaskQueuedDuringAPassStartsTheNextPassWithAFreshChain) {
  int lateId = 0;
  script_.inside = [&](TAG_CMUCHANNEL*) {
    TAG_CMUTASK* late = Submit(100, Succeed, "late");
    lateId = late->nId;
    KickTaskQueue(params_);
  };
  Submit(350, RunInside, "failing");
  Submit(100, Succeed, "same pass");
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitIdle());
  // "same pass" follows the failure in its pass; "late" needs its previous
  // task too, but starts a new pass in which the chain is good again.
  EXPECT_EQ(Ran(), (std::vector<std::string>{"failing", "late"}));
  const std::string log = Log();
  EXPECT_NE(log.find("[same pass] dropped because previous one failed!"), std::string::npos);
  EXPECT_EQ(Occurrences(log, "===exec task " + std::to_string(lateId) + ", late\n"), 2);
}

// ---------------------------------------------------------------------------
// Stopping
// ---------------------------------------------------------------------------
TEST_F(TaskQueueTest, StopChannelTaskStopsOnlyTheRunningTask) {
  Submit(350, BlockUntilStopped, "running");
  Submit(100, Succeed, "next");
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitBlocked());
  EXPECT_EQ(StopChannelTask(params_), 1);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Ran(), (std::vector<std::string>{"running", "next"}));
  EXPECT_EQ(KvFlagGet(ch_->bCancel), 0);
  EXPECT_TRUE(KvFlagGet(params_->bRunning));
}

TEST_F(TaskQueueTest, ShutdownDrainsTheQueueAndStillSignalsABatchEnd) {
  Submit(350, BlockUntilStopped, "running");
  TAG_CMUTASK* queued = Submit(610, Succeed, "delete portable file");
  TAG_CMUTASK* signal = Submit(51, nullptr, "batch completed");
  signal->lCompletion = 99;
  const int queuedId = queued->nId;
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitBlocked());

  EXPECT_EQ(ShutdownThreadChannel(params_), 1);
  ASSERT_TRUE(WaitWorkerEnded());
  EXPECT_EQ(Ran(), std::vector<std::string>{"running"});
  EXPECT_EQ(GetTasksNum(params_), 0);
  EXPECT_FALSE(IsChannelBusy(params_));
  EXPECT_TRUE(KvFlagGet(ch_->bCancel) && KvFlagGet(ch_->bStopTask) && KvFlagGet(ch_->bCancelBatch));
  const std::string log = Log();
  EXPECT_NE(log.find("abort task, tid=" + std::to_string(queuedId) + ", top=610, delete portable file\n\n"),
            std::string::npos);
  EXPECT_NE(log.find("thread-channel ended"), std::string::npos);
  EXPECT_EQ(Signals(1), std::vector<LPARAM>{99});
}

// Other channels leave concurrent mode at once when a thread channel in the
// middle of an exchange is shut down.
TEST_F(TaskQueueTest, ShutdownEndsTheRunningExchange) {
  auto active = [] {
    std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
    return kv::Registry().activeCount;
  };
  script_.inside = [&](TAG_CMUCHANNEL* ch) {
    BeginExchange(ch);
    BlockUntilStopped(ch);
  };
  Submit(350, RunInside, "exchanging");
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitBlocked());
  EXPECT_EQ(active(), 1);
  ShutdownThreadChannel(params_);
  EXPECT_EQ(active(), 0);
  EXPECT_EQ(+ch_->nSlot, -1);
  ASSERT_TRUE(WaitWorkerEnded());
}

TEST_F(TaskQueueTest, BrokenLineEndsTheWorkerForGood) {
  Submit(350, BreakLine, "breaking");
  TAG_CMUTASK* queued = Submit(100, Succeed, "queued");
  const int queuedId = queued->nId;
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitWorkerEnded());
  EXPECT_EQ(Ran(), std::vector<std::string>{"breaking"});
  EXPECT_NE(Log().find("abort task, tid=" + std::to_string(queuedId) + ", top=100, queued\n\n"), std::string::npos);
  // A broken line is not a shutdown: no stop flag was raised.
  EXPECT_EQ(KvFlagGet(ch_->bCancel), 0);
  EXPECT_EQ(VerifyCPS(params_, "test"), 0);
  EXPECT_FALSE(IsChannelBusy(params_));
  // Later tasks stay queued; nothing runs them.
  Submit(100, Succeed, "after");
  KickTaskQueue(params_);
  EXPECT_EQ(GetTasksNum(params_), 1);
  EXPECT_FALSE(IsChannelBusy(params_));
}

TEST_F(TaskQueueTest, InvalidatedThreadChannelStopsTheWorker) {
  KvFlagSet(params_->bInvalid, 1);
  EXPECT_EQ(VerifyCPS(params_, "test"), 0);
  Submit(100, Succeed, "queued");
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitWorkerEnded());
  EXPECT_TRUE(Ran().empty());
}

TEST_F(TaskQueueTest, WorkerStuckPastTheDeleteWaitFreesTheRecordItself) {
  Submit(350, BlockIgnoringStop, "stuck");
  KickTaskQueue(params_);
  ASSERT_TRUE(WaitBlocked());
  TAG_CMUPARAMS* params = params_;
  params_ = nullptr;  // from here on the record belongs to the worker
  EXPECT_EQ(DeleteThreadChannelWait(params, 50), 1);
  const std::string task = "/proc/self/task/" + std::to_string(script_.workerTid);
  EXPECT_EQ(access(task.c_str(), F_OK), 0) << "the worker should still run";
  OpenGate();
  // The worker finishes its task and frees the record; its thread then ends
  // (the sanitizer builds see a leak or a use after free otherwise).
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !gone && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2ms))
    gone = access(task.c_str(), F_OK) != 0;
  ASSERT_TRUE(gone);
  const std::string log = Log();
  EXPECT_NE(log.find("thread-channel still running"), std::string::npos);
  EXPECT_NE(log.find("thread-channel ended"), std::string::npos);
  EXPECT_EQ(Ran(), std::vector<std::string>{"stuck"});
}

// The thread that creates thread channels is raised above normal once, not
// once per channel; each worker runs at normal priority.
std::atomic<int> gWorkerNice{1000};
int NoteWorkerNice(TAG_CMUCHANNEL* ch) {
  gWorkerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  ch->bTaskOk = 1;
  return 1;
}

TEST(ThreadChannelPriority, CallerRaisedOnceWorkersAtNormal) {
  kvtest::LibraryHome home;
  kvtest::HostRecorder host;
  int masters[2], slaves[2];
  for (int i = 0; i < 2; ++i) {
    char name[256];
    ASSERT_EQ(openpty(&masters[i], &slaves[i], name, nullptr, nullptr), 0);
    theReg->WriteString("Ports", i ? "COM8" : "COM7", name);
  }
  int afterFirst = 0, afterSecond = 0, worker = 0;
  // A thread of its own at nice 10, so that the test sees every step.
  std::thread creator([&] {
    const id_t self = static_cast<id_t>(syscall(SYS_gettid));
    ASSERT_EQ(setpriority(PRIO_PROCESS, self, 10), 0);
    TAG_CMUPARAMS* a = OpenThreadChannel(host.Window(), "COM7", "A::\\", nullptr);
    afterFirst = getpriority(PRIO_PROCESS, self);
    TAG_CMUPARAMS* b = OpenThreadChannel(host.Window(), "COM8", "A::\\", nullptr);
    afterSecond = getpriority(PRIO_PROCESS, self);
    ASSERT_TRUE(a && b);
    b->pChannel->nModel = KV_MODEL_KV510;
    SubmitTask(b, 350, NoteWorkerNice, "note nice");
    KickTaskQueue(b);
    for (auto end = std::chrono::steady_clock::now() + 20s;
         gWorkerNice == 1000 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(2ms)) {
    }
    worker = gWorkerNice;
    DeleteThreadChannel(a);
    DeleteThreadChannel(b);
  });
  creator.join();
  for (int i = 0; i < 2; ++i) {
    close(masters[i]);
    close(slaves[i]);
  }
  // 9 where the system lets a thread raise its priority, else 10.
  EXPECT_TRUE(afterFirst == 9 || afterFirst == 10) << afterFirst;
  EXPECT_EQ(afterSecond, afterFirst);
  EXPECT_EQ(worker, 10);
}

TEST(TaskQueueArgs, NullAndInvalidArguments) {
  kvtest::LibraryHome home;
  EXPECT_EQ(CreateThreadChannel(nullptr, "COM9", "Z::\\", nullptr), nullptr);
  EXPECT_EQ(CreateThreadChannel(nullptr, nullptr, "A::\\", nullptr), nullptr);
  EXPECT_EQ(SubmitTask(nullptr, 100, Succeed, "x"), nullptr);
  EXPECT_EQ(GetTasksNum(nullptr), 0);
  EXPECT_FALSE(IsChannelBusy(nullptr));
  EXPECT_EQ(VerifyCPS(nullptr, "x"), 0);
  EXPECT_EQ(DeleteThreadChannel(nullptr), 0);
}

}  // namespace
