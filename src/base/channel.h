// Channel services every layer calls: the verbose-log test and the line-
// activity notification.
#pragma once

#include "kvcmu/kvcmu.h"

// Whether the step-by-step log lines of the channel primitives and the
// serial medium are written: bLogAll, else by nCmd bLogSeek (identification
// commands), bLogDir (directory commands) or bLogPacket.
bool IsVerboseLog(const TAG_CMUCHANNEL* channel);

// Posts a line-activity notification (KVN_SEND_ACTIVITY, KVN_RECV_ACTIVITY,
// KVN_ACTIVITY_UPDATE) to the channel's window, unless the medium is USB.
void PostActivity(TAG_CMUCHANNEL* channel, int code, LPARAM value);
// The channel's AutoSeek settings section (AutoSeek\{channel name}).
CString ChannelAutoSeekPath(const TAG_CMUCHANNEL* channel);
// A per-port integer of the channel read with GetPortDefaultInt.
int ChannelPortInt(const TAG_CMUCHANNEL* channel, const char* key, int def);
