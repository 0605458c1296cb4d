// KV715-family upload: a portable file to the PC. The library names the
// file, the portable answers ENQ and, after an ACK, streams one frame: SOH,
// a header with the file's name and time stamp, STX, the data, ETX and a
// check byte over the whole frame. The data gather in a temporary file that
// reaches the destination only after the check byte matched and the
// portable confirmed the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/chanlog.h"
#include "base/channel.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "base/tasks.h"
#include "families/kv715/kv715.h"
#include "media/uploadtarget.h"
#include "platform/support.h"

namespace {

constexpr int kWindow = 65536;

// The most a frame may bring without its ETX (setting "LEN_MAXUPLOAD"): a
// portable that never ends its frame cannot fill the temporary folder.
constexpr int kMaxUploadDefault = 64 * 1024 * 1024;

struct Settings {
  int lenHeader, lenBlock, start, timeout;
  long long maxUpload;
  std::string extension;
};

Settings ReadSettings() {
  Settings s;
  s.lenHeader = FormixInt("LEN_HEADER", 24);
  s.lenBlock = FormixInt("LEN_BLOCK", 10);
  // One receive asks for at most the receive window.
  if (s.lenBlock < 1) s.lenBlock = 1;
  if (s.lenBlock > KV_RXBUF_WINDOW) s.lenBlock = KV_RXBUF_WINDOW;
  s.start = FormixInt("TIMING_START", 200);
  s.timeout = FormixTimeout();
  s.maxUpload = FormixInt("LEN_MAXUPLOAD", kMaxUploadDefault);
  if (s.maxUpload < 1) s.maxUpload = kMaxUploadDefault;
  s.extension = theReg->GetString("Protocol\\Formix", "EXTNAME_DATAFILE", ".TXT");
  return s;
}

int Number(const std::string& header, size_t at, size_t len) { return std::atoi(header.substr(at, len).c_str()); }

int CurrentYear() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// The header between SOH and STX: the name and time stamp it carries are
// reported; nothing else depends on them.
void ReportHeader(TAG_CMUCHANNEL* ch, const std::string& header) {
  ChannelLog(ch, "header: '%s'\n", header.c_str());
  int month, day, year, hour, minute, second;
  if (header.size() == 20) {
    month = Number(header, 8, 2), day = Number(header, 10, 2), year = Number(header, 12, 2);
    hour = Number(header, 14, 2), minute = Number(header, 16, 2), second = Number(header, 18, 2);
    if (year >= 70 && year <= 99) {
      year += 1900;
    } else if (year >= 0 && year <= 37) {
      year += 2000;
    } else {
      TaskReport(ch, "Error: illegal year number (2n): %d\n", year);
      kv::OutcomeWarn(ch, "Error: illegal year number (2n): %d", year);
      year = CurrentYear();
    }
  } else if (header.size() == 22) {
    month = Number(header, 8, 2), day = Number(header, 10, 2), year = Number(header, 12, 4);
    hour = Number(header, 16, 2), minute = Number(header, 18, 2), second = Number(header, 20, 2);
    if (year < 1970 || year > 2038) {
      TaskReport(ch, "Error: illegal year number (4n): %d\n", year);
      kv::OutcomeWarn(ch, "Error: illegal year number (4n): %d", year);
      year = CurrentYear();
    }
  } else {
    TaskReport(ch, "Error: Unknown header format!");
    kv::OutcomeWarn(ch, "Error: Unknown header format!");
    return;
  }
  std::string name = header.substr(0, 8);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    TaskReport(ch, "Error: Illegal time in the header of \"%s\"!", name.c_str());
    kv::OutcomeWarn(ch, "Error: Illegal time in the header of \"%s\"!", name.c_str());
    return;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  struct tm shown {};
  localtime_r(&t, &shown);
  char text[32];
  strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &shown);
  TaskReport(ch, "Header: %s, %s\n", name.c_str(), text);
}

class Upload {
 public:
  Upload(TAG_CMUCHANNEL* ch, const Settings& s) : ch_(ch), s_(s), target_(ch), buf_(ch->dataBuf) {}
  int Run(const char* source, const char* destination, const char* options);

 private:
  bool ReadHeader();
  bool WriteOut();
  int Ending();
  int Fail();

  TAG_CMUCHANNEL* ch_;
  Settings s_;
  kv::UploadTarget target_;
  BYTE* buf_;
  std::string destination_, options_;
  int bufLen_ = 0;
  BYTE sum_ = 0;
  bool etx_ = false, end_ = false, headerRead_ = false, written_ = false;
  long long received_ = 0, writtenCount_ = 0;
};

