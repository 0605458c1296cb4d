// Small file-system helpers of the platform layer: directory creation, whole
// file reads, atomic replacement and an advisory lock file.
#pragma once

#include <string>

namespace kv {

// Creates a directory and its missing parents (mode 0755 before umask);
// true when it exists afterwards.
bool MakeDirs(const std::string& path);

// Reads a whole file into *text; false (errno set) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text);

// The absolute name of path with every link followed (realpath); empty,
// errno set, when it cannot be resolved (for device names: the lock file's
// name and the comparison with other processes' open files).
std::string RealPath(const std::string& path);

// Writes all len bytes to fd (retrying short writes and interruptions);
// false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t len);

// Writes text to a new temporary file beside path, flushes it to disk and
// renames it over path, so that path holds either its old or its new
// content whatever happens meanwhile. mode applies to the new file.
bool ReplaceFileAtomically(const std::string& path, const std::string& text, unsigned mode);

// An exclusive advisory lock (flock) on a lock file, held for the object's
// lifetime; blocks until it is granted.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kv
