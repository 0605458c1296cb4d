// Channel log entries: to the log the host gave the channel, else to the
// library log.
#include "base/chanlog.h"

#include "base/tasks.h"

void ChannelLog(const TAG_CMUCHANNEL* channel, const char* format, ...) {
  CAppLogfile* log = (channel && channel->pLog) ? channel->pLog : _gLog;
  if (!log || !format) return;
  va_list args;
  va_start(args, format);
  log->vdump(format, args);
  va_end(args);
}
