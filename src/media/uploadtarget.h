// The PC side of an upload (shared by every family).
#pragma once

#include <string>

#include "kvcmu/kvcmu.h"
#include "platform/pcfile.h"

namespace kv {
// The destination of an upload and the temporary file ("pul" in "TEMPDIR")
// its data gather in. The destination is checked before anything is
// received and changes only in Store(), by a replace of the complete file
// (a link's target, a file of several links in place) or by an append that
// is undone when it fails; nothing is created before. The temporary file is
// removed on every way out.
class UploadTarget {
 public:
  explicit UploadTarget(TAG_CMUCHANNEL* channel);
  ~UploadTarget();
  UploadTarget(const UploadTarget&) = delete;
  UploadTarget& operator=(const UploadTarget&) = delete;
  // Checks the destination ("Create/open destination file \"%s\" failed: %s"
  // told when refused) and, for an existing file without "OVERWRITE" or
  // "APPEND" in options, asks the Yes/No question. 2 to go on; 1 declined
  // ("Skip the upload, not overwrite the existing file" told); 0 refused.
  int Check(const std::string& destination, const char* options);
  // Creates the temporary file; false with "Create temp file failed: %s".
  bool OpenTemp();
  // Appends to the temporary file; false on a write error.
  bool Write(const BYTE* data, size_t len);
  // Closes the temporary file; false when the close reported an error.
  bool CloseTemp();
  // Copies the complete temporary file over the destination, or appends it.
  // 1 stored; 0 the destination is refused now (told as by Check); -1 the
  // copy or append failed, errno set (the caller tells it).
  int Store(bool append);
  // Text of the current system error.
  std::string ErrorText() const;
  // Closes and removes the temporary file. Also run by the destructor.
  void Finish();

 private:
  TAG_CMUCHANNEL* ch_;
  std::string destination_, tempName_;
  PcDestination target_;
  int tempFd_ = -1;
};
}  // namespace kv
