// KV510-family download: a PC file to the portable, in data packets that the
// portable acknowledges one by one, with the checksum or the CRC frame form
// the portable announces when the transfer starts. Also the file-length and
// free-space queries the other transfers share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/channel.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "families/kv510/kv510.h"
#include "media/uploadtarget.h"
#include "platform/clock.h"
#include "platform/pcfile.h"
#include "platform/support.h"
#include "protocol/exchange.h"
#include "protocol/pacing.h"

namespace {

// Size of the file window kept in the channel's data buffer.
constexpr int kWindow = 65536;

}  // namespace

// Asks the portable for the length of a file in RAM (rom false) or in ROM
// (rom true; the WCE810 family reports its ROM files to either question).
FileLengthAnswer QueryPortableFileLength(TAG_CMUCHANNEL* channel, const char* name, unsigned long* length, bool rom) {
  if (!channel || !length) return FileLengthAnswer::kNotAsked;
  if (!IsKV510fam(channel->nModel) && !IsQB250fam(channel->nModel)) return FileLengthAnswer::kNotAsked;
  *length = 0;
  // The WCE810 family takes long WinCE paths (\My Documents\orders-2024.csv), with
  // or without the leading backslash; the others DOS names.
  bool nameOk = name && (IsWCE810fam(channel->nModel)
                             ? IsWinCEPathName(name[0] == '\\' ? name : ("\\" + std::string(name)).c_str())
                             : IsDOSFileName(name, false));
  if (!nameOk) {
    ChannelLog(channel, "GetPortableFileLength, file name error: \"%s\"\n", name ? name : "");
    return FileLengthAnswer::kNotAsked;
  }
  std::string upper = name;
  for (char& c : upper) c = (char)std::toupper((unsigned char)c);
  if (!SendCmdRetry(channel, PC_GETFILELENGTH, upper.c_str(), (int)upper.size(), rom, true, 1, KV_ETX))
    return FileLengthAnswer::kNoAnswer;
  if (channel->nReplyLen <= 0) return FileLengthAnswer::kNoAnswer;
  switch (channel->rxBuf[0]) {
    case 0:
      if (rom) return FileLengthAnswer::kNoFile;
      break;
    case 1:
      ChannelLog(channel, "GetPortableFileLength, file not found: \"%s\"\n", name);
      return FileLengthAnswer::kNoFile;
    case 2:
      if (!rom && !IsWCE810fam(channel->nModel)) return FileLengthAnswer::kNoFile;
      break;
    default: return FileLengthAnswer::kNoAnswer;
  }
  return std::sscanf((const char*)channel->rxBuf + 1, "%lu", length) == 1 ? FileLengthAnswer::kLength
                                                                          : FileLengthAnswer::kNoAnswer;
}

// 1 with the length; 0 when the file is not there, the name is not one the
// model's family takes, the model has no such query or the exchange failed.
int GetPortableFileLength(TAG_CMUCHANNEL* channel, const char* name, unsigned long* length, bool rom) {
  return QueryPortableFileLength(channel, name, length, rom) == FileLengthAnswer::kLength ? 1 : 0;
}

// Asks the portable for its free space, in units of 1024 bytes. The name
// (a path on the portable) matters only to the WCE810 family, which reports
// the space of the disk holding it; other models may pass null.
int GetPortableFreeSpace(TAG_CMUCHANNEL* channel, const char* name, unsigned long* space) {
  if (!channel || !space) return 0;
  if (!IsKV510fam(channel->nModel) && !IsQB250fam(channel->nModel)) return 0;
  *space = 0;
  const char* text;
  if (IsWCE810fam(channel->nModel)) {
    if (!name) return 0;
    if (!SendCmdRetry(channel, PC_GETFREESPACE2, name, -1, false, true, 1, KV_ETX)) return 0;
    if (channel->nReplyLen <= 0) return 0;
    text = (const char*)channel->rxBuf;
  } else {
    if (!SendCmdRetry(channel, PC_GETFREESPACE, nullptr, 0, false, true, 1, KV_ETX)) return 0;
    if (channel->nReplyLen <= 0) return 0;
    // The number is the last third of the reply.
    text = (const char*)channel->rxBuf + (2 * channel->nReplyLen) / 3;
  }
  return std::sscanf(text, "%lu", space) == 1 ? 1 : 0;
}

