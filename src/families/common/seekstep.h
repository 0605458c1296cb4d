// What the seek probes of every family and the AutoSeek task share.
#pragma once

#include <cstddef>
#include <string>

#include "kvcmu/kvcmu.h"

// Sleeps ms, waking early when the task is stopped or the line breaks, so
// that a cancel takes effect within one step.
void SeekPause(TAG_CMUCHANNEL* channel, int ms);
// The task is stopped or canceled; the line broke.
bool SeekStopped(TAG_CMUCHANNEL* channel);
bool SeekAborted(TAG_CMUCHANNEL* channel);
// Copies text into dest of capacity bytes, cut to fit, always ended.
void CopySeekText(char* dest, size_t capacity, const std::string& text);
