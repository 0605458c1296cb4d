// The host's file operations: each checks its arguments on the host's
// thread, queues an AutoSeek2 check and its own task, and returns at once.
// The task handlers run on the worker, call the routine of the connected
// portable's family through its table (a model without the routine fails
// with the handler's failure message), and tell the host the outcome.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "base/tasks.h"
#include "engine/families.h"
#include "engine/operations.h"
#include "engine/seek.h"
#include "platform/pcfile.h"

namespace {

bool Fits(TAG_CMUPARAMS* params, const char* text) { return FitsNameField(params ? params->hWnd : nullptr, text); }

void CopyOptions(TAG_CMUTASK* task, const char* options) {
  if (options) std::snprintf((char*)task->options, sizeof task->options, "%s", options);
}

const char* Options(const TAG_CMUTASK* task) { return (const char*)task->options; }

// The connected model has no routine for the operation.
void NotSupported(TAG_CMUCHANNEL* channel, const char* what) {
  kv::OutcomeFail(channel, KV_REASON_NOT_SUPPORTED, "a %s has no %s", GetPortableModelName(channel->nModel), what);
}

// Queues the AutoSeek2 check that goes before every operation's own task.
TAG_CMUTASK* SubmitWithAutoSeek2(TAG_CMUPARAMS* params, int code, KvTaskRoutine routine, const char* name) {
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  return SubmitTask(params, code, routine, name);
}

// What a transfer stopped on request ends with.
const char kCanceledText[] = "Canceled!\n";

// The end of every handler: bTaskOk, the outcome told to the host (the
// warning beep with a failure) and the log line. The text says what the
// outcome says: a transfer that was skipped or stopped on request returns 1
// as a done one does, and so does a delete the portable answered with a
// failure; a stop that broke a transfer off is no failure.
int Conclude(TAG_CMUCHANNEL* channel, int result, const char* doneText, const char* failText, bool beepDone) {
  channel->bTaskOk = result == 1 ? 1 : 0;
  const TAG_TASKOUTCOME o = kv::OutcomeSettle(channel, channel->pCurTask);
  if (o.nEnd == KV_END_FAILED) {
    TaskError(channel, "%s", failText);
    MessageBeep(48);
  } else {
    if (o.nEnd == KV_END_CANCELED)
      TaskStatus(channel, "%s", kCanceledText);
    else if (o.nEnd == KV_END_SKIPPED)
      TaskStatus(channel, "%s\n", o.szReason);
    else
      TaskStatus(channel, "%s", doneText);
    if (beepDone) MessageBeep(0);
  }
  ChannelLog(channel, "%s, done, %s\n", channel->pCurTask ? channel->pCurTask->szName : "",
             result ? "succeeded" : "failed");
  return result;
}

// Queues a directory refresh for the host, carrying the transfer's shown
// name and the caller value of the transfer task.
void SubmitRefresh(TAG_CMUCHANNEL* channel, int code, const char* name) {
  TAG_CMUPARAMS* params = channel->pParams;
  TAG_CMUTASK* refresh = SubmitTask(params, code, RefreshDirTask, name);
  if (refresh) {
    refresh->nCode = code;
    refresh->lCallerValue = channel->pCurTask->lCallerValue;
    CopyTextField(refresh->szFirstName, sizeof refresh->szFirstName, channel->szShownName);
  }
  KickTaskQueue(params);
}

// Checks the portable path of a download destination or upload source the
// way the user is told about it; fills the four-character prefix.
bool CheckPortablePath(const char* path, char* prefix) {
  if (!path || GetPortableAddress(path, true) == 0) {
    AfxMessageBox("Invalid portable address!\t", MB_OK | MB_ICONSTOP);
    return false;
  }
  return GetPortablePath(path, prefix) != 0;
}

// Queues the download or upload task (code 350) behind its AutoSeek2 check.
int QueueTransfer(TAG_CMUPARAMS* params, KvTaskRoutine routine, const char* name, const char* prefix,
                  const char* source, const char* destination, const char* options, void* callerValue) {
  TAG_CMUTASK* task = SubmitWithAutoSeek2(params, KVT_TRANSFER, routine, name);
  if (task) {
    CopyTextField(task->szPortablePath, sizeof task->szPortablePath, prefix);
    CopyTextField(task->szFirstName, sizeof task->szFirstName, source);
    CopyTextField(task->szSecondName, sizeof task->szSecondName, destination);
    CopyOptions(task, options);
    task->lCallerValue = (LPARAM)callerValue;
  }
  KickTaskQueue(params);
  return 1;
}

}  // namespace

