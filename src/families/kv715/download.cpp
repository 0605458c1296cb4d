// KV715-family download: a PC file to the portable, either as a form stream
// (the file carries its own frames; the library adds a check byte after each
// ETX, sends included data files in between and notes the forms the stream
// defines) or by XMODEM with checksums (KV-715 only). After a download the
// forms record tells which forms the portable holds; the KV7x5 listing reads
// it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "families/common/listing.h"
#include "families/kv715/kv715.h"
#include "media/uploadtarget.h"
#include "platform/clock.h"
#include "platform/pcfile.h"
#include "platform/support.h"
#include "protocol/exchange.h"
#include "protocol/pacing.h"

namespace {

const char kFormixSection[] = "Protocol\\Formix";
const char kFormsSection[] = "Current Portable Forms\\KV7x5";

// Size of the file window kept in the channel's data buffer.
constexpr int kWindow = 65536;
// A form block is built in txBuf: LEN_BLOCK stored bytes and a check byte.
constexpr int kMaxLenBlock = KV_TXBUF_SIZE - 1;
// The portable's start signal of an XMODEM transfer may take this long.
constexpr int kXmodemStartWaitMs = 3600000;

// Stream bytes with a meaning of their own.
constexpr BYTE kNameEnd = 0x80;   // ends a form name or an include directive; sent as 00
constexpr BYTE kFormName = 0x1D;  // a form name follows (unless ETX follows)
constexpr BYTE kInclude = 0x17;   // include directive
constexpr BYTE kEndSignal = 0x1A;

struct Settings {
  int lenBlock, start, between, timeout, retry, timingRetry;
};

Settings ReadSettings(TAG_CMUCHANNEL* ch) {
  Settings s;
  s.lenBlock = FormixInt("LEN_BLOCK", 10);
  if (s.lenBlock > kMaxLenBlock) {
    TaskReport(ch, "LEN_BLOCK %d does not fit the packet buffer: %d is used", s.lenBlock, kMaxLenBlock);
    s.lenBlock = kMaxLenBlock;
  } else if (s.lenBlock < 1) {
    TaskReport(ch, "LEN_BLOCK %d is not a block size: 1 is used", s.lenBlock);
    s.lenBlock = 1;
  }
  s.start = FormixInt("TIMING_START", 200);
  s.between = FormixInt("TIMING_BETWEENBLOCKS", 20);
  s.timeout = FormixTimeout();
  s.retry = FormixInt("RETRY", 3);
  s.timingRetry = FormixInt("TIMING_RETRY", 500);
  return s;
}

bool Usable(const TAG_CMUCHANNEL* ch) { return ch->nMedia != 0 && IsKV715fam(ch->nModel); }

// A source file of the stream: the main file or an included one.
struct Source {
  int fd = -1;
  std::string path;
  long long size = 0;
  long long limit = -1;  // after an end signal: nothing is read from here on
  dev_t dev = 0;
  ino_t ino = 0;
};

// Includes nest at most this deep; a file that includes itself, directly
// or through others, is refused at once.
constexpr size_t kMaxIncludeDepth = 16;

// Gets the size (and identity) of a source opened on out.fd; false with the
// descriptor closed and the error told.
bool StatSource(TAG_CMUCHANNEL* ch, Source& out) {
  struct stat st;
  if (fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Get file size failed: \"%s\"", out.path.c_str());
    TaskError(ch, "Get file size failed!");
    close(out.fd);
    out.fd = -1;
    return false;
  }
  out.size = st.st_size;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return true;
}

// Opens a file for reading through the guarded opener (a regular file
// only, never waiting on a FIFO or a device) and gets its size; the error
// was told when false.
bool OpenSource(TAG_CMUCHANNEL* ch, const std::string& path, Source& out) {
  out.path = path;
  std::string reason;
  out.fd = kv::OpenSourceFile(path.c_str(), &reason);
  if (out.fd < 0) {
    kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Open file failed: \"%s\": %s", path.c_str(), reason.c_str());
    kv::OutcomeName(ch, path.c_str());
    TaskError(ch, "Open file failed: \"%s\": %s", path.c_str(), reason.c_str());
    return false;
  }
  return StatSource(ch, out);
}

