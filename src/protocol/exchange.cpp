// Retrying and concurrent exchange.
//
// The family routines open an exchange on a channel (BeginExchange), send
// each command through SendCmdRetry, which repeats it until the reply ends
// with an accepted end byte, and close the exchange (EndExchange). While more
// than one channel is registered the library is in concurrent mode: every
// packet exchange takes a slot of the exchange semaphore, and a channel that
// finds others in flight holds back (pacing) until their expected exchange
// time is over, so that portables on different ports are not talked to at the
// same moment more than needed. At most "USB_MAXCONCURRENTS" channels are
// inside a packet exchange at once.
//
// Everything other threads read of a channel (its registry slot,
// dwExchStart, dwAvgExchange, nSoloRatio) is written under the protocol lock.
#include "protocol/exchange.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "base/tasks.h"
#include "media/serial.h"
#include "platform/clock.h"
#include "platform/state.h"
#include "protocol/pacing.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr int kMaxSoloRatio = 300;
constexpr int kConcurrentAttempts = 20;

bool IsUsbChannel(const TAG_CMUCHANNEL* ch) { return ch->bUsb || strncasecmp(ch->szPort, "USB", 3) == 0; }

bool ConcurrentMode() {
  Guard lock(kv::ProtocolLock());
  return kv::Registry().activeCount > 1;
}

int ReadSetting(const char* key, int def) {
  return theReg ? static_cast<int>(theReg->GetInt("Settings", key, static_cast<DWORD>(def))) : def;
}

// A failure of one attempt: a report to the host when exchange control is
// reported, a log line otherwise.
void TellFailure(TAG_CMUCHANNEL* ch, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TellFailure(TAG_CMUCHANNEL* ch, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (ch->bReportCtrl)
    TaskReport(ch, "%s", text);
  else
    ChannelLog(ch, "%s\n", text);
}

// Finds the channel's slot in the registry (lock held); -1 when absent.
int FindSlot(const kv::ExchangeRegistry& reg, const TAG_CMUCHANNEL* ch) {
  if (ch->nSlot >= 0 && ch->nSlot < kv::kMaxActiveChannels && reg.slots[ch->nSlot] == ch) return ch->nSlot;
  for (int i = 0; i < kv::kMaxActiveChannels; ++i)
    if (reg.slots[i] == ch) return i;
  return -1;
}

// Folds the elapsed time of a good exchange into the duration estimate:
// outliers of three times the estimate and changes within 10 ms are ignored.
void FoldExchangeTime(TAG_CMUCHANNEL* ch, DWORD elapsed) {
  Guard lock(kv::ProtocolLock());
  DWORD avg = ch->dwAvgExchange;
  if (avg == 0) {
    ch->dwAvgExchange = elapsed;
  } else if (elapsed < 3ull * avg && (elapsed > avg ? elapsed - avg : avg - elapsed) > 10) {
    ch->dwAvgExchange = static_cast<DWORD>((static_cast<uint64_t>(avg) + elapsed) / 2);
  }
}

enum class Failure { kNone, kBadFrame, kWait, kNak };

// Quiet time that ends the reading-off of stray replies.
constexpr int kStrayQuietMs = 1000;
// How long a reply is still waited for after the reply time-out, before
// the request goes again.
constexpr int kLateReplyMs = 2000;

}  // namespace

void DrainStrayReplies(TAG_CMUCHANNEL* ch) {
  if (ch) DrainSerialInput(ch, kStrayQuietMs, std::max(static_cast<int>(ch->nTimeout), kStrayQuietMs));
}

