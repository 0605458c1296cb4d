// KV510-family upload: a portable file to the PC. The PC requests the file
// packet by packet until the portable sends its end packet; the data gather
// in a temporary file, and only a complete transfer whose byte count agrees
// reaches the destination, by an atomic replace or by an append.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "families/kv510/kv510.h"
#include "media/serial.h"
#include "media/uploadtarget.h"
#include "platform/clock.h"
#include "platform/pcfile.h"
#include "platform/support.h"
#include "protocol/exchange.h"
#include "protocol/pacing.h"

namespace {

constexpr int kWindow = 65536;

std::string ErrorText() { return GetLastErrorString(0, nullptr); }

// A text made safe to stand inside one file name: every '/' and every
// control byte becomes '_'. Other bytes, spaces and dots included, stay.
std::string FileNameSafe(const char* text) {
  std::string out = text;
  for (char& c : out) {
    unsigned char u = (unsigned char)c;
    if (c == '/' || u < 0x20 || u == 0x7F) c = '_';
  }
  return out;
}

class Upload {
 public:
  explicit Upload(TAG_CMUCHANNEL* channel) : ch_(channel), saved_(channel), target_(channel) {}

  int Run(const char* source, const char* destination, const char* options);
  // Every way out: the temporary file goes and the line values come back.
  void Finish() {
    kv::SeamSleep(100);
    target_.Finish();
    saved_.Restore(ch_);
  }

 private:
  int Prepare(const char* source, const char* destination, const char* options);
  bool Receive();
  bool GetPacket();
  bool GetChecksumPacket();
  bool Flush();
  int Store();
  int Cancel();