void CloseSource(Source& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

// Reads up to len bytes (fewer only at the end of the file); -1 on error.
long ReadSome(int fd, BYTE* data, long len) {
  long got = 0;
  while (got < len) {
    ssize_t n = read(fd, data + got, (size_t)(len - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

// The names kept in the channel for a download, and the shown status line.
struct Names {
  std::string source, destination, title;
};

Names NoteNames(TAG_CMUCHANNEL* ch, const char* source, const char* destination, const char* options) {
  Names n;
  n.source = source;
  CopyTextField(ch->szSource, sizeof ch->szSource, source);
  char completed[260];
  CopyTextField(completed, sizeof completed, destination);
  MakeDestinationName(completed, source, nullptr);
  n.destination = completed;
  size_t slash = n.destination.rfind('\\');
  n.title = slash == std::string::npos ? n.destination : n.destination.substr(slash + 1);
  CopyTextField(ch->szPortableName, sizeof ch->szPortableName, n.title.c_str());
  CopyTextField(ch->szShownName, sizeof ch->szShownName, n.destination.c_str());
  {
    // The name as the forms record keeps it, and the listing shows it.
    char stored[260];
    if (KV715DownloadDestination(source, destination, stored, sizeof stored)) kv::OutcomeName(ch, stored);
  }
  CopyTextField(ch->szDestination, sizeof ch->szDestination, options);
  TaskStatus(ch, "\nDownload from \"%s\" to \"%s%s\"...", source, ch->szPortable, n.title.c_str());
  ChannelLog(ch, "verify filename...\n");
  return n;
}

// An included file's name as the stream gives it: relative to the source
// file's directory, and never reaching outside it. Backslashes separate
// folders as on the portable's PC side. Empty when the name is refused.
std::string IncludedPath(const std::string& directory, const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return std::string();
  std::string rel;
  size_t partStart = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    char c = i < name.size() ? name[i] : '\\';
    if ((unsigned char)c < 0x20 || c == ':') return std::string();  // no drive, no control bytes
    if (c == '/' || c == '\\') {
      std::string part = name.substr(partStart, i - partStart);
      if (part.empty() || part == "..") return std::string();
      partStart = i + 1;
      if (!rel.empty()) rel += '/';
      rel += part;
      continue;
    }
  }
  return directory + rel;
}

// ---------------------------------------------------------------------------
// The form stream
// ---------------------------------------------------------------------------
class Formix {
 public:
  Formix(TAG_CMUCHANNEL* ch, const Settings& s) : ch_(ch), s_(s), buf_(ch->dataBuf) {}
  ~Formix() {
    CloseSource(cur_);
    for (auto& saved : stack_) CloseSource(saved.file);
  }
  int Run(const char* source, const char* destination, const char* options);

 private:
  enum class End { kFull, kEtx, kSignal, kInclude, kOut, kError };
  struct Saved {
    Source file;
    long long resume;
  };

  bool Included() const { return !stack_.empty(); }
  bool Refill();
  // Makes sure that the byte 80 ending a name that starts at pos_ + from is
  // buffered, refilling first when it may still come; its index or -1.
  long FindNameEnd(long from, bool& failed);
  void Store(BYTE b) {
    ch_->txBuf[blockLen_++] = b;
    sum_ = (BYTE)(sum_ + b);
    prev_ = b;
    ++stored_;
  }
  void Consume(long n) {
    pos_ += n;
    consumed_ += n;
  }
  End BuildBlock();
  bool OpenIncluded();
  int Fail();
  int FormsEnding();

  TAG_CMUCHANNEL* ch_;
  Settings s_;
  BYTE* buf_;
  std::string directory_;
  Source cur_;
  std::vector<Saved> stack_;
  long bufLen_ = 0, pos_ = 0;
  long long bufOffset_ = 0;  // file position of buf_[0]
  bool fileEnd_ = false;
  bool fresh_ = true;
  BYTE prev_ = 0, sum_ = 0;
  char sep_ = 0;
  int blockLen_ = 0, stored_ = 0;
  long long consumed_ = 0;   // bytes of the current block's building
  long long fileCount_ = 0;  // bytes of the current file consumed
  long long total_ = 0, sent_ = 0;
  int package_ = 0;
  // The include directive met by the last block.
  std::string includeName_;
  char includeType_ = 0;
  long long includeResume_ = 0;
  std::vector<CString> forms_;
};

bool Formix::Refill() {
  ChannelLog(ch_, "read file...\n");
  long rest = bufLen_ - pos_;
  if (rest > 0 && pos_ > 0) std::memmove(buf_, buf_ + pos_, (size_t)rest);
  bufOffset_ += pos_;
  bufLen_ = rest;
  pos_ = 0;
  long want = kWindow - bufLen_;
  if (cur_.limit >= 0 && bufOffset_ + bufLen_ + want > cur_.limit) {
    want = (long)(cur_.limit - bufOffset_ - bufLen_);
    if (want < 0) want = 0;
    fileEnd_ = true;
  }
  long got = want > 0 ? ReadSome(cur_.fd, buf_ + bufLen_, want) : 0;
  if (got < 0) {
    TaskReport(ch_, "Error: Read file error!");
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE, "Error: Read file error: \"%s\"", cur_.path.c_str());
    return false;
  }
  bufLen_ += got;
  if (got < want) {
    ChannelLog(ch_, "end of file\n");
    fileEnd_ = true;
  }
  return true;
}

long Formix::FindNameEnd(long from, bool& failed) {
  for (;;) {
    for (long i = pos_ + from; i < bufLen_; ++i)
      if (buf_[i] == kNameEnd) return i;
    // Not buffered: read on unless the file has ended or the window is full
    // from the name's start on.
    if (fileEnd_ || (pos_ == 0 && bufLen_ >= kWindow)) return -1;
    if (!Refill()) {
      failed = true;
      return -1;
    }
  }
}

Formix::End Formix::BuildBlock() {
  blockLen_ = 0;
  stored_ = 0;
  consumed_ = 0;
  while (pos_ < bufLen_) {
    const BYTE b = buf_[pos_];
    switch (b) {
      case kNameEnd:
        Store(0x00);
        Consume(1);
        break;
      case 0x0A:
        if (prev_ != 0x0D) Store(Included() ? 0x0D : 0x0A);
        Consume(1);
        break;
      case kFormName: {
        bool failed = false;
        if (pos_ + 1 >= bufLen_ && !fileEnd_ && !Refill()) return End::kError;
        if (pos_ + 1 < bufLen_ && buf_[pos_ + 1] != KV_ETX) {
          long end = FindNameEnd(1, failed);
          if (failed) return End::kError;
          long stop = end < 0 ? bufLen_ : end;
          forms_.emplace_back((const char*)buf_ + pos_ + 1, (size_t)(stop - pos_ - 1));
        }
        Store(kFormName);
        Consume(1);
        break;
      }
      case kInclude: {
        bool failed = false;
        long end = FindNameEnd(3, failed);
        if (failed) return End::kError;
        if (end < 0) {
          TaskReport(ch_, "Error: Include directive without its end byte!");
          kv::OutcomeFail(ch_, KV_REASON_PC_FILE, "Error: Include directive without its end byte in \"%s\"!",
                          cur_.path.c_str());
          kv::OutcomeName(ch_, cur_.path.c_str());
          return End::kError;
        }
        includeType_ = (char)buf_[pos_ + 1];
        includeName_.assign((const char*)buf_ + pos_ + 3, (size_t)(end - pos_ - 3));
        Consume(end + 1 - pos_);
        includeResume_ = bufOffset_ + pos_;
        return End::kInclude;
      }
      case kEndSignal:
        Consume(1);
        fileEnd_ = true;  // nothing more is read from this file, also after an include
        cur_.limit = bufOffset_ + bufLen_;
        return End::kSignal;
      case KV_STX:
        sum_ = 0;
        Store(KV_STX);
        Consume(1);
        break;
      case KV_ETX:
        Store(KV_ETX);
        Consume(1);
        ch_->txBuf[blockLen_++] = sum_;
        return End::kEtx;
      default:
        Store(Included() && sep_ && (char)b == sep_ ? 0x00 : b);
        Consume(1);
        break;
    }
    if (stored_ >= s_.lenBlock) return End::kFull;
  }
  return End::kOut;
}

bool Formix::OpenIncluded() {
  ChannelLog(ch_, "send included file...\n");
  std::string path = IncludedPath(directory_ + "/", includeName_);
  if (path.empty()) {
    TaskReport(ch_, "Error: Included file \"%s\" is not in the folder of \"%s\"!", includeName_.c_str(),
               cur_.path.c_str());
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE, "Error: Included file \"%s\" is not in the folder of \"%s\"!",
                    includeName_.c_str(), cur_.path.c_str());
    kv::OutcomeName(ch_, includeName_.c_str());
    return false;
  }
  if (stack_.size() + 1 >= kMaxIncludeDepth) {
    TaskReport(ch_, "Error: Included files nested deeper than %d levels at \"%s\"!", (int)kMaxIncludeDepth,
               includeName_.c_str());
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE, "Error: Included files nested deeper than %d levels at \"%s\"!",
                    (int)kMaxIncludeDepth, includeName_.c_str());
    kv::OutcomeName(ch_, includeName_.c_str());
    return false;
  }
  TaskReport(ch_, "Download data file: \"%s\"\n", path.c_str());
  ChannelLog(ch_, "\nsave reading status of the file: %lld\n", includeResume_);
  // Looked up below the source's folder by real path: a link that leads
  // out of it is refused like a name that does.
  Source next;
  next.path = path;
  std::string reason;
  next.fd = kv::OpenContainedFile(directory_, path.substr(directory_.size() + 1), &reason);
  if (next.fd < 0) {
    TaskReport(ch_, "Error: Included file \"%s\" refused: %s", path.c_str(), reason.c_str());
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE, "Error: Included file \"%s\" refused: %s", path.c_str(), reason.c_str());
    kv::OutcomeName(ch_, path.c_str());
    return false;
  }
  if (!StatSource(ch_, next)) return false;
  bool loop = next.dev == cur_.dev && next.ino == cur_.ino;
  for (const Saved& saved : stack_) loop = loop || (next.dev == saved.file.dev && next.ino == saved.file.ino);
  if (loop) {
    TaskReport(ch_, "Error: Included file \"%s\" includes itself!", path.c_str());
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE, "Error: Included file \"%s\" includes itself!", path.c_str());
    kv::OutcomeName(ch_, path.c_str());
    CloseSource(next);
    return false;
  }
  stack_.push_back(Saved{cur_, includeResume_});
  cur_ = next;
  sep_ = includeType_ == '0' ? ',' : includeType_ == '1' ? ';' : includeType_ == '2' ? ' ' : 0;
  TaskReport(ch_, "File size: %s\n", fns(next.size).c_str());
  total_ += next.size;
  TaskPostMessage(ch_, WM_KVCMU, KVN_PROGRESS_RANGE, (LPARAM)total_);
  fresh_ = true;
  bufOffset_ = 0;
  return true;
}

