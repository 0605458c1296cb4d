// Faults of the settings store itself: a damaged, truncated or read-only
// database, a product folder below a file, a lock another process keeps.
// Each is told once with the database's path, a read that failed is told
// apart from an absent value, and a lock is waited for a bounded time with
// the reason said.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media/uploadtarget.h"
#include "platform/state.h"
#include "platform/support.h"
#include "support/child_process.h"
#include "support/library_env.h"
#include "support/store_notices.h"
#include "support/tempdir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const char kCompany[] = "Faulty Store Inc.";
const char kProduct[] = "Store";

using Notices = kvtest::StoreNotices;

class StoreFaults : public kvtest::LibraryTest {
 protected:
  // A store of its own with one value in it, closed again; its database.
  std::string MakeStore() {
    CAppProfile store(kCompany, kProduct);
    EXPECT_TRUE(store.WriteInt("Settings", "LOGENABLE", 1));
    return store.GetDatabasePath();
  }
};

struct BrokenCase {
  const char* name;
  std::function<void(const std::string& db)> mangle;
  const char* fault;  // the words after the path
};

const BrokenCase kBroken[] = {
    {"Garbage", [](const std::string& db) { ASSERT_TRUE(kvtest::WriteFile(db, "not a database at all\n")); },
     "is damaged (file is not a database)"},
    {"Truncated", [](const std::string& db) { ASSERT_EQ(0, truncate(db.c_str(), 4096)); },
     "is damaged (database disk image is malformed)"},
};

class StoreBroken : public StoreFaults, public ::testing::WithParamInterface<BrokenCase> {};

// Reads give the default, but the store says why, once, with its path.
TEST_P(StoreBroken, IsToldOnceAndReadsAreNotTakenForAbsentValues) {
  const std::string db = MakeStore();
  GetParam().mangle(db);
  Notices notices;
  CAppProfile store(kCompany, kProduct);
  EXPECT_EQ(store.GetInt("Settings", "LOGENABLE", 0), 0u);
  EXPECT_EQ(store.GetValueType("Settings", "LOGENABLE"), -1);
  EXPECT_FALSE(store.WriteInt("Settings", "LOGENABLE", 1));
  const std::string fault = "settings store \"" + db + "\" " + GetParam().fault;
  EXPECT_THAT(store.GetStoreError(), HasSubstr(fault));
  ASSERT_EQ(1u, notices.Texts().size()) << ::testing::PrintToString(notices.Texts());
  EXPECT_EQ(notices.Texts()[0], store.GetStoreError());
  // The damaged file is left for its owner to look at.
  struct stat st;
  ASSERT_EQ(0, stat(db.c_str(), &st));
  EXPECT_GT(st.st_size, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreFaults, AHomeThatIsAFileIsToldWithThePath) {
  const std::string file = home().Join("home-file");
  ASSERT_TRUE(kvtest::WriteFile(file, "x"));
  setenv("KVCOMM_HOME", file.c_str(), 1);
  CAppProfile store(kCompany, kProduct);
  setenv("KVCOMM_HOME", home().path().c_str(), 1);
  EXPECT_EQ(store.GetValueType("Settings", "LOGENABLE"), -1);
  EXPECT_THAT(store.GetStoreError(), HasSubstr("cannot be created: \"" + file + "\" is not a directory"));
  EXPECT_THAT(store.GetStoreError(), HasSubstr(store.GetDatabasePath()));
}

// A store the user may only read is read (its values, not defaults), and
// the failed writes are told once. Root may write anything, so as root the
// store is used by a child process that has given up root.
TEST_F(StoreFaults, AReadOnlyStoreIsReadAndItsWritesFailAloud) {
  const std::string db = MakeStore();
  const std::string folder = db.substr(0, db.rfind('/'));
  ASSERT_EQ(0, chmod(home().path().c_str(), 0755));
  ASSERT_EQ(0, chmod(db.c_str(), 0444));
  ASSERT_EQ(0, chmod(folder.c_str(), 0555));
  kvtest::ChildProcess reader([&](kvtest::ChildProcess&) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
    Notices notices;
    CAppProfile store(kCompany, kProduct);
    bool ok = store.GetInt("Settings", "LOGENABLE", 0) == 1 && store.GetValueType("Settings", "LOGENABLE") == 1;
    ok = ok && !store.WriteInt("Settings", "LOGENABLE", 0) && !store.WriteString("Settings", "OTHER", "x");
    ok = ok && store.GetInt("Settings", "LOGENABLE", 0) == 1;
    const auto texts = notices.Texts();
    return ok && texts.size() == 1 && texts[0] == store.GetStoreError() &&
           texts[0].find("settings store \"" + db + "\" is read-only") == 0;
  });
  EXPECT_TRUE(kvtest::ChildProcess::Succeeded(reader.Wait()));
  chmod(folder.c_str(), 0755);
}

// Another process holds the write lock: the write waits (and says so), then
// fails aloud; the next one does not wait that long again; once the lock
// is gone, writes work.
TEST_F(StoreFaults, ALockOfAnotherProcessIsWaitedForABoundedTimeAndTold) {
  KvSetStoreLockWait(3000);
  const std::string db = theReg->GetDatabasePath();
  ASSERT_TRUE(theReg->WriteInt("Settings", "LOGENABLE", 1));
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &other));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));

  Notices notices;
  EXPECT_FALSE(theReg->WriteInt("Settings", "LOGENABLE", 2));
  const std::string path = "settings store \"" + db + "\" ";
  EXPECT_THAT(notices.Texts(),
              ElementsAre(path + "is locked by another process; waiting up to 3 s",
                          path + "stayed locked by another process for 3 s: a setting could not be read or written"));
  // Readers still see the value; the next write gives up at once
  // without telling the same again.
  EXPECT_EQ(theReg->GetInt("Settings", "LOGENABLE", 0), 1u);
  EXPECT_FALSE(theReg->WriteInt("Settings", "LOGENABLE", 3));
  EXPECT_EQ(2u, notices.Texts().size());
  // So does another store object of the process (and a re-pointed one): the
  // one long wait the notice told is the run's.
  {
    CAppProfile second("Vantrel Devudir Inc.", "KVComm Manager");  // theReg's own
    EXPECT_FALSE(second.WriteInt("Settings", "LOGENABLE", 5));
  }
  theReg->RegLock();
  theReg->SetRegistryKey("Vantrel Devudir Inc.", "KVComm Manager");
  EXPECT_FALSE(theReg->WriteInt("Settings", "LOGENABLE", 6));
  theReg->RegUnlock();
  EXPECT_EQ(2u, notices.Texts().size()) << ::testing::PrintToString(notices.Texts());

  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(theReg->WriteInt("Settings", "LOGENABLE", 4));
  EXPECT_EQ(theReg->GetInt("Settings", "LOGENABLE", 0), 4u);
  KvSetStoreLockWait(10000);
}

TEST_F(StoreFaults, AWorkingStoreTellsNothing) {
  Notices notices;
  ASSERT_TRUE(theReg->WriteString("Settings", "TEMPDIR", "/tmp"));
  EXPECT_EQ(theReg->GetValueType("Settings", "TEMPDIR"), 2);
  EXPECT_EQ(theReg->GetValueType("Settings", "MISSING"), 0);
  EXPECT_EQ(theReg->GetStoreError(), "");
  EXPECT_THAT(notices.Texts(), IsEmpty());
}

}  // namespace