namespace {

// Reads the transfer parameters of a start reply in rxBuf. 0 when the packet
// size they announce is unusable.
int ApplyTransferParameters(TAG_CMUCHANNEL* channel, const char* title, const char* dataSizeLabel, int* protocol) {
  CAppLogfile* log = channel->pLog ? channel->pLog : _gLog;
  if (log) log->dump16(title, "", channel->rxBuf, channel->nReplyLen);
  ChannelLog(channel, "%s: [%s]\n", title, (const char*)channel->rxBuf);
  int number = 0, size = 0;
  int fields = std::sscanf((const char*)channel->rxBuf, "%d,%d", &number, &size);
  if (fields >= 1) {
    KvFlagSet(channel->bCrcProtocol, (BYTE)number);
    *protocol = number;
  }
  if (fields >= 2) channel->nPacketSize = size;
  // A packet must fit the receive window and carry at least one encoded
  // byte pair: bigger announcements are clipped, smaller ones refused.
  if (channel->nPacketSize > KV_RXBUF_WINDOW) channel->nPacketSize = KV_RXBUF_WINDOW;
  int overhead = channel->bCrcProtocol ? 10 : 6;
  if (channel->nPacketSize - overhead < 2) {
    ChannelLog(channel, "packet size %d refused\n", channel->nPacketSize);
    return 0;
  }
  channel->nMaxData = channel->nPacketSize - overhead;
  if (channel->bReportCtrl) {
    TaskReport(channel, "-packet size= %d\n", channel->nPacketSize);
  } else {
    ChannelLog(channel, "protocol: %d\n", number);
    ChannelLog(channel, "packet size: %d\n", channel->nPacketSize);
    ChannelLog(channel, "%s: %d\n", dataSizeLabel, channel->nMaxData);
  }
  return 1;
}

}  // namespace

int StartTransfer(TAG_CMUCHANNEL* channel, int cmd, const char* name, const char* failText, const char* title,
                  const char* dataSizeLabel, int* protocol) {
  KvFlagSet(channel->bCrcProtocol, 0);
  *protocol = 0;
  SendCommCmd(channel, PC_WAKEUP, nullptr, 0, false);
  if (!SendCmdRetry(channel, cmd, name, -1, false, true, 2, KV_ACK, KV_ETX)) {
    kv::OutcomeLost(channel, KV_REASON_PORTABLE_REFUSED, "%s", failText);
    TaskError(channel, "%s", failText);
    return 0;
  }
  if (channel->cReplyEnd != KV_ETX) return 1;  // a bare ACK: the channel's values apply
  if (channel->szReplyCode[0] != GetCmdCode(cmd)[0] || channel->nReplyLen <= 0) {
    kv::OutcomeFail(channel, KV_REASON_CHECK_FAILED, "%s", failText);
    TaskError(channel, "%s", failText);
    return 0;
  }
  if (!ApplyTransferParameters(channel, title, dataSizeLabel, protocol)) {
    kv::OutcomeFail(channel, KV_REASON_CHECK_FAILED, "%s", failText);
    TaskError(channel, "%s", failText);
    return -1;
  }
  return 1;
}

namespace {

// One download: the source file, the counters and the saved line values.
class Download {
 public:
  explicit Download(TAG_CMUCHANNEL* channel) : ch_(channel), saved_(channel) {}

  int Run(const char* source, const char* destination, const char* options);
  // Every way out: restores what the transfer changed on the channel.
  void Finish() {
    kv::SeamSleep(100);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    saved_.Restore(ch_);
  }

 private:
  enum class Step { kEnd, kCancel, kCancelSend };
  Step SendData();
  int Cancel(bool skipAbortCheck);
  int Close();
  int Verify();

