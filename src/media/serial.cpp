// The serial line under a channel: opening a COM port (a tty) or taking a
// modem line from the host, configuring it from the stored device control
// block, writing, waiting for replies, line errors, baud changes, closing.
//
// Descriptors are non-blocking. A wait sleeps in poll() on the port and on
// the channel's wake-up descriptor, which RaiseChannelFlag signals, so a stop
// request ends it at once and an idle channel costs no CPU. While a reply
// trickles in a few bytes at a time (a UART without a FIFO wakes the reader
// on every byte), the wait sleeps on the wake-up descriptor alone for the
// time a few more bytes take and then reads them all at once, so that a
// wake-up brings several bytes. The sleep is at most 1 ms: an end byte is
// seen no later than if the port were looked at every millisecond.
#include "media/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/chanlog.h"
#include "base/channel.h"
#include "base/taskrecord.h"
#include "media/dcb.h"
#include "media/portlock.h"
#include "media/usb.h"
#include "platform/clock.h"
#include "platform/state.h"
#include "platform/support.h"

namespace {

using Clock = std::chrono::steady_clock;
// Receive activity is posted at most this often while a reply streams in.
constexpr int kActivityEveryMs = 20;

constexpr const char kDefaultSetting[] = "baud=9600 parity=N data=8 stop=1";
// A write may take this long per byte before it counts as not complete.
constexpr int kWriteMsPerByte = 1000;
// Without a wake-up descriptor the stop flags are looked at this often.
constexpr int kFlagPollMs = 5;
// While a reply trickles in, a wake-up should bring about this many bytes;
// a read that brings fewer means the line hands them over one by one.
constexpr int kBatchBytes = 8;
// The longest sleep between two reads of a trickling reply: what an end byte
// may wait to be seen.
constexpr long long kBatchMaxUs = 1000;
constexpr long long kBatchMinUs = 50;

bool HasPrefix(const char* name, const char* prefix) { return strncasecmp(name, prefix, std::strlen(prefix)) == 0; }

bool Stopped(const TAG_CMUCHANNEL* ch) { return KvFlagGet(ch->bCancel) || KvFlagGet(ch->bAbort); }

CAppLogfile* LogOf(const TAG_CMUCHANNEL* ch) { return ch->pLog ? ch->pLog : _gLog; }

void DumpBlock(const TAG_CMUCHANNEL* ch, const char* title, const char* prefix, const void* data, int len) {
  if (CAppLogfile* log = LogOf(ch)) log->dump16(title, prefix, data, len);
}

void DumpPacket(const TAG_CMUCHANNEL* ch, const char* prefix, const void* data, int len) {
  CAppLogfile* log = LogOf(ch);
  if (!log) return;
  log->nDumpMode = 2;
  log->dump16("", prefix, data, len);
  log->nDumpMode = 0;
}

// The settings section of the port's AutoSeek values.
CString AutoSeekPath(const TAG_CMUCHANNEL* ch) {
  if (ch->pParams && ch->pParams->szAutoSeekPath[0]) return ch->pParams->szAutoSeekPath;
  return GetAutoSeekSettingPath(ch->szPort);
}

void DrainWake(const TAG_CMUCHANNEL* ch) {
  uint64_t n;
  if (ch->nWakeFd > 0)
    while (read(ch->nWakeFd, &n, sizeof n) > 0) {
    }
}

enum class PollResult { kReady, kWoken, kHangup, kTimeout, kError };

// Sleeps until the port is ready for `events` (0: only a stop or a hang-up
// is awaited), a stop flag is raised, or timeoutMs (-1: none) has passed.
// kReady also when the line hung up with bytes still to read; *hangup tells.
PollResult PollPort(const TAG_CMUCHANNEL* ch, int fd, short events, int timeoutMs, bool* hangup = nullptr) {
  if (hangup) *hangup = false;
  pollfd fds[2];
  int n = 0;
  fds[n++] = {fd, events, 0};
  const bool wake = ch->nWakeFd > 0;
  if (wake) fds[n++] = {ch->nWakeFd, POLLIN, 0};
  if (!wake && (timeoutMs < 0 || timeoutMs > kFlagPollMs)) timeoutMs = kFlagPollMs;
  const int r = poll(fds, n, timeoutMs);
  if (r < 0) return errno == EINTR ? PollResult::kWoken : PollResult::kError;
  if (r == 0) return PollResult::kTimeout;
  if (wake && fds[1].revents) {
    DrainWake(ch);
    return PollResult::kWoken;
  }
  const short got = fds[0].revents;
  if (got & POLLNVAL) {
    errno = EBADF;
    return PollResult::kError;
  }
  if (hangup) *hangup = (got & (POLLHUP | POLLERR)) != 0;
  if (got & events) return PollResult::kReady;
  if (got & (POLLHUP | POLLERR)) return PollResult::kHangup;
  return PollResult::kWoken;
}

// Sleeps up to us microseconds while bytes come in, waking at once for a stop
// request (the port itself is not watched: what arrives is read after).
// False when the wake-up descriptor was signalled.
bool PauseForBytes(const TAG_CMUCHANNEL* ch, long long us) {
  const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  if (ch->nWakeFd <= 0) {
    nanosleep(&ts, nullptr);
    return true;
  }
  pollfd fd{ch->nWakeFd, POLLIN, 0};
  const int r = ppoll(&fd, 1, &ts, nullptr);
  if (r > 0 && fd.revents) {
    DrainWake(ch);
    return false;
  }
  return true;
}

// The time one byte takes at the port's rate (10 bits), or 0 when unknown.
long long ByteMicros(const TAG_CMUCHANNEL* ch) { return ch->dwBaud > 0 ? 10000000LL / ch->dwBaud : 0; }

// TIOCGICOUNT counters kept in dwIcountErrors, with their error bits.
struct IcountField {
  int serial_icounter_struct::*field;
  DWORD bit;
};
constexpr IcountField kIcountFields[5] = {
    {&serial_icounter_struct::frame, CE_FRAME},        {&serial_icounter_struct::overrun, CE_OVERRUN},
    {&serial_icounter_struct::parity, CE_RXPARITY},    {&serial_icounter_struct::brk, CE_BREAK},
    {&serial_icounter_struct::buf_overrun, CE_RXOVER},
};

// Descriptors of open ports whose driver has no line-error counters (a
// pseudo-terminal), so that a wait need not ask on every wake-up. Cleared
// whenever a port is opened or closed on that descriptor.
constexpr int kNoCountersFds = 4096;
std::atomic<uint8_t> gNoCounters[kNoCountersFds];
void ForgetCounters(int fd) {
  if (fd >= 0 && fd < kNoCountersFds) gNoCounters[fd].store(0, std::memory_order_relaxed);
}

// Line errors since the last look (from the driver's counters; drivers
// without counters, such as pseudo-terminals, report none). False, with
// errno, when the port cannot be asked.
bool LineErrors(TAG_CMUCHANNEL* ch, int fd, DWORD* errors) {
  *errors = 0;
  const bool known = fd >= 0 && fd < kNoCountersFds;
  if (known && gNoCounters[fd].load(std::memory_order_relaxed)) return true;
  serial_icounter_struct ic;
  std::memset(&ic, 0, sizeof ic);
  if (ioctl(fd, TIOCGICOUNT, &ic) == 0) {
    for (int i = 0; i < 5; ++i) {
      const DWORD now = static_cast<DWORD>(ic.*kIcountFields[i].field);
      if (now != ch->dwIcountErrors[i]) *errors |= kIcountFields[i].bit;
      ch->dwIcountErrors[i] = now;
    }
  } else if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) {
    return false;
  } else if (known) {
    // A driver without counters keeps having none: ask it no more.
    gNoCounters[fd].store(1, std::memory_order_relaxed);
  }
  return true;
}

