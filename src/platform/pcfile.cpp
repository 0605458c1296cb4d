#include "platform/pcfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/fsutil.h"

namespace kv {

namespace {

std::string NotRegular(mode_t mode) { return std::string("it is ") + KindOfFile(mode) + ", not a regular file"; }

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies all of in to out from their current positions.
bool CopyAll(int in, int out) {
  static thread_local char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, buffer, (size_t)n)) return false;
  }
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

std::string RandomTail() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static thread_local std::mt19937 gen(std::random_device{}() ^ (unsigned)getpid());
  std::string s(6, 'x');
  for (char& c : s) c = kChars[gen() % (sizeof kChars - 1)];
  return s;
}

// Staging names: ".name." with the process's id, '-' and six characters,
// the form RemoveStaleTempFiles knows.
std::string StagingPrefix(const std::string& base) { return "." + base + "."; }
std::string StagingName(const std::string& folder, const std::string& base) {
  return folder + "/" + StagingPrefix(base) + std::to_string(getpid()) + "-" + RandomTail();
}

// A new file beside target that no other name refers to yet: an unnamed
// file (linked in by Publish) where the file system has them, else a
// hidden name of its own. The mode is 0666 less the umask, like any new file.
struct Staging {
  int fd = -1;
  std::string name;  // empty for an unnamed file
};

