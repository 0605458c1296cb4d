/*
 * Builds a child's arguments and environment, then forks and executes it. When root is to be given
 * up, RunnableByAll first checks that an unprivileged user can reach the program, if necessary
 * makes a copy in a shared folder, and reports that folder so that the copied library is looked
 * for there.
 */
#include "support/spawn_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace kvtest {

namespace {

namespace fs = std::filesystem;

bool OpenToOthers(const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    // The parent of "/" is "/" itself, so without this the loop would not end.
    if (dir == dir.root_path()) break;
  }
  return true;
}

struct CopyFolder {
  std::string path;
  ~CopyFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::string RunnableByAll(const std::string& program, std::string* libraryPath) {
  libraryPath->clear();
  const fs::path bin = fs::absolute(program);
  if (OpenToOthers(bin)) return program;
  // One folder serves the whole process and is removed at normal exit; the mutex keeps two callers
  // from filling it at once.
  static CopyFolder folder;
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  if (folder.path.empty()) {
    std::string pattern = "/tmp/kvtest-all-XXXXXX";
    if (!mkdtemp(pattern.data()) || chmod(pattern.c_str(), 0755) != 0) return program;
    folder.path = pattern;
  }
  std::error_code ec;
  const fs::path copy = fs::path(folder.path) / bin.filename();
  fs::copy_file(bin, copy, fs::copy_options::overwrite_existing, ec);
  // The library is sought one level above the program's folder: for /b/bin/prog that is /b.
  for (const auto& entry : fs::directory_iterator(bin.parent_path().parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("libkvcmu.so", 0) == 0)
      fs::copy(entry.path(), fs::path(folder.path) / name, fs::copy_options::overwrite_existing, ec);
  }
  *libraryPath = folder.path;
  return copy.string();
}

pid_t SpawnWithHome(const std::vector<std::string>& argv, const std::string& home, int out, int err, bool asNobody) {
  std::vector<std::string> args = argv, env;
  std::string libraryPath;
  if (asNobody && geteuid() == 0 && !args.empty()) args[0] = RunnableByAll(args[0], &libraryPath);
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "KVCOMM_", 7) != 0 && (libraryPath.empty() || strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0))
      env.push_back(*e);
  env.push_back("KVCOMM_HOME=" + home);
  env.push_back("KVCOMM_LOCK_DIR=" + home + "-locks");  // port lock files never in the system's folder
  if (!libraryPath.empty()) env.push_back("LD_LIBRARY_PATH=" + libraryPath);
  // These point into args and env, which must not change from here on. They are built before the
  // fork, because the child of a threaded process may not be able to allocate.
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  for (auto& e : env) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(err >= 0 ? err : null, 2);
  // The group goes first: after setuid the process could no longer change it.
  if (asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
  execve(cargv[0], cargv.data(), cenv.data());
  // _exit skips static destructors, which would delete the copy folder the parent still uses.
  _exit(127);
}

}  // namespace kvtest
