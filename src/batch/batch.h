// The batch interpreter: reads a batch file line by line and runs each
// statement on the channel through the same handlers the host's single
// operations use. What it does to the portable and the PC goes through a
// table of actions, so that the statements can be read and checked with
// the actions replaced (the parsing fuzz target records them instead).
#pragma once

#include <cstdio>

#include "platform/support.h"

namespace kv {

struct BatchActions {
  // Opens the batch file for reading; null when it cannot be opened.
  FILE* (*open)(const char* name);
  // Deletes the batch file afterwards; true when it was deleted.
  bool (*removeFile)(const char* name);
  // The handlers of the file operations, run on the statement's task
  // record (the channel's pCurTask).
  int (*download)(TAG_CMUCHANNEL* channel);
  int (*upload)(TAG_CMUCHANNEL* channel);
  int (*remove)(TAG_CMUCHANNEL* channel);
  // SETTIME: sets the portable's clock.
  int (*setPortable)(TAG_CMUCHANNEL* channel, TAG_SETPORTABLEDATA* request);
  // FASTSPEED: stores "FASTESTSPEED_ENABLE", and after "yes" raises the
  // line speed.
  void (*storeFastSpeed)(TAG_CMUCHANNEL* channel, int enable);
  int (*applyFastSpeed)(TAG_CMUCHANNEL* channel, DWORD speed);
  // The pause after every line.
  void (*pause)(TAG_CMUCHANNEL* channel);
};

// The actions of the library: the real file, handlers and settings.
const BatchActions& LibraryBatchActions();

// Runs the batch of the task record batchTask (its szBatchFile and delete
// flag) for the record batch on channel, which must have batchTask as its
// current task. Returns the batch's result: 1 when no statement failed and
// the batch was not cancelled; it is also the channel's bTaskOk.
int RunBatch(TAG_CMUCHANNEL* channel, TAG_CMUTASK* batchTask, TAG_BATCHDEFN* batch, const BatchActions& actions);

// The record a batch task carries (kept in its options field).
TAG_BATCHDEFN* BatchOfTask(const TAG_CMUTASK* task);

// A listener of one batch record's statements, called like the process's
// statement hook (after it) for that record only; a null hook removes it.
// A host removes it once the batch has ended (code 51 came, or its thread
// channel was deleted).
void SetBatchListener(const TAG_BATCHDEFN* batch, KvBatchHook hook, void* user);

}  // namespace kv