int Formix::FormsEnding() {
  forms_.push_back("ROP");
  RebuildPortableForms(ch_, forms_);
  return 1;
}

// Every way out of a started stream is told to the portable (NAK, EOT, its
// cancel), so that it leaves the stream and answers the next command; a stop
// on request also empties the forms record, any other failure leaves the
// record as it was.
int Formix::Fail() {
  const bool stopped = KvFlagGet(ch_->bStopTask);
  if (!KvFlagGet(ch_->bAbort)) EndFormStreamKV715(ch_, s_.start);
  if (!stopped) {
    kv::OutcomeLost(ch_, KV_REASON_OTHER, nullptr);
    SetCurrentTaskState(ch_, KV_TASK_FAILED);
    return 0;
  }
  CommDelay(ch_, 3000, true);
  kv::OutcomeCancel(ch_);
  SetCurrentTaskState(ch_, KV_TASK_CANCELED);
  return FormsEnding();
}

int Formix::Run(const char* source, const char* destination, const char* options) {
  TAG_CMUCHANNEL* ch = ch_;
  Names names = NoteNames(ch, source, destination, options);
  if (!IsDOSFileName(names.title.c_str(), false)) {
    kv::OutcomeFail(ch, KV_REASON_INVALID_REQUEST);
    TaskError(ch, "Illegal portable file name: \"%s\"", names.title.c_str());
    return 0;
  }
  if (!OpenSource(ch, names.source, cur_)) return 0;
  // Included names are taken from the source's own folder by its real
  // path (the working folder's for a bare name).
  std::string reason;
  directory_ = kv::SourceFolder(names.source, &reason);
  if (directory_.empty()) {
    kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Open file failed: \"%s\": %s", names.source.c_str(), reason.c_str());
    TaskError(ch, "Open file failed: \"%s\": %s", names.source.c_str(), reason.c_str());
    return 0;
  }
  if (cur_.size == 0) {
    SetCurrentTaskState(ch, KV_TASK_COMPLETED);
    kv::OutcomeDone(ch);
    return 1;
  }
  total_ = cur_.size;

  ChannelLog(ch, "download \"%s\" to \"%s\"...\n", names.source.c_str(), names.title.c_str());
  ChannelLog(ch, "prepare...\n");
  CommDelay(ch, s_.start, true);
  if (!SendCommCmd(ch, PC_DOWNLOAD_KV715, nullptr, 0, false)) {
    kv::OutcomeLost(ch, KV_REASON_LINE_BROKEN, "the download command could not be sent");
    return 0;
  }
  BYTE reply = 0xFF;
  if (WaitForReply(ch, -1, reply, s_.timeout) != KV_WAIT_OK || reply != KV_ACK) {
    kv::OutcomeFail(ch, KV_REASON_PORTABLE_REFUSED);
    TaskError(ch, "Start download failed!");
    return 0;
  }

  TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_RANGE, (LPARAM)total_);
  ch->nCmd = PC_TRANXDATA;
  KvFlagSet(ch->bStopTask, 0);
  ch->nBytesSent = 0;
  ch->nBytesReceived = 0;
  for (;;) {
    if (KvFlagGet(ch->bStopTask)) {
      TaskReport(ch, "Canceled!\n");
      return Fail();
    }
    if (fresh_) {
      // A file just opened or resumed: its bytes are read from its position.
      fresh_ = false;
      bufLen_ = pos_ = 0;
      fileEnd_ = false;
      fileCount_ = 0;
      if (lseek(cur_.fd, bufOffset_, SEEK_SET) < 0) {
        TaskReport(ch, "Error: Read file error!");
        kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Error: Read file error: \"%s\"", cur_.path.c_str());
        return Fail();
      }
    }
    if (bufLen_ - pos_ < s_.lenBlock && !fileEnd_ && !Refill()) return Fail();
    if (bufLen_ - pos_ <= 0) {
      if (Included()) {
        TaskReport(ch, "Downloaded bytes: %s", fns(fileCount_).c_str());
        CloseSource(cur_);
        cur_ = stack_.back().file;
        bufOffset_ = stack_.back().resume;
        stack_.pop_back();
        ChannelLog(ch, "\nrestore reading status of the previous file: %lld\n", bufOffset_);
        fresh_ = true;
        continue;
      }
      ChannelLog(ch, "\nno data\n");
      ChannelLog(ch, "end of downloading...\n");
      break;
    }
    End end = BuildBlock();
    if (end == End::kError) return Fail();
    if (end == End::kInclude && !OpenIncluded()) return Fail();
    if (blockLen_ > 0) {
      if (ch->bLogPacket) ChannelLog(ch, "\nsend: package #%d\n", package_);
      if (!SendCommData(ch, ch->txBuf, blockLen_)) return Fail();
      if (end == End::kEtx) {
        BYTE answer = 0xFF;
        if (WaitForReply(ch, -1, answer, s_.timeout) != KV_WAIT_OK) {
          kv::PacingRefused(ch);
          TaskReport(ch, "Error: Timeout!");
          kv::OutcomeFail(ch, KV_REASON_TIMEOUT, "Error: Timeout!");
          return Fail();
        }
        if (answer != KV_ACK) {
          kv::PacingRefused(ch);
          TaskReport(ch, "Error: NAK! Data checking failed!");
          kv::OutcomeFail(ch, KV_REASON_CHECK_FAILED, "Error: NAK! Data checking failed!");
          return Fail();
        }
        kv::PacingAccepted(ch, true);
      }
    }
    fileCount_ += consumed_;
    sent_ += consumed_;
    ++package_;
    TaskStatus0(ch, "%s, Downloaded bytes, %d%%: %s / %s", ch->szPort, percentage(sent_, total_), fns(sent_).c_str(),
                fns(total_).c_str());
    TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_POS, (LPARAM)sent_);
    kv::PacedDelay(ch, kv::Pause::kBetweenBlocks, s_.between);
  }
  CommDelay(ch, s_.start, true);
  if (!SendCommEcho(ch, KV_EOT)) return Fail();
  SetCurrentTaskState(ch, KV_TASK_COMPLETED);
  kv::OutcomeDone(ch);
  return FormsEnding();
}