// The line errors as above and the number of bytes waiting to be read.
bool ClearCommError(TAG_CMUCHANNEL* ch, int fd, DWORD* errors, int* queued) {
  *queued = 0;
  if (!LineErrors(ch, fd, errors)) return false;
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) {
    // A node that answers termios but not FIONREAD (an emulated device, a
    // bridge driver without it): nothing is known to wait; the reads are
    // non-blocking and take what there is until they would block.
    if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) return false;
    n = 0;
  }
  *queued = n;
  return true;
}

// Break on and off; a driver without break (a pseudo-terminal may have none)
// is not an error.
bool SetBreak(int fd, bool on) {
  if (ioctl(fd, on ? TIOCSBRK : TIOCCBRK) == 0) return true;
  return errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP;
}

// Applies a block to the tty: termios, then the DTR and RTS lines when the
// block holds them steady (drivers without modem lines ignore this).
bool SetCommState(int fd, const DCB& dcb) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  if (!kv::DcbToTermios(dcb, &tio)) {
    errno = EINVAL;
    return false;
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  const int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  if (dcb.fDtrControl == DTR_CONTROL_ENABLE) ioctl(fd, TIOCMBIS, &dtr);
  if (dcb.fDtrControl == DTR_CONTROL_DISABLE) ioctl(fd, TIOCMBIC, &dtr);
  if (dcb.fRtsControl == RTS_CONTROL_ENABLE) ioctl(fd, TIOCMBIS, &rts);
  if (dcb.fRtsControl == RTS_CONTROL_DISABLE) ioctl(fd, TIOCMBIC, &rts);
  return true;
}

