// Adaptive pauses (see pacing.h).
//
// Each pause of a transfer moves on its own. Until the portable has refused
// anything it halves after every packet accepted at its first attempt; a
// refusal puts it back to the configured value and notes the shortest pause
// to try again: two more than the refused one (a pause is counted in whole
// milliseconds, so one more may still come out short); from then on it comes
// down towards that value by an eighth of the distance (at least 1 ms) per
// accepted packet and settles just above the longest pause the portable
// refused. A portable whose need does not change refuses a few packets in
// its first transfer (the KV715 family's XMODEM allows three retries a
// transfer) and none once the value is learned.
#include "pacing.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/chanlog.h"
#include "base/channel.h"
#include "media/uploadtarget.h"
#include "platform/state.h"

namespace kv {

const char kAdaptiveKey[] = "TIMING_ADAPTIVE";

namespace {

constexpr int kPauses = static_cast<int>(Pause::kCount);
const char* const kPauseNames[kPauses] = {"TIMING_BETWEENPACKAGES", "TIMING_REPLYACK", "TIMING_CONTROLBYTE",
                                          "TIMING_BETWEENBLOCKS"};
constexpr DWORD kAbsent = 0xFFFFFFFFu;
const char kRefusedSuffix[] = " REFUSED";

struct PauseState {
  bool seen = false;
  int configured = 0;
  int current = 0;
  int good = -1;  // the shortest pause tried again: two more than the longest refused; -1 none refused
  int refusals = 0;
};

struct ChannelState {
  FrameCheck check = FrameCheck::kStrong;
  int setting = -1;   // TIMING_ADAPTIVE: 0 off, 1 on, other the form's default
  unsigned used = 0;  // pauses waited since the portable last answered
  PauseState pause[kPauses];
};

std::mutex gMutex;
std::unordered_map<const TAG_CMUCHANNEL*, ChannelState>& States() {
  static std::unordered_map<const TAG_CMUCHANNEL*, ChannelState> states;
  return states;
}

bool Applies(const TAG_CMUCHANNEL* ch, const ChannelState& st) {
  if (st.setting == 0) return false;
  if (st.setting == 1) return true;
  return st.check == FrameCheck::kStrong || KvFlagGet(ch->bCrcProtocol);
}

CString PortableSection(const TAG_CMUCHANNEL* ch) {
  CString section = LearnedPauseSection() + "\\" + std::to_string(ch->nModel);
  if (ch->szPortableID[0]) section += CString("\\") + ch->szPortableID;
  return section;
}

// Loads what was learned for the portable (store access, gMutex held).
void Load(const TAG_CMUCHANNEL* ch, Pause which, int configured, PauseState& p) {
  p.seen = true;
  p.configured = configured;
  p.current = configured / 2;
  if (!theReg) return;
  const CString section = PortableSection(ch);
  const char* name = kPauseNames[static_cast<int>(which)];
  const DWORD learned = theReg->GetInt(section.c_str(), name, kAbsent);
  const DWORD refused = theReg->GetInt(section.c_str(), (CString(name) + kRefusedSuffix).c_str(), kAbsent);
  if (learned != kAbsent) p.current = static_cast<int>(std::min<DWORD>(learned, static_cast<DWORD>(configured)));
  if (refused != kAbsent) p.good = static_cast<int>(std::min<DWORD>(refused, 100000)) + 2;
  if (p.good >= 0) p.current = std::max(p.current, std::min(p.good, configured));
}

}  // namespace

CString LearnedPauseSection() { return "Learned Pauses"; }

int LearnedPause(const TAG_CMUCHANNEL* ch, Pause which) {
  if (!ch || !theReg) return -1;
  const DWORD v = theReg->GetInt(PortableSection(ch).c_str(), kPauseNames[static_cast<int>(which)], kAbsent);
  return v == kAbsent ? -1 : static_cast<int>(std::min<DWORD>(v, 100000));
}

PacingScope::PacingScope(TAG_CMUCHANNEL* ch, FrameCheck check) : ch_(ch) {
  if (!ch) {
    finished_ = true;
    return;
  }
  const int setting = ChannelPortInt(ch, kAdaptiveKey, -1);
  std::lock_guard<std::mutex> lock(gMutex);
  // A transfer inside another's run (none does so today) leaves the outer
  // one's pacing alone.
  if (!States().emplace(ch, ChannelState{check, setting, 0, {}}).second) finished_ = true;
}

PacingScope::~PacingScope() { Finish(false); }

void PacingScope::Finish(bool ok) {
  if (finished_) return;
  finished_ = true;
  ChannelState st;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = States().find(ch_);
    if (it == States().end()) return;
    st = it->second;
    States().erase(it);
  }
  // A pause is seen only where it adapted (the form may have been restored
  // since).
  if (!theReg) return;
  const CString section = PortableSection(ch_);
  std::string settled;
  for (int i = 0; i < kPauses; ++i) {
    const PauseState& p = st.pause[i];
    if (!p.seen) continue;
    // A failed transfer starts the next one from the configured pause; the
    // longest refused pause is kept as the limit below which none is tried.
    theReg->WriteInt(section.c_str(), kPauseNames[i], static_cast<DWORD>(ok ? p.current : p.configured));
    if (p.good > 0)
      theReg->WriteInt(section.c_str(), (CString(kPauseNames[i]) + kRefusedSuffix).c_str(),
                       static_cast<DWORD>(p.good - 2));
    if (ok && p.refusals > 0) {
      char text[160];
      snprintf(text, sizeof text, "%s%s %d ms (configured %d ms, %d refused)", settled.empty() ? "" : ", ",
               kPauseNames[i], p.current, p.configured, p.refusals);
      settled += text;
    }
  }
  if (!settled.empty()) {
    ChannelLog(ch_, "The portable needed longer pauses: %s\n", settled.c_str());
    TaskReport(ch_, "The portable needed longer pauses: %s; %s 0 keeps the configured pauses", settled.c_str(),
               kAdaptiveKey);
  }
}

