// A device that is not a terminal, in the test's own folder, for the cases
// that need one: a node of the null device where the test may make one (as
// root), else a plain file. A test never names the machine's own devices,
// which a fault of the code under test could replace for everyone.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "support/tempdir.h"

namespace kvtest {

// Open to every user, as the machine's null device is.
inline std::string MakeNonTerminal(const std::string& path) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) WriteFile(path, "");
  chmod(path.c_str(), 0666);
  return path;
}

}  // namespace kvtest
