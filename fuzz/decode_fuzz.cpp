// Fuzzes the reply decoder. The input chooses the channel's model, the
// command that was sent (and so the session code the decoder checks
// against), the CRC switch, the portable's address and optionally a code of
// its own; the rest is the raw reply as a wait leaves it in rxBuf.
//
// Besides the sanitizers, the target checks that the decoder keeps its
// results inside rxBuf and writes nothing of the channel beyond it: txBuf is
// filled with a marker first and must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kvcmu/kvcmu.h"
#include "platform/support.h"

namespace {

const int kModels[] = {151, 141, 190, 800, 250, 300, 100, 208, 207, 200, 0, 999};
const int kCmds[] = {PC_GETVERSION, PC_TRANXDATA,      PC_AUTOSEEK_KV510, PC_POLLING,
                     PC_GETDISK,    PC_GETDIR,         PC_ENDTRANX,       PC_PAUSE,
                     PC_ACK,        PC_DOWNLOAD_KV510, PC_UPLOAD_KV510,   PC_GETPORTABLE_ID};
const char kAddresses[] = "AB0Y6*";

CAppLogfile* QuietLog() {
  static CAppLogfile* log = [] {
    auto* l = new CAppLogfile("/dev/null");
    l->Enable(false);
    return l;
  }();
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static TAG_CMUCHANNEL* ch = new TAG_CMUCHANNEL();
  memset(ch, 0, sizeof *ch);
  ch->pLog = QuietLog();
  ch->nMaxData = 249;
  ch->nPacketSize = 255;

  const uint8_t modelSel = data[0], cmdSel = data[1], flags = data[2], addrSel = data[3];
  data += 4;
  size -= 4;
  snprintf(ch->szPortable, sizeof ch->szPortable, "%c::\\", kAddresses[addrSel % (sizeof kAddresses - 1)]);
  ch->nModel = kModels[(modelSel & 0x7F) % (sizeof kModels / sizeof kModels[0])];
  ch->bCrcProtocol = flags & 1;
  ch->bLogAll = (flags >> 1) & 1;

  // Build the command that the reply answers, then optionally replace its
  // session code with one from the input.
  GetCmdDataPackage(ch, kCmds[cmdSel % (sizeof kCmds / sizeof kCmds[0])], "x", 1, false);
  if (modelSel & 0x80) ch->nModel = kModels[cmdSel % (sizeof kModels / sizeof kModels[0])];
  if (flags & 4) {
    const size_t codeLen = size ? data[0] % 9 : 0;
    if (size < 1 + codeLen) return 0;
    memcpy(ch->szCmdCode, data + 1, codeLen);
    ch->szCmdCode[codeLen] = 0;
    data += 1 + codeLen;
    size -= 1 + codeLen;
  }

  const size_t len = size < KV_RXBUF_SIZE - 1 ? size : KV_RXBUF_SIZE - 1;
  memcpy(ch->rxBuf, data, len);
  ch->nReplyLen = static_cast<int>(len);
  memset(ch->txBuf, 0xA5, sizeof ch->txBuf);
  const int packetLen = ch->nPacketLen;

  BYTE code = len ? data[len - 1] : KV_ETX;
  const int result = DecodeCommData(ch, code);

  const int replyLen = ch->nReplyLen;
  if (replyLen < 0 || replyLen > static_cast<int>(len)) abort();
  if (result && replyLen < KV_RXBUF_SIZE && ch->nModel != 208 && ch->nModel != 207 && ch->nModel != 200 &&
      ch->rxBuf[replyLen] != 0)
    abort();  // an accepted standard reply is NUL-terminated
  if (!memchr(ch->szReplyCode, 0, sizeof ch->szReplyCode) || !memchr(ch->szNakText, 0, sizeof ch->szNakText)) abort();
  for (BYTE b : ch->txBuf)
    if (b != 0xA5) abort();
  if (ch->nPacketLen != packetLen) abort();
  return 0;
}
