// Task submission.
#pragma once

#include "kvcmu/kvcmu.h"

// Queues a new task record (zero-filled, needs-previous set) for the caller
// to fill in; the worker sees it after the next KickTaskQueue. An ignored
// submission ("autoseek2" while a task runs or waits, anything while a poll
// runs) returns a zero-filled record of the calling thread that is never
// queued. Null for a null thread channel.
TAG_CMUTASK* SubmitTask(TAG_CMUPARAMS* params, int code, KvTaskRoutine routine, const char* name);
// Clears the routine of refresh tasks (217, 218) followed by a newer one with
// the same caller value, releases the queued tasks to the worker and wakes it.
// Every operation calls it once after its submissions.
void KickTaskQueue(TAG_CMUPARAMS* params);

// Makes task the channel's current task (pCurTask) under the thread
// channel's queue lock (directly when the channel has no thread channel).
void SetChannelCurrentTask(TAG_CMUCHANNEL* channel, TAG_CMUTASK* task);
// Logs to the thread channel's log (or the library log when it has none).
void ParamsLog(const TAG_CMUPARAMS* params, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Task codes of the thread channel's records (nCode). Codes are not unique to
// one operation; the refreshes are KVN_REFRESH_DIR and KVN_REFRESH_HOST_DIR,
// the status-line text "Error!" is KVN_STATUS1.
enum : int {
  KVT_AUTOSEEK = 200,     // "autoseek, connect", "dir autoseek, connect"
  KVT_AUTOSEEK2 = 201,    // "autoseek2": before the own task of an operation
  KVT_SETPORTABLE = 310,  // "setup portable"
  KVT_TRANSFER = 350,     // "download file", "upload file", "get portable info (KV-310)"
  KVT_POLL = 510,         // "poll data"
  KVT_DELETEFILE = 610,   // "delete portable file"
  KVT_BATCH = 3131,       // "batch process"
};
