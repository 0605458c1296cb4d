// Channel services every layer calls: raising a stop flag, the names of
// control codes, the verbose-log test and the line-activity notification.
#include "base/channel.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "kvcmu/kvcmu.h"

void RaiseChannelFlag(TAG_CMUCHANNEL* channel, uint8_t& flag) {
  KvFlagSet(flag, 1);
  if (channel && channel->nWakeFd > 0) {
    const uint64_t one = 1;
    // A full counter already wakes every poll, so a failed write loses nothing.
    [[maybe_unused]] ssize_t r = write(channel->nWakeFd, &one, sizeof one);
  }
}

const char* GetCodeName(BYTE value) {
  switch (value) {
    case KV_ETX: return "ETX";
    case KV_EOT: return "EOT";
    case KV_ENQ: return "ENQ";
    case KV_ACK: return "ACK";
    case KV_XON: return "XON";
    case KV_XOFF: return "XOFF";
    case KV_NAK: return "NAK";
    default: break;
  }
  // Shared by all callers: only for immediate logging.
  static char buffer[8];
  snprintf(buffer, sizeof buffer, "%02X", value);
  return buffer;
}

bool IsVerboseLog(const TAG_CMUCHANNEL* channel) {
  if (!channel) return false;
  if (channel->bLogAll) return true;
  switch (channel->nCmd) {
    case PC_GETPORTABLEINFO:
    case PC_AUTOSEEK_KV510:
    case PC_AUTOSEEK_KV715:
    case PC_GETVERSION: return channel->bLogSeek != 0;
    case PC_GETDIR:
    case PC_GETDIR_DIR:
    case PC_GETFILELENGTH:
    case PC_GETFREESPACE: return channel->bLogDir != 0;
    default: return channel->bLogPacket != 0;
  }
}

void PostActivity(TAG_CMUCHANNEL* channel, int code, LPARAM value) {
  if (!channel || channel->bUsb) return;
  TaskPostMessage(channel, WM_KVCMU, static_cast<WPARAM>(code), value);
}

// ---------------------------------------------------------------------------
// Settings of the channel's portable
// ---------------------------------------------------------------------------
CString ChannelAutoSeekPath(const TAG_CMUCHANNEL* ch) {
  if (ch->pParams) return ch->pParams->szAutoSeekPath;
  return GetAutoSeekSettingPath(ch->szPort);
}

int ChannelPortInt(const TAG_CMUCHANNEL* ch, const char* key, int def) {
  const char* port = ch->pParams ? ch->pParams->szPort : ch->szPort;
  CString section = ch->pParams ? CString(ch->pParams->szComPortPath) : GetComPortSettingPath(ch->szPort);
  return (int)GetPortDefaultInt(section.c_str(), key, def, port);
}
