// Polling a KV510-family portable: the data it collected come packet by
// packet in answer to the polling request and go to the end of a PC file.
//
// Every answer is acknowledged (ACK for an accepted data packet, NAK for
// anything else). EOT means "nothing now, ask later"; a data packet ending
// with the byte 1A ends the poll. Time-outs, EOT and bad answers only delay
// the next request, so without an end mark the poll runs until it is stopped
// or the line fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "media/serial.h"
#include "media/uploadtarget.h"
#include "platform/clock.h"
#include "platform/pcfile.h"
#include "platform/support.h"
#include "protocol/exchange.h"

namespace {

// The buffer is written before a request once it holds more than this.
constexpr int kPollFlushAt = 65287;
constexpr int kPollMinTimeout = 5000;

struct PollTimings {
  int retry, eot, between, replyAck, timeout;
  bool showData;
};

PollTimings ReadPollTimings(const TAG_CMUCHANNEL* channel) {
  const CString section = channel->pParams && channel->pParams->szComPortPath[0]
                              ? CString(channel->pParams->szComPortPath)
                              : GetComPortSettingPath(channel->szPort);
  const char* sec = section.c_str();
  const char* port = channel->szPort;
  const bool usb = channel->bUsb;
  PollTimings t;
  t.retry = static_cast<int>(GetPortDefaultInt(sec, "TIMING_RETRY", 100, port));
  t.eot = static_cast<int>(GetPortDefaultInt(sec, "TIMING_POLLEOT", 1000, port));
  t.between = static_cast<int>(GetPortDefaultInt(sec, "TIMING_BETWEENPACKAGES", usb ? 0 : 50, port));
  t.replyAck = static_cast<int>(GetPortDefaultInt(sec, "TIMING_REPLYACK", usb ? 0 : 50, port));
  t.timeout = std::max(kPollMinTimeout, static_cast<int>(GetPortDefaultInt(sec, "TIMING_TIMEOUT", 5000, port)));
  t.showData = theReg && theReg->GetInt("Settings", "POLLDATA_SHOWDATA", 0) != 0;
  return t;
}

void SleepMs(int ms) {
  if (ms > 0) kv::SeamSleep(static_cast<DWORD>(ms));
}

// Writes all of buf to fd; false on an error or a short write.
bool WriteAll(int fd, const BYTE* buf, int len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<int>(n);
  }
  return true;
}

