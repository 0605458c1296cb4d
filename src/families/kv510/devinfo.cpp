// Disk information of a KV510-family portable: the KV-610 describes each of
// its disks; also the reply helpers the disk and program information tasks
// share.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "families/kv510/kv510.h"
#include "platform/support.h"
#include "protocol/exchange.h"

// Waits for a framed reply carrying data; true when one came. Otherwise the
// task's failure learns why (OutcomeHint).
bool DataReply(TAG_CMUCHANNEL* ch, int timeoutMs) {
  BYTE end = 0xFF;
  int r = WaitForReply(ch, -1, end, timeoutMs);
  if (r == KV_WAIT_OK && end == KV_ETX && ch->nReplyLen >= 1) return true;
  kv::OutcomeHint(ch, KvFlagGet(ch->bAbort)  ? KV_REASON_LINE_BROKEN
                      : r == KV_WAIT_TIMEOUT ? KV_REASON_TIMEOUT
                      : r != KV_WAIT_OK      ? KV_REASON_LINE_BROKEN
                      : end == KV_NAK        ? KV_REASON_PORTABLE_REFUSED
                                             : KV_REASON_CHECK_FAILED);
  return false;
}

std::string ReplyText(const TAG_CMUCHANNEL* ch) { return std::string((const char*)ch->rxBuf, (size_t)ch->nReplyLen); }

// Sends a disk line to the host window; the record lives for the call only.
void SendDiskLine(TAG_CMUCHANNEL* ch, int code, const std::string& line) {
  TAG_HOSTRECORD rec{};
  rec.nCode = code;
  snprintf(rec.szText, sizeof rec.szText, "%s", line.c_str());
  TaskSendMessage(ch, WM_KVCMU, (WPARAM)code, (LPARAM)&rec);
}

int _GetPortableDeviceInfoKV610(TAG_CMUCHANNEL* ch, const char* drive, std::string& line) {
  line.clear();
  if (!ch || !drive || !drive[0]) return 0;
  if (!SendCommCmd(ch, PC_GETDISK, drive, -1, false)) return 0;
  if (!DataReply(ch, 15000)) return 0;
  std::string reply = ReplyText(ch) + ",";
  if (reply.size() < 2 || reply[0] != drive[0] || reply[1] != ',') return 0;
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t comma; (comma = reply.find(',', from)) != std::string::npos; from = comma + 1)
    fields.push_back(reply.substr(from, comma - from));
  fields.resize(fields.size() < 6 ? 6 : fields.size());
  std::string& last = fields[5];
  last.erase(last.find_last_not_of(' ') + 1);
  for (int i = 0; i < 6; i++) line += fields[i] + "\t";
  return 1;
}

int _GetPortableDeviceKV610(TAG_CMUCHANNEL* ch) {
  if (!ch) return 0;
  TaskStatus0(ch, "Retrieving disk info...");
  if (!SendCommCmd(ch, PC_GETDISK, nullptr, 0, false)) return 0;
  if (!DataReply(ch, 15000)) return 0;
  std::string disks = ReplyText(ch);
  for (char& c : disks)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  for (char c : disks) {
    std::string line;
    if (_GetPortableDeviceInfoKV610(ch, std::string(1, c).c_str(), line)) SendDiskLine(ch, KVN_PORTABLE_INFO, line);
  }
  return 1;
}

int _GetPortableDeviceKV830(TAG_CMUCHANNEL* ch) {
  if (!ch) return 0;
  TaskStatus0(ch, "Retrieving disk info...");
  TaskStatus1(ch, "%s", "********* to be implemented *********");
  return 1;
}

int _GetFreeSpaceLineKV510(TAG_CMUCHANNEL* ch, const char* /*drive*/, std::string& line) {
  line.clear();
  unsigned long space = 0;
  BeginExchange(ch);
  int result = GetPortableFreeSpace(ch, "", &space);
  EndExchange(ch);
  if (result) {
    char text[64];
    snprintf(text, sizeof text, "*\t\t%lu\t\t\t\t", space);
    line = text;
  }
  return result;
}

int _GetPortableInfoKV310(TAG_CMUCHANNEL* ch) {
  if (SendCommCmd(ch, PC_GETPORTABLEINFO, nullptr, 0, false) && DataReply(ch, 15000)) {
    std::string text = ReplyText(ch).c_str();
    size_t space = text.find(' ');
    if (space != std::string::npos) TaskReport(ch, "Portable info: %s\n", text.c_str() + space + 1);
  }
  return 1;
}
