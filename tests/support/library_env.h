// The library on a store of the test's own: LibraryHome makes a temporary
// directory, points KVCOMM_HOME at it (settings database, initialisation
// file and library log all go there) and runs the library's unload and load
// sequences, so that theReg and _gLog work on that directory. At the end the
// library is unloaded, KVCOMM_HOME gets its old value back and the directory
// is removed; the library stays unloaded until the next LibraryHome.
//
// Three ways to use it:
//   // one store for a whole test program:
//   static auto* env = ::testing::AddGlobalTestEnvironment(new kvtest::LibraryEnvironment);
//   // a fresh store for every test of a fixture:
//   class MyTest : public kvtest::LibraryTest {};
//   // or by hand inside a test:
//   kvtest::LibraryHome home;
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/tempdir.h"

namespace kvtest {

class LibraryHome {
 public:
  LibraryHome();
  ~LibraryHome();
  LibraryHome(const LibraryHome&) = delete;
  LibraryHome& operator=(const LibraryHome&) = delete;

  // The directory KVCOMM_HOME names.
  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  // Runs the unload and load sequences again on the same directory (as a
  // new process of the host would see the store).
  void Reload();

 private:
  TempDir dir_;
  bool hadOld_ = false;
  std::string old_;
  bool hadLocks_ = false;
  std::string oldLocks_;
};

// A global test environment: one LibraryHome for the whole program.
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  LibraryHome* home() const { return home_.get(); }

 private:
  std::unique_ptr<LibraryHome> home_;
};

// A fixture: a fresh LibraryHome for every test.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = std::make_unique<LibraryHome>(); }
  void TearDown() override { home_.reset(); }
  LibraryHome& home() { return *home_; }

 private:
  std::unique_ptr<LibraryHome> home_;
};

}  // namespace kvtest