Staging CreateStaging(const std::string& target) {
  Staging s;
  const std::string folder = FolderOf(target);
  // A staging name left by a process that died goes the next time this
  // target is staged.
  const std::string base = target.substr(target.find_last_of('/') + 1);
  RemoveStaleTempFiles(folder, StagingPrefix(base));
  // An unnamed file is linked in through /proc (no privilege needed).
  if (access("/proc/self/fd", X_OK) == 0) s.fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (s.fd >= 0) {
    LockTempFile(s.fd);  // its hidden name, once it has one, stays ours
    return s;
  }
  // Else a hidden name with this process's id.
  for (int attempt = 0; attempt < 100; ++attempt) {
    s.name = StagingName(folder, base);
    s.fd = open(s.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (s.fd >= 0 || errno != EEXIST) break;
  }
  if (s.fd < 0) s.name.clear();
  if (s.fd >= 0) LockTempFile(s.fd);
  return s;
}

// Gives the staging file the target's name in one rename.
bool Publish(Staging& s, const std::string& target) {
  if (s.name.empty()) {
    // An unnamed file gets a hidden name first, then is renamed over the
    // target: only that instant can leave a stray name behind.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", s.fd);
    const std::string folder = FolderOf(target), base = target.substr(target.find_last_of('/') + 1);
    for (int attempt = 0; attempt < 100 && s.name.empty(); ++attempt) {
      std::string name = StagingName(folder, base);
      if (linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        s.name = name;
      else if (errno != EEXIST)
        return false;
    }
    if (s.name.empty()) return false;
  }
  if (rename(s.name.c_str(), target.c_str()) != 0) return false;
  s.name.clear();
  SyncFolder(FolderOf(target));
  return true;
}

bool ReplaceByRename(int in, const PcDestination& d) {
  Staging s = CreateStaging(d.path);
  if (s.fd < 0) return false;
  bool ok = CopyAll(in, s.fd);
  if (ok && d.exists) {
    // The owner stays where permitted (as root, or the group when we are
    // one of its members); the mode always.
    if (fchown(s.fd, d.uid, d.gid) != 0) (void)!fchown(s.fd, (uid_t)-1, d.gid);
    ok = fchmod(s.fd, d.mode & 07777) == 0;
  }
  if (ok) ok = fsync(s.fd) == 0;
  if (ok) ok = Publish(s, d.path);
  int e = errno;
  close(s.fd);
  if (!s.name.empty()) unlink(s.name.c_str());
  errno = e;
  return ok;
}

bool WriteInPlace(int in, const PcDestination& d) {
  int out = open(d.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return false;
  struct stat st;
  bool ok = fstat(out, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) errno = EINVAL;
  // Cut only once the new data are there: a failed write leaves no shorter file.
  if (ok) ok = CopyAll(in, out);
  off_t end = ok ? lseek(out, 0, SEEK_CUR) : 0;
  if (ok) ok = end >= 0 && ftruncate(out, end) == 0 && fsync(out) == 0;
  int e = errno;
  close(out);
  errno = e;
  return ok;
}

}  // namespace

const char* KindOfFile(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return S_ISREG(mode) ? "a regular file" : "a special file";
}

int OpenSourceFile(const char* path, std::string* reason) {
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    *reason = strerror(path ? errno : EINVAL);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = NotRegular(st.st_mode);
    return -1;
  }
  // Non-blocking: the name may have been swapped for a FIFO meanwhile.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *reason = strerror(errno);
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = fstat(fd, &st) != 0 ? strerror(errno) : NotRegular(st.st_mode);
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string SourceFolder(const std::string& source, std::string* reason) {
  char real[PATH_MAX];
  if (!realpath(FolderOf(source).c_str(), real)) {
    *reason = strerror(errno);
    return std::string();
  }
  return real;
}

int OpenContainedFile(const std::string& folder, const std::string& relative, std::string* reason) {
  const std::string path = folder + "/" + relative;
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) {
    *reason = strerror(errno);
    return -1;
  }
  const std::string inside = folder == "/" ? folder : folder + "/";
  if (std::string(real).compare(0, inside.size(), inside) != 0) {
    *reason = "its real path " + std::string(real) + " is outside " + folder;
    return -1;
  }
  return OpenSourceFile(real, reason);
}

bool CheckDestination(const std::string& given, PcDestination* d, std::string* reason) {
  *d = PcDestination{};
  d->path = given;
  struct stat st;
  if (lstat(given.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *reason = strerror(errno);
      return false;
    }
  } else {
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      if (!realpath(given.c_str(), target)) {
        *reason = errno == ENOENT ? "it is a symbolic link to a missing file" : strerror(errno);
        return false;
      }
      d->path = target;
      if (stat(target, &st) != 0) {
        *reason = strerror(errno);
        return false;
      }
    }
    if (!S_ISREG(st.st_mode)) {
      *reason = NotRegular(st.st_mode);
      return false;
    }
    d->exists = true;
    // A file with several links, or one in a folder where no new file can
    // be made (the file itself being writable), is written in place.
    d->inPlace = st.st_nlink > 1 || access(FolderOf(d->path).c_str(), W_OK | X_OK) != 0;
    d->mode = st.st_mode;
    d->uid = st.st_uid;
    d->gid = st.st_gid;
    int fd = open(d->path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      *reason = strerror(errno);
      return false;
    }
    close(fd);
    return true;
  }
  // A new file: its folder must let one be made (nothing is made now).
  const std::string folder = FolderOf(given);
  int probe = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe >= 0) {
    close(probe);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *reason = strerror(errno);
    return false;
  }
  struct stat fs;
  if (stat(folder.c_str(), &fs) != 0 || access(folder.c_str(), W_OK | X_OK) != 0) {
    *reason = strerror(errno);
    return false;
  }
  if (!S_ISDIR(fs.st_mode)) {
    *reason = strerror(ENOTDIR);
    return false;
  }
  return true;
}

bool StoreCopy(const char* source, const PcDestination& d) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  bool ok = d.inPlace ? WriteInPlace(in, d) : ReplaceByRename(in, d);
  int e = errno;
  close(in);
  errno = e;
  return ok;
}

std::string MakeTempFile(const std::string& dir, const std::string& prefix) {
  std::string head = prefix;
  for (char& c : head)
    if (c == '/') c = '_';
  std::string path = dir + "/" + head + std::to_string(getpid()) + "-XXXXXX";
  int fd = mkostemp(&path[0], O_CLOEXEC);
  if (fd < 0) return std::string();
  fchmod(fd, 0600);
  close(fd);
  return path;
}

void LockTempFile(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
}

int RemoveStaleTempFiles(const std::string& dir, const std::string& prefix) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // prefix, a process id, '-', six characters: nothing else is ours.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() || name.size() != dash + 7) continue;
    const std::string digits = name.substr(prefix.size(), dash - prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    pid_t pid = (pid_t)std::atol(digits.c_str());
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Only our own regular files that no process (of another pid namespace,
    // say) holds locked.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        unlink(path.c_str()) == 0)
      ++removed;
    close(fd);
  }
  closedir(d);
  return removed;
}

}  // namespace kv