int AdaptivePause(TAG_CMUCHANNEL* ch, Pause which, int configured) {
  if (!ch || configured <= 0) return configured;
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = States().find(ch);
  if (it == States().end() || !Applies(ch, it->second)) return configured;
  ChannelState& st = it->second;
  const int i = static_cast<int>(which);
  PauseState& p = st.pause[i];
  if (!p.seen) Load(ch, which, configured, p);
  if (configured != p.configured) {
    p.configured = configured;
    p.current = std::min(p.current, configured);
  }
  st.used |= 1u << i;
  return p.current;
}

int PacedDelay(TAG_CMUCHANNEL* ch, Pause which, int configured) {
  return CommDelay(ch, AdaptivePause(ch, which, configured), true);
}

void PacingAccepted(TAG_CMUCHANNEL* ch, bool firstAttempt) {
  if (!ch) return;
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = States().find(ch);
  if (it == States().end()) return;
  ChannelState& st = it->second;
  for (int i = 0; i < kPauses && firstAttempt; ++i) {
    PauseState& p = st.pause[i];
    if (!(st.used & (1u << i)) || p.current <= 0) continue;
    if (p.good < 0)
      p.current /= 2;
    else if (p.current > p.good)
      p.current = std::max(p.good, p.current - std::max(1, (p.current - p.good) / 8));
  }
  st.used = 0;
}

void PacingRefused(TAG_CMUCHANNEL* ch) {
  if (!ch) return;
  std::string told;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = States().find(ch);
    if (it == States().end()) return;
    ChannelState& st = it->second;
    for (int i = 0; i < kPauses; ++i) {
      PauseState& p = st.pause[i];
      if (!(st.used & (1u << i)) || p.current >= p.configured) continue;
      char text[160];
      snprintf(text, sizeof text, "pause %s of %d ms refused: back to %d ms\n", kPauseNames[i], p.current,
               p.configured);
      told += text;
      p.good = std::max(p.good, p.current + 2);
      p.current = p.configured;
      ++p.refusals;
    }
    st.used = 0;
  }
  if (!told.empty()) ChannelLog(ch, "%s", told.c_str());
}

namespace {
std::mutex gSlotMutex;
std::unordered_map<const TAG_CMUCHANNEL*, bool>& SlotTold() {
  static std::unordered_map<const TAG_CMUCHANNEL*, bool> told;
  return told;
}
}  // namespace

void NoteSlotWait(TAG_CMUCHANNEL* ch, int maxConcurrents, int waiting) {
  if (!ch) return;
  {
    std::lock_guard<std::mutex> lock(gSlotMutex);
    if (!SlotTold().emplace(ch, true).second) return;
  }
  TaskReport(ch,
             "Waiting for an exchange slot: USB_MAXCONCURRENTS lets %d channels exchange at once, %d are waiting; "
             "a larger value lets more portables run at their line rate",
             maxConcurrents, waiting + 1);
  ChannelLog(ch, "waiting for an exchange slot: %d in use (USB_MAXCONCURRENTS), %d waiting\n", maxConcurrents,
             waiting + 1);
}

void ForgetSlotWait(const TAG_CMUCHANNEL* ch) {
  std::lock_guard<std::mutex> lock(gSlotMutex);
  SlotTold().erase(ch);
}

int CurrentAdaptivePause(const TAG_CMUCHANNEL* ch, Pause which) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = States().find(ch);
  if (it == States().end() || !Applies(ch, it->second)) return -1;
  const PauseState& p = it->second.pause[static_cast<int>(which)];
  return p.seen ? p.current : -1;
}

}  // namespace kv