// The header, while the buffer still holds the frame's start: the STX must
// stand at an index below LEN_HEADER.
bool Upload::ReadHeader() {
  headerRead_ = true;
  for (int i = 1; i < s_.lenHeader && i < bufLen_; ++i) {
    if (buf_[i] == KV_STX) {
      ReportHeader(ch_, std::string((const char*)buf_ + 1, (size_t)(i - 1)));
      return true;
    }
  }
  TaskReport(ch_, "Error: Header not found!");
  kv::OutcomeFail(ch_, KV_REASON_CHECK_FAILED, "Error: Header not found!");
  return false;
}

// Writes the buffered bytes to the temporary file: the check byte is
// compared at the ETX and only the bytes before it are data; the header goes
// with the frame's first bytes.
bool Upload::WriteOut() {
  int stop = bufLen_;
  for (int i = 0; i < bufLen_; ++i) {
    sum_ = (BYTE)(sum_ + buf_[i]);
    if (buf_[i] == KV_ETX) {
      if (i + 1 >= bufLen_ || buf_[i + 1] != sum_) {
        TaskReport(ch_, "Error: Data checking (check sum, BCC) failed!");
        kv::OutcomeFail(ch_, KV_REASON_CHECK_FAILED, "Error: Data checking (check sum, BCC) failed!");
        return false;
      }
      stop = i;
      break;
    }
  }
  int from = 0;
  if (!written_ && bufLen_ > 0 && buf_[0] == KV_SOH) {
    if (!headerRead_ && !ReadHeader()) return false;
    while (from < stop && buf_[from] != KV_STX) ++from;
    if (from >= stop) {
      TaskReport(ch_, "Error: Header not found!");
      kv::OutcomeFail(ch_, KV_REASON_CHECK_FAILED, "Error: Header not found!");
      return false;
    }
    ++from;
  }
  written_ = true;
  if (stop > from && !target_.Write(buf_ + from, (size_t)(stop - from))) {
    TaskReport(ch_, "Error: Write file error!");
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE, "Error: Write file error!");
    return false;
  }
  writtenCount_ += stop - from;
  bufLen_ = 0;
  return true;
}

// The portable confirms the end; then the destination is replaced or
// appended to.
int Upload::Ending() {
  TAG_CMUCHANNEL* ch = ch_;
  ChannelLog(ch, "end of data\n\n");
  TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_POS, (LPARAM)-1);
  CommDelay(ch, s_.start, true);
  if (!SendCommEcho(ch, KV_ACK)) return Fail();
  BYTE reply = 0xFF;
  if (WaitForReply(ch, -1, reply, s_.timeout) != KV_WAIT_OK || reply != KV_EOT) {
    kv::OutcomeFail(ch, KV_REASON_PORTABLE_REFUSED);
    TaskError(ch, "End upload failed!");
    return Fail();
  }
  ChannelLog(ch, "end of uploading...\n");
  bool closed = target_.CloseTemp();
  ChannelLog(ch, "close and copy/append file...\n");
  const bool append = HasTransferOption(options_.c_str(), "APPEND");
  if (!closed) {
    TaskReport(ch, "Error: Write file error!");
    kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Error: Write file error!");
    return Fail();
  }
  const int stored = target_.Store(append);
  if (stored == 0) return Fail();
  if (stored < 0) {
    kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Error: %s file to \"%s\" failed", append ? "Append" : "Copy",
                    destination_.c_str());
    if (append)
      TaskReport(ch, "Error: Append file to \"%s\" failed", destination_.c_str());
    else
      TaskReport(ch, "Error: Copy file to \"%s\" failed: %s", destination_.c_str(), target_.ErrorText().c_str());
    return Fail();
  }
  TaskReport(ch, "Uploaded bytes: %s", fns(writtenCount_).c_str());
  SetCurrentTaskState(ch, KV_TASK_COMPLETED);
  kv::OutcomeDone(ch);
  return 1;
}

// The portable is told to stop (XOFF, NAK); the destination stays as it was.
int Upload::Fail() {
  CommDelay(ch_, s_.start, true);
  SendCommEcho(ch_, KV_XOFF);
  CommDelay(ch_, s_.start, true);
  SendCommEcho(ch_, KV_NAK);
  target_.Finish();
  return CanceledTransferResult(ch_);
}