// ---------------------------------------------------------------------------
// XMODEM
// ---------------------------------------------------------------------------
int XmodemSuccess(TAG_CMUCHANNEL* ch, std::vector<CString>& forms) {
  RebuildPortableForms(ch, forms);
  // The host is shown the new forms at once: a listing of the download's
  // own address.
  const char* prefix = ch->pCurTask && ch->pCurTask->szPortablePath[0] ? ch->pCurTask->szPortablePath : ch->szPortable;
  RunListing(ch, prefix, _GetPortableDirKV7x5);
  return 1;
}

// The XMODEM start command carries no file name: a KV-715 stores what it
// receives under a name of its own, "Protocol\Formix"/"NAME_XMODEMFILE"
// ("XMODEM.DAT"). The forms record and the outcome name that file, so that
// the listing shows a name an upload can fetch.
std::string XmodemStoredName(TAG_CMUCHANNEL* ch, const Names& names) {
  std::string name = theReg->GetString("Protocol\\Formix", "NAME_XMODEMFILE", "XMODEM.DAT");
  if (name.empty()) name = "XMODEM.DAT";
  for (char& c : name) c = (char)std::toupper((unsigned char)c);
  const size_t slash = names.destination.rfind('\\');
  const std::string prefix = slash == std::string::npos ? "" : names.destination.substr(0, slash + 1);
  kv::OutcomeName(ch, (prefix + name).c_str());
  return name;
}

