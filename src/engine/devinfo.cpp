// Disk and program information of a connected portable: one disk line per
// disk (a KV-610 describes each of its disks; other models only tell their
// free space), and the version line of the main program of a KV-310 or LX-380.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace {

const char kDiskInfoFailed[] = "Retrieve disk info failed!";

// Waits for a framed reply carrying data; true when one came.
bool DataReply(TAG_CMUCHANNEL* ch, int timeoutMs) {
  BYTE end = 0xFF;
  int r = WaitForReply(ch, -1, end, timeoutMs);
  return r == KV_WAIT_OK && end == KV_ETX && ch->nReplyLen >= 1;
}

std::string ReplyText(const TAG_CMUCHANNEL* ch) {
  return std::string((const char*)ch->rxBuf, (size_t)ch->nReplyLen);
}

// Sends a disk line to the host window; the record lives for the call only.
void SendDiskLine(TAG_CMUCHANNEL* ch, int code, const std::string& line) {
  TAG_HOSTRECORD rec{};
  rec.nCode = code;
  snprintf(rec.szText, sizeof rec.szText, "%s", line.c_str());
  TaskSendMessage(ch, WM_KVCMU, (WPARAM)code, (LPARAM)&rec);
}

void LogTaskEnd(TAG_CMUCHANNEL* ch, const char* fallback, int result) {
  ch->bTaskOk = result == 1;
  ChannelLog(ch, "%s, done, %s\n", ch->pCurTask ? ch->pCurTask->szName : fallback,
             result == 1 ? "succeeded" : "failed");
}

// The file name part of a name: after the last '/' or '\'.
const char* FileNamePart(const char* name) {
  const char* part = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') part = p + 1;
  return part;
}

}  // namespace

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

int GetPortableDeviceInfoTask(TAG_CMUCHANNEL* ch) {
  TaskStatus0(ch, "Retrieving disk info...");
  const char* path = ch->pCurTask ? ch->pCurTask->szPortablePath : "";
  char drive[2] = {strlen(path) > 4 ? path[4] : '\0', 0};
  std::string line;
  int result = 0;
  bool asked = true;
  // Models without disks tell their free space; a KV-610 describes the disk;
  // WinCE and KV715-family portables are not asked.
  static const int kFreeSpaceModels[] = {131, 138, 141, 143, 146, 151, 152, 250, 830, 831};
  bool freeSpace = false;
  for (int m : kFreeSpaceModels) freeSpace = freeSpace || m == ch->nModel;
  if (freeSpace) {
    unsigned long space = 0;
    BeginExchange(ch);
    result = GetPortableFreeSpace(ch, "", &space);
    EndExchange(ch);
    if (result) {
      char text[64];
      snprintf(text, sizeof text, "*\t\t%lu\t\t\t\t", space);
      line = text;
    }
  } else if (ch->nModel == KV_MODEL_KV610) {
    result = _GetPortableDeviceInfoKV610(ch, drive, line);
  } else if (ch->nModel == KV_MODEL_WINCE || ch->nModel == KV_MODEL_KV705 || ch->nModel == KV_MODEL_KV715) {
    asked = false;
  }
  if (result)
    SendDiskLine(ch, KVN_DISK_LINE, line);
  else if (asked)
    TaskError(ch, "%s", kDiskInfoFailed);
  LogTaskEnd(ch, "get portable info", result);
  return result;
}

int GetPortableInfoTask(TAG_CMUCHANNEL* ch) {
  TaskStatus0(ch, "Retrieving portable info...");
  if (ch->nModel == KV_MODEL_KV310 || ch->nModel == KV_MODEL_LX380) {
    if (SendCommCmd(ch, PC_GETPORTABLEINFO, nullptr, 0, false) && DataReply(ch, 15000)) {
      std::string text = ReplyText(ch).c_str();
      size_t space = text.find(' ');
      if (space != std::string::npos) TaskReport(ch, "Portable info: %s\n", text.c_str() + space + 1);
    }
  }
  // The version line is only a remark: the task never counts as done, so
  // the work queued behind it for the same pass is dropped.
  LogTaskEnd(ch, "get portable info (KV-310)", 0);
  return 0;
}

int GetPortableDeviceInfo(TAG_CMUPARAMS* params, const char* path) {
  if (!params) return 0;
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  TAG_CMUTASK* task = SubmitTask(params, 0, GetPortableDeviceInfoTask, "get portable info");
  if (task) snprintf(task->szPortablePath, sizeof task->szPortablePath, "%s", path ? path : "");
  KickTaskQueue(params);
  return 0;
}

int GetPortableInfo(TAG_CMUPARAMS* params, const char* file) {
  if (!params) return 0;
  int model = params->pChannel ? params->pChannel->nModel : 0;
  if (model != KV_MODEL_KV310 && model != KV_MODEL_LX380) return 1;
  const char* name = FileNamePart(file ? file : "");
  if (strcasecmp(name, "MAIN.EXE") != 0) return 1;
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  TAG_CMUTASK* task = SubmitTask(params, KVT_TRANSFER, GetPortableInfoTask, "get portable info (KV-310)");
  if (task) snprintf(task->szPortablePath, sizeof task->szPortablePath, "%s", name);
  KickTaskQueue(params);
  return 0;
}
