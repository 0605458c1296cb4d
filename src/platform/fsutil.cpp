/*
 * Resolves names, creates directories, reads and replaces files and takes an advisory lock through
 * direct POSIX calls. The functions share no state and report failure by false or an empty string;
 * only FileLock holds a descriptor beyond one call. ReplaceFileAtomically sends its text through
 * WriteAll into a temporary file and renames that once the data is flushed. The FileLock
 * constructor cannot return a failure, so callers must ask held() before relying on the lock.
 */
#include "platform/fsutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace kv {

std::string RealPath(const std::string& path) {
  // The last name's links are followed here, the folder is resolved by
  // realpath: a test bed that maps /dev elsewhere interposes realpath and
  // mishandles a mapped name whose link leads out of the bed.
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p;
    if (ec) return std::string();
  }
  p = p.lexically_normal();
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return std::string();
    if (!S_ISLNK(st.st_mode)) break;
    // Up to 40 links are followed; the limit ends a cycle of links, which would otherwise loop
    // forever.
    if (links == 40) {
      errno = ELOOP;
      return std::string();
    }
    char target[4096];
    const ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    target[n] = 0;
    const std::filesystem::path t(target);
    // A relative target counts from the folder of the link: /dev/serial/by-id/x pointing at
    // ../../ttyUSB0 becomes /dev/ttyUSB0.
    p = (t.is_absolute() ? t : p.parent_path() / t).lexically_normal();
  }
  if (p == p.root_path()) return p.string();
  char* folder = realpath(p.parent_path().c_str(), nullptr);
  if (!folder) return std::string();
  std::string out(folder);
  free(folder);
  if (out.empty() || out.back() != '/') out += '/';
  return out + p.filename().string();
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return false;
  // Another process may create the directory after the stat above, so EEXIST is no failure as long
  // as the name turns out to be a directory.
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return false;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and the caller is promised the error of the read.
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& text, unsigned mode) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file with mode 0600, hence the fchmod. The fsync must come before the
  // rename, or a crash could leave path naming incomplete content.
  bool ok = WriteAll(fd, text.data(), text.size()) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) {
    // Make the rename itself durable.
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
    return true;
  }
  unlink(temp.c_str());
  return false;
}

FileLock::FileLock(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock; the lock file itself stays.
  if (fd_ >= 0) close(fd_);
}

}  // namespace kv
