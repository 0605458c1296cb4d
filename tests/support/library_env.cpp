/*
 * Moves the library onto a temporary directory by swapping two environment variables around its
 * load, and puts both back at the end.
 */
#include "support/library_env.h"

#include <sys/stat.h>

#include <cstdlib>

#include "kvcmu/kvcmu.h"

namespace kvtest {

LibraryHome::LibraryHome() : dir_("kvhome") {
  const char* old = getenv("KVCOMM_HOME");
  // Set but empty differs from not set, so the flag is kept apart from the text.
  hadOld_ = old != nullptr;
  if (old) old_ = old;
  setenv("KVCOMM_HOME", dir_.path().c_str(), 1);
  // Port lock files go to the home's own folder.
  const char* locks = getenv("KVCOMM_LOCK_DIR");
  hadLocks_ = locks != nullptr;
  if (locks) oldLocks_ = locks;
  const std::string lockDir = dir_.Join("locks");
  mkdir(lockDir.c_str(), 0755);
  setenv("KVCOMM_LOCK_DIR", lockDir.c_str(), 1);
  Reload();
}

LibraryHome::~LibraryHome() {
  // Unloaded first, while the variables and the directory it worked on are still in place.
  KvLibraryUnload();
  if (hadOld_)
    setenv("KVCOMM_HOME", old_.c_str(), 1);
  else
    unsetenv("KVCOMM_HOME");
  if (hadLocks_)
    setenv("KVCOMM_LOCK_DIR", oldLocks_.c_str(), 1);
  else
    unsetenv("KVCOMM_LOCK_DIR");
}

void LibraryHome::Reload() {
  KvLibraryUnload();
  KvLibraryLoad();
}

void LibraryEnvironment::SetUp() { home_ = std::make_unique<LibraryHome>(); }

void LibraryEnvironment::TearDown() { home_.reset(); }

}  // namespace kvtest
