// A settings store that another process keeps locked while a portable is
// sought. A seek writes many settings (the rate and model it found, the
// line settings, the pacing it learnt); each of them meets the lock. The
// store's notice says how long it waits, and the seek as a whole waits no
// longer than that, then goes on without the store and finds the portable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/state.h"
#include "support/child_process.h"
#include "support/simhost.h"
#include "support/store_notices.h"

namespace {

using ::testing::ElementsAre;

// Restores the store's usual lock wait however the test ends.
struct LockWait {
  explicit LockWait(int ms) { KvSetStoreLockWait(ms); }
  ~LockWait() { KvSetStoreLockWait(10000); }
};

// A program of its own (on its parent's KVCOMM_HOME) that holds the store's
// write lock until it is killed.
const int kHolderRole = kvtest::ChildRole("store-lock-holder", [](kvtest::ChildProcess& self) {
  sqlite3* other = nullptr;
  if (!theReg || sqlite3_open(theReg->GetDatabasePath().c_str(), &other) != SQLITE_OK) return false;
  if (sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  self.Signal();
  for (;;) pause();
});

TEST(StoreLockedDuringSeek, TheSeekWaitsForTheStoreNoLongerThanItsNoticeSays) {
  kvtest::SimHost host;
  kvsim::Config cfg;
  cfg.disk_dir = host.MakeDir("disk");
  const std::string port = host.AddPortable(cfg, false);  // nothing stored: the whole seek
  const std::string db = theReg->GetDatabasePath();
  ASSERT_TRUE(theReg->WriteInt("Settings", "LOGENABLE", 1));  // the database exists

  // Another process takes the store's write lock and keeps it.
  kvtest::ChildProcess holder("store-lock-holder");
  ASSERT_TRUE(holder.WaitSignal());

  const LockWait wait(2000);
  kvtest::StoreNotices notices;
  const long long sleptBefore = KvStoreLockSleptMs();
  TAG_CMUPARAMS* cps = host.Connect(port, true, "A::\\", 600000);
  const long long slept = KvStoreLockSleptMs() - sleptBefore;
  const std::vector<std::string> told = notices.Texts();
  holder.Kill();

  ASSERT_TRUE(cps);
  EXPECT_TRUE(kvtest::SimHost::Connected(cps)) << kvtest::Join(host.Errors());
  const std::string path = "settings store \"" + db + "\" ";
  EXPECT_THAT(told,
              ElementsAre(path + "is locked by another process; waiting up to 2 s",
                          path + "stayed locked by another process for 2 s: a setting could not be read or written"));
  // The lock was met and waited for, and all the waits of the seek together
  // (every write of it) are within the 2 s told, give or take one pause of
  // the store's 10 ms polling.
  EXPECT_GE(slept, 1000);
  EXPECT_LE(slept, 2000 + 10);

  // With the lock gone the store answers again.
  EXPECT_TRUE(theReg->WriteInt("Settings", "LOGENABLE", 2));
  EXPECT_EQ(theReg->GetInt("Settings", "LOGENABLE", 0), 2u);
}

}  // namespace