int DownloadFile(TAG_CMUPARAMS* params, const char* source, const char* destination, const char* options,
                 void* callerValue) {
  if (!params) return 0;
  char prefix[8] = "";
  if (!CheckPortablePath(destination, prefix)) return 0;
  if (!Fits(params, destination) || (source && !Fits(params, source))) return 0;
  // Only a regular file is sent; a FIFO or a device is refused here, never
  // opened in a way that waits for it.
  std::string reason;
  int fd = source ? kv::OpenSourceFile(source, &reason) : -1;
  if (fd < 0) {
    if (source && params->pChannel)
      TaskError(params->pChannel, "Open source file \"%s\" failed: %s", source, reason.c_str());
    AfxMessageBox("Open source file failed!\t", MB_OK | MB_ICONSTOP);
    return 0;
  }
  close(fd);
  return QueueTransfer(params, DownloadFileTask, "download file", prefix, source, destination, options, callerValue);
}

int UploadFile(TAG_CMUPARAMS* params, const char* source, const char* destination, const char* options,
               void* callerValue) {
  if (!params) return 0;
  char prefix[8] = "";
  if (!CheckPortablePath(source, prefix)) return 0;
  if (!Fits(params, source) || !Fits(params, destination)) return 0;
  return QueueTransfer(params, UploadFileTask, "upload file", prefix, source, destination, options, callerValue);
}

int DeletePortableFile(TAG_CMUPARAMS* params, const char* portablePath, void* callerValue) {
  char prefix[8] = "";
  if (!params || !portablePath || !GetPortablePath(portablePath, prefix) || !Fits(params, portablePath)) return 0;
  TAG_CMUTASK* task = SubmitWithAutoSeek2(params, KVT_DELETEFILE, DeletePortableFileTask, "delete portable file");
  if (task) {
    CopyTextField(task->szFirstName, sizeof task->szFirstName, std::strlen(portablePath) >= 4 ? portablePath + 4 : "");
    task->lCallerValue = (LPARAM)callerValue;
  }
  KickTaskQueue(params);
  return 1;
}

int RunPortableApp(TAG_CMUPARAMS* params, const char* portablePath) {
  char prefix[8] = "";
  if (!params || !portablePath || !GetPortablePath(portablePath, prefix) || !Fits(params, portablePath)) return 0;
  TAG_CMUTASK* task = SubmitWithAutoSeek2(params, 117, RunPortableAppTask, "run portable app");
  if (task) {
    CopyTextField(task->szPortablePath, sizeof task->szPortablePath, prefix);
    CopyTextField(task->szFirstName, sizeof task->szFirstName, portablePath);
  }
  KickTaskQueue(params);
  return 1;
}

int PollData(TAG_CMUPARAMS* params, const char* pcFile, const char* options) {
  if (!params) return 0;
  if (pcFile && !Fits(params, pcFile)) return 0;
  TAG_CMUTASK* task = SubmitWithAutoSeek2(params, KVT_POLL, PollDataTask, "poll data");
  if (task) {
    CopyTextField(task->szPortablePath, sizeof task->szPortablePath, params->szPortable);
    CopyTextField(task->szFirstName, sizeof task->szFirstName, params->szPortable);
    CopyTextField(task->szSecondName, sizeof task->szSecondName, pcFile);
    CopyOptions(task, options);
  }
  KickTaskQueue(params);
  return 1;
}