  TAG_CMUCHANNEL* ch_;
  SavedLineValues saved_;
  std::string options_;
  std::string portableName_;
  std::string destination_;
  kv::UploadTarget target_;  // where the data go, checked before the transfer
  bool ended_ = false;
  int protocol_ = 0;
  long long length_ = 0;    // N, the length the portable reported
  long long received_ = 0;  // R
  long long reported_ = 0;  // RR, the portable's own count from its end packet
  int windowLen_ = 0;
};

int Upload::Run(const char* source, const char* destination, const char* options) {
  TAG_CMUCHANNEL* ch = ch_;
  int prepared = Prepare(source, destination, options);
  if (prepared != 2) return prepared;

  DWORD start = GetTickCount();
  ChannelLog(ch, "upload \"%s\" to \"%s\"...\n", portableName_.c_str(), destination_.c_str());
  ChannelLog(ch, "prepare...\n");
  int started = StartTransfer(ch, PC_UPLOAD_KV510, portableName_.c_str(), "Start upload failed!", "upload protocol",
                              "packet data size", &protocol_);
  if (started == 0) return 0;
  if (started < 0) return Cancel();

  if (!Receive()) return Cancel();
  int result = Store();
  if (result < 0) return Cancel();  // the end packet came, so nothing is sent
  ReportTransferStatistics(ch, GetTickCount() - start, ch->nBytesReceived, received_);
  return result;
}

// Names, checks, the overwrite question, the temporary file and the
// destination check. 2 to go on; otherwise the upload's result.
int Upload::Prepare(const char* source, const char* destination, const char* options) {
  TAG_CMUCHANNEL* ch = ch_;
  if (ch->nMedia == 0 || !(IsKV510fam(ch->nModel) || IsQB250fam(ch->nModel) || IsWCE810fam(ch->nModel))) return 0;
  bool pathNames = IsWCE810fam(ch->nModel) || ch->nModel == KV_MODEL_KV610;
  std::string src = source;
  if (pathNames) {
    portableName_ = src.size() > 4 ? src.substr(4) : "";
  } else {
    size_t slash = src.rfind('\\');
    portableName_ = slash == std::string::npos ? src : src.substr(slash + 1);
  }
  CopyTextField(ch->szPortableName, sizeof ch->szPortableName, portableName_.c_str());
  options_ = options ? options : "";
  CopyTextField(ch->szDestination, sizeof ch->szDestination, destination);
  CopyTextField(ch->szShownName, sizeof ch->szShownName, destination);
  MakeDestinationName(ch->szDestination, portableName_.c_str(), nullptr);
  destination_ = ch->szDestination;

  if (HasTransferOption(options, "ADDR-PREFIX")) {
    size_t slash = destination_.rfind('/');
    if (slash == std::string::npos) {
      kv::OutcomeFail(ch, KV_REASON_INVALID_REQUEST);
      TaskError(ch, "Illegal file name: \"%s\", make sure it is a full path name", destination);
      return 0;
    }
    // The title comes from the portable: it may not add a directory level,
    // so its '/' and control bytes become '_' (the name always begins with
    // the address letter and '-', so it can never be "." or "..").
    char prefix[600];
    std::snprintf(prefix, sizeof prefix, "%c-%s-%s.", ch->szPortable[0], FileNameSafe(ch->szTitle).c_str(),
                  FileNameSafe(ch->szPort).c_str());
    std::string named = destination_.substr(0, slash + 1) + prefix + destination_.substr(slash + 1);
    if (named.size() >= sizeof ch->szDestination) {
      kv::OutcomeFail(ch, KV_REASON_INVALID_REQUEST);
      TaskError(ch, "Illegal file name: \"%s\", make sure it is a full path name", named.c_str());
      return 0;
    }
    destination_ = named;
    CopyTextField(ch->szDestination, sizeof ch->szDestination, named.c_str());
  }

  const char* shownPortableName = portableName_.c_str();
  if (*shownPortableName == '\\') ++shownPortableName;
  TaskStatus(ch, "\nUpload from \"%s%s\" to \"%s\"...", ch->szPortable, shownPortableName, destination_.c_str());
  ChannelLog(ch, "verify filename...\n");
  kv::OutcomeName(ch, destination_.c_str());
  if (GetPortableAddress(source, true) == 0) {
    kv::OutcomeFail(ch, KV_REASON_INVALID_REQUEST);
    TaskError(ch, "Illegal portable file name: \"%s\"", source);
    return 0;
  }
  if (!IsWindowsPathName(destination_.c_str())) {
    kv::OutcomeFail(ch, KV_REASON_INVALID_REQUEST);
    TaskError(ch, "Illegal file name: \"%s\", make sure it is a full path name", destination_.c_str());
    return 0;
  }

  ChannelLog(ch, "check the file existance in both portable and PC...\n");
  unsigned long length = 0;
  if (!GetPortableFileLength(ch, portableName_.c_str(), &length, false) || length == 0) {
    kv::OutcomeFail(ch, KV_REASON_PORTABLE_ANSWER);
    TaskError(ch, "File \"%s%s\" not found in the portable!", ch->szPortable, portableName_.c_str());
    return 0;
  }
  length_ = (long long)length;

  const int checked = target_.Check(destination_, options);
  if (checked != 2) return checked;
  if (!target_.OpenTemp()) return 0;

  TaskReport(ch, "File size: %s\n", fns(length_).c_str());
  return 2;
}

// Writes the receive window to the temporary file.
bool Upload::Flush() {
  if (windowLen_ > 0 && !target_.Write(ch_->dataBuf, (size_t)windowLen_)) {
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE);
    TaskError(ch_, "Write file error!");
    return false;
  }
  windowLen_ = 0;
  return true;
}

