// The thread channel: its queue and its worker.
#pragma once

#include "kvcmu/kvcmu.h"

// Creates the queue, its lock and the wake-up event, opens the channel with
// the stored "PORTABLE_MODEL" and its medium; 1 on success.
int SetupThreadChannel(TAG_CMUPARAMS* params);
// The worker's thread routine: runs passes of tasks until shutdown, a broken
// line or bInvalid, then drains the queue.
void TaskThreadChannel(TAG_CMUPARAMS* params);
// CreateThreadChannel without the connection task: for callers that set the
// channel's model themselves.
TAG_CMUPARAMS* OpenThreadChannel(HWND hWnd, const char* portName, const char* portablePath, CAppLogfile* log);
// DeleteThreadChannel with its wait for the worker given in ms.
int DeleteThreadChannelWait(TAG_CMUPARAMS* params, int waitMs);
// Tests: the next count starts of a worker thread fail as on a system short
// of threads for the moment (EAGAIN), before any thread is made.
void KvFailWorkerStarts(int count);
