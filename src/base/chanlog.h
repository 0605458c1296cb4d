// The channel log.
#pragma once

#include "kvcmu/kvcmu.h"

// Logs to the channel's log (or the library log when it has none).
void ChannelLog(const TAG_CMUCHANNEL* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