bool GetCommState(int fd, const DCB& base, DCB* dcb) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  DCB out = base;
  kv::TermiosToDcb(tio, &out);
  *dcb = out;
  return true;
}

void GetCommProperties(TAG_CMUCHANNEL* ch) {
  ch->commProp.wPacketVersion = 2;
  ch->commProp.dwMaxRxQueue = ch->commProp.dwCurrentRxQueue = 4096;  // the tty's input buffer
  ch->commProp.dwMaxTxQueue = ch->commProp.dwCurrentTxQueue = 0;
}

// Waits up to about a second for queued output to leave the port.
void FlushOutput(const TAG_CMUCHANNEL* ch, int fd) {
  for (int i = 0; i < 1000 && !Stopped(ch); ++i) {
    int pending = 0;
    if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0) return;
    Sleep(1);
  }
}

// Writes until everything is out, the line takes nothing for budgetMs, a
// stop flag is raised, or an error (-1, errno set). The bytes written.
int WriteSome(const TAG_CMUCHANNEL* ch, int fd, const BYTE* data, int len, long long budgetMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
  int done = 0;
  while (done < len) {
    const ssize_t w = write(fd, data + done, static_cast<size_t>(len - done));
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return done > 0 ? done : -1;
    if (Stopped(ch)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const PollResult r = PollPort(ch, fd, POLLOUT, static_cast<int>(left));
    if (r == PollResult::kError) return done > 0 ? done : -1;
    if (r == PollResult::kHangup) {
      // A hung-up line fails the next write: that error, or EIO.
      const ssize_t again = write(fd, data + done, static_cast<size_t>(len - done));
      if (again > 0) {
        done += static_cast<int>(again);
        continue;
      }
      if (again == 0 || errno == EAGAIN || errno == EINTR) errno = EIO;
      return done > 0 ? done : -1;
    }
  }
  return done;
}

const char* Outcome(bool ok) { return ok ? "succeeded" : "failed"; }

}  // namespace

bool IsLineBreakingError(DWORD code) {
  switch (code) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
    case EPIPE:
    case ENOENT:
    case EACCES:
    case EPERM:
    case EBUSY: return true;
    default: return false;
  }
}

void ReportLineErrors(TAG_CMUCHANNEL* channel, DWORD errors) {
  if (!channel || channel->bNoErrorReport || !errors) return;
  TaskError(channel, "error detected: %X\n", errors);
  static constexpr struct {
    DWORD bit;
    const char* text;
  } kMessages[] = {
      {CE_BREAK, "The hardware detected a break condition\n"},
      {CE_FRAME, "The hardware detected a framing error\n"},
      {CE_IOE, "An I/O error occurred during communications with the device\n"},
      {CE_OVERRUN, "A character-buffer overrun has occurred. The next character is lost\n"},
      {CE_RXOVER,
       "An input buffer overflow has occurred. There is either no room in the input buffer, or a character was "
       "received after the end-of-file (EOF) character\n"},
      {CE_RXPARITY, "The hardware detected a parity error\n"},
      {CE_TXFULL, "The application tried to transmit a character, but the output buffer was full\n"},
  };
  for (const auto& m : kMessages)
    if (errors & m.bit) TaskError(channel, "%s", m.text);
}