int BeginExchange(TAG_CMUCHANNEL* ch) {
  if (!ch) return -1;
  auto& reg = kv::Registry();
  bool registered;
  {
    Guard lock(kv::ProtocolLock());
    registered = FindSlot(reg, ch) >= 0;
  }
  if (!registered) {
    const bool usb = IsUsbChannel(ch);
    const CString section = ch->pParams && ch->pParams->szComPortPath[0] ? CString(ch->pParams->szComPortPath)
                                                                         : GetComPortSettingPath(ch->szPort);
    const char* sec = section.c_str();
    const int retry = static_cast<int>(GetPortDefaultInt(sec, "RETRY", 3, ch->szPort));
    const int timingRetry = static_cast<int>(GetPortDefaultInt(sec, "TIMING_RETRY", usb ? 5 : 100, ch->szPort));
    const int between = static_cast<int>(GetPortDefaultInt(sec, "TIMING_BETWEENPACKAGES", usb ? 0 : 50, ch->szPort));
    const int replyAck = static_cast<int>(GetPortDefaultInt(sec, "TIMING_REPLYACK", usb ? 0 : 50, ch->szPort));
    // A time-out below 5 s is too short for a portable that is writing its
    // disk; stored smaller values are raised.
    const int timeout = std::max(5000, static_cast<int>(GetPortDefaultInt(sec, "TIMING_TIMEOUT", 5000, ch->szPort)));
    const int threshold = ReadSetting("TIMING_CONCURRENT_THRESHOLD", 15);
    const BYTE reportCtrl = ReadSetting("REPORTCTRL", 0) ? 1 : 0;
    const BYTE logPacket = ReadSetting("LOG_PACKET", 0) ? 1 : 0;

    Guard lock(kv::ProtocolLock());
    if (reg.activeCount == 0) {
      reg.inFlight = 0;
      TaskStatus0Reset(nullptr);
    }
    if (FindSlot(reg, ch) < 0) {
      for (int i = 0; i < kv::kMaxActiveChannels; ++i) {
        if (!reg.slots[i]) {
          reg.slots[i] = ch;
          ch->nSlot = i;
          ++reg.activeCount;
          break;
        }
      }
    }
    ch->nRetry = retry;
    ch->nTimingRetry = timingRetry;
    ch->nTimingBetween = between;
    ch->nTimingReplyAck = replyAck;
    ch->nTimeout = timeout;
    ch->nConcThreshold = threshold;
    ch->bReportCtrl = reportCtrl;
    ch->bLogPacket = logPacket;
    ch->bPacing = 1;
    ch->dwAvgExchange = 0;
    ch->dwExchStart = 0;
    ch->nRetriesTotal = 0;
    ch->nPaced = 0;
    ch->nPacketNo = 0;
    ch->nSoloRatioBase = 10;
    ch->nSoloRatio = 10;
    KvFlagSet(ch->bAbort, 0);
    ch->bUnknownCmd = 0;
  }
  PurgeSerial(ch, PURGE_ALL);
  Guard lock(kv::ProtocolLock());
  return ch->nSlot;
}

void EndExchange(TAG_CMUCHANNEL* ch) {
  if (!ch) return;
  kv::ForgetSlotWait(ch);
  TaskPostMessage(ch, WM_KVCMU, KVN_EXCHANGE_END, 0);
  {
    Guard lock(kv::ProtocolLock());
    auto& reg = kv::Registry();
    const int slot = FindSlot(reg, ch);
    if (slot >= 0) {
      reg.slots[slot] = nullptr;
      ch->nSlot = -1;
      if (reg.activeCount > 0) --reg.activeCount;
    }
  }
  if (ch->pLog)
    ch->pLog->_flush();
  else if (_gLog)
    _gLog->_flush();
  TaskStatus0Reset(ch);
}

int PaceConcurrent(TAG_CMUCHANNEL* ch) {
  if (!ch) return 0;
  auto& reg = kv::Registry();
  DWORD delay = 0;
  int busy = 0;
  int ratio;
  {
    Guard lock(kv::ProtocolLock());
    if (reg.activeCount <= 1 || !ch->bPacing) return 0;
    const DWORD now = kv::SeamNow();
    // Slots are taken first-empty, so the registered channels sit at the
    // front of the table: the scan ends with the last of them.
    int seen = 0;
    for (int i = 0; i < kv::kMaxActiveChannels && seen < reg.activeCount; ++i) {
      TAG_CMUCHANNEL* other = reg.slots[i];
      if (!other) continue;
      ++seen;
      if (other == ch) continue;
      const DWORD window = static_cast<DWORD>(static_cast<uint64_t>(other->nSoloRatio > 0 ? other->nSoloRatio : 0) *
                                              other->dwAvgExchange / 100);
      const int32_t remaining = static_cast<int32_t>(other->dwExchStart + window - now);
      if (remaining > 0) {
        ++busy;
        delay = std::max(delay, static_cast<DWORD>(remaining));
      }
    }
    ratio = ch->nSoloRatio;
  }
  if (static_cast<int64_t>(delay) <= ch->nConcThreshold) return static_cast<int>(delay);
  if (ch->bReportCtrl) {
    if (ratio > ch->nSoloRatioBase && busy > 1)
      TaskReport(ch, "-c: #%d, r=%d, dly=%d, o=%d\n", ch->nPacketNo, ratio, static_cast<int>(delay), busy);
    else if (busy > 1)
      TaskReport(ch, "-c: #%d, dly=%d, o=%d\n", ch->nPacketNo, static_cast<int>(delay), busy);
    else
      TaskReport(ch, "-c: #%d, r=%d, dly=%d\n", ch->nPacketNo, ratio, static_cast<int>(delay));
  }
  const int waited = CommDelay(ch, static_cast<int>(delay), false);
  ch->dwPaceDelay = static_cast<DWORD>(waited);
  return waited;
}