  TAG_CMUCHANNEL* ch_;
  SavedLineValues saved_;
  int fd_ = -1;
  long long size_ = 0;  // S, the source's length
  long long sent_ = 0;  // file bytes acknowledged by the portable
  int protocol_ = 0;    // protocol number of the start reply
};

int Download::Run(const char* source, const char* destination, const char* options) {
  TAG_CMUCHANNEL* ch = ch_;
  if (ch->nMedia == 0 || !(IsKV510fam(ch->nModel) || IsQB250fam(ch->nModel) || IsWCE810fam(ch->nModel))) return 0;
  bool pathNames = IsWCE810fam(ch->nModel) || ch->nModel == KV_MODEL_KV610;

  CopyTextField(ch->szSource, sizeof ch->szSource, source);
  CopyTextField(ch->szDestination, sizeof ch->szDestination, destination);
  MakeDestinationName(ch->szDestination, source, nullptr);
  const std::string completed = ch->szDestination;
  if (pathNames) {
    CopyTextField(ch->szPortableName, sizeof ch->szPortableName, completed.size() > 3 ? completed.c_str() + 3 : "");
    CopyTextField(ch->szShownName, sizeof ch->szShownName, completed.c_str());
  } else {
    size_t slash = completed.rfind('\\');
    CopyTextField(ch->szPortableName, sizeof ch->szPortableName,
                  slash == std::string::npos ? completed.c_str() : completed.c_str() + slash + 1);
    CopyTextField(ch->szShownName, sizeof ch->szShownName, (std::string(ch->szPortable) + ch->szPortableName).c_str());
  }
  CopyTextField(ch->szDestination, sizeof ch->szDestination, options);
  const std::string name = ch->szPortableName;

  TaskStatus(ch, "\nDownload from \"%s\" to \"%s\"...\n", source, ch->szShownName);
  kv::OutcomeName(ch, ch->szShownName);
  ChannelLog(ch, "verify filename...\n");
  bool nameOk = GetPortableAddress(destination, true) != 0 &&
                (IsWCE810fam(ch->nModel) ? IsWinCEPathName(name.c_str()) : IsKVFileName(name.c_str()));
  if (!nameOk) {
    kv::OutcomeFail(ch, KV_REASON_INVALID_REQUEST);
    TaskError(ch, "Illegal portable file name: \"%s\"", name.c_str());
    return 0;
  }
  std::string reason;
  fd_ = kv::OpenSourceFile(source, &reason);
  if (fd_ < 0) {
    ChannelLog(ch, "open \"%s\": %s\n", source, reason.c_str());
    kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Open file failed: \"%s\": %s", source, reason.c_str());
    kv::OutcomeName(ch, source);
    TaskError(ch, "Open file failed: \"%s\"", source);
    return 0;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Get file size failed: \"%s\"", source);
    TaskError(ch, "Get file size failed!");
    return 0;
  }
  size_ = st.st_size;
  TaskReport(ch, "File size: %s", fns(size_).c_str());
  if (size_ == 0) {
    SetCurrentTaskState(ch, KV_TASK_COMPLETED);
    kv::OutcomeDone(ch);
    return 1;
  }

  ChannelLog(ch, "check the file existance in the portable...\n");
  unsigned long inRam = 0, inRom = 0;
  if (!GetPortableFileLength(ch, name.c_str(), &inRam, false)) inRam = 0;
  if (inRam == 0 && HasTransferOption(options, "CHECKROM") && !GetPortableFileLength(ch, name.c_str(), &inRom, true))
    inRom = 0;
  if (inRam != 0 || inRom != 0) {
    if (HasTransferOption(options, "UPDATE") && ((long long)inRam == size_ || (long long)inRom == size_)) {
      TaskReport(ch, "File already exists in the portable");
      kv::OutcomeSkip(ch, KV_SKIP_UPDATE, "File already exists in the portable (UPDATE: same length)");
      SetCurrentTaskState(ch, KV_TASK_COMPLETED);
      return 1;
    }
    if (!HasTransferOption(options, "OVERWRITE") && inRom == 0) {
      char question[600];
      std::snprintf(question, sizeof question,
                    "File \"%s\" already exists in the portable.\nOverwrite existing file?\t", ch->szShownName);
      if (AfxMessageBox(question, MB_YESNO | MB_ICONQUESTION) != IDYES) {
        TaskReport(ch, "Skip the download, not overwrite the existing file");
        kv::OutcomeSkip(ch, KV_SKIP_DECLINED, "Skip the download, not overwrite the existing file");
        SetCurrentTaskState(ch, KV_TASK_COMPLETED);
        return 1;
      }
    }
    if (inRam != 0) TaskReport(ch, "Overwrite the existing file");
  }

  ChannelLog(ch, "check for free space in the portable...\n");
  unsigned long freeUnits = 0;
  // Computed in 64 bits: a large free space must not wrap into a small one.
  if (GetPortableFreeSpace(ch, name.c_str(), &freeUnits) &&
      (unsigned long long)size_ > (unsigned long long)inRam + (unsigned long long)freeUnits * 1024ULL) {
    kv::OutcomeFail(ch, KV_REASON_PORTABLE_REFUSED);
    TaskError(ch, "No enough space in the portable!");
    return 0;
  }

  DWORD start = GetTickCount();
  if (ch->pCurTask) {
    CopyTextField(ch->pCurTask->szFirstName, sizeof ch->pCurTask->szFirstName, source);
    CopyTextField(ch->pCurTask->szSecondName, sizeof ch->pCurTask->szSecondName, name.c_str());
  }
  ChannelLog(ch, "download \"%s\" to \"%s\"...\n", source, name.c_str());
  ChannelLog(ch, "prepare...\n");

  int started = StartTransfer(ch, PC_DOWNLOAD_KV510, name.c_str(), "Start download failed!", "download protocol",
                              "packet dtsize", &protocol_);
  if (started == 0) return 0;
  if (started < 0) return Cancel(false);

  int result;
  switch (SendData()) {
    case Step::kEnd: result = Close(); break;
    case Step::kCancelSend: return Cancel(true);
    default: return Cancel(false);
  }
  ReportTransferStatistics(ch, GetTickCount() - start, ch->nBytesSent, sent_);
  if (result == 1) {
    SetCurrentTaskState(ch, KV_TASK_COMPLETED);
    kv::OutcomeDone(ch);
  }
  return result;
}

