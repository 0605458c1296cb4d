// The task handlers of the operations.
#pragma once

#include "kvcmu/kvcmu.h"

int SetPortableTask(TAG_CMUCHANNEL* channel);
int GetPortableDeviceInfoTask(TAG_CMUCHANNEL* channel);
int GetPortableInfoTask(TAG_CMUCHANNEL* channel);

// Task handlers of the file operations: each reads its names from the
// channel's current task, runs the routine of the portable's family, reports
// the outcome, sets bTaskOk and returns the routine's result (0 when the
// model has no routine). The download and upload handlers queue the
// "refresh dir" / "refresh host dir" task.
int DownloadFileTask(TAG_CMUCHANNEL* channel);
int UploadFileTask(TAG_CMUCHANNEL* channel);
int DeletePortableFileTask(TAG_CMUCHANNEL* channel);
int RunPortableAppTask(TAG_CMUCHANNEL* channel);
int PollDataTask(TAG_CMUCHANNEL* channel);

// The listing task: lists the task's path with the routine of the model's
// family (a second attempt after a failed first one); 1 when it succeeded.
int GetPortableDirTask(TAG_CMUCHANNEL* channel);
// Tells the host that a directory changed: sends the task's own code (217 or
// 218) with the task record as lParam. Always 1.
int RefreshDirTask(TAG_CMUCHANNEL* channel);

// The listing routine of the channel's family run on path (the listing
// task's own work, also run at the end of an XMODEM download): 1 when the
// listing succeeded. Sets bTaskOk like the listing task.
int ListPortableDir(TAG_CMUCHANNEL* channel, const char* path);
int MakePortableDirTask(TAG_CMUCHANNEL* channel);
int RemovePortableDirTask(TAG_CMUCHANNEL* channel);
