// The batch task.
#pragma once

#include "kvcmu/kvcmu.h"

// The handler of task 3131 "batch process": runs the batch file of the
// current task statement by statement (batch/batch.h).
int BatchProcessTask(TAG_CMUCHANNEL* channel);