void ReportCommError(TAG_CMUCHANNEL* channel, const char* callName, DWORD code) {
  if (!channel) return;
  if (code == 0) code = static_cast<DWORD>(errno);
  DWORD used = code;
  const CString text = GetLastErrorString(code, &used);
  channel->dwLastError = used;
  if (IsLineBreakingError(used)) RaiseChannelFlag(channel, channel->bAbort);
  ChannelLog(channel, "\n");
  ChannelLog(channel, "Error: Communication error (%ld) (%s): %s\n", static_cast<long>(used), callName ? callName : "",
             text.c_str());
  ChannelLog(channel, "\n");
  TaskError(channel, "Communication error (%ld): %s\n", static_cast<long>(used), text.c_str());
}

int GetCommMedia(TAG_CMUCHANNEL* channel, DWORD /*unused*/) {
  if (!channel) return 0;
  if (channel->nMedia != 0) return 1;
  if (channel->pParams) std::snprintf(channel->szPort, sizeof channel->szPort, "%s", channel->pParams->szPort);
  return OpenSerial(channel);
}

int ReleaseCommMedia(TAG_CMUCHANNEL* /*channel*/) { return 1; }

int OpenSerial(TAG_CMUCHANNEL* channel) {
  if (!channel) return 0;
  TAG_CMUCHANNEL* ch = channel;
  DCB stored;
  DCB* use = nullptr;

  if (strcasecmp(ch->szPort, "MODEM") == 0) {
    ch->bComPort = 1;
    ch->bFixedBaud = 1;
    return 0;
  }
  if (HasPrefix(ch->szPort, "COM")) {
    ch->bComPort = 1;
    ch->bUsb = 0;
    ch->bFixedBaud = 0;
    if (!ch->hModem) {
      ChannelLog(ch, "Get DCB, tm=%d\n", static_cast<int>(GetTickCount()));
      BYTE* data = nullptr;
      UINT size = 0;
      const CString path = AutoSeekPath(ch);
      if (theReg && theReg->GetBinary(path.c_str(), "COMMDCB", &data, &size)) {
        DWORD length = 0;
        if (size >= sizeof length) std::memcpy(&length, data, sizeof length);
        if (size == sizeof(DCB) && length == sizeof(DCB)) {
          std::memcpy(&stored, data, sizeof stored);
          use = &stored;
        } else {
          ChannelLog(ch, "DCB corrupted! (len!=28)\n");
          DumpBlock(ch, "DCB", "= ", data, static_cast<int>(size));
        }
        delete[] data;
      } else {
        ChannelLog(ch, "DCB N/A\n");
      }
    }
  } else if (HasPrefix(ch->szPort, "USB")) {
    ch->bUsb = 1;
    ch->bFixedBaud = 1;
    ch->bComPort = 0;
  } else {
    return 0;
  }

  if (!OpenComPort(ch, use)) {
    ChannelLog(ch, "OpenSerial, failed!\n");
    if (!ch->bQuietOpen) TaskError(ch, "Open port [%s] failed!", ch->szPort);
    return 0;
  }
  return 1;
}