int Xmodem(TAG_CMUCHANNEL* ch, const Settings& s, const char* source, const char* destination, const char* options) {
  Names names = NoteNames(ch, source, destination, options);
  std::vector<CString> forms{XmodemStoredName(ch, names)};
  Source file;
  if (!OpenSource(ch, names.source, file)) return 0;
  struct Closer {
    Source& f;
    ~Closer() { CloseSource(f); }
  } closer{file};
  TaskReport(ch, "File size: %s\n", fns(file.size).c_str());
  if (file.size == 0) {
    SetCurrentTaskState(ch, KV_TASK_COMPLETED);
    kv::OutcomeDone(ch);
    return 1;
  }
  ChannelLog(ch, "download \"%s\" to \"%s\"...\n", names.source.c_str(), names.title.c_str());
  ChannelLog(ch, "prepare...\n");
  CommDelay(ch, s.start, true);
  if (!SendCommCmd(ch, PC_DOWNLOAD_KV715_C, nullptr, 0, false)) {
    kv::OutcomeLost(ch, KV_REASON_LINE_BROKEN, "the download command could not be sent");
    return 0;
  }
  // The receiver's start signal: waited for in slices, so that a stop ends
  // the wait.
  BYTE start = 0xFF;
  int waited = 0, r = KV_WAIT_TIMEOUT;
  while (waited < kXmodemStartWaitMs && !KvFlagGet(ch->bStopTask)) {
    start = 0xFF;
    r = WaitForReply(ch, -1, start, 1000);
    if (r != KV_WAIT_TIMEOUT || ch->nReplyLen > 0) break;
    waited += 1000;
  }
  if (KvFlagGet(ch->bStopTask) && r == KV_WAIT_TIMEOUT) {
    TaskReport(ch, "Canceled!\n");
    kv::OutcomeCancel(ch);
    SetCurrentTaskState(ch, KV_TASK_CANCELED);
    return 1;
  }
  if (r != KV_WAIT_OK || start != KV_NAK) {
    kv::OutcomeFail(ch, KV_REASON_PORTABLE_REFUSED);
    TaskError(ch, "Start download failed!");
    return 0;
  }

  TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_RANGE, (LPARAM)file.size);
  KvFlagSet(ch->bStopTask, 0);
  ch->nBytesSent = 0;
  ch->nBytesReceived = 0;
  ch->nBlock = 0;
  int budget = s.retry;
  bool retried = false;  // the block in hand was sent before
  int package = 0;
  long long sent = 0;
  BYTE* buf = ch->dataBuf;
  long len = 0, pos = 0;
  bool fileEnd = false;
  auto fail = [&]() {
    if (!KvFlagGet(ch->bStopTask)) {
      kv::OutcomeLost(ch, KV_REASON_OTHER, nullptr);
      SetCurrentTaskState(ch, KV_TASK_FAILED);
      return 0;
    }
    CommDelay(ch, s.start, true);
    SendCommEcho(ch, KV_EOT);
    kv::OutcomeCancel(ch);
    SetCurrentTaskState(ch, KV_TASK_CANCELED);
    return XmodemSuccess(ch, forms);
  };
  for (;;) {
    if (KvFlagGet(ch->bStopTask)) {
      TaskReport(ch, "Canceled!\n");
      return fail();
    }
    if (len - pos < 128 && !fileEnd) {
      long rest = len - pos;
      if (rest > 0 && pos > 0) std::memmove(buf, buf + pos, (size_t)rest);
      len = rest;
      pos = 0;
      long got = ReadSome(file.fd, buf + len, kWindow - len);
      if (got < 0) {
        TaskReport(ch, "Error: Read file error!");
        kv::OutcomeFail(ch, KV_REASON_PC_FILE, "Error: Read file error: \"%s\"", names.source.c_str());
        return fail();
      }
      if (got < kWindow - rest) fileEnd = true;
      len += got;
    }
    if (len - pos <= 0) break;
    if (ch->bLogPacket) ChannelLog(ch, "\nsend: package #%d, buffer @%ld\n", package, pos);
    if (!SendCommCmd(ch, PC_TRANXDATA_XMODEM, buf + pos, (int)(len - pos), false)) return fail();
    BYTE answer = 0xFF;
    int w = WaitForReply(ch, -1, answer, s.timeout);
    if (w != KV_WAIT_OK || answer != KV_ACK) {
      kv::PacingRefused(ch);
      retried = true;
      TaskReport(ch, w != KV_WAIT_OK ? "Error: Timeout!" : "Error: NAK!");
      if (budget <= 0) {
        kv::OutcomeFail(ch, w != KV_WAIT_OK ? KV_REASON_TIMEOUT : KV_REASON_CHECK_FAILED,
                        w != KV_WAIT_OK ? "Error: Timeout!" : "Error: NAK!");
        return fail();
      }
      --budget;
      TaskReport(ch, "Retry...");
      kv::SeamSleep((DWORD)s.timingRetry);
      // The block may have been taken with its answer late: what is still
      // coming is read off before the block goes again.
      if (w == KV_WAIT_TIMEOUT) DrainStrayReplies(ch);
      continue;  // the same block again: nBlock has not moved
    }
    kv::PacingAccepted(ch, !retried);
    retried = false;
    pos += ch->nDataTaken;
    sent += ch->nDataTaken;
    ch->nBlock = (BYTE)(ch->nBlock + 1);
    ++package;
    TaskStatus0(ch, "Downloaded bytes: %s / %s", fns(sent).c_str(), fns(file.size).c_str());
    TaskPostMessage(ch, WM_KVCMU, KVN_PROGRESS_POS, (LPARAM)sent);
    kv::PacedDelay(ch, kv::Pause::kBetweenBlocks, s.between);
  }
  ChannelLog(ch, "end of downloading...\n");
  CommDelay(ch, s.start, true);
  if (!SendCommEcho(ch, KV_EOT)) return fail();
  BYTE answer = 0xFF;
  if (WaitForReply(ch, -1, answer, s.timeout) != KV_WAIT_OK || answer != KV_ACK) {
    TaskReport(ch, "Error: End transmission failed!");
    kv::OutcomeFail(ch, KV_REASON_PORTABLE_REFUSED, "Error: End transmission failed!");
    return fail();
  }
  TaskReport(ch, "Downloaded bytes: %s", fns(sent).c_str());
  SetCurrentTaskState(ch, KV_TASK_COMPLETED);
  kv::OutcomeDone(ch);
  return XmodemSuccess(ch, forms);
}

}  // namespace