int Upload::Run(const char* source, const char* destination, const char* options) {
  TAG_CMUCHANNEL* ch = ch_;
  options_ = options ? options : "";
  const char* slash = std::strrchr(source, '\\');
  const std::string name = slash ? slash + 1 : source;
  CopyTextField(ch->szPortableName, sizeof ch->szPortableName, name.c_str());
  CopyTextField(ch->szShownName, sizeof ch->szShownName, destination);
  CopyTextField(ch->szDestination, sizeof ch->szDestination, destination);
  MakeDestinationName(ch->szDestination, name.c_str(), s_.extension.c_str());
  destination_ = ch->szDestination;
  kv::OutcomeName(ch, destination_.c_str());
  TaskStatus(ch, "\nUpload from \"%s%s\" to \"%s\"...", ch->szPortable, name.c_str(), destination_.c_str());
  ChannelLog(ch, "verify filename...\n");
  if (!IsWindowsPathName(destination_.c_str()) || IsFolderName(destination_.c_str())) {
    kv::OutcomeFail(ch, KV_REASON_INVALID_REQUEST);
    TaskError(ch, "Illegal file name: \"%s\", make sure it is a full path name", destination_.c_str());
    return 0;
  }
  // A declined overwrite returns 1 with the task state left alone, as the
  // KV510 upload does: a batch does not count the skip as a transfer.
  const int checked = target_.Check(destination_, options);
  if (checked != 2) return checked;
  if (!target_.OpenTemp()) return 0;

  ChannelLog(ch, "upload \"%s\" to \"%s\"...\n", name.c_str(), destination_.c_str());
  ChannelLog(ch, "prepare...\n");
  CommDelay(ch, s_.start, true);
  if (!SendCommCmd(ch, PC_UPLOAD_KV715, name.c_str(), (int)name.size(), false)) return 0;
  BYTE reply = 0xFF;
  if (WaitForReply(ch, -1, reply, s_.timeout) != KV_WAIT_OK || reply != KV_ENQ) {
    kv::OutcomeFail(ch, KV_REASON_PORTABLE_REFUSED);
    TaskError(ch, "Start upload failed!");
    return 0;
  }
  CommDelay(ch, s_.start, true);
  if (!SendCommEcho(ch, KV_ACK)) return 0;

  long long range = 100;
  TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_RANGE, (LPARAM)range);
  ch->nCmd = PC_TRANXDATA;
  KvFlagSet(ch->bStopTask, 0);
  ch->nBytesSent = 0;
  ch->nBytesReceived = 0;
  int package = 0;
  // Written out early enough that the largest receive still fits.
  int threshold = 2 * (32768 - s_.lenBlock);
  if (threshold > kWindow - KV_RXBUF_WINDOW) threshold = kWindow - KV_RXBUF_WINDOW;
  const bool verbose = IsVerboseLog(ch);
  for (;;) {
    if (KvFlagGet(ch->bStopTask)) {
      TaskReport(ch, "Canceled!\n");
      return Fail();
    }
    if ((bufLen_ > threshold && !etx_) || end_) {
      if (end_ && !headerRead_ && !written_ && bufLen_ > 0 && buf_[0] == KV_SOH && !ReadHeader()) return Fail();
      if (!WriteOut()) return Fail();
      if (end_) return Ending();
    }
    BYTE got = 0xFF;
    if (WaitForReply(ch, etx_ ? 1 : s_.lenBlock, got, s_.timeout) != KV_WAIT_OK) {
      TaskReport(ch, "Error: Timeout!");
      kv::OutcomeFail(ch, KV_REASON_TIMEOUT, "Error: Timeout!");
      return Fail();
    }
    const int n = ch->nReplyLen;
    if (n <= 0) continue;
    if (ch->bLogPacket) ChannelLog(ch, "\nreceive: package #%d, buffer @%d\n", package, bufLen_);
    // The frame ends with the check byte after its ETX: what follows it is
    // not kept, so the buffer never holds more than its window.
    int keep = n;
    if (!etx_) {
      const BYTE* etx = (const BYTE*)std::memchr(ch->rxBuf, KV_ETX, (size_t)n);
      if (etx) {
        if (verbose) ChannelLog(ch, "receive ETX\n");
        etx_ = true;
        if (etx + 1 < ch->rxBuf + n) {
          end_ = true;
          keep = (int)(etx - ch->rxBuf) + 2;
          if (verbose) ChannelLog(ch, "receive BCC\n");
        }
      }
    } else {
      end_ = true;
      keep = 1;
      if (verbose) ChannelLog(ch, "receive BCC\n");
    }
    std::memcpy(buf_ + bufLen_, ch->rxBuf, (size_t)keep);
    bufLen_ += keep;
    ++package;
    received_ += n;
    if (received_ > s_.maxUpload) {
      TaskReport(ch, "Error: No end of data within %s bytes (Protocol\\Formix LEN_MAXUPLOAD)!",
                 fns(s_.maxUpload).c_str());
      return Fail();
    }
    if (!headerRead_ && !written_ && buf_[0] == KV_SOH && received_ > s_.lenHeader && !ReadHeader()) return Fail();
    TaskStatus0(ch, "%s, Uploaded bytes: %s", ch->szPort, fns(received_).c_str());
    if (received_ > range) {
      range = received_ + received_ / 3;
      TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_RANGE, (LPARAM)range);
    }
    TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_POS, (LPARAM)received_);
  }
}

}  // namespace

int _UploadFileKV715(TAG_CMUCHANNEL* channel, const char* source, const char* destination, const char* options) {
  if (!channel || !source || !destination) return 0;
  Settings s = ReadSettings();
  if (channel->nMedia == 0 || !IsKV715fam(channel->nModel)) return 0;
  Upload upload(channel, s);
  return upload.Run(source, destination, options);
}
