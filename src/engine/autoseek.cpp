// AutoSeek: finding the portable on the line. Wakes it, finds the rate it
// listens at and (for multipoint portables) its address, learns its model from
// its report or title, raises the line speed, and remembers all of it in the
// portable's settings section so that the next connection starts from there.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/chanlog.h"
#include "base/channel.h"
#include "base/notify.h"
#include "base/outcome.h"
#include "base/tasks.h"
#include "engine/families.h"
#include "engine/seek.h"
#include "families/common/seekstep.h"
#include "media/serial.h"
#include "platform/clock.h"
#include "platform/support.h"
#include "protocol/exchange.h"

namespace {

// Rates tried from the top; ended by 0.
const DWORD kBaudTable[] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 600, 300, 150, 110, 0};

// Multipoint addresses scanned for a KV-430 that does not answer at its own.
const char kAddressList[] = "ABCDEFGHIJKLMNOPQRSTUVWXY0123456";

// How long AutoSeek waits for the worker thread to report itself running.
const int kWorkerStartWaitMs = 5000;

const char kHelpText[] =
    "  Please check if the portable is connected to the PC correctly,\n"
    "and if portable is powered on,\n"
    "and if the parameters of the com-ports of the both sides are compatible,\n"
    "and if the portable using multi-point protocol\n"
    "    has been assigned a correct address,\n"
    "and for portable whose title has been customized\n"
    "    make sure to set the title when open the portable window.\n"
    "\n"
    "  To connect LX-430 or KV-430 or KV-410 or KV-510, please warm start the portable.\n"
    "  To connect KV-715 or KV-705, please set the portable at the prompt screen.\n"
    "  To connect KV-810 or KV-830, please make sure the DockRun program is running in the portable.\n"
    "  To connect KV-310, please set the portable at main menu status by pressing the menu button.\n"
    "\n"
    "  You may also try to increase the delay when select com-port.\n"
    "\n";

const BYTE kWakeBytes[3] = {0xFF, 0xFF, 0xFF};

bool Stopped(TAG_CMUCHANNEL* ch) { return SeekStopped(ch); }
bool Aborted(TAG_CMUCHANNEL* ch) { return SeekAborted(ch); }

// A probe that does not ask the title leaves the identification to follow.
bool IdentifiesAfterProbe(int model) {
  const KvFamilyOps& family = FamilyOps(model);
  return family.probe && !family.probeAsksTitle;
}

// A portable at a multipoint address: probed at every address when the rate
// detection is off.
bool ScansAddresses(int model) {
  const KvFamilyOps& family = FamilyOps(model);
  return family.scansAddresses && family.scansAddresses(model);
}

const char* CurrentTaskName(const TAG_CMUCHANNEL* ch, const char* fallback) {
  return ch->pCurTask && ch->pCurTask->szName[0] ? ch->pCurTask->szName : fallback;
}

void CopyText(char* dest, size_t capacity, const std::string& text) { CopySeekText(dest, capacity, text); }

// Posts a 1040-byte record with code, a 32-bit value and an optional text.
void PostSeekRecord(TAG_CMUCHANNEL* ch, int code, uint32_t value, const char* text) {
  TAG_HOSTRECORD* rec = AllocHostRecord(code);
  if (!rec) return;
  memcpy(rec->reserved, &value, sizeof value);
  if (text) CopyText(rec->szText, sizeof rec->szText, text);
  if (!TaskPostMessage(ch, WM_KVCMU, (WPARAM)code, (LPARAM)rec)) ReleaseHostRecord((LPARAM)rec);
}

}  // namespace

int ReplyWaitForBaud(const TAG_CMUCHANNEL* ch, DWORD baud) {
  if (ch && (ch->hModem || ch->bModemOnline)) return 1500;
  if (baud >= 1200) return 300;
  if (baud >= 600) return 400;
  if (baud >= 300) return 700;
  if (baud >= 150) return 1300;
  return 5000;
}

