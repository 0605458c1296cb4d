/*
 * Creates, writes, reads and removes files for tests. TempDir holds the path mkdtemp made and
 * passes it to RemoveTree when it goes, which walks the tree and hands each entry to RemoveEntry.
 */
#include "support/tempdir.h"

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kvtest {

TempDir::TempDir(const char* prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/" + (prefix && *prefix ? prefix : "kvtest") + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::Join(const std::string& name) const { return path_ + "/" + name; }

static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

bool RemoveTree(const std::string& path) {
  if (path.empty()) return false;
  // FTW_DEPTH brings a folder's contents before the folder, which must be empty to be removed;
  // FTW_PHYS has a symbolic link itself removed and its target left alone.
  return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kvtest