Download::Step Download::SendData() {
  TAG_CMUCHANNEL* ch = ch_;
  TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_RANGE, (LPARAM)size_);
  KvFlagSet(ch->bStopTask, 0);
  ch->nBytesSent = 0;
  ch->nBytesReceived = 0;
  ch->nPacketNo = 0;
  int windowLen = 0, pos = 0;
  bool endOfFile = false;
  sent_ = 0;
  const long long step = (size_ / ch->nPacketSize) / 200;
  long long counter = 0;
  BYTE* window = ch->dataBuf;

  for (;;) {
    if (KvFlagGet(ch->bCancel) || KvFlagGet(ch->bStopTask)) return Step::kCancel;
    int unsent = windowLen - pos;
    if (unsent < ch->nMaxData && !endOfFile) {
      std::memmove(window, window + pos, unsent);
      windowLen = unsent;
      pos = 0;
      int want = kWindow - windowLen;
      ssize_t got;
      do {
        got = read(fd_, window + windowLen, want);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Read file error: \"%s\"", ch->szSource);
        TaskError(ch, "Read file error!");
        return Step::kCancel;
      }
      if (got < want) endOfFile = true;
      windowLen += (int)got;
      unsent = windowLen;
    }
    if (unsent == 0) break;
    if (!SendCmdRetry(ch, PC_TRANXDATA, window + pos, unsent, false, true, 1, KV_ACK)) {
      if (!KvFlagGet(ch->bStopTask) && !KvFlagGet(ch->bCancel))
        kv::OutcomeFail(ch, KV_REASON_NONE, "Send data failed after %lld of %lld bytes", sent_, size_);
      return Step::kCancel;
    }
    if (ch->nDataTaken <= 0) {  // a packet that carried nothing would never end
      kv::OutcomeFail(ch, KV_REASON_OTHER, "Send data failed after %lld of %lld bytes: a packet took no data", sent_,
                      size_);
      return Step::kCancel;
    }
    if (IsVerboseLog(ch)) ChannelLog(ch, "\nset next packet");
    pos += ch->nDataTaken;
    sent_ += ch->nDataTaken;
    if (IsVerboseLog(ch)) ChannelLog(ch, "\nsend: #%d, %d, %lld\n", ch->nPacketNo, ch->nDataTaken, sent_);
    ch->nPacketNo++;
    if (counter++ > step) {
      counter = 0;
      TaskStatus0(ch, "%s, Downloaded bytes, %d%%: %s / %s", ch->szPort, percentage(sent_, size_), fns(sent_).c_str(),
                  fns(size_).c_str());
      TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_POS, (LPARAM)sent_);
    }
    kv::PacedDelay(ch, kv::Pause::kBetweenPackets, ch->nTimingBetween);
  }

  TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_POS, (LPARAM)size_);
  KvFlagSet(ch->bCrcProtocol, saved_.crc);
  ChannelLog(ch, "end of downloading...\n");
  ChannelLog(ch, "send: %lld\n", sent_);
  TaskReport(ch, "Downloaded bytes, %d%%: %s", percentage(sent_, size_), fns(sent_).c_str());
  if (sent_ != size_) {
    kv::OutcomeFail(ch, KV_REASON_CHECK_FAILED);
    TaskError(ch, "Sent bytes not equal to the file length!");
    TaskReport(ch, "%lld <> %lld", sent_, size_);
    ChannelLog(ch, "cancel of downloading because of error...\n");
    return Step::kCancelSend;
  }
  return Step::kEnd;
}

