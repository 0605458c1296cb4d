/*
 * Prepares arguments and environment, then forks and replaces the child with the program. The
 * pointer arrays are built before the fork, once the strings they point into no longer move.
 */
#include "support/spawn_home.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace kvtest {

pid_t SpawnWithHome(const std::vector<std::string>& argv, const std::string& home, int out, int err,
                    bool asNobody) {
  std::vector<std::string> args = argv, env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "KVCOMM_", 7) != 0) env.push_back(*e);
  env.push_back("KVCOMM_HOME=" + home);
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
  // The group goes first, because after setuid the child may no longer change it. Exit code 126
  // means root was not given up, 127 that execve failed.
  if (asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
  execve(cargv[0], cargv.data(), cenv.data());
  _exit(127);
}

}  // namespace kvtest
