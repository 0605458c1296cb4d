// Directory maintenance: making and removing directories, each as a
// connection check, the operation and a refresh of the host's view. The
// routines are the family's (families/kv510/dirs.cpp).
#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "base/tasks.h"
#include "engine/families.h"
#include "engine/operations.h"
#include "engine/seek.h"
#include "kvcmu/rules.h"
#include "platform/support.h"

namespace {

int QueueDirTask(TAG_CMUPARAMS* params, const char* path, int code, KvTaskRoutine routine, const char* name) {
  char prefix[8] = "";
  if (!params || !path || !GetPortablePath(path, prefix)) return 0;
  if (std::strlen(path) >= sizeof(TAG_CMUTASK::szSecondName)) return 0;  // would be cut into another name
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  if (TAG_CMUTASK* task = SubmitTask(params, code, routine, name)) {
    CopyTextField(task->szPortablePath, sizeof task->szPortablePath, prefix);
    CopyTextField(task->szSecondName, sizeof task->szSecondName, path);
  }
  if (TAG_CMUTASK* refresh = SubmitTask(params, KVN_REFRESH_DIR, RefreshDirTask, "refresh dir")) {
    refresh->nCode = KVN_REFRESH_DIR;
    refresh->lCallerValue = 0;
    CopyTextField(refresh->szFirstName, sizeof refresh->szFirstName, path);
  }
  KickTaskQueue(params);
  return 1;
}

// Runs the family's directory routine (makeDir or removeDir of its table) on
// the task's directory in the family's wire form.
int RunDirTask(TAG_CMUCHANNEL* channel, int (*KvFamilyOps::*entry)(TAG_CMUCHANNEL*, const char*)) {
  if (!channel) return 0;
  const KvFamilyOps& family = FamilyOps(channel->nModel);
  // A KV715-family portable cannot be asked (its framing has no such
  // command), nor a model without the routine.
  if (family.noDirCommand || !(family.*entry))
    kv::OutcomeFail(channel, KV_REASON_NOT_SUPPORTED, "a %s has no folders to make or remove",
                    GetPortableModelName(channel->nModel));
  kv::OutcomeName(channel, channel->pCurTask ? channel->pCurTask->szSecondName : "");
  const std::string dir = family.wireDir(channel->pCurTask ? channel->pCurTask->szSecondName : "");
  int result = family.*entry ? (family.*entry)(channel, dir.c_str()) : 0;
  channel->bTaskOk = result == 1 ? 1 : 0;
  kv::OutcomeSettle(channel, channel->pCurTask);
  ChannelLog(channel, "%s, done, %s\n", channel->pCurTask ? channel->pCurTask->szName : "",
             result == 1 ? "succeeded" : "failed");
  return result;
}

}  // namespace

int MakePortableDir(TAG_CMUPARAMS* params, const char* path) {
  return QueueDirTask(params, path, PC_MAKEDIR, MakePortableDirTask, "make portable directory");
}

int RemovePortableDir(TAG_CMUPARAMS* params, const char* path) {
  return QueueDirTask(params, path, PC_REMOVEDIR, RemovePortableDirTask, "remove portable directory");
}

int MakePortableDirTask(TAG_CMUCHANNEL* channel) {
  // A folder on a model whose other commands name no folders could be
  // made but never used: refused before anything is sent.
  if (channel && PortableRefusesFolders(channel->nModel)) {
    const std::string dir =
        FamilyOps(channel->nModel).wireDir(channel->pCurTask ? channel->pCurTask->szSecondName : "");
    kv::OutcomeFail(channel, KV_REASON_NOT_SUPPORTED, "a %s has no folders: directory \"%s\" not created",
                    GetPortableModelName(channel->nModel), dir.c_str());
    TaskError(channel, "A %s has no folders: directory \"%s\" not created\n", GetPortableModelName(channel->nModel),
              dir.c_str());
    channel->bTaskOk = 0;
    return 0;
  }
  return RunDirTask(channel, &KvFamilyOps::makeDir);
}

int RemovePortableDirTask(TAG_CMUCHANNEL* channel) { return RunDirTask(channel, &KvFamilyOps::removeDir); }