int ExchangePacket(TAG_CMUCHANNEL* ch, int cmd, const void* data, int len, bool rom, int expected, BYTE& endByte,
                   bool earlyRelease) {
  if (!ch) return 1;
  auto& reg = kv::Registry();
  const bool concurrent = ConcurrentMode();
  ch->dwPaceDelay = 0;
  bool inFlight = false;
  // Every packet exchange holds a slot of the semaphore, also while its
  // channel is the only one registered: a channel that began alone may still
  // be inside its exchange when others register, and the slots must bound
  // them all. Alone, the slot is always free.
  if (!reg.semaphore.Acquire(0)) {
    int maxConcurrents;
    {
      Guard lock(kv::ProtocolLock());
      maxConcurrents = reg.maxConcurrents;
    }
    kv::NoteSlotWait(ch, maxConcurrents, reg.semaphore.Waiting());
    if (!reg.semaphore.Acquire(ch->nTimeout)) return 1;
  }
  if (concurrent) {
    if (ch->bPacing) {
      bool othersInFlight;
      {
        Guard lock(kv::ProtocolLock());
        othersInFlight = reg.inFlight > 0;
      }
      if (othersInFlight) {
        ++ch->nPaced;
        PaceConcurrent(ch);
      }
      Guard lock(kv::ProtocolLock());
      ++reg.inFlight;
      ch->dwExchStart = kv::SeamNow();
      inFlight = true;
    }
  }
  auto leaveFlight = [&] {
    if (!inFlight) return;
    Guard lock(kv::ProtocolLock());
    if (reg.inFlight > 0) --reg.inFlight;
    inFlight = false;
  };

  // The portable answers each request once and in order, so whatever is
  // waiting now answers an earlier request (a reply that came too late, or
  // the answer to a request sent again) and must not be read as the answer
  // to this one.
  PurgeSerial(ch, PURGE_RXABORT | PURGE_RXCLEAR);
  const int sent = cmd ? SendCommCmd(ch, cmd, data, len, rom) : SendCommData(ch, ch->txBuf, ch->nPacketLen);
  TaskPostMessage(ch, WM_KVCMU, KVN_PACKET_SENT, 0);
  if (earlyRelease) leaveFlight();
  int result = 1;
  if (sent) {
    endByte = 0xFF;
    result = WaitForReply(ch, expected, endByte, ch->nTimeout);
  }
  leaveFlight();
  reg.semaphore.Release();
  return result;
}

