// Batch transfer: BatchTransfer queues a batch file as one task, and the
// interpreter runs its statements one after the other on the worker.
//
// A line is stripped of leading blanks; empty lines and lines that begin
// with ';' are remarks. Keywords are matched without regard to case as
// prefixes of the line, in the order of kKeywords. Parameters are read
// with GetParamString; a parameter longer than a task record's name field
// is refused with an error naming the line, never cut.
#include "batch/batch.h"

#include <ctype.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chanlog.h"
#include "base/channel.h"
#include "base/notify.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "base/tasks.h"
#include "batch/batchtask.h"
#include "engine/operations.h"
#include "engine/seek.h"
#include "media/uploadtarget.h"
#include "platform/pcfile.h"
#include "platform/support.h"

namespace kv {
namespace {

constexpr size_t kNameField = sizeof(TAG_CMUTASK::szFirstName);  // 260: 259 characters and the NUL
constexpr size_t kMaxLine = 1023;                                // characters of a line

// The option words of "FILE(...):", in the order they enter the options text.
constexpr const char* kOptionWords[] = {"OVERWRITE", "APPEND",      "UPDATE",       "CHECKROM",
                                        "XMODEM",    "ADDR-PREFIX", "DEL-IFSUCCESS"};

std::mutex gHookLock;
KvBatchHook gHook = nullptr;
void* gHookUser = nullptr;
// The listeners of single batch records (under gHookLock).
std::map<const TAG_BATCHDEFN*, std::pair<KvBatchHook, void*>>& Listeners() {
  static auto* listeners = new std::map<const TAG_BATCHDEFN*, std::pair<KvBatchHook, void*>>;
  return *listeners;
}

// A check of a batch file (CheckBatchFile) sees its own statements on its
// own thread, instead of the process's statement hook.
thread_local KvBatchHook tCheckHook = nullptr;
thread_local void* tCheckUser = nullptr;

void CallHook(TAG_BATCHSTATEMENT& statement) {
  if (tCheckHook) return tCheckHook(&statement, tCheckUser);
  KvBatchHook hook;
  void* user;
  std::pair<KvBatchHook, void*> listener{nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(gHookLock);
    hook = gHook;
    user = gHookUser;
    auto it = Listeners().find(statement.pBatch);
    if (it != Listeners().end()) listener = it->second;
  }
  if (hook) hook(&statement, user);
  if (listener.first) listener.first(&statement, listener.second);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWithNoCase(const char* text, const char* word) { return strncasecmp(text, word, strlen(word)) == 0; }

// A line of the batch file: at most kMaxLine characters kept, without its
// line end; overlong when the line had more.
struct Line {
  std::string text;
  bool overlong = false;
};

bool ReadLine(FILE* f, Line& line) {
  line.text.clear();
  line.overlong = false;
  int c = getc(f);
  if (c == EOF) return false;
  // One character more than the limit is kept, so that a CR before the LF
  // does not count against the line.
  for (; c != EOF && c != '\n'; c = getc(f)) {
    if (line.text.size() <= kMaxLine)
      line.text.push_back(static_cast<char>(c));
    else
      line.overlong = true;
  }
  if (!line.overlong && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  if (line.text.size() > kMaxLine) {
    line.overlong = true;
    line.text.resize(kMaxLine);
  }
  return true;
}

bool AtEnd(FILE* f) {
  int c = getc(f);
  if (c == EOF) return true;
  ungetc(c, f);
  return false;
}

// The "/HTLI=" value in text: blanks after '=' skipped, a decimal integer
// (0 when absent).
LPARAM ItemHandle(const char* text) {
  const char* h = _stristr(text, "/HTLI=");
  if (!h) return 0;
  h += 6;
  while (IsBlank(*h)) ++h;
  return static_cast<LPARAM>(strtoll(h, nullptr, 10));
}

// What a statement came to, beyond the errors it counted.
enum class Step { kDone, kIgnored, kSkipped, kEndBatch };

class Interpreter {
 public:
  // pcFolder: the batch file's folder ending in '/', or empty.
  Interpreter(TAG_CMUCHANNEL* ch, TAG_BATCHDEFN* batch, const BatchActions& actions, std::string pcFolder)
      : ch_(ch), batch_(batch), a_(actions), pcFolder_(std::move(pcFolder)) {}

  // Runs one statement (stmt: the stripped line) on the record rec, the
  // channel's current task.
  Step Execute(const char* stmt, int lineNo, TAG_CMUTASK* rec, TAG_BATCHSTATEMENT& info) {
    stmt_ = stmt;
    line_ = lineNo;
    rec_ = rec;
    info_ = &info;
    struct Keyword {
      const char* word;
      Step (Interpreter::*run)(const char* params);
    };
    static const Keyword kKeywords[] = {
        {"ECHO:", &Interpreter::Echo},         {"PORT:", &Interpreter::Ignore},
        {"ADDRESS:", &Interpreter::Ignore},    {"PORTABLE:", &Interpreter::Portable},
        {"PARAMETERS:", &Interpreter::Ignore}, {"FLOWCONTROL:", &Interpreter::Ignore},
        {"PROTOCOL:", &Interpreter::Ignore},   {"FASTSPEED:", &Interpreter::FastSpeed},
        {"SETTIME", &Interpreter::SetTime},    {"DIRECTION:", &Interpreter::Direction},
        {"DESTDIR:", &Interpreter::DestDir},   {"DELETE:", &Interpreter::Delete},
        {"FILE:", &Interpreter::File},         {"FILE(", &Interpreter::FileWithOptions},
    };
    for (const Keyword& k : kKeywords)
      if (StartsWithNoCase(stmt, k.word)) return (this->*k.run)(stmt + strlen(k.word));
    return Unknown();
  }

 private:
  // ---- errors of a statement ----
  void CountError() { ++batch_->nErrors; }
  Step Invalid() {
    CountError();
    OutcomeFail(ch_, KV_REASON_INVALID_REQUEST, "Invalid parameter: '%.400s'", stmt_);
    TaskError(ch_, "Invalid parameter: '%s'\n", stmt_);
    return Step::kDone;
  }
  Step Unknown() {
    CountError();
    // A mistyped statement may have meant to fetch a file ("FILES:",
    // "FILE (OVERWRITE):"): the later DELETEs are not run.
    NoteTransferFailure();
    OutcomeFail(ch_, KV_REASON_INVALID_REQUEST, "Unknown command: '%.400s'", stmt_);
    TaskError(ch_, "Unknown command: '%s'\n", stmt_);
    return Step::kDone;
  }
  Step TooLong() {
    CountError();
    OutcomeFail(ch_, KV_REASON_INVALID_REQUEST, "Name too long in line %d", line_);
    TaskError(ch_, "Name too long in line %d (at most %d characters): '%.100s%s'\n", line_,
              static_cast<int>(kNameField - 1), stmt_, strlen(stmt_) > 100 ? "..." : "");
    return Step::kDone;
  }

  // Reads the next parameter at p into buf; the characters consumed, or a
  // negative GetParamString result.
  static int Param(const char* p, char* buf) { return GetParamString(p, buf, static_cast<int>(kNameField)); }
  Step ParamFailed(int used) { return used == kParamTooLong ? TooLong() : Invalid(); }

  // ---- statements ----
  Step Echo(const char* params) {
    // The text starts at the second character after the colon (the first
    // is the blank that follows the keyword).
    TaskReport(ch_, ">%s\n", EchoTextOf(params));
    return Step::kDone;
  }

  Step Ignore(const char*) { return Step::kIgnored; }

  Step Portable(const char* params) {
    char buf[kNameField];
    const int used = Param(params, buf);
    if (used == kParamTooLong) return TooLong();
    return Step::kIgnored;
  }

  Step FastSpeed(const char* params) {
    char buf[kNameField];
    const int used = Param(params, buf);
    if (used < 0) return ParamFailed(used);
    int enable;
    if (strcasecmp(buf, "yes") == 0)
      enable = 1;
    else if (strcasecmp(buf, "no") == 0)
      enable = 0;
    else
      return Invalid();
    a_.storeFastSpeed(ch_, enable);
    if (enable) a_.applyFastSpeed(ch_, 0);  // the line stays as it is when no faster rate is taken
    return Step::kDone;
  }

  Step SetTime(const char*) {
    TAG_SETPORTABLEDATA request{};
    request.bSetTime = 1;
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    CopyTextField(request.szTime, sizeof request.szTime, text);
    if (!a_.setPortable(ch_, &request)) {
      TaskError(ch_, "Set time error!\n");
      CountError();
    }
    return Step::kDone;
  }

  Step Direction(const char* params) {
    char buf[kNameField];
    const int used = Param(params, buf);
    if (used < 0) return ParamFailed(used);
    if (strncasecmp(buf, "download", 8) == 0)
      upload_ = false;
    else if (strncasecmp(buf, "upload", 6) == 0)
      upload_ = true;
    else
      return Invalid();
    return Step::kDone;
  }

  Step DestDir(const char* params) {
    char buf[kNameField];
    const int used = Param(params, buf);
    if (used < 0) return ParamFailed(used);
    std::string dir = buf;
    // A PC folder ends in '/' on this system, a portable one (or an empty
    // parameter) in a backslash.
    const char last = dir.empty() ? '\0' : dir.back();
    const bool portable = dir.empty() || dir.find('\\') != std::string::npos || IsPortablePath(buf, nullptr);
    if (last != '\\' && last != '/') dir += portable ? '\\' : '/';
    if (dir.size() >= kNameField) return TooLong();
    destDir_ = dir;
    return Step::kDone;
  }

  Step Delete(const char* params) {
    char name[kNameField];
    const int used = Param(params, name);
    if (used < 0) return ParamFailed(used);
    if (OtherPortable(name)) return Step::kDone;
    rec_->lCallerValue = ItemHandle(params + used);
    rec_->nCode = PC_DELETEFILE;
    CopyTextField(rec_->szName, sizeof rec_->szName, "delete portable file");
    // The handler takes the path on the portable without its address prefix.
    CopyTextField(rec_->szFirstName, sizeof rec_->szFirstName, IsPortablePath(name, nullptr) ? name + 4 : name);
    if (failures_[0] || failures_[1]) {
      TaskReport(ch_, "error occurred in file transfer, delete is canceled\n");
      OutcomeSkip(ch_, KV_SKIP_NOTHING, "error occurred in file transfer, delete is canceled");
      return Step::kSkipped;
    }
    if (!a_.remove(ch_)) CountError();
    if (rec_->nTaskState != KV_TASK_COMPLETED) CountError();
    return Step::kDone;
  }

  Step File(const char* params) { return Transfer(params, ""); }

 public:
  // A line refused before it was read as a statement (too long): it may
  // have meant to move a file, so the later DELETEs are not run.
  void NoteRefusedLine() { NoteTransferFailure(); }

  // The running batch file, which no upload may write.
  void SetBatchFile(const struct stat& st) {
    batchDev_ = st.st_dev;
    batchIno_ = st.st_ino;
    batchKnown_ = true;
  }

 private:
  // A portable path of another address than the channel's: refused with
  // an error, since the handlers take the path without its address and
  // would act on the channel's own portable.
  bool OtherPortable(const char* name) {
    char prefix[8] = "";
    if (!IsPortablePath(name, prefix)) return false;
    const BYTE own = GetPortableAddress(ch_, false);
    if (own == 0 || toupper(static_cast<unsigned char>(prefix[0])) == toupper(own)) return false;
    CountError();
    TaskError(ch_, "Another portable than %c::\\ in line %d (one address per channel): '%.100s'\n", own, line_, stmt_);
    return true;
  }

  // True when the upload's destination (a file, or a folder that gets
  // the portable file's name) is the running batch file: appending into
  // it would run the portable's data as statements.
  bool WritesBatchFile(const std::string& destination, const std::string& source) const {
    if (!batchKnown_) return false;
    const size_t cut = source.find_last_of("\\");
    const std::string title = cut == std::string::npos ? source : source.substr(cut + 1);
    const std::string extension =
        theReg ? std::string(theReg->GetString("Protocol\\Formix", "EXTNAME_DATAFILE", ".TXT")) : ".TXT";
    for (const char* ext : {static_cast<const char*>(nullptr), extension.c_str()}) {
      char name[kNameField];
      CopyTextField(name, sizeof name, destination.c_str());
      MakeDestinationName(name, title.c_str(), ext);
      struct stat st;
      if (stat(name, &st) == 0 && st.st_dev == batchDev_ && st.st_ino == batchIno_) return true;
    }
    return false;
  }

 private:
  Step FileWithOptions(const char* params) {
    const char* close = strstr(params, "):");
    if (!close) {
      NoteTransferFailure();
      return Unknown();
    }
    // Option words count wherever they stand before "):", case-sensitive.
    const std::string_view head(stmt_, static_cast<size_t>(close - stmt_));
    std::string options;
    for (const char* word : kOptionWords)
      if (head.find(word) != std::string_view::npos) options += std::string(word) + ",";
    return Transfer(close + 2, options);
  }

  // A PC name that is not absolute is taken from the batch file's folder,
  // so that a batch and its files can move together.
  std::string PcName(const std::string& name) const {
    if (name.empty() || name[0] == '/' || pcFolder_.empty()) return name;
    size_t skip = 0;
    while (name.compare(skip, 2, "./") == 0) skip += 2;
    return pcFolder_ + name.substr(skip);
  }

  // A FILE statement that did not transfer its file: the later DELETEs are
  // not run, so that nothing is deleted that was not fetched.
  void NoteTransferFailure() { ++failures_[upload_ ? 1 : 0]; }

  Step Transfer(const char* params, const std::string& options) {
    info_->nDirection = upload_ ? KV_BATCH_UPLOAD : KV_BATCH_DOWNLOAD;
    char first[kNameField], second[kNameField] = "";
    int used = Param(params, first);
    if (used < 0) {
      NoteTransferFailure();
      return ParamFailed(used);
    }
    const char* rest = params + used;
    if (const char* arrow = strstr(rest, "<>")) {
      used = Param(arrow + 2, second);
      if (used < 0) {
        NoteTransferFailure();
        return ParamFailed(used);
      }
      rest = arrow + 2 + used;
    }
    const LPARAM item = ItemHandle(rest);

    std::string source, destination;
    if (!upload_) {
      source = PcName(first);
      destination = (destDir_.empty() ? std::string(ch_->szPortable) : destDir_) + second;
    } else {
      const bool ownAddress = first[0] && first[1] == ':' && first[2] == ':';
      source = ownAddress ? std::string(first) : std::string(ch_->szPortable) + first;
      destination = PcName(destDir_ + second);
    }
    if (source.size() >= kNameField || destination.size() >= kNameField) {
      NoteTransferFailure();
      return TooLong();
    }
    if (upload_ ? OtherPortable(source.c_str()) : OtherPortable(second) || OtherPortable(destination.c_str())) {
      NoteTransferFailure();
      return Step::kDone;
    }
    if (upload_ && WritesBatchFile(destination, source)) {
      CountError();
      NoteTransferFailure();
      TaskError(ch_, "\"%s\" is the running batch file, refused as the destination in line %d\n", destination.c_str(),
                line_);
      return Step::kDone;
    }
    rec_->nCode = KVT_TRANSFER;
    CopyTextField(rec_->szName, sizeof rec_->szName, upload_ ? "upload file" : "download file");
    CopyTextField(rec_->szFirstName, sizeof rec_->szFirstName, source.c_str());
    CopyTextField(rec_->szSecondName, sizeof rec_->szSecondName, destination.c_str());
    CopyTextField(reinterpret_cast<char*>(rec_->options), sizeof rec_->options, options.c_str());
    rec_->lCallerValue = item;

    if (source.empty()) {
      OutcomeFail(ch_, KV_REASON_INVALID_REQUEST, "source not defined");
      TaskError(ch_, "source not defined\n");
      CountError();
    }
    if (destination.empty()) {
      OutcomeFail(ch_, KV_REASON_INVALID_REQUEST, "destination not defined");
      TaskError(ch_, "destination not defined\n");
      CountError();
      NoteTransferFailure();
      return Step::kEndBatch;
    }
    ResetProgressTally();
    const int result = upload_ ? a_.upload(ch_) : a_.download(ch_);
    const long long moved = ProgressTally();
    info_->nBytes = moved > 0 ? moved : 0;
    if (result == 0) {
      CountError();
      NoteTransferFailure();
    }
    if (rec_->nTaskState != KV_TASK_COMPLETED) {
      CountError();
      NoteTransferFailure();
    }
    return Step::kDone;
  }

  TAG_CMUCHANNEL* ch_;
  TAG_BATCHDEFN* batch_;
  const BatchActions& a_;
  // State of one run.
  bool upload_ = false;
  std::string destDir_;
  int failures_[2] = {0, 0};  // failed transfers: download, upload
  std::string pcFolder_;
  bool batchKnown_ = false;
  dev_t batchDev_ = 0;
  ino_t batchIno_ = 0;
  // The statement being run.
  const char* stmt_ = "";
  int line_ = 0;
  TAG_CMUTASK* rec_ = nullptr;
  TAG_BATCHSTATEMENT* info_ = nullptr;
};

bool CancelRequested(const TAG_CMUCHANNEL* ch, const TAG_BATCHDEFN* batch) {
  return KvFlagGet(batch->bCancel) || KvFlagGet(ch->bCancelBatch);
}

// Through the guarded opener: a regular file only, never waiting on a FIFO
// or a device.
FILE* OpenBatchFile(const char* name) {
  std::string reason;
  const int fd = OpenSourceFile(name, &reason);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "re");
  if (!f) close(fd);
  return f;
}

bool RemoveBatchFile(const char* name) { return _DeleteFile(name, "KVComm Manager") != 0; }

void StoreFastSpeed(TAG_CMUCHANNEL* ch, int enable) {
  if (theReg) theReg->WriteInt(ChannelAutoSeekPath(ch).c_str(), "FASTESTSPEED_ENABLE", static_cast<DWORD>(enable));
}

void Pause(TAG_CMUCHANNEL* ch) { CommDelay(ch, 100, true); }

}  // namespace

const BatchActions& LibraryBatchActions() {
  static const BatchActions actions = {OpenBatchFile,  RemoveBatchFile,        DownloadFileTask,
                                       UploadFileTask, DeletePortableFileTask, _SetPortableKV510,
                                       StoreFastSpeed, ApplyFastSpeed,         Pause};
  return actions;
}

TAG_BATCHDEFN* BatchOfTask(const TAG_CMUTASK* task) {
  TAG_BATCHDEFN* batch = nullptr;
  if (task) memcpy(&batch, task->options, sizeof batch);
  return batch;
}

int RunBatch(TAG_CMUCHANNEL* ch, TAG_CMUTASK* batchTask, TAG_BATCHDEFN* batch, const BatchActions& a) {
  ChannelLog(ch, "- batch process started\n");
  TaskSendMessage(ch, WM_KVCMU, KVN_BATCH, reinterpret_cast<LPARAM>(batch));
  TaskReport(ch, "\nBatch start\n\n");
  const std::string file = batchTask->szBatchFile;
  const size_t slash = file.rfind('/');
  Interpreter interpreter(ch, batch, a, slash == std::string::npos ? std::string() : file.substr(0, slash + 1));
  bool canceled = false;
  FILE* f = a.open(batchTask->szBatchFile);
  if (!f) {
    TaskError(ch, "Open batch file failed!");
    ++batch->nErrors;  // a batch that did not run has not succeeded
  } else {
    struct stat st;
    if (fileno(f) >= 0 && fstat(fileno(f), &st) == 0) interpreter.SetBatchFile(st);
  }
  Line line;
  int lineNo = 0;
  while (f) {
    if (CancelRequested(ch, batch)) {
      TaskReport(ch, "\nBatch been canceled!\n");
      canceled = true;
      break;
    }
    if (KvFlagGet(ch->bAbort)) {
      ++batch->nErrors;
      break;
    }
    if (!ReadLine(f, line)) break;
    ++lineNo;
    const char* stmt = line.text.c_str();
    while (IsBlank(*stmt)) ++stmt;
    const bool remark = *stmt == '\0' || *stmt == ';';
    Step step = Step::kDone;
    if (!remark) {
      TAG_CMUTASK rec{};
      CopyTextField(rec.szPortablePath, sizeof rec.szPortablePath, ch->szPortable);
      SetChannelCurrentTask(ch, &rec);
      KvFlagSet(ch->bStopTask, 0);
      // A stop raised just before the clearing above came with a cancel.
      if (CancelRequested(ch, batch)) {
        SetChannelCurrentTask(ch, batchTask);
        TaskReport(ch, "\nBatch been canceled!\n");
        canceled = true;
        break;
      }
      TAG_BATCHSTATEMENT info{};
      info.pParams = ch->pParams;
      info.pBatch = batch;
      info.nLine = lineNo;
      CopyTextField(info.szText, sizeof info.szText, stmt);
      CallHook(info);
      const int errorsBefore = batch->nErrors;
      OutcomeBegin(ch);
      ResetProgressTally();
      if (line.overlong) {
        ++batch->nErrors;
        TaskError(ch, "Line %d too long (at most %d characters): '%.100s...'\n", lineNo, static_cast<int>(kMaxLine),
                  stmt);
        interpreter.NoteRefusedLine();
      } else {
        step = interpreter.Execute(stmt, lineNo, &rec, info);
      }
      if (line.overlong) OutcomeFail(ch, KV_REASON_INVALID_REQUEST, "Line %d too long", lineNo);
      const bool decided = OutcomeDecided(ch);
      // A statement whose outcome is a failure counts as one, also where the
      // routine returned 1 (a KV715 delete the portable answered "ERR").
      if (decided && OutcomeEnd(ch) == KV_END_FAILED && batch->nErrors == errorsBefore) ++batch->nErrors;
      info.outcome = OutcomeFinish(ch, &rec);
      SetChannelCurrentTask(ch, batchTask);
      info.nErrors = batch->nErrors - errorsBefore;
      info.outcome.nTaskId = 0;
      info.outcome.nBytes = info.nBytes;
      if (!decided) {
        // A statement that did not say how it ended: by its errors.
        info.outcome.nEnd = info.nErrors > 0 ? KV_END_FAILED : KV_END_DONE;
        if (info.nErrors == 0) info.outcome.nReason = KV_REASON_NONE, info.outcome.szReason[0] = 0;
      } else if (info.nErrors > 0 && info.outcome.nEnd != KV_END_FAILED && info.outcome.nEnd != KV_END_CANCELED) {
        info.outcome.nEnd = KV_END_FAILED;
        info.outcome.nSkip = KV_SKIP_NONE;
        if (!info.outcome.nReason) info.outcome.nReason = KV_REASON_OTHER;
      }
      info.nOutcome = info.nErrors > 0                      ? KV_BATCH_FAILED
                      : step == Step::kSkipped              ? KV_BATCH_SKIPPED
                      : info.outcome.nEnd == KV_END_SKIPPED ? KV_BATCH_SKIPPED
                      : step == Step::kIgnored              ? KV_BATCH_IGNORED
                                                            : KV_BATCH_OK;
      CallHook(info);
    }
    if (step == Step::kEndBatch) break;
    if (AtEnd(f)) break;
    a.pause(ch);
  }
  if (f) {
    if (ferror(f)) {
      TaskError(ch, "Read batch file failed!\n");
      ++batch->nErrors;
    }
    fclose(f);
  }
  if (canceled) KvFlagSet(batch->bCancel, 1);  // the record tells the host how the batch ended
  TaskReport(ch, "\n");
  if (KvFlagGet(batch->bCancel))
    TaskReport(ch, "Batch canceled!\n");
  else if (batch->nErrors != 0)
    TaskError(ch, "Batch error!\n");
  else
    TaskReport(ch, "Batch scheduled\n");
  SetChannelCurrentTask(ch, batchTask);
  if (batchTask->bDeleteFlag && !a.removeFile(batchTask->szBatchFile))
    ChannelLog(ch, "Error: delete batch file failed! [%s]\n", batchTask->szBatchFile);
  const int result = batch->nErrors == 0 && !KvFlagGet(batch->bCancel) ? 1 : 0;
  ch->bTaskOk = static_cast<BYTE>(result);
  OutcomeBegin(ch);
  if (KvFlagGet(batch->bCancel))
    OutcomeCancel(ch, "Batch canceled!");
  else if (!f && batch->nErrors)
    OutcomeFail(ch, KV_REASON_PC_FILE, "Open batch file failed!");
  else if (batch->nErrors)
    OutcomeFail(ch, KV_REASON_OTHER, "Batch error! (%d errors)", static_cast<int>(batch->nErrors));
  else
    OutcomeDone(ch);
  OutcomeName(ch, batchTask->szBatchFile);
  ChannelLog(ch, "- batch scheduled [%s], %s\n", batchTask->szName, result ? "succeeded" : "failed");
  return result;
}

}  // namespace kv

// ---------------------------------------------------------------------------
// The task and the exported operations
// ---------------------------------------------------------------------------
int BatchProcessTask(TAG_CMUCHANNEL* channel) {
  if (!channel || !channel->pCurTask) return 0;
  TAG_CMUTASK* task = channel->pCurTask;
  TAG_BATCHDEFN* batch = kv::BatchOfTask(task);
  if (!batch) return 0;
  return kv::RunBatch(channel, task, batch, kv::LibraryBatchActions());
}

int BatchTransfer(TAG_CMUPARAMS* params, TAG_BATCHDEFN* batch, int deleteWhenDone) {
  if (!params || !batch) return 0;
  const size_t length = strnlen(batch->szFileName, sizeof batch->szFileName);
  if (length >= sizeof batch->szFileName) return 0;
  const std::string name(batch->szFileName, length);
  if (theReg) {
    theReg->WriteStringIni("KVCommBatch", "BatchName", name.c_str());
    theReg->WriteStringIni("KVCommBatch", "BatchDone", "");
  }
  SubmitTask(params, KVT_AUTOSEEK2, AutoSeek2Task, "autoseek2");
  TAG_CMUTASK* task = SubmitTask(params, KVT_BATCH, BatchProcessTask, "batch process");
  // An ignored submission (a poll is running) queues nothing: no
  // notification 51 will come, so the host keeps its record.
  if (!task || task->nId == 0) return 0;
  CopyTextField(task->szPortablePath, sizeof task->szPortablePath, params->szPortable);
  CopyTextField(task->szBatchFile, sizeof task->szBatchFile, name.c_str());
  memcpy(task->options, &batch, sizeof batch);
  task->bDeleteFlag = deleteWhenDone ? 1 : 0;
  // Only the marker signals the end, so that the host hears of it once
  // whichever way the batch ends.
  if (TAG_CMUTASK* marker = SubmitTask(params, KVN_BATCH_SIGNAL, nullptr, "batch completed"))
    marker->lCompletion = reinterpret_cast<LPARAM>(batch);
  KickTaskQueue(params);
  return 1;
}

int BatchTransfer(TAG_CMUPARAMS* params, const char* batchFile, int deleteWhenDone) {
  if (!params || !batchFile || strlen(batchFile) >= KV_BATCH_NAME_SIZE) return 0;
  auto* batch = new (std::nothrow) TAG_BATCHDEFN{};
  if (!batch) return 0;
  memcpy(batch->szFileName, batchFile, strlen(batchFile) + 1);
  batch->pOwner = params;
  TAG_BATCHDEFN* previous = params->pBatch;
  params->pBatch = batch;
  const int queued = BatchTransfer(params, batch, deleteWhenDone);
  if (!queued) {
    params->pBatch = previous;
    delete batch;
  }
  return queued;
}

void ReleaseBatchDefn(TAG_BATCHDEFN* batch) { delete batch; }

void kv::SetBatchListener(const TAG_BATCHDEFN* batch, KvBatchHook hook, void* user) {
  std::lock_guard<std::mutex> lock(kv::gHookLock);
  if (hook)
    kv::Listeners()[batch] = {hook, user};
  else
    kv::Listeners().erase(batch);
}

void SetBatchStatementHook(KvBatchHook hook, void* user) {
  std::lock_guard<std::mutex> lock(kv::gHookLock);
  kv::gHook = hook;
  kv::gHookUser = user;
}

// ---------------------------------------------------------------------------
// The check: the interpreter on a channel of its own, with actions that do
// nothing and succeed, its error texts read from a window of its own.
// ---------------------------------------------------------------------------
namespace {

int DryTransfer(TAG_CMUCHANNEL* ch) {
  if (ch->pCurTask) ch->pCurTask->nTaskState = KV_TASK_COMPLETED;
  return 1;
}

const kv::BatchActions kDryActions = {
    kv::LibraryBatchActions().open,
    [](const char*) { return true; },
    DryTransfer,
    DryTransfer,
    DryTransfer,
    [](TAG_CMUCHANNEL*, TAG_SETPORTABLEDATA*) { return 1; },
    [](TAG_CMUCHANNEL*, int) {},
    [](TAG_CMUCHANNEL*, DWORD) { return 1; },
    [](TAG_CMUCHANNEL*) {},
};

struct Check {
  HWND window = nullptr;
  KvBatchCheckHook hook = nullptr;
  void* user = nullptr;
  int errors = 0;
  bool opened = true;
};

LRESULT IgnoreMessage(HWND, UINT, WPARAM, LPARAM) { return 0; }

// The error texts posted since the last call, each given to the hook with
// the statement they belong to (line 0: the file itself).
void TakeErrors(Check& c, int line, const char* statement) {
  MSG m;
  while (GetHostMessage(&m, c.window, 0)) {
    if (m.message != WM_KVCMU || !m.lParam) continue;
    if (m.wParam == KVN_ERROR) {
      std::string text = reinterpret_cast<const TAG_HOSTRECORD*>(m.lParam)->szText;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (text == "Open batch file failed!") {
        c.opened = false;
      } else if (text != "Batch error!") {
        ++c.errors;
        if (c.hook) c.hook(line, statement, text.c_str(), c.user);
      }
    }
    if (m.wParam >= KVN_ERROR && m.wParam <= KVN_STATUS) ReleaseHostRecord(m.lParam);
  }
}

}  // namespace

int CheckBatchFile(const char* batchFile, const char* address, KvBatchCheckHook hook, void* user) {
  if (!batchFile || strlen(batchFile) >= sizeof TAG_CMUTASK::szBatchFile) return -1;
  Check c;
  c.hook = hook;
  c.user = user;
  c.window = CreateHostWindow("kvcmu batch check", IgnoreMessage, nullptr);
  if (!c.window) return -1;
  auto ch = std::make_unique<TAG_CMUCHANNEL>();
  CopyTextField(ch->szPortable, sizeof ch->szPortable, address && *address ? address : "A::\\");
  ch->hWnd = c.window;
  TAG_CMUTASK task{};
  CopyTextField(task.szName, sizeof task.szName, "batch check");
  CopyTextField(task.szBatchFile, sizeof task.szBatchFile, batchFile);
  ch->pCurTask = &task;
  TAG_BATCHDEFN batch{};
  kv::tCheckUser = &c;
  kv::tCheckHook = [](const TAG_BATCHSTATEMENT* s, void* u) {
    // Each statement's errors are posted between its two calls.
    if (s->nOutcome != KV_BATCH_RUNNING) TakeErrors(*static_cast<Check*>(u), s->nLine, s->szText);
  };
  kv::RunBatch(ch.get(), &task, &batch, kDryActions);
  kv::tCheckHook = nullptr;
  kv::tCheckUser = nullptr;
  TakeErrors(c, 0, "");
  DestroyHostWindow(c.window);
  return c.opened ? c.errors : -1;
}
