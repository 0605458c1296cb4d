// AutoSeek: the connection task and its probes.
#pragma once

#include "kvcmu/kvcmu.h"

int AutoSeekTask(TAG_CMUCHANNEL* channel);
int AutoSeek2Task(TAG_CMUCHANNEL* channel);
// The worker runs a task of `code` on the channel next: any task but an
// AutoSeek2 ends what a connection that just asked a KV715-family title
// vouches for (AutoSeek2 right behind it does not ask again).
void NoteTaskStart(const TAG_CMUCHANNEL* channel, int code);
int WakeUpPortable(TAG_CMUCHANNEL* channel);
int ShortWakeUp(TAG_CMUCHANNEL* channel);
// Asks the portable who it is, by the identification of model's family.
int IdentifyPortable(TAG_CMUCHANNEL* channel, int model, int detect);
int ApplyFastSpeed(TAG_CMUCHANNEL* channel, DWORD speed);
int ReplyWaitForBaud(const TAG_CMUCHANNEL* channel, DWORD baud);
