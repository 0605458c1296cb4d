// Starts a program (kvcomm, usually) as a child process on a settings store
// of the test's own: the environment without KVCOMM_* variables but with
// KVCOMM_HOME=home, standard input from /dev/null, standard output and error
// to the given descriptors (-1: /dev/null). With asNobody a child running as
// root gives up root first (root may write any file), and runs a copy
// when the build is not open to others (RunnableByAll). The child's pid, or -1.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

// A path to program that a process without root's rights can run: the
// program itself when it and every folder above it let others in, else a
// copy in a temporary folder open to all, with the library the build puts
// beside its programs' folder (removed when the test program ends). A copy
// finds its library through LD_LIBRARY_PATH: *libraryPath is what to set
// (empty for the program itself).
std::string RunnableByAll(const std::string& program, std::string* libraryPath);

pid_t SpawnWithHome(const std::vector<std::string>& argv, const std::string& home, int out = -1, int err = -1,
                    bool asNobody = false);

}  // namespace kvtest