// Opens the PC file as the options say. Returns the descriptor, -1 after an
// error was reported, or -2 when the user declined to overwrite.
int OpenPollFile(TAG_CMUCHANNEL* channel, const char* pcFile, bool append) {
  // The checks of an upload's destination, before anything is asked of the
  // portable: a regular file (a link's target) or a new one, never a FIFO,
  // a device or a folder, so that no received record has nowhere to go.
  kv::PcDestination d;
  std::string reason;
  if (!kv::CheckDestination(pcFile, &d, &reason)) {
    TaskError(channel, "Open/Create file failed: \"%s\"", pcFile);
    TaskReport(channel, "\"%s\": %s", pcFile, reason.c_str());
    return -1;
  }
  const char* target = d.path.c_str();
  int fd;
  if (append) {
    fd = open(target, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } else {
    if (d.exists) {
      char question[600];
      snprintf(question, sizeof question, "File \"%s\" already exists in PC.\nOverwrite existing file?\t", pcFile);
      if (AfxMessageBox(question, MB_YESNO | MB_ICONQUESTION) != IDYES) {
        TaskReport(channel, "Cancel the polling, not overwrite the existing file");
        kv::OutcomeSkip(channel, KV_SKIP_DECLINED, "Cancel the polling, not overwrite the existing file");
        return -2;
      }
      TaskReport(channel, "Overwrite the existing file");
    }
    fd = open(target, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  }
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    // Swapped for something else since the check.
    close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd >= 0 && !append && ftruncate(fd, 0) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    const int e = errno;
    kv::OutcomeFail(channel, KV_REASON_PC_FILE, "Open/Create file failed: \"%s\": %s", pcFile, strerror(e));
    kv::OutcomeName(channel, pcFile);
    TaskError(channel, "Open/Create file failed: \"%s\"", pcFile);
    TaskReport(channel, "\"%s\": %s", pcFile, strerror(e));
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (lseek(fd, 0, SEEK_END) < 0) {
    kv::OutcomeFail(channel, KV_REASON_PC_FILE, "Set file pointer failed: \"%s\"", pcFile);
    TaskError(channel, "Set file pointer failed!");
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int _PollDataKV510(TAG_CMUCHANNEL* channel, const char* portable, const char* pcFile, const char* options) {
  if (!channel) return 0;
  const PollTimings t = ReadPollTimings(channel);
  if (channel->nMedia == 0 || !IsKV510fam(channel->nModel)) return 0;
  if (!portable) portable = "";
  if (!pcFile) pcFile = "";

  ChannelLog(channel, "verify filename...\n");
  snprintf(channel->szSource, sizeof channel->szSource, "%s", portable);
  snprintf(channel->szDestination, sizeof channel->szDestination, "%s", options ? options : "");
  for (char* c = channel->szDestination; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  const char* opts = channel->szDestination;

  if (GetPortableAddress(portable, true) == 0) {
    kv::OutcomeFail(channel, KV_REASON_INVALID_REQUEST);
    TaskError(channel, "Illegal portable address: \"%s\"", portable);
    return 0;
  }
  if (!IsWindowsPathName(pcFile)) {
    kv::OutcomeFail(channel, KV_REASON_INVALID_REQUEST);
    TaskError(channel, "Illegal file name: \"%s\", make sure it is a full path name", pcFile);
    return 0;
  }
  const int fd = OpenPollFile(channel, pcFile, strstr(opts, "APPEND") != nullptr);
  if (fd == -2) return 1;
  if (fd < 0) return 0;

  ChannelLog(channel, "poll from \"%s\" to \"%s\"...\n", portable, pcFile);
  KvFlagSet(channel->bStopTask, 0);
  channel->nBytesSent = 0;
  channel->nBytesReceived = 0;
  int packets = 0;
  long long received = 0;
  int held = 0;  // bytes in dataBuf
  BYTE* buf = channel->dataBuf;
  bool lateAnswer = false;  // a request timed out since the last packet

  // Writes the buffer; false (after the report) when the write failed.
  auto flush = [&]() {
    if (held > 0 && !WriteAll(fd, buf, held)) {
      TaskReport(channel, "Error: Write file error!");
      kv::OutcomeFail(channel, KV_REASON_PC_FILE, "Error: Write file error!");
      return false;
    }
    held = 0;
    return true;
  };

  for (;;) {
    if (held > kPollFlushAt) {
      if (!flush()) {
        close(fd);
        return KvFlagGet(channel->bStopTask) ? 1 : 0;
      }
    }
    if (KvFlagGet(channel->bStopTask)) break;
    // Whatever waits on the line now answers an earlier request.
    PurgeSerial(channel, PURGE_RXABORT | PURGE_RXCLEAR);
    if (!SendCommCmd(channel, PC_POLLING, nullptr, 0, false)) break;
    BYTE end = 0xFF;
    const int wait = WaitForReply(channel, -1, end, t.timeout);
    CommDelay(channel, t.replyAck, true);
    const bool accepted = wait == KV_WAIT_OK && end == KV_ETX;
    if (!SendCommEcho(channel, accepted ? KV_ACK : KV_NAK)) break;
    if (wait == KV_WAIT_TIMEOUT) {
      // The answer may still come, after the next request: the packet
      // then arrives twice.
      lateAnswer = true;
      SleepMs(t.retry);
      continue;
    }
    if (accepted && lateAnswer) {
      DrainStrayReplies(channel);
      lateAnswer = false;
    }
    if (wait == KV_WAIT_FULL) {
      // An answer longer than the window: what is left of it must not be
      // read as the next answer.
      TaskReport(channel, "Error: Bad package!");
      DrainStrayReplies(channel);
      SleepMs(t.retry);
      continue;
    }
    if (wait != KV_WAIT_OK) break;  // stopped or the line failed
    if (end == KV_EOT) {
      SleepMs(t.eot);
      continue;
    }
    if (end != KV_ETX) {
      TaskReport(channel, "Error: Bad package!");
      SleepMs(t.retry);
      continue;
    }
    const int replyLen = channel->nReplyLen;  // a copy: the record is packed
    const int len = std::min(replyLen, static_cast<int>(KV_RXBUF_WINDOW));
    if (len <= 0) {
      CommDelay(channel, t.between, true);
      continue;
    }
    // A packet that would not fit behind what is held (with room for the
    // CR of the line-end rule) goes in after the buffer was written.
    if (held + len + 1 > static_cast<int>(sizeof channel->dataBuf)) {
      if (!flush()) {
        close(fd);
        return KvFlagGet(channel->bStopTask) ? 1 : 0;
      }
    }
    if (t.showData) {
      std::string text(reinterpret_cast<const char*>(channel->rxBuf), static_cast<size_t>(len));
      TaskReport(channel, "Polled Data: %s", text.c_str());
    }
    if (channel->bLogPacket) ChannelLog(channel, "\nreceive: package #%d, buffer @%d\n", packets, held);
    const BYTE* packet = channel->rxBuf;
    const bool bareLf = packet[len - 1] == '\n' && (len < 2 || packet[len - 2] != '\r');
    memcpy(buf + held, packet, static_cast<size_t>(len));
    held += len;
    ++packets;
    received += len;
    // Line ends: a packet ending with a bare LF gets CR LF.
    if (bareLf) {
      buf[held - 1] = '\r';
      buf[held++] = '\n';
    }
    TaskStatus1(channel, "%s, Polled bytes: %s", channel->szPort, fns(received).c_str());
    if (buf[held - 1] == KV_SUB) {
      --held;
      TaskReport(channel, "Polling completed");
      break;
    }
    CommDelay(channel, t.between, true);
  }
  if (!flush()) {
    close(fd);
    return KvFlagGet(channel->bStopTask) ? 1 : 0;
  }
  ChannelLog(channel, "close file...\n");
  close(fd);
  // What came is kept however the polling went off (its end mark, a stop,
  // the line).
  kv::OutcomeDone(channel);
  TaskStatus(channel, "Polled bytes: %s", fns(received).c_str());
  return 1;
}