// ---------------------------------------------------------------------------
// Wake-up sequences
// ---------------------------------------------------------------------------
int WakeUpPortable(TAG_CMUCHANNEL* ch) {
  TaskStatus0(ch, "AutoSeek, wake up...");
  if (!Aborted(ch)) {
    for (int i = 0; kBaudTable[i]; i++) {
      if (Stopped(ch)) break;
      ModifySerialBaud(ch, kBaudTable[i]);
      SendCommData(ch, kWakeBytes, sizeof kWakeBytes);
      kv::SeamSleep(5);
      if (Aborted(ch)) break;
    }
  }
  SeekPause(ch, ChannelPortInt(ch, "TIMING_WAKEUP", 3000));
  TaskStatus0(ch, "%s", "");
  return 1;
}

int ShortWakeUp(TAG_CMUCHANNEL* ch) {
  SendCommData(ch, kWakeBytes, sizeof kWakeBytes);
  kv::SeamSleep(5);
  SeekPause(ch, ChannelPortInt(ch, "TIMING_WAKEUP", 3000));
  return 1;
}

// ---------------------------------------------------------------------------
// Identification (the probes and the questions are the families', in their
// folders)
// ---------------------------------------------------------------------------
int IdentifyPortable(TAG_CMUCHANNEL* ch, int model, int detect) {
  BeginExchange(ch);
  const KvFamilyOps& family = FamilyOps(model);
  int ok = family.identify ? family.identify(ch, model, detect) : 0;
  EndExchange(ch);
  return ok;
}

