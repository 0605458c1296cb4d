// Starts a program (kvcomm, usually) as a child process on a settings store
// of the test's own: the environment without KVCOMM_* variables but with
// KVCOMM_HOME=home, standard input from /dev/null, standard output and error
// to the given descriptors (-1: /dev/null). With asNobody a child running as
// root gives up root first (root may write any file). The child's pid, or -1.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

pid_t SpawnWithHome(const std::vector<std::string>& argv, const std::string& home, int out = -1, int err = -1,
                    bool asNobody = false);

}  // namespace kvtest
