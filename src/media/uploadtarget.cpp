// The PC side of every upload: the destination checked (and the overwrite
// question asked) before anything is received, the temporary file the data
// gather in, and the final replace or append, so that the destination is
// either what it was or the complete new file.
#include "media/uploadtarget.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/chanlog.h"
#include "base/outcome.h"
#include "base/taskrecord.h"
#include "platform/fsutil.h"
#include "platform/pcfile.h"
#include "platform/support.h"

namespace kv {

UploadTarget::UploadTarget(TAG_CMUCHANNEL* channel) : ch_(channel) {}

UploadTarget::~UploadTarget() { Finish(); }

int UploadTarget::Check(const std::string& destination, const char* options) {
  TAG_CMUCHANNEL* ch = ch_;
  destination_ = destination;
  // The destination is not created now: it appears only once the data are
  // complete.
  bool overwrite = HasTransferOption(options, "OVERWRITE"), append = HasTransferOption(options, "APPEND");
  std::string refusal;
  if (!CheckDestination(destination_, &target_, &refusal)) {
    kv::OutcomeFail(ch, KV_REASON_PC_FILE);
    TaskError(ch, "Create/open destination file \"%s\" failed: %s", destination_.c_str(), refusal.c_str());
    return 0;
  }
  if (target_.exists) {
    if (!overwrite && !append) {
      char question[600];
      std::snprintf(question, sizeof question, "File \"%s\" already exists in PC.\nOverwrite existing file?\t",
                    destination_.c_str());
      if (AfxMessageBox(question, MB_YESNO | MB_ICONQUESTION) != IDYES) {
        TaskReport(ch, "Skip the upload, not overwrite the existing file");
        kv::OutcomeSkip(ch, KV_SKIP_DECLINED, "Skip the upload, not overwrite the existing file");
        return 1;
      }
    }
    if (overwrite)
      TaskReport(ch, "Overwrite the existing file");
    else if (append)
      TaskReport(ch, "Append to the existing file");
    if (target_.path != destination_) ChannelLog(ch, "destination is a link to \"%s\"\n", target_.path.c_str());
    if (target_.inPlace && !append)
      ChannelLog(ch, "destination has several links or its folder is closed: written in place\n");
  }
  return 2;
}

bool UploadTarget::OpenTemp() {
  tempName_ = _GetTempFileName("pul");
  ChannelLog(ch_, "temp filename: \"%s\"\n", tempName_.c_str());
  if (!tempName_.empty()) tempFd_ = open(tempName_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (tempFd_ < 0) {
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE);
    TaskError(ch_, "Create temp file failed: %s", ErrorText().c_str());
    return false;
  }
  LockTempFile(tempFd_);
  return true;
}

bool UploadTarget::Write(const BYTE* data, size_t len) {
  return tempFd_ >= 0 && WriteAll(tempFd_, reinterpret_cast<const char*>(data), len);
}

bool UploadTarget::CloseTemp() {
  if (tempFd_ < 0) return true;
  bool closed = close(tempFd_) == 0;
  tempFd_ = -1;
  return closed;
}

int UploadTarget::Store(bool append) {
  // Looked at again: the destination may have changed during the transfer.
  std::string refusal;
  if (!CheckDestination(destination_, &target_, &refusal)) {
    kv::OutcomeFail(ch_, KV_REASON_PC_FILE);
    TaskError(ch_, "Create/open destination file \"%s\" failed: %s", destination_.c_str(), refusal.c_str());
    return 0;
  }
  bool ok = append ? AppendFile(tempName_.c_str(), target_.path.c_str()) != 0 : StoreCopy(tempName_.c_str(), target_);
  return ok ? 1 : -1;
}

std::string UploadTarget::ErrorText() const { return GetLastErrorString(0, nullptr); }

void UploadTarget::Finish() {
  if (!tempName_.empty()) unlink(tempName_.c_str());
  tempName_.clear();
  CloseTemp();
}

}  // namespace kv
