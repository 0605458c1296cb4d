// The PC side of every upload: the overwrite question, the temporary file
// the data gather in, and the final replace or append, so that the
// destination is at every moment either what it was or the complete new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal.h"

namespace {

bool WriteAll(int fd, const BYTE* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= (size_t)n;
  }
  return true;
}

// Replaces target with a copy of source so that target is at every moment
// either the old file or the complete new one: the copy is written to a new
// file beside target, flushed to disk, given target's mode and renamed over
// it. 0 with errno set on failure; nothing of the copy is left then.
int ReplaceWithCopy(const char* source, const char* target) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  std::string temp = std::string(target) + ".XXXXXX";
  int out = mkstemp(temp.data());
  if (out < 0) {
    int e = errno;
    close(in);
    errno = e;
    return 0;
  }
  bool ok = true;
  static thread_local BYTE buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buffer, (size_t)n)) {
      ok = false;
      break;
    }
  }
  struct stat st;
  if (ok && stat(target, &st) == 0) ok = fchmod(out, st.st_mode & 07777) == 0;
  if (ok) ok = fsync(out) == 0;
  int e = errno;
  close(in);
  if (close(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(temp.c_str(), target) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = e;
    return 0;
  }
  return 1;
}

std::string ErrorText() { return GetLastErrorString(0, nullptr); }

}  // namespace

namespace kv {

UploadTarget::UploadTarget(TAG_CMUCHANNEL* channel) : ch_(channel) {}

UploadTarget::~UploadTarget() { Finish(); }

int UploadTarget::AskOverwrite(const std::string& destination, const char* options) {
  bool overwrite = HasTransferOption(options, "OVERWRITE"), append = HasTransferOption(options, "APPEND");
  struct stat st;
  if (stat(destination.c_str(), &st) != 0) return 1;
  int probe = open(destination.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) return 1;
  close(probe);
  if (!overwrite && !append) {
    char question[600];
    std::snprintf(question, sizeof question, "File \"%s\" already exists in PC.\nOverwrite existing file?\t",
                  destination.c_str());
    if (AfxMessageBox(question, MB_YESNO | MB_ICONQUESTION) != IDYES) {
      TaskReport(ch_, "Skip the upload, not overwrite the existing file");
      return 0;
    }
  }
  if (overwrite)
    TaskReport(ch_, "Overwrite the existing file");
  else if (append)
    TaskReport(ch_, "Append to the existing file");
  return 1;
}

bool UploadTarget::Prepare(const std::string& destination) {
  destination_ = destination;
  tempName_ = _GetTempFileName("pul");
  ChannelLog(ch_, "temp filename: \"%s\"\n", tempName_.c_str());
  if (!tempName_.empty()) tempFd_ = open(tempName_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (tempFd_ < 0) {
    TaskError(ch_, "Create temp file failed: %s", ErrorText().c_str());
    return false;
  }
  int fd = open(destination_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    createdDestination_ = true;
  } else if (errno == EEXIST) {
    fd = open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    TaskError(ch_, "Create/open destination file \"%s\" failed: %s", destination_.c_str(), ErrorText().c_str());
    return false;
  }
  close(fd);
  return true;
}

bool UploadTarget::Write(const BYTE* data, size_t len) { return tempFd_ >= 0 && WriteAll(tempFd_, data, len); }

bool UploadTarget::CloseTemp() {
  if (tempFd_ < 0) return true;
  bool closed = close(tempFd_) == 0;
  tempFd_ = -1;
  return closed;
}

bool UploadTarget::Store(bool append) {
  bool ok = append ? AppendFile(tempName_.c_str(), destination_.c_str()) != 0
                   : ReplaceWithCopy(tempName_.c_str(), destination_.c_str()) != 0;
  if (ok) stored_ = true;
  return ok;
}

std::string UploadTarget::ErrorText() const { return ::ErrorText(); }

void UploadTarget::Finish() {
  CloseTemp();
  if (!tempName_.empty()) unlink(tempName_.c_str());
  tempName_.clear();
  if (createdDestination_ && !stored_) unlink(destination_.c_str());
  createdDestination_ = false;
}

}  // namespace kv