// Checksum form: a bare request, the reply, then ACK or NAK; up to RETRY + 1
// attempts. True with a decoded packet in the reply buffer. Each request
// starts on an empty line, and after a failed attempt the replies that may
// still come for it are read off before the next request, so that a late
// packet is never taken for the answer to a later request.
bool Upload::GetChecksumPacket() {
  TAG_CMUCHANNEL* ch = ch_;
  bool strayPossible = false;  // an attempt may still be answered (see SendCmdRetry)
  for (int attempt = 0;; ++attempt) {
    PurgeSerial(ch, PURGE_RXABORT | PURGE_RXCLEAR);
    if (!SendCommCmd(ch, PC_TRANXDATA, nullptr, 0, false)) return false;
    BYTE end = 0xFF;
    int wait = WaitForReply(ch, -1, end, ch->nTimeout);
    bool packet = wait == KV_WAIT_OK && end == KV_ETX;
    // The answer tells of the pauses waited before this request.
    if (packet)
      kv::PacingAccepted(ch, attempt == 0);
    else
      kv::PacingRefused(ch);
    kv::PacedDelay(ch, kv::Pause::kReplyAck, ch->nTimingReplyAck);
    if (!SendCommEcho(ch, packet ? KV_ACK : KV_NAK)) return false;
    if (packet) {
      if (strayPossible) DrainStrayReplies(ch);
      kv::OutcomeHint(ch, KV_REASON_NONE);
      return true;
    }
    // Why this attempt failed: the reason of the transfer's failure when it
    // was the last.
    if (wait != KV_WAIT_OK)
      kv::OutcomeHint(ch, ch->bReplied && ch->bBadReply ? KV_REASON_CHECK_FAILED
                          : wait == KV_WAIT_TIMEOUT     ? KV_REASON_TIMEOUT
                                                        : KV_REASON_LINE_BROKEN);
    else
      kv::OutcomeHint(ch, end == KV_NAK ? KV_REASON_PORTABLE_REFUSED : KV_REASON_CHECK_FAILED);
    // A packet that failed its checksum was this request's answer; any
    // other failure may still be answered.
    if (!(wait == KV_WAIT_STOPPED && ch->bBadReply)) strayPossible = true;
    if (wait == KV_WAIT_OK) TaskReport(ch, ".%u", (unsigned)end);
    if (KvFlagGet(ch->bCancel) || KvFlagGet(ch->bStopTask) || KvFlagGet(ch->bAbort)) return false;
    if (attempt >= ch->nRetry) {
      if (strayPossible) DrainStrayReplies(ch);
      return false;
    }
    CommDelay(ch, ch->nTimingRetry, true);
  }
}

bool Upload::GetPacket() {
  if (ch_->bCrcProtocol) return SendCmdRetry(ch_, PC_TRANXDATA, "A", 1, false, false, 1, KV_ETX) != 0;
  return GetChecksumPacket();
}

// Requests packets until the portable's end packet; false when the transfer
// broke off or was stopped.
bool Upload::Receive() {
  TAG_CMUCHANNEL* ch = ch_;
  TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_RANGE, (LPARAM)length_);
  ch->nBytesSent = 0;
  ch->nBytesReceived = 0;
  ch->nPacketNo = 0;
  received_ = 0;
  long long counter = 0;
  const long long step = (length_ / ch->nPacketSize) / 200;
  KvFlagSet(ch->bStopTask, 0);
  windowLen_ = 0;
  const std::string endCode = GetCmdCode(PC_ENDTRANX);

  for (;;) {
    if (KvFlagGet(ch->bCancel) || KvFlagGet(ch->bStopTask)) return false;
    if (windowLen_ > kWindow - ch->nMaxData && !Flush()) return false;
    if (!GetPacket()) {
      if (!KvFlagGet(ch->bStopTask) && !KvFlagGet(ch->bCancel))
        kv::OutcomeFail(ch, KV_REASON_NONE, "Receive data failed after %lld of %lld bytes", received_, length_);
      return false;
    }
    if (endCode == ch->szReplyCode) {
      ChannelLog(ch, "end of transfer\n");
      if (ch->nReplyLen > 0) {
        reported_ = std::atoll((const char*)ch->rxBuf);
        ChannelLog(ch, "send RR: %lld\n", reported_);
      }
      ended_ = true;
      return Flush();
    }
    int len = ch->nReplyLen;
    // A portable that sends more than the length it reported is not
    // believed any further: its data would otherwise fill the disk.
    if (len > 0 && received_ + len > length_) {
      kv::OutcomeFail(ch, KV_REASON_CHECK_FAILED);
      TaskError(ch, "Received more bytes than the file length!");
      TaskReport(ch, "%lld <> %lld", received_ + len, length_);
      return false;
    }
    if (len > 0) {
      // A packet longer than the room left goes behind a flushed window.
      if (windowLen_ + len > kWindow && !Flush()) return false;
      std::memcpy(ch->dataBuf + windowLen_, ch->rxBuf, (size_t)len);
      windowLen_ += len;
      received_ += len;
      ch->nPacketNo++;
      if (counter++ > step) {
        counter = 0;
        TaskStatus0(ch, "%s, Uploaded bytes, %d%%: %s / %s", ch->szPort, percentage(received_, length_),
                    fns(received_).c_str(), fns(length_).c_str());
        TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_POS, (LPARAM)received_);
      }
    }
    kv::PacedDelay(ch, kv::Pause::kBetweenPackets, ch->nTimingBetween);
  }
}

