// AutoSeek: the connection task and its probes.
#pragma once

#include "kvcmu/kvcmu.h"

int AutoSeekTask(TAG_CMUCHANNEL* channel);
int AutoSeek2Task(TAG_CMUCHANNEL* channel);
int WakeUpPortable(TAG_CMUCHANNEL* channel);
int ShortWakeUp(TAG_CMUCHANNEL* channel);
int AutoSeekKV510(TAG_CMUCHANNEL* channel, int wait, int detect);
int AutoSeekKV715(TAG_CMUCHANNEL* channel, int wait, int detect);
int IdentifyPortable(TAG_CMUCHANNEL* channel, int model, int detect);
int QueryKV510Title(TAG_CMUCHANNEL* channel, int model);
int QueryKV715Title(TAG_CMUCHANNEL* channel, int detect);
int QueryWinCEIdentity(TAG_CMUCHANNEL* channel);
int ApplyFastSpeed(TAG_CMUCHANNEL* channel, DWORD speed);
int ReplyWaitForBaud(const TAG_CMUCHANNEL* channel, DWORD baud);
