// The seek probe and the identification of the KV715 family: the portable
// is asked its title, which also tells its model.
#include <string>

#include "base/chanlog.h"
#include "base/models.h"
#include "families/common/seekstep.h"
#include "families/kv715/kv715.h"
#include "platform/clock.h"

int AutoSeekKV715(TAG_CMUCHANNEL* ch, int /*wait*/, int detect) {
  ChannelLog(ch, "AutoSeek KV715...\n");
  if (!IsKV715fam(ch->nModel)) KvModelSet(*ch, KV_FAM_KV715);
  int ok = QueryKV715Title(ch, detect);
  ch->nSeekModel = 0;
  ch->cSeekAddress = 0;
  return ok;
}

int QueryKV715Title(TAG_CMUCHANNEL* ch, int detect) {
  const BYTE cr = 0x0D;
  if (!SendCommData(ch, &cr, 1)) return 0;
  CommDelay(ch, 200, true);
  if (!SendCommCmd(ch, PC_GETVERSION, nullptr, 0, false)) return 0;
  // The title comes as plain text without an end byte: only the silence
  // after it ends the wait.
  BYTE end = 0;
  int r = WaitForReply(ch, -1, end, 200);
  if (r != KV_WAIT_TIMEOUT || ch->nReplyLen < 1) return 0;
  // Acknowledgements alone are no title: a portable inside a transfer has
  // taken the request for the transfer's bytes (the first for a frame's
  // check byte).
  bool acknowledgements = true;
  for (int i = 0; i < ch->nReplyLen && acknowledgements; i++)
    acknowledgements = ch->rxBuf[i] == KV_ACK || ch->rxBuf[i] == KV_NAK;
  if (acknowledgements) {
    ChannelLog(ch, "AutoSeek KV715, answered as inside a transfer\n");
    ch->szTitle[0] = 0;
    return 0;
  }
  CopySeekText(ch->szTitle, sizeof ch->szTitle, std::string((const char*)ch->rxBuf, (size_t)ch->nReplyLen).c_str());
  // The wait ended 200 ms after the title's last byte: the pauses counted
  // from the portable's last reply (such as the start pause of a download)
  // count from then.
  const DWORD lastByte = kv::SeamNow() - 200;
  ch->dwReplyTime = lastByte ? lastByte : 1;
  bool accepted;
  if (detect) {
    int found = IdentifyKV715Title(ch->szTitle);
    accepted = found != 0;
    if (accepted) KvModelSet(*ch, found);
  } else {
    accepted = true;
    for (const char* p = ch->szTitle; *p; p++)
      if ((unsigned char)*p < 0x20 || (unsigned char)*p > 0x7F) accepted = false;
  }
  if (!accepted) {
    TaskError(ch, "Unrecognized portable title: '%s'\n", ch->szTitle);
    ch->szTitle[0] = 0;
    return 0;
  }
  return 1;
}

int IdentifyKV715(TAG_CMUCHANNEL* ch, int /*model*/, int detect) { return QueryKV715Title(ch, detect); }

void EndTransferKV715(TAG_CMUCHANNEL* ch) {
  ChannelLog(ch, "AutoSeek KV715, end a transfer the portable may still be inside\n");
  const int pause = FormixInt("TIMING_START", 200);
  const BYTE cancel[] = {0x18, 0x18};  // CAN CAN: the XMODEM receiver's cancel
  CommDelay(ch, pause, true);
  SendCommData(ch, cancel, sizeof cancel);
  EndFormStreamKV715(ch, pause);
  // The pause a cancelled form stream gives the portable before it is
  // spoken to again.
  CommDelay(ch, 3000, true);
}