// After the end packet: the count check, then the replace or the append.
// 1 stored; 0 count mismatch (nothing touched); -1 the store failed.
int Upload::Store() {
  TAG_CMUCHANNEL* ch = ch_;
  TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_POS, (LPARAM)length_);
  KvFlagSet(ch->bCrcProtocol, saved_.crc);
  ChannelLog(ch, "end of uploading...\n");
  ChannelLog(ch, "receive: %lld\n", received_);
  bool closed = target_.CloseTemp();
  TaskReport(ch, "Uploaded bytes, %d%%: %s", percentage(received_, length_), fns(received_).c_str());
  if (received_ != length_ || (reported_ != 0 && reported_ != received_)) {
    kv::OutcomeFail(ch, KV_REASON_CHECK_FAILED);
    TaskError(ch, "Received bytes not equal to the file length!");
    TaskReport(ch, "%lld <> %lld", received_, length_);
    return 0;
  }
  if (!closed) {
    kv::OutcomeFail(ch, KV_REASON_PC_FILE);
    TaskError(ch, "Write file error!");
    return -1;
  }
  ChannelLog(ch, "close and copy/append file...\n");
  const bool append = HasTransferOption(options_.c_str(), "APPEND");
  const int stored = target_.Store(append);
  if (stored == 0) return -1;
  if (stored < 0) {
    kv::OutcomeFail(ch, KV_REASON_PC_FILE);
    if (append)
      TaskError(ch, "Append file to \"%s\" failed", destination_.c_str());
    else
      TaskError(ch, "Copy file to \"%s\" failed: %s", destination_.c_str(), ErrorText().c_str());
    return -1;
  }
  SetCurrentTaskState(ch, KV_TASK_COMPLETED);
  kv::OutcomeDone(ch);
  return 1;
}

// Abandons the transfer: the portable is told unless its end packet already
// came or the line is broken. A stop on request counts as success.
int Upload::Cancel() {
  TAG_CMUCHANNEL* ch = ch_;
  if (!ended_ && !KvFlagGet(ch->bAbort)) {
    TaskReport(ch, "Cancel the upload...");
    KvFlagSet(ch->bCrcProtocol, saved_.crc);
    CommDelay(ch, 100, true);
    if (!SendCmdRetry(ch, PC_CANCELUPLOAD, nullptr, 0, false, true, 1, KV_ACK)) TaskError(ch, "Cancel upload failed!");
  }
  return CanceledTransferResult(ch);
}

}  // namespace

int _UploadFileKV510_v2(TAG_CMUCHANNEL* channel, const char* source, const char* destination, const char* options) {
  if (!channel) return 0;
  Upload upload(channel);
  kv::PacingScope pacing(channel, kv::FrameCheck::kNegotiated);
  BeginExchange(channel);
  int result = (source && destination) ? upload.Run(source, destination, options) : 0;
  upload.Finish();
  pacing.Finish(result == 1);
  EndExchange(channel);
  MessageBeep(0);
  return result;
}
