// What the seek probes of every family and the AutoSeek task share.
#include "families/common/seekstep.h"

#include <cstring>

#include "platform/clock.h"

bool SeekStopped(TAG_CMUCHANNEL* ch) { return KvFlagGet(ch->bStopTask) || KvFlagGet(ch->bCancel); }
bool SeekAborted(TAG_CMUCHANNEL* ch) { return KvFlagGet(ch->bAbort) != 0; }

void SeekPause(TAG_CMUCHANNEL* ch, int ms) {
  DWORD start = kv::SeamNow();
  while ((int)(DWORD)(kv::SeamNow() - start) < ms) {
    if (SeekStopped(ch) || SeekAborted(ch)) return;
    int left = ms - (int)(DWORD)(kv::SeamNow() - start);
    kv::SeamSleep(left < 10 ? (left > 0 ? left : 1) : 10);
  }
}

void CopySeekText(char* dest, size_t capacity, const std::string& text) {
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  memcpy(dest, text.data(), n);
  dest[n] = 0;
}
