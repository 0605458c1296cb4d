// The seek probe and the identification of the portables that speak the
// standard framing (KV510, QB250 and WCE810 families).
#include <uuid/uuid.h>

#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/models.h"
#include "families/common/seekstep.h"
#include "families/kv510/kv510.h"
#include "platform/support.h"
#include "protocol/exchange.h"

int AutoSeekKV510(TAG_CMUCHANNEL* ch, int wait, int /*detect*/) {
  ChannelLog(ch, "AutoSeek KV510...\n");
  ch->nSeekModel = 0;
  ch->cSeekAddress = 0;
  if (!IsKV510fam(ch->nModel) && !IsQB250fam(ch->nModel) && !IsWCE810fam(ch->nModel)) KvModelSet(*ch, KV_FAM_KV510);
  SendCommCmd(ch, PC_AUTOSEEK_KV510, nullptr, 0, false);
  BYTE end = 0xFF;
  if (WaitForReply(ch, -1, end, IsWCE810fam(ch->nModel) ? 3000 : wait) != KV_WAIT_OK) return 0;
  ChannelLog(ch, "AutoSeek KV510, found\n");
  if (ch->nSeekModel) ch->nSeekModel = TranslateSeekReport(ch->nSeekModel);
  return 1;
}

int QueryKV510Title(TAG_CMUCHANNEL* ch, int model) {
  if (!SendCmdRetry(ch, PC_GETVERSION, nullptr, 0, false, true, 1, (int)KV_ETX)) return 0;
  if (ch->nReplyLen <= 0) return 0;
  CopySeekText(ch->szTitle, sizeof ch->szTitle, std::string((const char*)ch->rxBuf, (size_t)ch->nReplyLen).c_str());
  ChannelLog(ch, "portable title: %s\n", ch->szTitle);
  bool matched = !(model == KV_MODEL_KV430 || model == KV_MODEL_LX430 || model == KV_MODEL_WINCE ||
                   model == KV_MODEL_XRM3300 || model == KV_MODEL_XRM3300G);
  if (matched) {
    int found = IdentifyKV510Title(ch->szTitle);
    if (!found) {
      TaskError(ch, "Unrecognized portable title: '%s'\n", ch->szTitle);
      ch->szTitle[0] = 0;
      return 0;
    }
    KvModelSet(*ch, found);
  }
  ch->fVersion = ParseTitleVersion(ch->szTitle);
  return 1;
}

int IdentifyKV510(TAG_CMUCHANNEL* ch, int model, int /*detect*/) { return QueryKV510Title(ch, model); }

// A new portable ID: a UUID in its braced lower-case text form.
static std::string NewPortableID() {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string("{") + text + "}";
}

static void MarkTaskFailed(TAG_CMUCHANNEL* ch) {
  if (ch->pCurTask) ch->pCurTask->nTaskState = KV_TASK_FAILED;
}

int QueryWinCEIdentity(TAG_CMUCHANNEL* ch) {
  bool replied = false;
  for (int attempt = 1;; attempt++) {
    replied = SendCmdRetry(ch, PC_GETPORTABLE_ID, nullptr, 0, false, true, 1, (int)KV_ETX) && ch->nReplyLen > 0;
    if (replied || SeekAborted(ch) || SeekStopped(ch) || attempt >= 6) break;
    TaskReport(ch, "querying portable...\n");
    SeekPause(ch, 3000);
  }
  if (!replied) {
    ChannelLog(ch, "get portable ID failed\n");
    TaskError(ch, "Get portable ID failed!");
    MarkTaskFailed(ch);
    return 0;
  }
  std::string reply((const char*)ch->rxBuf, (size_t)ch->nReplyLen);
  size_t sep = reply.find('\x01');
  std::string title = reply.substr(0, sep);
  std::string id = sep == std::string::npos ? std::string() : reply.substr(sep + 1);
  // Both parts are texts: what follows a NUL is not part of them.
  title = title.c_str();
  id = id.c_str();

  ch->bIdMatched = 0;
  if (id.empty()) {
    id = NewPortableID();
    if (!SendCmdRetry(ch, PC_SETPORTABLE_ID, id.data(), (int)id.size(), false, true, 1, (int)KV_ACK)) {
      ChannelLog(ch, "set portable ID failed\n");
      TaskError(ch, "Set portable ID failed!");
      MarkTaskFailed(ch);
      return 0;
    }
    CopySeekText(ch->szPortableID, sizeof ch->szPortableID, id);
    ch->bIdMatched = 1;
    ChannelLog(ch, "set portable %s\n", ch->szPortableID);
  } else if (!ch->szPortableID[0]) {
    CopySeekText(ch->szPortableID, sizeof ch->szPortableID, id);
    ch->bIdMatched = 1;
    ChannelLog(ch, "set portable %s\n", ch->szPortableID);
  } else {
    ch->bIdMatched = id == ch->szPortableID;
  }
  if (ch->bIdMatched) {
    CopySeekText(ch->szTitle, sizeof ch->szTitle, title);
    ChannelLog(ch, "set portable title: %s\n", ch->szTitle);
  }
  return 1;
}

int IdentifyWCE810(TAG_CMUCHANNEL* ch, int /*model*/, int /*detect*/) { return QueryWinCEIdentity(ch); }