int OpenComPort(TAG_CMUCHANNEL* channel, DCB* dcb) {
  if (!channel) return 0;
  TAG_CMUCHANNEL* ch = channel;
  ChannelLog(ch, "OpenComPort, tm=%d\n", static_cast<int>(GetTickCount()));
  ch->bModemOnline = 0;

  int fd = -1;
  if (ch->hModem) {
    ChannelLog(ch, "modem is online!\n");
    fd = static_cast<int>(ch->hModem - 1);
    ch->nMedia = 1;
    ch->bModemOnline = 1;
  } else {
    ChannelLog(ch, "Open COM-Port: [%s]\n", ch->szPort);
    int openError = ENODEV;
    if (HasPrefix(ch->szPort, "COM")) {
      const CString device = kv::ResolveComDevice(ch->szPort);
      if (!device.empty()) {
        // Held exclusively and locked: a second opener is refused.
        fd = kv::OpenPortDevice(device, nullptr);
        if (fd >= 0)
          ioctl(fd, TIOCEXCL);
        else
          openError = errno;
      }
      ch->nMedia = 1;
    } else if (HasPrefix(ch->szPort, "USB")) {
      // Opened shared and raw; the driver fixes the speed.
      const intptr_t handle = kv::OpenUsbPortNamed(ch->szPort, ch->szDevice);
      fd = handle ? static_cast<int>(handle - 1) : -1;
      if (fd < 0) openError = errno;
      ch->nMedia = 2;
    }
    if (fd < 0) {
      ChannelLog(ch, "Open COM-Port error\n");
      ch->nMedia = 0;
      const std::string refusal = kv::TakePortRefusal();
      if (!refusal.empty()) ChannelLog(ch, "%s\n", refusal.c_str());
      if (!ch->bQuietOpen && !refusal.empty())
        TaskError(ch, "Communication error (%d): %s\n", openError, refusal.c_str());
      else if (!ch->bQuietOpen)
        ReportCommError(ch, nullptr, static_cast<DWORD>(openError));
      ChannelLog(ch, "\n");
      return 0;
    }
  }

  ForgetCounters(fd);
  if (ch->nMedia == 2) {
    // A USB line takes no line settings.
    ch->hPort = KvFdHandle(fd);
    KvFlagSet(ch->bAbort, 0);
    ChannelLog(ch, "\n");
    return 1;
  }
  DCB block;
  bool haveBlock = false;
  int failure = 0;
  const char* failText = nullptr;
  if (!SetBreak(fd, true)) {
    failure = errno;
    failText = "SetCommBreak error\n";
  }
  if (!failText) {
    if (dcb) {
      block = *dcb;
      haveBlock = true;
    } else {
      ChannelLog(ch, "DCB N/A, build a one\n");
      ChannelLog(ch, "Get COM-Port state\n");
      const bool gotState = GetCommState(fd, kv::DefaultDcb(), &block);
      ChannelLog(ch, "BuildCommDCB, setting: %s\n", kDefaultSetting);
      if (gotState && BuildCommDCBA(kDefaultSetting, &block)) {
        haveBlock = true;
        if (theReg) theReg->WriteBinary(AutoSeekPath(ch).c_str(), "COMMDCB", &block, block.DCBlength);
      } else {
        failure = gotState ? EINVAL : errno;
        failText = "DCB N/A!\n";
      }
    }
  }
  if (!failText) {
    block.fBinary = 1;
    block.fAbortOnError = 1;
    block.fTXContinueOnXoff = 0;
    block.XonChar = 0x11;
    block.XoffChar = 0x13;
    DumpBlock(ch, "DCB", "= ", &block, sizeof block);
    if (!SetCommState(fd, block)) {
      failure = errno;
      failText = "Set COM-Port error\n";
    }
  }
  if (!failText) {
    if (GetCommState(fd, block, &ch->dcb))
      ch->dwBaud = ch->dcb.BaudRate;
    else
      ReportCommError(ch, "GetCommState", static_cast<DWORD>(errno));
    ch->commProp.wPacketLength = 64;
    GetCommProperties(ch);
    // Reads return at once with what has arrived; a write may take a second
    // per byte.
    ch->timeouts.ReadIntervalTimeout = 0xFFFFFFFFu;
    ch->timeouts.ReadTotalTimeoutMultiplier = 0;
    ch->timeouts.ReadTotalTimeoutConstant = 0;
    ch->timeouts.WriteTotalTimeoutMultiplier = kWriteMsPerByte;
    ch->timeouts.WriteTotalTimeoutConstant = 0;
    // Line errors are counted from here on.
    DWORD errors;
    int queued;
    ClearCommError(ch, fd, &errors, &queued);
    if (!SetBreak(fd, false)) {
      failure = errno;
      failText = "ClearCommBreak error\n";
    }
  }

  if (failText) {
    ChannelLog(ch, "%s", failText);
    if (haveBlock) DumpBlock(ch, "DCB", "= ", &block, sizeof block);
    if (!ch->bQuietOpen) ReportCommError(ch, nullptr, static_cast<DWORD>(failure));
    if (!ch->bModemOnline) {
      ioctl(fd, TIOCNXCL);
      kv::UnlockPortFd(fd);
      close(fd);
    }
    ch->bModemOnline = 0;
    ch->nMedia = 0;
    ChannelLog(ch, "\n");
    return 0;
  }
  ch->hPort = KvFdHandle(fd);
  KvFlagSet(ch->bAbort, 0);
  ChannelLog(ch, "\n");
  return 1;
}

int GetSerialState(TAG_CMUCHANNEL* channel, DCB* dcb) {
  if (!channel || !dcb || channel->nMedia != 1 || !channel->hPort) return 0;
  const DCB base = channel->dcb.DCBlength == sizeof(DCB) ? channel->dcb : kv::DefaultDcb();
  return GetCommState(KvPortFd(channel), base, dcb) ? 1 : 0;
}