int DownloadFileTask(TAG_CMUCHANNEL* channel) {
  if (!channel || !channel->pCurTask) return 0;
  TAG_CMUTASK* task = channel->pCurTask;
  const KvFamilyOps& family = FamilyOps(channel->nModel);
  int result = family.download ? family.download(channel, task->szFirstName, task->szSecondName, Options(task)) : 0;
  if (!family.download) NotSupported(channel, "download");
  // Also after a failure: the portable may hold a partial or removed file.
  if (VerifyCPS(channel->pParams, "after download, 1")) SubmitRefresh(channel, KVN_REFRESH_DIR, "refresh dir");
  Conclude(channel, result, "Done\n\n", "Download failed!\n\n", true);
  if (!result && VerifyCPS(channel->pParams, "after download, 2")) {
    SubmitTask(channel->pParams, KVN_STATUS1, nullptr, "Error!");
    KickTaskQueue(channel->pParams);
  }
  return result;
}

int UploadFileTask(TAG_CMUCHANNEL* channel) {
  if (!channel || !channel->pCurTask) return 0;
  TAG_CMUTASK* task = channel->pCurTask;
  const KvFamilyOps& family = FamilyOps(channel->nModel);
  int result = family.upload ? family.upload(channel, task->szFirstName, task->szSecondName, Options(task)) : 0;
  if (!family.upload) NotSupported(channel, "upload");
  if (result && !KvFlagGet(channel->bStopTask) && VerifyCPS(channel->pParams, "after upload, 1"))
    SubmitRefresh(channel, KVN_REFRESH_HOST_DIR, "refresh host dir");
  return Conclude(channel, result, "Done\n\n", "Upload failed!\n\n", true);
}

int DeletePortableFileTask(TAG_CMUCHANNEL* channel) {
  if (!channel || !channel->pCurTask) return 0;
  TAG_CMUTASK* task = channel->pCurTask;
  TaskStatus(channel, "\nDelete file %s...", task->szFirstName);
  const KvFamilyOps& family = FamilyOps(channel->nModel);
  int result = family.deleteFile ? family.deleteFile(channel, task->szFirstName) : 0;
  if (!family.deleteFile) NotSupported(channel, "delete");
  // Not for a file the portable answered it could not delete.
  if (result && task->lCallerValue != 0 && kv::OutcomeEnd(channel) != KV_END_FAILED)
    TaskSendMessage(channel, WM_KVCMU, KVN_FILE_DELETED, task->lCallerValue);
  return Conclude(channel, result, "Done\n", "Delete file failed!\n", false);
}

int RunPortableAppTask(TAG_CMUCHANNEL* channel) {
  if (!channel || !channel->pCurTask) return 0;
  TAG_CMUTASK* task = channel->pCurTask;
  TaskStatus(channel, "\nRun file %s...", task->szFirstName);
  kv::OutcomeName(channel, task->szFirstName);
  const KvFamilyOps& family = FamilyOps(channel->nModel);
  int result = family.run ? family.run(channel, task->szFirstName) : 0;
  if (!family.run) NotSupported(channel, "program start");
  return Conclude(channel, result, "Done\n", "Run file failed!\n", false);
}

int PollDataTask(TAG_CMUCHANNEL* channel) {
  if (!channel || !channel->pCurTask) return 0;
  TAG_CMUTASK* task = channel->pCurTask;
  TaskStatus(channel, "\nPoll data from %s to %s...", task->szFirstName, task->szSecondName);
  ChannelLog(channel, "\nPoll data from %s to %s...", task->szFirstName, task->szSecondName);
  const KvFamilyOps& family = FamilyOps(channel->nModel);
  int result = family.poll ? family.poll(channel, task->szFirstName, task->szSecondName, Options(task)) : 0;
  if (!family.poll) NotSupported(channel, "polling");
  return Conclude(channel, result, "Done\n\n", "Poll data failed!\n\n", true);
}