int FormixInt(const char* key, int def) { return (int)theReg->GetInt(kFormixSection, key, (DWORD)def); }

int FormixTimeout() {
  int t = FormixInt("TIMING_TIMEOUT", 3000);
  return t < 3000 ? 3000 : t;
}

void EndFormStreamKV715(TAG_CMUCHANNEL* ch, int pause) {
  CommDelay(ch, pause, true);
  SendCommEcho(ch, KV_NAK);
  CommDelay(ch, pause, true);
  SendCommEcho(ch, KV_EOT);
}

int _DownloadFileKV715(TAG_CMUCHANNEL* channel, const char* source, const char* destination, const char* options) {
  if (_stristr(options ? options : "", "Formix (Protocol On)"))
    return _DownloadFormixKV715(channel, source, destination, options);
  if (_stristr(options ? options : "", "Xmodem")) return _DownloadXmodemKV715(channel, source, destination, options);
  kv::OutcomeFail(channel, KV_REASON_INVALID_REQUEST, "the options name no KV715 download protocol (\"%s\" or \"%s\")",
                  KV_PROTOCOL_FORMIX, KV_PROTOCOL_XMODEM);
  return 0;
}

int _DownloadFormixKV715(TAG_CMUCHANNEL* channel, const char* source, const char* destination, const char* options) {
  if (!channel || !source || !destination) return 0;
  if (!Usable(channel)) return 0;
  kv::OutcomeProtocol(channel, "Formix");
  Settings s = ReadSettings(channel);
  Formix formix(channel, s);
  kv::PacingScope pacing(channel, kv::FrameCheck::kStrong);
  const int result = formix.Run(source, destination, options);
  pacing.Finish(result == 1);
  return result;
}