int ModifySerialBaud(TAG_CMUCHANNEL* channel, DWORD baud) {
  if (!channel || channel->nMedia != 1) return 1;
  TAG_CMUCHANNEL* ch = channel;
  if (ch->bFixedBaud) {
    ChannelLog(ch, "ModifySerialBaud, with modem/USB fixed baudrate, do nothing\n");
    return 1;
  }
  const int fd = KvPortFd(ch);
  FlushOutput(ch, fd);
  if (!PurgeSerial(ch, PURGE_ALL)) ChannelLog(ch, "ModifySerialBaud, PurgeComm failed!\n");
  DCB dcb;
  bool ok = GetSerialState(ch, &dcb) != 0;
  if (ok) {
    dcb.BaudRate = baud;
    ok = SetCommState(fd, dcb);
  }
  if (!ok) {
    const int e = errno;
    ChannelLog(ch, "ModifySerialBaud, comm call failed!\n");
    ReportCommError(ch, "ModifySerialBaud", static_cast<DWORD>(e ? e : EINVAL));
    return 0;
  }
  ch->dcb = dcb;
  ch->dwBaud = baud;
  return 1;
}

int PurgeSerial(TAG_CMUCHANNEL* channel, DWORD flags) {
  if (!channel || !channel->hPort) return 0;
  const bool rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
  const bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
  if (!rx && !tx) return 1;
  return tcflush(KvPortFd(channel), rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) == 0 ? 1 : 0;
}

int SendSerialData(TAG_CMUCHANNEL* channel, const void* data, int len) {
  if (!channel) return 0;
  TAG_CMUCHANNEL* ch = channel;
  const BYTE* bytes = static_cast<const BYTE*>(data);
  if (len == -1) len = bytes ? static_cast<int>(std::strlen(static_cast<const char*>(data))) : 0;
  const bool verbose = IsVerboseLog(ch);
  if (verbose) ChannelLog(ch, "SendSerialData...(total:%d)\n", len);
  if (ch->bLogPacket && bytes && len > 0) DumpPacket(ch, "< ", bytes, len);
  if (verbose && bytes && len == 1) ChannelLog(ch, "\n%s\n", GetCodeName(bytes[0]));

  bool ok = false;
  const int fd = KvPortFd(ch);
  DWORD errors = 0;
  int queued = 0;
  if (Stopped(ch)) {
    // a stop request or a broken line: nothing goes out
  } else if (!ClearCommError(ch, fd, &errors, &queued)) {
    ReportCommError(ch, "ClearCommError", static_cast<DWORD>(errno));
  } else {
    if (errors) ReportLineErrors(ch, errors);
    PostActivity(ch, KVN_RECV_ACTIVITY, -1);
    PostActivity(ch, KVN_SEND_ACTIVITY, len);
    PostActivity(ch, KVN_ACTIVITY_UPDATE, 0);
    if (bytes && len >= 1) {
      int off = 0;
      while (off < len) {
        if (Stopped(ch)) break;
        const int left = len - off;
        const int n = WriteSome(ch, fd, bytes + off, left, static_cast<long long>(kWriteMsPerByte) * left);
        if (n < 0) {
          ReportCommError(ch, "WriteFile", static_cast<DWORD>(errno));
          break;
        }
        if (n == 0) {
          if (!Stopped(ch)) ReportCommError(ch, "WriteFile, 0 bytes", ETIMEDOUT);
          break;
        }
        ch->nBytesSent += n;
        off += n;
        if (off < len && !Stopped(ch)) TaskError(ch, "WriteFile, not complete");
      }
      ok = off == len;
    }
  }
  if (verbose) ChannelLog(ch, "SendSerialData, done, %s\n\n", Outcome(ok));
  return ok ? 1 : 0;
}