// ---------------------------------------------------------------------------
// Line speed
// ---------------------------------------------------------------------------
int ApplyFastSpeed(TAG_CMUCHANNEL* ch, DWORD speed) {
  int pause = ChannelPortInt(ch, "TIMING_BETWEENPACKAGES", 50);
  DWORD target = speed ? speed : theReg->GetInt(ChannelAutoSeekPath(ch).c_str(), "FASTESTSPEED", 38400);
  const KvFamilyOps& family = FamilyOps(ch->nModel);
  const DWORD limit = family.speedLimit ? family.speedLimit(ch->nModel) : 0;
  if (limit && target > limit) target = limit;
  if (ch->dwBaud == target) return 1;
  if (ch->bFixedBaud || !family.setSpeed) return 0;
  ChannelLog(ch, "apply fast speed\n");
  DWORD chosen = 0;
  for (int i = 0; kBaudTable[i]; i++) {
    DWORD rate = kBaudTable[i];
    if (rate > target) continue;
    if (rate < ch->dwBaud) break;  // never lower the speed
    TaskReport(ch, "Apply fast baud rate: %lu\n", (unsigned long)rate);
    CommDelay(ch, pause, true);
    TAG_SETPORTABLEDATA request{};
    request.bSetComm = 1;
    request.dwBaud = rate;
    if (family.setSpeed(ch, &request)) {
      chosen = rate;
      break;
    }
    if (Stopped(ch) || Aborted(ch)) break;
  }
  if (!chosen) return 0;
  if (!ModifySerialBaud(ch, chosen)) {
    TaskError(ch, "Set baud rate on host failed!");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The AutoSeek task
// ---------------------------------------------------------------------------
namespace {

// A portable that did not answer at its stored rate may still be inside a
// transfer whose host was killed: where the family has an end for that, it
// is sent (true), and the probe is made once more.
bool EndTransfer(TAG_CMUCHANNEL* ch, int model) {
  const KvFamilyOps& family = FamilyOps(model);
  if (!family.endTransfer || Stopped(ch) || Aborted(ch)) return false;
  family.endTransfer(ch);
  return true;
}

// Where a stage of the seek leaves it: failed, stopped on request, found
// with an address to apply, found at foundRate, not found yet (seek on), or
// connected and identified.
enum class Seek { kFailed, kStopped, kAddress, kConnected, kNotFound, kFinished };

struct SeekRun {
  TAG_CMUCHANNEL* ch;
  CString section;
  int pause = 50;
  int wakeup = 3000;
  bool detect = true;
  bool saveBaud = true;
  bool wokeUp = false;
  // A USB line where portables of every family are put: the seek tries
  // each family's probe ("Settings"/"USB_SEEKALLFAMILIES").
  bool anyFamily = false;
  int seekModel = 0;
  DWORD seekRate = 9600;
  DWORD foundRate = 0;

  // The probe of the seek model's family at a rate; false for models that
  // are not probed.
  bool ProbeFamily(int wait) {
    const KvFamilyOps& family = FamilyOps(seekModel);
    return family.probe && family.probe(ch, wait, detect);
  }

  // Baud detection off: the stored rate is taken; WinCE and KV-430 portables
  // are still probed there, a KV-430 also at every multipoint address.
  Seek Undetected() {
    ChannelLog(ch, "autoseek, auto detect baud rate disabled\n");
    saveBaud = false;
    foundRate = seekRate;
    if (anyFamily) return AnyFamily();
    if (!FamilyOps(seekModel).probeStoredRate && !ScansAddresses(seekModel)) return Seek::kConnected;
    if (!ModifySerialBaud(ch, seekRate)) return Seek::kFailed;
    int (*const probe)(TAG_CMUCHANNEL*, int, int) = FamilyOps(seekModel).seekProbe;
    int wait = ReplyWaitForBaud(ch, seekRate);
    if (probe(ch, wait, detect)) return Seek::kAddress;
    if (ScansAddresses(seekModel)) {
      ChannelLog(ch, "autoseek, wake up KV430\n");
      SeekPause(ch, wakeup);
      ChannelLog(ch, "autoseek, one more time, KV430\n");
      if (probe(ch, wait, detect)) return Seek::kConnected;
      ChannelLog(ch, "autoseek, scan addresses\n");
      char own = ch->szPortable[0];
      for (const char* a = kAddressList; *a; a++) {
        if (Aborted(ch) || Stopped(ch)) {
          ch->szPortable[0] = own;
          return Aborted(ch) ? Seek::kFailed : Seek::kStopped;
        }
        ch->szPortable[0] = *a;
        ChannelLog(ch, "autoseek, scan address: %c\n", *a);
        if (probe(ch, wait, detect)) {
          if (!ch->cSeekAddress) ch->cSeekAddress = *a;
          return Seek::kAddress;
        }
      }
      ch->szPortable[0] = own;
      TaskReport(ch, "No response from portable!\n");
      return Seek::kFailed;
    }
    for (int i = 0; i < 5 && !Aborted(ch); i++) {
      TaskReport(ch, "connecting...\n");
      SeekPause(ch, 3000);
      if (Stopped(ch)) return Seek::kStopped;
      if (probe(ch, wait, detect)) return Seek::kAddress;
    }
    TaskReport(ch, "No response from portable!\n");
    return Seek::kFailed;
  }

  // Every family on a fixed line: the seek model's family is probed first,
  // then each other family (an answer to another family's probe is a model
  // change: its title is identified, never taken on trust); up to five more
  // rounds follow a pause, as for a WinCE portable.
  Seek AnyFamily() {
    const int wait = ReplyWaitForBaud(ch, seekRate);
    for (int round = 0; round < 6; round++) {
      if (round) {
        if (Aborted(ch)) break;
        TaskReport(ch, "connecting...\n");
        SeekPause(ch, 3000);
      }
      if (Aborted(ch)) return Seek::kFailed;
      if (Stopped(ch)) return Seek::kStopped;
      if (ProbeEveryFamily(wait)) return Seek::kAddress;
    }
    TaskReport(ch, "No response from portable!\n");
    return Seek::kFailed;
  }

  bool ProbeEveryFamily(int wait) {
    const int own = seekModel;
    const KvFamilyOps& ownFamily = FamilyOps(own);
    if (ownFamily.seekProbe && ownFamily.seekProbe(ch, wait, detect)) {
      seekModel = ch->nModel;
      return true;
    }
    for (const KvFamilyOps* other : AnyFamilySeeks()) {
      if (other->seekModel == ownFamily.seekModel) continue;
      if (Aborted(ch) || Stopped(ch)) break;
      ChannelLog(ch, "autoseek, try family %s\n", other->name);
      ch->nModel = other->seekModel;
      if (other->seekProbe(ch, wait, 1)) {
        detect = true;
        seekModel = ch->nModel;
        return true;
      }
    }
    ch->nModel = own;
    return false;
  }

  // A known model: two quick probes at the stored rate, the second after a
  // wake-up.
  Seek FastTest() {
    for (int attempt = 0; attempt < 2; attempt++) {
      if (Aborted(ch)) return Seek::kFailed;
      if (Stopped(ch)) return Seek::kStopped;
      ChannelLog(ch, "fast test baud and model, %d...\n", attempt);
      if (attempt == 1) {
        WakeUpPortable(ch);
        wokeUp = true;
      }
      if (!ModifySerialBaud(ch, seekRate)) return Seek::kFailed;
      int wait = ReplyWaitForBaud(ch, seekRate) + (attempt == 0 ? 100 : 0);
      if (ProbeFamily(wait) || (attempt == 0 && EndTransfer(ch, seekModel) && ProbeFamily(wait))) {
        foundRate = seekRate;
        return Seek::kConnected;
      }
    }
    return Seek::kNotFound;
  }

  // Passes over the rate table. A failed pass with a model forgets the model;
  // with no model one more pass is made before giving up.
  Seek Passes() {
    ChannelLog(ch, "seek...\n");
    if (!wokeUp) WakeUpPortable(ch);
    TaskStatus0(ch, "AutoSeek, seek...");
    bool retried = false;
    for (;;) {
      for (int i = 0; kBaudTable[i]; i++) {
        DWORD rate = kBaudTable[i];
        if (Aborted(ch)) return Seek::kFailed;
        if (Stopped(ch)) return Seek::kStopped;
        if (!ModifySerialBaud(ch, rate)) {
          ChannelLog(ch, "? ModifySerialBaud failed!\n");
          kv::SeamSleep(5);
          continue;
        }
        int wait = ReplyWaitForBaud(ch, rate);
        bool answered = false;
        bool otherFamily = false;
        // A family is only looked for at its own rates (a WinCE portable at
        // 57600 baud only). Where its probe got no answer, the other
        // families' probes are tried at the rates they answer at (the KV715
        // family at 600 to 19200 baud). An answer to another family's probe
        // is a model change: its title is identified, never taken on trust.
        const KvFamilyOps& own = FamilyOps(seekModel);
        if (SeeksAt(own, rate)) {
          answered = own.seekProbe(ch, wait, detect);
          for (const KvFamilyOps* other : SeekFamilies()) {
            if (answered) break;
            if (other->seekProbe == own.seekProbe || !SeeksAt(*other, rate)) continue;
            otherFamily = true;
            answered = other->seekProbe(ch, wait, 1);
          }
        }
        if (answered) {
          if (otherFamily) detect = true;
          foundRate = rate;
          seekModel = ch->nModel;
          return Seek::kConnected;
        }
        kv::SeamSleep(5);
      }
      ChannelLog(ch, "next round\n");
      if (seekModel) {
        ChannelLog(ch, "seek baudrate failed, turn on detect portable model\n");
        detect = true;
        seekModel = 0;
        SeekPause(ch, 200);
      } else if (!retried) {
        retried = true;
        TaskStatus0(ch, "AutoSeek, seek, retry...");
        SeekPause(ch, 200);
      } else {
        kv::OutcomeFail(ch, KV_REASON_NO_PORTABLE, "no portable answered");
        TaskError(ch, "AutoSeek, failed!\n\n");
        TaskReport(ch, "%s", kHelpText);
        theReg->WriteString(section.c_str(), "PORTABLE_MODEL", "Unknown");
        KvModelSet(*ch, 0);
        return Seek::kFailed;
      }
    }
  }

  // The portable answered at foundRate: remember the rate and line settings.
  void StoreRate() {
    ch->dwBaud = foundRate;
    ChannelLog(ch, "\nbaud: %lu\n\n", (unsigned long)foundRate);
    if (ch->bComPort) TaskReport(ch, "Baud rate: %lu\n", (unsigned long)foundRate);
    if (saveBaud) theReg->WriteInt(section.c_str(), "PORTABLE_BAUD", foundRate);
    DCB dcb{};
    if (ch->bComPort && GetSerialState(ch, &dcb)) {
      ChannelLog(ch, "update DCB\n");
      UINT size = dcb.DCBlength && dcb.DCBlength <= sizeof dcb ? dcb.DCBlength : (UINT)sizeof dcb;
      theReg->WriteBinary(section.c_str(), "COMMDCB", &dcb, size);
    }
  }

  // The model from the portable's report, or from its title.
  bool LearnModel() {
    bool identify = false;
    if (ch->nSeekModel) {
      KvModelSet(*ch, ch->nSeekModel);
      ChannelLog(ch, "AutoSeek, get model report: %s\n", GetPortableModelName(ch->nModel));
      const KvFamilyOps& family = FamilyOps(ch->nModel);
      const char* title = family.reportTitle ? family.reportTitle(ch->nModel) : nullptr;
      if (title) {
        ch->fVersion = family.reportVersion;
        CopyText(ch->szTitle, sizeof ch->szTitle, title);
        if (family.reportIdentifies) {
          CommDelay(ch, pause, true);
          IdentifyPortable(ch, ch->nModel, 1);
        }
      } else {
        ChannelLog(ch, "unknown model report\n");
        seekModel = ch->nSeekModel;
        identify = true;
      }
    } else {
      if (!ch->nModel) {
        ChannelLog(ch, "AutoSeek, unknown model\n");
        return false;
      }
      if (!detect) {
        ChannelLog(ch, "\ndisabled detect portable model, use selected model\n");
        ch->szTitle[0] = 0;
        ch->fVersion = 100.0f;
        ChannelLog(ch, "\nportable model: %s\n", GetPortableModelName(ch->nModel));
        ApplySpeed();
        return true;
      }
      identify = true;
    }
    if (identify) {
      ChannelLog(ch, "\ndetect portable model...\n");
      if (IdentifiesAfterProbe(seekModel)) {
        CommDelay(ch, pause, true);
        IdentifyPortable(ch, seekModel, 1);
      }
      if (!ch->szTitle[0]) {
        TaskError(ch, "No portable version info");
        KvModelSet(*ch, 0);
        return false;
      }
    }
    theReg->WriteString(section.c_str(), "PORTABLE_MODEL", GetPortableModelName(ch->nModel));
    theReg->WriteInt(section.c_str(), "AUTODETECTPORTABLE", 0);
    ApplySpeed();
    return true;
  }

  void ApplySpeed() {
    if (theReg->GetInt(section.c_str(), "FASTESTSPEED_ENABLE", 0)) ApplyFastSpeed(ch, 0);
  }

  int Run() {
    pause =
        ch->bUsb ? ChannelPortInt(ch, "TIMING_BETWEENPACKAGES", 0) : ChannelPortInt(ch, "TIMING_BETWEENPACKAGES", 50);
    wakeup = ChannelPortInt(ch, "TIMING_WAKEUP", 3000);
    ch->bNoErrorReport = 1;
    ChannelLog(ch, "AutoSeek, make connection to portable...\n");
    ch->bLogSeek = (BYTE)theReg->GetInt("Settings", "LOG_AUTOSEEK", 0);
    ch->bLogDir = (BYTE)theReg->GetInt("Settings", "LOG_GETDIR", 0);
    ch->bLogPacket = (BYTE)theReg->GetInt("Settings", "LOG_PACKET", 0);
    ch->bReportCtrl = (BYTE)theReg->GetInt("Settings", "REPORTCTRL", 0);

    bool detectBaud = theReg->GetInt(section.c_str(), "AUTODETECTBAUDRATE", 1) != 0 && !ch->bFixedBaud;
    detect = theReg->GetInt(section.c_str(), "AUTODETECTPORTABLE", 1) != 0;
    seekRate = theReg->GetInt(section.c_str(), "PORTABLE_BAUD", 9600);
    ch->nSeekModel = 0;
    ch->cSeekAddress = 0;
    ch->szTitle[0] = 0;
    // In a cradle where portables of every family are put, the family of
    // the model stored for the port (a WinCE portable when none is) is
    // probed first, then every other family; and whatever answers is
    // identified, since another portable of the family may have been put
    // there.
    anyFamily = ch->bUsb && theReg->GetInt("Settings", "USB_SEEKALLFAMILIES", 0) != 0;
    if (anyFamily) detect = true;
    if (!ch->nModel) {
      CString name;
      if (anyFamily) {
        ChannelLog(ch, "no model specified in channel, use WinCE, then every family for USB port\n");
        name = "WinCE";
      } else if (ch->bUsb) {
        ChannelLog(ch, "no model specified in channel, use WinCE for USB port\n");
        name = "WinCE";
      } else {
        ChannelLog(ch, "no model specified in channel, use default in registry\n");
        name = theReg->GetString(section.c_str(), "PORTABLE_MODEL", "Unknown");
      }
      KvModelSet(*ch, GetPortableModelID(name.c_str()));
      detect = true;
    }
    ChannelLog(ch, "pre model: %s\n", GetPortableModelName(ch->nModel));
    ChannelLog(ch, "pre baud: %lu\n", (unsigned long)seekRate);
    seekModel = ch->nModel;

    Seek outcome = Seek::kNotFound;
    if (!detectBaud) {
      outcome = Undetected();
    } else {
      if (seekModel) outcome = FastTest();
      if (outcome == Seek::kNotFound) outcome = Passes();
    }
    if (outcome == Seek::kAddress) {
      if (ch->cSeekAddress) {
        if (ch->pParams)
          SetChannelAddress(ch->pParams, ch->cSeekAddress);
        else
          ch->szPortable[0] = ch->cSeekAddress;
        PostSeekRecord(ch, KVN_ADDRESS_FOUND, (uint32_t)(unsigned char)ch->cSeekAddress, nullptr);
      }
      outcome = Seek::kConnected;
    }
    if (outcome == Seek::kConnected) {
      StoreRate();
      outcome = LearnModel() ? Seek::kFinished : Seek::kFailed;
    }
    if (outcome == Seek::kStopped || outcome == Seek::kFinished) {
      if (Stopped(ch)) {
        TaskReport(ch, "Canceled!\n");
      } else {
        PostSeekRecord(ch, KVN_CONNECTED, (uint32_t)ch->nModel, ch->szTitle);
        return 1;
      }
    }
    if (Aborted(ch)) TaskReport(ch, "Communication error!\n");
    ch->szTitle[0] = 0;
    KvModelSet(*ch, 0);
    RaiseChannelFlag(ch, ch->bAbort);
    return 0;
  }
};

}  // namespace

namespace {

// Channels whose last task was a connection that asked a KV715-family
// portable for its title: its answer is the check AutoSeek2 would make.
std::mutex gTitledMutex;
std::unordered_set<const TAG_CMUCHANNEL*>& Titled() {
  static std::unordered_set<const TAG_CMUCHANNEL*> titled;
  return titled;
}

}  // namespace

void NoteTaskStart(const TAG_CMUCHANNEL* ch, int code) {
  if (code == KVT_AUTOSEEK2) return;
  std::lock_guard<std::mutex> lock(gTitledMutex);
  Titled().erase(ch);
}

int AutoSeekTask(TAG_CMUCHANNEL* ch) {
  SeekRun run{ch, ChannelAutoSeekPath(ch)};
  int result = run.Run();
  // Every KV715-family connection is made by asking the title.
  if (result && FamilyOps(ch->nModel).probeAsksTitle) {
    std::lock_guard<std::mutex> lock(gTitledMutex);
    Titled().insert(ch);
  }
  ch->bNoErrorReport = 0;
  ch->bTaskOk = (BYTE)result;
  if (result)
    kv::OutcomeDone(ch);
  else if (KvFlagGet(ch->bStopTask))
    kv::OutcomeCancel(ch);
  else
    kv::OutcomeFail(ch, ch->hPort ? KV_REASON_NO_PORTABLE : KV_REASON_LINE_BROKEN);
  ChannelLog(ch, "%s, done, %s\n", CurrentTaskName(ch, "autoseek, connect"), result ? "succeeded" : "failed");
  TaskStatus0(ch, "%s", "");
  return result;
}

// ---------------------------------------------------------------------------
// AutoSeek2: is the same portable still there?
// ---------------------------------------------------------------------------
int AutoSeek2Task(TAG_CMUCHANNEL* ch) {
  int pause = ChannelPortInt(ch, "TIMING_BETWEENPACKAGES", 50);
  int wait = ReplyWaitForBaud(ch, theReg->GetInt(ChannelAutoSeekPath(ch).c_str(), "PORTABLE_BAUD", 9600));
  int before = ch->nModel;
  int result = 0;
  if (!ch->hPort) {
    TaskReport(ch, "port N/A\n");
  } else if (FamilyOps(ch->nModel).linkIsCheck) {
    result = 1;
  } else if (FamilyOps(ch->nModel).probeAsksTitle && [&] {
               std::lock_guard<std::mutex> lock(gTitledMutex);
               return Titled().erase(ch) > 0;
             }()) {
    // The title is asked once per connection: the connection right before
    // this check has just had it.
    ChannelLog(ch, "AutoSeek2, the connection has just had the title\n");
    result = 1;
  } else {
    bool usable = true;
    for (int attempt = 0; attempt < 2 && usable; attempt++) {
      if (KvFlagGet(ch->bStopTask)) {
        usable = false;
        break;
      }
      if (attempt == 1) {
        ChannelLog(ch, "fast test %d...\n", attempt);
        ShortWakeUp(ch);
      }
      bool answered;
      if (FamilyOps(ch->nModel).probe) {
        answered = FamilyOps(ch->nModel).probe(ch, wait, 1);
        if (!answered && attempt == 0 && EndTransfer(ch, ch->nModel))
          answered = FamilyOps(ch->nModel).probe(ch, wait, 1);
      } else {
        usable = answered = false;
      }
      if (answered) break;
    }
    if (usable && ch->nSeekModel && ch->nSeekModel != before) {
      ChannelLog(ch, "AutoSeek2, model changed?!\n");
      usable = false;
    }
    if (usable && !ch->nSeekModel && IdentifiesAfterProbe(ch->nModel)) {
      ChannelLog(ch, "\ndetect portable model...\n");
      CommDelay(ch, pause, true);
      if (IdentifyPortable(ch, ch->nModel, 1) && ch->nModel != before) {
        ChannelLog(ch, "AutoSeek2, model changed?!\n");
        usable = false;
      }
    }
    if (usable) {
      ChannelLog(ch, "AutoSeek2, model = %s\n", GetPortableModelName(ch->nModel));
      result = 1;
    } else {
      KvModelSet(*ch, 0);
    }
  }
  ch->bTaskOk = (BYTE)result;
  if (result)
    kv::OutcomeDone(ch);
  else if (KvFlagGet(ch->bStopTask))
    kv::OutcomeCancel(ch);
  else
    kv::OutcomeFail(ch, ch->hPort ? KV_REASON_NO_PORTABLE : KV_REASON_LINE_BROKEN,
                    ch->hPort ? "the portable does not answer as before" : "the port is not open");
  ChannelLog(ch, "AutoSeek2, done, %s\n", result ? "succeeded" : "failed");
  return result;
}

// ---------------------------------------------------------------------------
// Queueing the connection
// ---------------------------------------------------------------------------
int AutoSeek(TAG_CMUPARAMS* params) {
  if (!params) return 0;
  // A worker that has ended never reports itself running again: a shut down
  // thread channel or a broken line answers at once, anything else gets a
  // bounded wait for the worker to start.
  DWORD start = GetTickCount();
  while (!KvFlagGet(params->bRunning)) {
    if (KvFlagGet(params->bShutdown) || !params->pChannel || KvFlagGet(params->pChannel->bAbort)) return 0;
    if ((int)(DWORD)(GetTickCount() - start) >= kWorkerStartWaitMs) return 0;
    Sleep(10);
  }
  SubmitTask(params, KVT_AUTOSEEK, AutoSeekTask, "autoseek, connect");
  KickTaskQueue(params);
  return 1;
}