int _DownloadXmodemKV715(TAG_CMUCHANNEL* channel, const char* source, const char* destination, const char* options) {
  if (!channel || !source || !destination) return 0;
  kv::OutcomeProtocol(channel, "Xmodem");
  if (channel->nModel != KV_MODEL_KV715)
    kv::OutcomeFail(channel, KV_REASON_NOT_SUPPORTED, "a %s has no XMODEM", GetPortableModelName(channel->nModel));
  if (channel->nMedia == 0 || channel->nModel != KV_MODEL_KV715) return 0;
  Settings s = ReadSettings(channel);
  kv::PacingScope pacing(channel, kv::FrameCheck::kStrong);
  const int result = Xmodem(channel, s, source, destination, options);
  pacing.Finish(result == 1);
  return result;
}

void RebuildPortableForms(TAG_CMUCHANNEL* channel, CStringArray& forms) {
  for (int n = 1;; ++n) {
    const std::string key = std::to_string(n);
    const CString value = theReg->GetString(kFormsSection, key.c_str(), "");
    theReg->DeleteValue(kFormsSection, key.c_str());
    if (value.empty()) break;
  }
  theReg->WriteInt(kFormsSection, "TOTAL", 0);
  if (channel && KvFlagGet(channel->bStopTask)) return;
  if (forms.empty()) forms.push_back("ROP");
  for (size_t i = 0; i < forms.size(); ++i) {
    std::string upper = forms[i];
    for (char& c : upper) c = (char)std::toupper((unsigned char)c);
    theReg->WriteString(kFormsSection, std::to_string(i + 1).c_str(), upper.c_str());
  }
  theReg->WriteInt(kFormsSection, "TOTAL", (DWORD)forms.size());
}