int WaitForSerialData(TAG_CMUCHANNEL* channel, int expected, BYTE& endByte, int timeoutMs) {
  if (!channel) return KV_WAIT_STOPPED;
  TAG_CMUCHANNEL* ch = channel;
  const BYTE entryEnd = endByte;
  const bool verbose = IsVerboseLog(ch);
  if (verbose) ChannelLog(ch, "\nWaitForSerialData...(%d, %d, timeout:%d)\n", expected, entryEnd, timeoutMs);
  std::memset(ch->rxBuf, 0, 4);
  ch->nReplyLen = 0;

  const int fd = KvPortFd(ch);
  int result = KV_WAIT_STOPPED;
  int total = 0;
  bool keep = true;
  auto clock = Clock::now();
  const long long limitUs = static_cast<long long>(timeoutMs) * 1000;
  // Whether the tty has nothing to read for now: the wait starts by asking
  // the poll, which answers at once when bytes are there.
  bool drained = true;
  // A reply trickling in: after a read that brought fewer than kBatchBytes,
  // the next read follows a pause of about kBatchBytes byte times instead of
  // a wake-up per byte. The byte time is learnt from what each pause
  // brought; before that it is the port's rate (when unknown, the longest
  // pause).
  bool pausing = false, afterPause = false;
  long long byteUs = ByteMicros(ch);
  if (byteUs <= 0) byteUs = kBatchMaxUs / kBatchBytes;
  long long sleptUs = 0;
  // The activity group is for a light on the host's screen: at most one
  // every kActivityEveryMs while bytes keep coming, not one per read.
  bool posted = false;
  Clock::time_point lastPost;
  auto PostRecvActivity = [&](int queued) {
    const auto now = Clock::now();
    if (posted && now - lastPost < std::chrono::milliseconds(kActivityEveryMs)) return;
    PostActivity(ch, KVN_SEND_ACTIVITY, -1);
    PostActivity(ch, KVN_RECV_ACTIVITY, queued);
    PostActivity(ch, KVN_ACTIVITY_UPDATE, 0);
    posted = true;
    lastPost = now;
  };
  for (;;) {
    if (Stopped(ch)) break;
    const long long elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - clock).count();
    if (timeoutMs >= 0 && elapsedUs > limitUs) {
      if (verbose) ChannelLog(ch, "\ntimeout, WaitForSerialData, %d\n", static_cast<int>(elapsedUs / 1000));
      result = KV_WAIT_TIMEOUT;
      break;
    }
    DWORD errors = 0;
    if (!LineErrors(ch, fd, &errors)) {
      ReportCommError(ch, "ClearCommError", static_cast<DWORD>(errno));
      keep = false;
      break;
    }
    if (errors) {
      ReportLineErrors(ch, errors);
      if (KvFlagGet(ch->bAbort)) {
        keep = false;
        break;
      }
    }
    if (pausing) {
      pausing = false;
      const int due = expected >= 0 ? std::min(kBatchBytes, expected - total) : kBatchBytes;
      long long us = std::clamp(byteUs * std::max(due, 1), kBatchMinUs, kBatchMaxUs);
      if (timeoutMs >= 0) us = std::min(us, limitUs - elapsedUs + 1);
      const auto before = Clock::now();
      if (!PauseForBytes(ch, us)) continue;
      sleptUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before).count();
      afterPause = true;
      drained = false;
    }
    const bool full = total >= KV_RXBUF_WINDOW;
    bool hungUp = false;
    int queued = 0;
    // A full window with no count to reach ends the wait only when more
    // bytes come; otherwise a read tells what is there, and after a read that
    // emptied the tty the poll decides when to look again.
    if (full && expected < 0 && ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
    if (drained || (full && (expected >= 0 || queued == 0))) {
      // Nothing to read (or no room for it): sleep until bytes come, a stop
      // is raised or the time-out is due.
      int waitMs = -1;
      if (timeoutMs >= 0) waitMs = static_cast<int>((limitUs - elapsedUs) / 1000 + 1);
      const PollResult r = PollPort(ch, fd, full && expected >= 0 ? 0 : POLLIN, waitMs, &hungUp);
      if (r == PollResult::kError) {
        ReportCommError(ch, "ReadFile", static_cast<DWORD>(errno));
        break;
      }
      if (r != PollResult::kReady && r != PollResult::kHangup) continue;
      drained = false;
      if (full && ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
    }
    if (expected < 0 && full) {
      PostRecvActivity(queued);
      result = KV_WAIT_FULL;
      break;
    }
    const size_t room = static_cast<size_t>(KV_RXBUF_WINDOW - total);
    const ssize_t n = read(fd, ch->rxBuf + total, room);
    if (n < 0) {
      if (errno == EAGAIN) drained = true;
      // Nothing came during a pause: the line stopped for now, or hands its
      // bytes over in bursts; the poll waits for the next.
      if (errno == EAGAIN) afterPause = false;
      if (errno == EAGAIN || errno == EINTR) continue;
      ReportCommError(ch, "ReadFile", static_cast<DWORD>(errno));
      break;
    }
    if (n == 0) {
      if (hungUp) {
        // The other end is gone: the tty reads end-of-file.
        ReportCommError(ch, "ReadFile", EIO);
        break;
      }
      drained = true;
      afterPause = false;
      continue;
    }
    PostRecvActivity(static_cast<int>(n));
    drained = static_cast<size_t>(n) < room;
    if (afterPause) byteUs = std::max(sleptUs / n, 1LL);
    // A line that hands over a burst per wake-up is left to the poll.
    pausing = drained && (afterPause || n < kBatchBytes);
    afterPause = false;
    ch->nBytesReceived += static_cast<int>(n);
    if (ch->bLogPacket) ChannelLog(ch, "received %ld\n", static_cast<long>(n));
    const int first = total;
    total += static_cast<int>(n);
    clock = Clock::now();
    if (expected >= 0 && total >= expected) {
      result = KV_WAIT_OK;
      break;
    }
    if (entryEnd != 0) {
      bool found = false;
      for (int i = total - 1; i >= first; --i) {
        const BYTE b = ch->rxBuf[i];
        if (b == KV_ETX || b == KV_ACK || b == KV_NAK || b == KV_EOT || b == KV_ENQ) {
          endByte = b;
          if (verbose) ChannelLog(ch, "%s\n", GetCodeName(b));
          found = true;
          break;
        }
      }
      if (found) {
        result = KV_WAIT_OK;
        break;
      }
    }
  }

  if (keep && total > 0) {
    if (verbose) {
      ChannelLog(ch, "\n");
      ChannelLog(ch, "WaitForSerialData, total: %ld\n", static_cast<long>(total));
    }
    if (ch->bLogPacket) DumpPacket(ch, "> ", ch->rxBuf, total);
    ch->nReplyLen = total;
  }
  PostActivity(ch, KVN_RECV_ACTIVITY, -1);
  PostActivity(ch, KVN_ACTIVITY_UPDATE, 0);
  if (verbose) ChannelLog(ch, "WaitForSerialData, done, %s\n\n", Outcome(result == KV_WAIT_OK));
  return result;
}