// Abandons the transfer on the portable (unless the line is broken). A stop
// on request counts as success.
int Download::Cancel(bool skipAbortCheck) {
  TAG_CMUCHANNEL* ch = ch_;
  if (skipAbortCheck || !KvFlagGet(ch->bAbort)) {
    if (!skipAbortCheck) {
      TaskReport(ch, "Cancel the download...");
      KvFlagSet(ch->bCrcProtocol, saved_.crc);
      CommDelay(ch, 100, true);
    }
    if (!SendCmdRetry(ch, PC_CANCELDOWNLOAD, nullptr, 0, false, true, 1, KV_ACK))
      TaskError(ch, "Cancel download failed!");
  }
  return CanceledTransferResult(ch);
}

// Closes the transfer; a portable that announced a protocol number also gets
// the number of bytes sent, to compare with what it stored.
int Download::Close() {
  TAG_CMUCHANNEL* ch = ch_;
  char count[32] = "";
  int len = 0;
  if (protocol_ != 0) len = std::snprintf(count, sizeof count, "%lld", sent_);
  if (!SendCmdRetry(ch, PC_ENDTRANX, len ? count : nullptr, len, false, true, 1, KV_ACK)) {
    kv::OutcomeLost(ch, KV_REASON_PORTABLE_REFUSED, "Close download failed!");
    TaskError(ch, "Close download failed!");
    return 0;
  }
  return Verify();
}

// Asks the portable for the length of the file it stored: a bare
// acknowledgement carries no packet number, so in the checksum form a packet
// whose ACK was lost is stored twice, and its close carries no count. A
// transfer is only called good when the portable holds exactly S bytes.
int Download::Verify() {
  TAG_CMUCHANNEL* ch = ch_;
  unsigned long stored = 0;
  switch (QueryPortableFileLength(ch, ch->szPortableName, &stored, false)) {
    case FileLengthAnswer::kLength:
      if ((long long)stored == size_) return 1;
      kv::OutcomeFail(ch, KV_REASON_CHECK_FAILED);
      TaskError(ch, "Stored bytes not equal to the file length!");
      TaskReport(ch, "%lu <> %lld", stored, size_);
      break;
    case FileLengthAnswer::kNoFile:
      kv::OutcomeFail(ch, KV_REASON_CHECK_FAILED);
      TaskError(ch, "File \"%s\" not found in the portable after the download!", ch->szShownName);
      break;
    case FileLengthAnswer::kNoAnswer:
      kv::OutcomeLost(ch, KV_REASON_TIMEOUT, "Check of the stored file failed!");
      TaskError(ch, "Check of the stored file failed!");
      break;
    case FileLengthAnswer::kNotAsked:
      ChannelLog(ch, "stored length not checked: no length query for \"%s\"\n", ch->szPortableName);
      return 1;
  }
  SetCurrentTaskState(ch, KV_TASK_FAILED);
  return 0;
}

}  // namespace

int _DownloadFileKV510_v2(TAG_CMUCHANNEL* channel, const char* source, const char* destination, const char* options) {
  if (!channel) return 0;
  Download download(channel);
  kv::PacingScope pacing(channel, kv::FrameCheck::kNegotiated);
  BeginExchange(channel);
  int result = (source && destination) ? download.Run(source, destination, options) : 0;
  download.Finish();
  pacing.Finish(result == 1);
  EndExchange(channel);
  MessageBeep(0);
  return result;
}
