// The channel: one connection to one portable, and the primitive exchange
// on it (send a command, raw bytes or a control byte; wait for a reply and
// have it decoded; pause), plus the host-side syntax of portable paths.
#include "base/channel.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "media/serial.h"
#include "platform/clock.h"
#include "protocol/channel.h"
#include "protocol/exchange.h"
#include "protocol/pacing.h"

namespace {

// The wake-up descriptor of a channel; never 0, which means none.
int MakeWakeFd() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Descriptor 0 is free when the process runs with standard input closed. The duplicate is asked
  // for at 3 or above, which keeps it off the standard streams; if that fails, the channel has no
  // wake-up descriptor.
  if (fd == 0) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  return fd > 0 ? fd : 0;
}

// Only capitals pass, so GetPortablePath raises the case before it asks.
bool ValidAddress(char c) { return (c >= 'A' && c <= 'Y') || (c >= '0' && c <= '6'); }

bool HasMedium(const TAG_CMUCHANNEL* ch) { return ch->nMedia == 1 || ch->nMedia == 2; }

std::atomic<void (*)(const TAG_CMUCHANNEL*, int, bool)> gPauseObserver{nullptr};

}  // namespace

namespace kv {
void SetPauseObserver(void (*asked)(const TAG_CMUCHANNEL* channel, int ms, bool fromLastReply)) {
  gPauseObserver.store(asked);
}
}  // namespace kv

// Sets up the channel in memory only: no port is opened and nothing is sent. A refused path
// returns null before anything is allocated. CloseChannel deletes the channel.
TAG_CMUCHANNEL* OpenChannel(HWND hWnd, const char* portablePath, int model) {
  char prefix[5];
  if (!GetPortablePath(portablePath, prefix)) return nullptr;
  auto* ch = new TAG_CMUCHANNEL();
  if (theReg) {
    ch->bReportCtrl = static_cast<BYTE>(theReg->GetInt("Settings", "REPORTCTRL", 0));
    ch->bLogPacket = static_cast<BYTE>(theReg->GetInt("Settings", "LOG_PACKET", 0));
  }
  ch->hWnd = hWnd;
  ch->nModel = model;
  ch->fVersion = 100.0f;
  ch->bCrcProtocol = 0;
  ch->nPacketSize = 255;
  // Counts encoded bytes, so a data byte that needs an escape uses two of them.
  ch->nMaxData = 249;
  ch->nPacketNo = 0;
  ch->nSlot = -1;
  std::memcpy(ch->szPortable, prefix, sizeof prefix);
  ch->nWakeFd = MakeWakeFd();
  return ch;
}

int CloseChannel(TAG_CMUPARAMS* params) {
  if (!params || !params->pChannel) return 0;
  TAG_CMUCHANNEL* ch = params->pChannel;
  // The exchange and the serial port are ended while ch is whole, and the delete comes last
  // because each step before it still uses ch. A second call finds pChannel null and returns 0.
  EndExchange(ch);
  CloseSerial(ch);
  params->pChannel = nullptr;
  if (ch->nWakeFd > 0) close(ch->nWakeFd);
  kv::OutcomeForget(nullptr, ch);
  delete ch;
  return 1;
}

int SendCommCmd(TAG_CMUCHANNEL* channel, int cmd, const void* data, int len, bool rom) {
  if (!channel) return 0;
  if (IsVerboseLog(channel)) ChannelLog(channel, "SendCommCmd... (%s, ...)\n", GetCmdName(cmd));
  const int n = GetCmdDataPackage(channel, cmd, data, len, rom);
  // The packet is built in txBuf and may take fewer than len bytes of data; nDataTaken then says
  // where the next packet goes on. A result of 0 means no packet was built.
  if (n <= 0) return 0;
  if (!SendCommData(channel, channel->txBuf, n)) return 0;
  if (cmd == PC_WAKEUP) {
    ChannelLog(channel, "SendCommCmd, delay 10ms for wakeup\n");
    kv::SeamSleep(10);
  }
  return 1;
}

int SendCommData(TAG_CMUCHANNEL* channel, const void* data, int len) {
  if (!channel) return 0;
  const int ok = HasMedium(channel) ? SendSerialData(channel, data, len) : 0;
  // 0 stands for no reply since the last send, so a CommDelay counted from the last reply then
  // runs its full time.
  channel->dwReplyTime = 0;
  if (!ok) ChannelLog(channel, "Error: SendCommData failed!\n");
  return ok;
}

int ControlBytePause(const TAG_CMUCHANNEL* channel) {
  if (!channel) return 100;
  // The settings path held in the parameters goes before the one derived from the port name.
  const CString section = channel->pParams && channel->pParams->szComPortPath[0]
                              ? CString(channel->pParams->szComPortPath)
                              : GetComPortSettingPath(channel->szPort);
  const int ms = static_cast<int>(GetPortDefaultInt(section.c_str(), "TIMING_CONTROLBYTE", 100, channel->szPort));
  // A setting of -5 gives 0 and one of 60000 gives 10000.
  return std::clamp(ms, 0, 10000);
}

int SendCommEcho(TAG_CMUCHANNEL* channel, BYTE code) {
  const char* name = nullptr;
  switch (code) {
    case KV_EOT: name = "Send EOT"; break;
    case KV_ACK: name = "Send ACK"; break;
    case KV_XON: name = "Send XON"; break;
    case KV_XOFF: name = "Send XOFF"; break;
    case KV_NAK: name = "Send NAK"; break;
    // Another code leaves name null: nothing is sent and the result is 0, but the pause below
    // still runs.
    default: break;
  }
  int ok = 0;
  if (channel && name) {
    if (IsVerboseLog(channel)) ChannelLog(channel, "%s", name);
    ok = SendCommData(channel, &code, 1);
  }
  // The portable needs a pause after every control byte: 100 ms unless the
  // port's "TIMING_CONTROLBYTE" says otherwise.
  kv::SeamSleep(static_cast<DWORD>(kv::AdaptivePause(channel, kv::Pause::kControlByte, ControlBytePause(channel))));
  return ok;
}

