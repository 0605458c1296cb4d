/*
 * Points KVCOMM_HOME at a temporary directory and reloads the library there, undoing both on
 * destruction.
 */
#include "support/library_env.h"

#include <cstdlib>

#include "kvcmu/kvcmu.h"

namespace kvtest {

LibraryHome::LibraryHome() : dir_("kvhome") {
  const char* old = getenv("KVCOMM_HOME");
  // Kept apart from old_ so that an empty variable is restored as empty, not unset.
  hadOld_ = old != nullptr;
  if (old) old_ = old;
  setenv("KVCOMM_HOME", dir_.path().c_str(), 1);
  Reload();
}

LibraryHome::~LibraryHome() {
  // Unloaded while KVCOMM_HOME still names the temporary directory.
  KvLibraryUnload();
  if (hadOld_)
    setenv("KVCOMM_HOME", old_.c_str(), 1);
  else
    unsetenv("KVCOMM_HOME");
}

void LibraryHome::Reload() {
  KvLibraryUnload();
  KvLibraryLoad();
}

void LibraryEnvironment::SetUp() { home_ = std::make_unique<LibraryHome>(); }

void LibraryEnvironment::TearDown() { home_.reset(); }

}  // namespace kvtest