int DrainSerialInput(TAG_CMUCHANNEL* channel, int quietMs, int limitMs) {
  if (!channel || !channel->hPort) return 0;
  TAG_CMUCHANNEL* ch = channel;
  const int fd = KvPortFd(ch);
  int discarded = 0;
  const auto start = Clock::now();
  auto lastByte = start;
  BYTE scrap[512];
  for (;;) {
    if (Stopped(ch) || KvFlagGet(ch->bStopTask)) break;
    const auto now = Clock::now();
    const long long quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastByte).count();
    const long long spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (quiet >= quietMs || spent >= limitMs) break;
    const long long wait = std::min<long long>(quietMs - quiet, limitMs - spent);
    bool hungUp = false;
    const PollResult r = PollPort(ch, fd, POLLIN, static_cast<int>(wait) + 1, &hungUp);
    if (r == PollResult::kError || r == PollResult::kHangup) break;
    if (r != PollResult::kReady) continue;
    const ssize_t n = read(fd, scrap, sizeof scrap);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    ch->nBytesReceived += static_cast<int>(n);
    if (ch->bLogPacket) DumpPacket(ch, "> (stray) ", scrap, static_cast<int>(n));
    discarded += static_cast<int>(n);
    lastByte = Clock::now();
  }
  if (discarded) ChannelLog(ch, "stray reply bytes discarded: %d\n", discarded);
  return discarded;
}

int CloseSerial(TAG_CMUCHANNEL* channel) {
  if (!channel || !channel->szPort[0]) return 1;
  if (!channel->hPort) return 0;
  ForgetCounters(KvPortFd(channel));
  if (channel->nMedia == 2) {
    CloseUSBCommPort(channel->hPort);
  } else if (!channel->bModemOnline) {
    const int fd = KvPortFd(channel);
    ioctl(fd, TIOCNXCL);
    kv::UnlockPortFd(fd);
    close(fd);
  }
  channel->hPort = 0;
  channel->bModemOnline = 0;
  channel->nMedia = 0;
  return 1;
}