int SendCmdRetry(TAG_CMUCHANNEL* ch, int cmd, const void* data, int len, bool rom, bool earlyRelease, int nEnds, ...) {
  if (!ch) return 0;
  std::vector<int> ends;
  {
    va_list args;
    va_start(args, nEnds);
    for (int i = 0; i < nEnds; ++i) ends.push_back(va_arg(args, int));
    va_end(args);
  }
  if (KvFlagGet(ch->bCancel) || KvFlagGet(ch->bAbort)) return 0;
  int packetLen = GetCmdDataPackage(ch, cmd, data, len, rom);
  if (packetLen <= 0) {
    ChannelLog(ch, "packet data N/A\n");
    return 0;
  }
  ch->nPacketLen = packetLen;

  // The data of the first request, resent after a NAK of an upload request.
  std::string firstData;
  if (cmd == PC_TRANXDATA && !earlyRelease && data) {
    const char* p = static_cast<const char*>(data);
    firstData = len < 0 ? std::string(p) : std::string(p, strnlen(p, static_cast<size_t>(len)));
  }

  if (ConcurrentMode() && ch->bPacing) {
    Guard lock(kv::ProtocolLock());
    ch->nSoloRatio = ch->nSoloRatioBase;
  }
  ch->nAttempt = 0;
  bool sendingNak = false;
  // An attempt that got no answer of its own (a time-out, a reply that was
  // no reply to it, an unexpected end byte) may still be answered later.
  bool strayPossible = false;

  for (;;) {
    if (ch->bLogPacket) ChannelLog(ch, "\n<#%d\n", ch->nPacketNo);
    const DWORD start = kv::SeamNow();
    BYTE end = 0;
    int result = ExchangePacket(ch, 0, nullptr, 0, rom, -1, end, earlyRelease);
    const DWORD elapsed = kv::SeamNow() - start - ch->dwPaceDelay;
    // A reply that is late, not lost, answers this very packet: the
    // portable may have taken it already, so what is still coming is read
    // before anything is sent again (a resend would be stored twice).
    bool lateRead = false;
    if (result == KV_WAIT_TIMEOUT && !KvFlagGet(ch->bStopTask) && !KvFlagGet(ch->bCancel) && !KvFlagGet(ch->bAbort)) {
      BYTE late = 0xFF;
      if (WaitForReply(ch, -1, late, kLateReplyMs) == KV_WAIT_OK) {
        ChannelLog(ch, "late reply, #%d\n", ch->nPacketNo);
        result = KV_WAIT_OK;
        end = late;
        lateRead = true;
      }
    }

    Failure failure = Failure::kNone;
    if (result != 0) {
      if (ch->bReplied && ch->bBadReply) {
        TellFailure(ch, "? CRC! #%d", ch->nPacketNo);
        failure = Failure::kBadFrame;
        kv::OutcomeHint(ch, KV_REASON_CHECK_FAILED);
      } else {
        TellFailure(ch, "? RPL ERR! %d (1=err,2=to:%d,3=ov), #%d", result, ch->nTimeout, ch->nPacketNo);
        failure = Failure::kWait;
        strayPossible = true;
        kv::OutcomeHint(ch, result == KV_WAIT_TIMEOUT ? KV_REASON_TIMEOUT : KV_REASON_LINE_BROKEN);
      }
    } else if (end == KV_NAK) {
      TellFailure(ch, "? NAK! #%d, %s", ch->nPacketNo, ch->szNakText);
      failure = Failure::kNak;
      kv::OutcomeHint(ch, KV_REASON_PORTABLE_REFUSED);
    } else if (std::find(ends.begin(), ends.end(), static_cast<int>(end)) != ends.end()) {
      ch->cReplyEnd = end;
      kv::PacingAccepted(ch, ch->nAttempt == 0);
      if (ConcurrentMode() && ch->bPacing) FoldExchangeTime(ch, elapsed);
      if (strayPossible) DrainStrayReplies(ch);
      kv::OutcomeHint(ch, KV_REASON_NONE);
      return 1;
    } else {
      if (ch->bReportCtrl)
        TaskReport(ch, "? EOP! %u, #%d", static_cast<unsigned>(end), ch->nPacketNo);
      else
        ChannelLog(ch, "EOP ERR! %u, #%d\n", static_cast<unsigned>(end), ch->nPacketNo);
      failure = Failure::kBadFrame;
      strayPossible = true;
      kv::OutcomeHint(ch, KV_REASON_CHECK_FAILED);
    }
    kv::PacingRefused(ch);

    // No retry after a stop, a broken line or a command the portable does
    // not know.
    if (KvFlagGet(ch->bStopTask) || KvFlagGet(ch->bCancel)) return 0;
    if (KvFlagGet(ch->bAbort)) {
      TaskReport(ch, "Error: Communication error!");
      kv::OutcomeHint(ch, KV_REASON_LINE_BROKEN);
      return 0;
    }
    if (ch->bUnknownCmd) {
      TaskReport(ch, "Error: Transfer aborted!");
      kv::OutcomeHint(ch, KV_REASON_NOT_SUPPORTED);
      return 0;
    }

    ++ch->nRetriesTotal;
    bool concurrent;
    int maxConcurrents;
    {
      Guard lock(kv::ProtocolLock());
      concurrent = kv::Registry().activeCount > 1;
      maxConcurrents = kv::Registry().maxConcurrents;
      if (concurrent) ch->nSoloRatio += 30;
    }
    if (concurrent && ch->nSoloRatio > kMaxSoloRatio && ch->bReportCtrl)
      TaskReport(ch, "-over solo ratio: %d/%d", ch->nSoloRatio, kMaxSoloRatio);

    ++ch->nAttempt;
    if (concurrent && maxConcurrents > 1) {
      if (ch->nAttempt >= kConcurrentAttempts) {
        TaskReport(ch, "? Over retry! #%d", ch->nPacketNo);
        if (strayPossible) DrainStrayReplies(ch);
        return 0;
      }
    } else if (ch->nAttempt >= ch->nRetry) {
      if (strayPossible) DrainStrayReplies(ch);
      return 0;
    }

    if (!IsUsbChannel(ch)) CommDelay(ch, ch->nTimingRetry, true);
    // Whatever is still on its way answers an earlier attempt: read off
    // before the next one, not taken as its answer.
    if (failure == Failure::kWait && !lateRead) DrainStrayReplies(ch);

    // The next request.
    bool rebuild = true;
    int rebuilt = 0;
    if (cmd == PC_TRANXDATA && !earlyRelease) {
      if (failure == Failure::kNak)
        rebuilt = GetCmdDataPackage(ch, PC_TRANXDATA, firstData.c_str(), -1, rom);
      else
        rebuilt = GetCmdDataPackage(ch, PC_TRANXDATA, failure == Failure::kBadFrame ? "N" : "R", -1, rom);
    } else if (cmd == PC_GETDIR_DIR && !sendingNak) {
      rebuilt = GetCmdDataPackage(ch, PC_NAK, nullptr, 0, rom);
      sendingNak = true;
    } else {
      rebuild = false;
    }
    if (rebuild) {
      if (rebuilt <= 0) {
        ChannelLog(ch, "packet data N/A\n");
        return 0;
      }
      ch->nPacketLen = rebuilt;
    }
  }
}
