// A temporary directory for one test: created with mkdtemp below $TMPDIR
// (else /tmp) and removed with everything in it when the object goes.
// Depends on nothing but the C++ library, so any test program can use it.
#pragma once

#include <string>

namespace kvtest {

class TempDir {
 public:
  // prefix begins the directory's name ("kvtest" when null or empty).
  explicit TempDir(const char* prefix = "kvtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path, without a trailing '/'.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// Removes a file or a directory tree; true when nothing is left.
bool RemoveTree(const std::string& path);

// Writes data to a file (created or truncated); true on success.
bool WriteFile(const std::string& path, const std::string& data);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kvtest