int WaitForReply(TAG_CMUCHANNEL* channel, int expected, BYTE& endByte, int timeoutMs) {
  if (!channel) return KV_WAIT_STOPPED;
  // Saved because endByte is passed on by reference and can change: a refusal with an error text
  // decodes to KV_NAK. An entry value of 0 asks for raw bytes.
  const BYTE entryEnd = endByte;
  // Cleared before the medium test, so that an early return does not leave the flags of an earlier
  // reply.
  channel->bReplied = 0;
  channel->bBadReply = 0;
  if (!HasMedium(channel)) return KV_WAIT_STOPPED;
  const int r = WaitForSerialData(channel, expected, endByte, timeoutMs);
  if (r != KV_WAIT_OK) return r;
  // Only a wait that ended on ETX has a packet to decode; one that ended by
  // reaching its count leaves the bytes raw, even with ETX as its end byte.
  const bool byCount = expected >= 0 && channel->nReplyLen >= expected;
  if (entryEnd != 0 && endByte == KV_ETX && !byCount && !DecodeCommData(channel, endByte)) return KV_WAIT_STOPPED;
  if (channel->nReplyLen > 0) {
    const DWORD now = kv::SeamNow();
    // A clock reading of exactly 0 is stored as 1, since 0 means no reply.
    channel->dwReplyTime = now ? now : 1;
  }
  return KV_WAIT_OK;
}

int CommDelay(TAG_CMUCHANNEL* channel, int ms, bool fromLastReply) {
  if (!channel || ms <= 0) return 0;
  // Loaded once into a local, so that an observer removed by another thread cannot turn null
  // between the test and the call.
  if (auto asked = gPauseObserver.load()) asked(channel, ms, fromLastReply);
  const bool stepped = kv::SeamStepped();
  PostActivity(channel, KVN_ACTIVITY_UPDATE, 0);
  int delay = ms;
  if (fromLastReply && channel->dwReplyTime) {
    // Takes off the time already gone: 100 ms asked, reply at 5000, now 5030, leaves 70. Unsigned
    // arithmetic keeps this right when the tick count wraps: a reply at 4294967290 and a clock now
    // at 10 leave 84.
    delay = static_cast<int>(static_cast<DWORD>(ms) + channel->dwReplyTime - kv::SeamNow());
    if (delay <= 0) return 0;
  }
  // The system clock counts the pause to the microsecond, a stepped clock in
  // its own milliseconds.
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(delay);
  const DWORD endTick = kv::SeamNow() + static_cast<DWORD>(delay);
  for (;;) {
    const long long left = stepped ? static_cast<int32_t>(endTick - kv::SeamNow())
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    // A line broken off needs no pause: every way out comes at once.
    if (KvFlagGet(channel->bAbort)) break;
    // Slices of at most 15 ms let the abort flag and the activity posts take their turn; 40 ms
    // runs as 15, 15 and 10.
    kv::SeamSleep(static_cast<DWORD>(left < 15 ? left : 15));
    PostActivity(channel, KVN_SEND_ACTIVITY, -1);
    PostActivity(channel, KVN_RECV_ACTIVITY, -1);
    PostActivity(channel, KVN_ACTIVITY_UPDATE, 0);
  }
  return delay;
}

int SetChannelAddress(TAG_CMUPARAMS* params, char letter) {
  if (!params) return 0;
  const char prefix[5] = {letter, ':', ':', '\\', '\0'};
  std::memcpy(params->szPortable, prefix, sizeof prefix);
  // Packet building takes the address from the channel's copy, so an open channel must change
  // together with the parameters.
  if (params->pChannel) std::memcpy(params->pChannel->szPortable, prefix, sizeof prefix);
  return 1;
}

int GetPortablePath(const char* portablePath, char* prefix) {
  char p[5] = {};
  bool ok = false;
  if (portablePath) {
    // p starts as zeros, so a path shorter than four characters fails the test below. "a::\data"
    // gives "A::\", while a leading '*' passes whatever follows it.
    for (int i = 0; i < 4 && portablePath[i]; ++i)
      p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(portablePath[i])));
    ok = p[0] == '*' || (ValidAddress(p[0]) && p[1] == ':' && p[2] == ':' && p[3] == '\\');
  }
  if (prefix) {
    if (ok)
      std::memcpy(prefix, p, sizeof p);
    else
      prefix[0] = '\0';
  }
  return ok ? 1 : 0;
}

int IsPortablePath(const char* portablePath, char* prefix) {
  char p[5];
  const int ok = GetPortablePath(portablePath, p);
  // Unlike GetPortablePath, a refused path leaves prefix as it was.
  if (ok && prefix) std::memcpy(prefix, p, sizeof p);
  return ok;
}

BYTE GetPortableAddress(const char* portablePath, bool highBit) {
  char p[5];
  // '*' is a valid path but gives no address; BuildCmdPackage builds no packet when it gets 0.
  if (!GetPortablePath(portablePath, p) || p[0] == '*') return 0;
  // 'A' is 0x41 and becomes 0xC1 with the high bit.
  return static_cast<BYTE>(p[0] | (highBit ? 0x80 : 0));
}

BYTE GetPortableAddress(const TAG_CMUCHANNEL* channel, bool highBit) {
  return channel ? GetPortableAddress(channel->szPortable, highBit) : 0;
}
