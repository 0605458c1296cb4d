// The settings store: exact values, reopening, several threads, several
// processes, a writer killed mid-write, re-pointing and the initialisation
// file.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/support.h"
#include "support/child_process.h"
#include "support/library_env.h"
#include "support/tempdir.h"

namespace {

const char kCompany[] = "Vantrel Devudir Inc.";
// Together with kCompany this selects the database theReg uses, so a CAppProfile built from both
// is a second connection to the same values. It also names the initialisation file and its lock
// file.
const char kProduct[] = "KVComm Manager";

class ProfileTest : public kvtest::LibraryTest {};

// The explicit size keeps zero bytes inside the block; building from the pointer alone would stop
// at the first one.
std::string Bytes(const BYTE* data, UINT size) { return std::string(reinterpret_cast<const char*>(data), size); }

// The stored block of section/key as a string; "<absent>" when absent.
std::string ReadBinary(CAppProfile& store, const char* section, const char* key) {
  // On success the caller owns the block and frees it with delete[]. On failure the pointer must
  // still be null, and "<pointer set>" makes a comparison with "<absent>" fail if it isn't.
  BYTE* data = nullptr;
  UINT size = 0;
  if (!store.GetBinary(section, key, &data, &size)) return data ? "<pointer set>" : "<absent>";
  std::string s = Bytes(data, size);
  delete[] data;
  return s;
}

// A value that shows by itself whether it is whole: n, then n's pattern.
std::string Pattern(int n, size_t size) {
  std::string s(size, '\0');
  std::mt19937 gen(static_cast<unsigned>(n));
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(ProfileTest, ValuesComeBackByteForByteAlsoAfterReopening) {
  struct StringCase {
    const char* key;
    std::string value;
  } strings[] = {
      {"EMPTY", ""},
      {"TABS", "a\tb\t"},
      {"TRAILING", "value with trailing spaces   "},
      {"LEADING", "   leading"},
      {"HIGHBYTES", "\xe4\xf6\xfc\xff\x80"},
      {"BACKSLASH", "A::\\DATA\\X.DAT"},
      {"QUOTES", "it's \"quoted\"; -- DROP"},
  };
  // An empty block is a stored value: it reads back as "", not as "<absent>". The block with zero
  // bytes is built with its length, 6, since a plain literal would end at once.
  struct BinaryCase {
    const char* key;
    std::string value;
  } binaries[] = {
      {"BIN_EMPTY", std::string()},
      {"BIN_NULS", std::string("\0\0a\0b\0", 6)},
      {"BIN_DCB", Pattern(28, 28)},
      {"BIN_LARGE", Pattern(7, 100000)},
  };
  // Values on both sides of the sign bit, up to the largest. The default used when reading, 12345,
  // is not among them, so a lost value can't pass for a stored one.
  const DWORD ints[] = {0, 1, 9600, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};

  for (const auto& c : strings) ASSERT_TRUE(theReg->WriteString("Values", c.key, c.value.c_str()));
  for (const auto& c : binaries)
    ASSERT_TRUE(theReg->WriteBinary("Values", c.key, c.value.data(), static_cast<UINT>(c.value.size())));
  for (DWORD v : ints) ASSERT_TRUE(theReg->WriteInt("Ints", std::to_string(v).c_str(), v));

  // Takes the store as a parameter because the same values are read through three objects: the one
  // that wrote them, a second connection, and the one that exists after the reload.
  auto check = [&](CAppProfile& store) {
    for (const auto& c : strings) EXPECT_EQ(store.GetString("Values", c.key, "<default>"), c.value) << c.key;
    for (const auto& c : binaries) EXPECT_EQ(ReadBinary(store, "Values", c.key), c.value) << c.key;
    for (DWORD v : ints) EXPECT_EQ(store.GetInt("Ints", std::to_string(v).c_str(), 12345), v);
  };
  check(*theReg);
  CAppProfile reopened(kCompany, kProduct);
  check(reopened);
  home().Reload();  // a new load of the library: a new store object on the same database
  check(*theReg);
}

TEST_F(ProfileTest, AbsentAndMismatchedValuesGiveTheDefault) {
  theReg->WriteInt("S", "INT", 42);
  theReg->WriteString("S", "NUMBER", "1234");
  theReg->WriteString("S", "NEGATIVE", "-1");
  theReg->WriteString("S", "TEXT", "12x");
  // Four bytes, as long as a DWORD, yet GetInt must give the default: the stored type decides, not
  // the size.
  theReg->WriteBinary("S", "BLOCK", "\1\2\3\4", 4);

  // Reading converts in one direction only. Text that is wholly a number reads as an integer, with
  // "-1" wrapping to 0xFFFFFFFF, while "12x" gives the default and not 12. A stored integer is not
  // given out as text.
  struct Case {
    const char* key;
    DWORD asInt;
    const char* asString;
    const char* asBinary;
  } cases[] = {
      {"ABSENT", 7, "def", "<absent>"},
      {"INT", 42, "def", "<absent>"},
      {"NUMBER", 1234, "1234", "<absent>"},  // a number written as text reads as a number
      {"NEGATIVE", 0xFFFFFFFFu, "-1", "<absent>"},
      {"TEXT", 7, "12x", "<absent>"},
      {"BLOCK", 7, "def", "\1\2\3\4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(theReg->GetInt("S", c.key, 7), c.asInt) << c.key;
    EXPECT_EQ(theReg->GetString("S", c.key, "def"), c.asString) << c.key;
    EXPECT_EQ(ReadBinary(*theReg, "S", c.key), c.asBinary) << c.key;
  }
  // A null default reads as an empty string, and a null section or key is answered with the
  // default or a failed write.
  EXPECT_EQ(theReg->GetString("S", "ABSENT", nullptr), "");
  EXPECT_EQ(theReg->GetInt(nullptr, "INT", 7), 7u);
  EXPECT_FALSE(theReg->WriteInt("S", nullptr, 1));
}

TEST_F(ProfileTest, SectionAndKeyNamesIgnoreCaseAndExtraBackslashes) {
  ASSERT_TRUE(theReg->WriteInt("AutoSeek\\COM1", "PORTABLE_BAUD", 19200));
  EXPECT_EQ(theReg->GetInt("autoseek\\com1", "portable_baud", 0), 19200u);
  // Leading, doubled and trailing backslashes don't count. Sections still match only as a whole,
  // so neither the parent, a child, nor COM10, which merely begins with COM1, finds the value.
  EXPECT_EQ(theReg->GetInt("\\AutoSeek\\\\COM1\\", "PORTABLE_BAUD", 0), 19200u);
  EXPECT_EQ(theReg->GetInt("AutoSeek", "PORTABLE_BAUD", 0), 0u);
  EXPECT_EQ(theReg->GetInt("AutoSeek\\COM1\\X", "PORTABLE_BAUD", 0), 0u);
  EXPECT_EQ(theReg->GetInt("AutoSeek\\COM10", "PORTABLE_BAUD", 0), 0u);
}

TEST_F(ProfileTest, DeleteAndOverwrite) {
  theReg->WriteString("S", "K", "first");
  theReg->WriteBinary("S", "K", "xy", 2);  // a value changes its type when rewritten
  EXPECT_EQ(ReadBinary(*theReg, "S", "K"), "xy");
  // The text written first must not show through once the key holds a block.
  EXPECT_EQ(theReg->GetString("S", "K", "def"), "def");
  EXPECT_TRUE(theReg->DeleteValue("S", "K"));
  EXPECT_EQ(ReadBinary(*theReg, "S", "K"), "<absent>");
  theReg->WriteString("S", "K2", "x");
  theReg->WriteString("S", "K2", nullptr);  // writing no string removes the value
  EXPECT_EQ(theReg->GetString("S", "K2", "gone"), "gone");
}

TEST_F(ProfileTest, ThreadsWriteAndReadTheSameStore) {
  // Two threads share the library's store object, two have their own
  // connections; each counts its own key up and watches the others' keys
  // never go back.
  constexpr int kThreads = 4, kWrites = 150;
  CAppProfile own1(kCompany, kProduct), own2(kCompany, kProduct);
  // The first two entries are the same object, which tests its use by several threads at once; the
  // other two test separate connections to one database.
  CAppProfile* stores[kThreads] = {theReg, theReg, &own1, &own2};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CAppProfile& store = *stores[t];
      std::string mine = "T" + std::to_string(t);
      // Starts at zero like the default in GetInt, so a key whose owner hasn't written yet counts
      // as 0 and the first real value is a step up.
      DWORD seen[kThreads] = {};
      for (int i = 1; i <= kWrites; ++i) {
        if (!store.WriteInt("Threads", mine.c_str(), static_cast<DWORD>(i))) ++failures;
        // Only this thread writes the key, so it must read back exactly what it just wrote.
        if (store.GetInt("Threads", mine.c_str(), 0) != static_cast<DWORD>(i)) ++failures;
        for (int o = 0; o < kThreads; ++o) {
          DWORD v = store.GetInt("Threads", ("T" + std::to_string(o)).c_str(), 0);
          if (v < seen[o]) ++failures;
          seen[o] = v;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(theReg->GetInt("Threads", ("T" + std::to_string(t)).c_str(), 0), static_cast<DWORD>(kWrites));
}

// Child programs started by the tests below; each runs on the store of its
// parent's KVCOMM_HOME, opened by the library's own load.
constexpr int kChildWrites = 200;
// Used by the child to write and by the parent to rebuild each block for comparison, so both must
// take the size from here.
constexpr size_t kKilledBlock = 16384;

const int kShareRole = kvtest::ChildRole("store-share", [](kvtest::ChildProcess& self) {
  // Tests that a value written before the child started is visible to it. The signal is sent even
  // if this fails, so the parent isn't left waiting and learns of it from the child's result.
  // Sending it before the loop lets both processes write at the same time.
  bool ok = theReg && theReg->GetString("Shared", "FROM_PARENT_BEFORE", "") == "hello child";
  self.Signal();
  for (int i = 0; ok && i < kChildWrites; ++i)
    ok = theReg->WriteInt("Child", ("K" + std::to_string(i)).c_str(), static_cast<DWORD>(i * 3));
  return ok;
});

const int kKilledRole = kvtest::ChildRole("store-killed", [](kvtest::ChildProcess& self) {
  // Runs until the parent kills it. The block is written before LAST, so LAST = i means that
  // blocks 0 to i are complete; the other order would break the parent's check. The signal at 20
  // ensures at least that many.
  for (int i = 0; theReg; ++i) {
    std::string value = Pattern(i, kKilledBlock);
    theReg->WriteBinary("Killed", ("B" + std::to_string(i)).c_str(), value.data(), static_cast<UINT>(value.size()));
    theReg->WriteInt("Killed", "LAST", static_cast<DWORD>(i));
    if (i == 20) self.Signal();
  }
  return false;
});

const int kIniRole = kvtest::ChildRole("ini-writer", [](kvtest::ChildProcess&) {
  bool ok = theReg != nullptr;
  // Makes 200 / 5 = 40 writes, the same number the parent's test derives from kChildWrites and
  // then looks for.
  for (int i = 0; ok && i < kChildWrites / 5; ++i)
    ok = theReg->WriteStringIni("Child", ("K" + std::to_string(i)).c_str(), std::to_string(i).c_str());
  return ok;
});

TEST_F(ProfileTest, TwoProcessesShareTheStore) {
  theReg->WriteString("Shared", "FROM_PARENT_BEFORE", "hello child");
  kvtest::ChildProcess child("store-share");
  ASSERT_TRUE(child.WaitSignal());
  bool ok = true;
  for (int i = 0; i < kChildWrites; ++i)
    ok = theReg->WriteInt("Parent", ("K" + std::to_string(i)).c_str(), static_cast<DWORD>(i * 5)) && ok;
  EXPECT_TRUE(ok);
  ASSERT_TRUE(kvtest::ChildProcess::Succeeded(child.Wait()));
  // The default 999999 lies far above the largest value written, 199 * 5 = 995, so a missing key
  // can't be taken for a right one.
  for (int i = 0; i < kChildWrites; ++i) {
    std::string key = "K" + std::to_string(i);
    EXPECT_EQ(theReg->GetInt("Child", key.c_str(), 999999), static_cast<DWORD>(i * 3)) << key;
    EXPECT_EQ(theReg->GetInt("Parent", key.c_str(), 999999), static_cast<DWORD>(i * 5)) << key;
  }
}

// Two processes advancing one counter: every number is taken once.
constexpr int kCounterSteps = 150;
std::vector<DWORD> Advance(int steps) {
  std::vector<DWORD> got;
  // The limit of 100000 is far above the 300 steps of both processes together, so the counter
  // doesn't start again during the test.
  for (int i = 0; i < steps; ++i) got.push_back(theReg->NextCounter("Notify", "LASTENTRY", 100000));
  return got;
}
const int kCounterChild = kvtest::ChildRole("store-counter", [](kvtest::ChildProcess& self) {
  self.Signal();
  std::vector<DWORD> got = Advance(kCounterSteps);
  std::string text;
  // The numbers travel to the parent as one text value with a number on each line. They are stored
  // only after the counting, so the child's steps follow each other without other writes between.
  for (DWORD v : got) text += std::to_string(v) + "\n";
  return theReg->WriteString("Counter", "CHILD", text.c_str());
});

TEST_F(ProfileTest, ACounterAdvancedByTwoProcessesGivesEveryNumberOnce) {
  kvtest::ChildProcess child("store-counter");
  ASSERT_TRUE(child.WaitSignal());
  std::vector<DWORD> all = Advance(kCounterSteps);
  ASSERT_TRUE(kvtest::ChildProcess::Succeeded(child.Wait()));
  std::istringstream in(theReg->GetString("Counter", "CHILD", ""));
  for (DWORD v; in >> v;) all.push_back(v);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2u * kCounterSteps);
  // The counter starts absent, so its first number is 1, and the sorted list must read 1 to 300. A
  // number given twice or left out shifts the first mismatch to that place.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1) << "a number taken twice or skipped";
  // The cycle: after its last number comes 1.
  theReg->WriteInt("Notify", "CYCLE", 3);
  // The key holds 3 and the limit is 3, so the next number is 1. An absent counter begins at 1 as
  // well.
  EXPECT_EQ(theReg->NextCounter("Notify", "CYCLE", 3), 1u);
  EXPECT_EQ(theReg->NextCounter("Notify", "ABSENT", 3), 1u);
}

TEST_F(ProfileTest, AKilledWriterLeavesEveryValueWholeOrAbsent) {
  kvtest::ChildProcess writer("store-killed");
  ASSERT_TRUE(writer.WaitSignal());
  usleep(20000);  // let it be somewhere in the middle of further writes
  // Death by signal proves that the child was still in its loop and hadn't ended by itself.
  ASSERT_TRUE(WIFSIGNALED(writer.Kill()));

  CAppProfile store(kCompany, kProduct);
  DWORD last = store.GetInt("Killed", "LAST", 0xFFFFFFFFu);
  ASSERT_GE(last, 20u);
  // The default for an absent LAST is larger than 20 and would pass the check above, so it has to
  // be ruled out separately.
  ASSERT_NE(last, 0xFFFFFFFFu);
  // Every block up to the last counted one is whole; the one after it may
  // or may not have made it, and then whole too.
  for (DWORD i = 0; i <= last + 1; ++i) {
    std::string got = ReadBinary(store, "Killed", ("B" + std::to_string(i)).c_str());
    // The child can die after writing a block but before counting it in LAST. So only block last +
    // 1 may be absent; if it is there, it goes through the same checks as the others.
    if (i == last + 1 && got == "<absent>") continue;
    ASSERT_EQ(got.size(), kKilledBlock) << i;
    // Compared inside ASSERT_TRUE so that a failure prints the block's number and not two blocks
    // of 16384 bytes.
    ASSERT_TRUE(got == Pattern(static_cast<int>(i), kKilledBlock)) << "block " << i << " is not whole";
  }
  // The killed process must not leave a lock behind that keeps later writers out.
  EXPECT_TRUE(store.WriteInt("Killed", "AFTER", 1));
  EXPECT_EQ(store.GetInt("Killed", "AFTER", 0), 1u);
}

TEST_F(ProfileTest, RepointingSwitchesStoresAndRegLockHoldsReadersOff) {
  theReg->WriteString("Notify", "WHO", "manager");
  std::string managerDb = theReg->GetDatabasePath();
  // This thread goes on reading and writing through theReg while it holds the lock, so the lock
  // must let its owner in again and stop only other threads.
  theReg->RegLock();
  theReg->SetRegistryKey(kCompany, "DAZAzavod");
  EXPECT_NE(theReg->GetDatabasePath(), managerDb);
  EXPECT_EQ(theReg->GetString("Notify", "WHO", "none"), "none");
  theReg->WriteString("Notify", "WHO", "notifier");
  // A reader started while the store points elsewhere must wait for the
  // unlock and then see the store pointed back.
  std::string seen;
  std::thread reader([&] { seen = theReg->GetString("Notify", "WHO", "none"); });
  // Gives the reader time to reach the lock. If it starts later the test still passes, but then it
  // doesn't show the waiting. A reader that didn't wait would get "notifier".
  usleep(20000);
  // Has to come before RegUnlock; the other way round the reader could get in while the store
  // still points to the other database.
  theReg->SetRegistryKey(kCompany, kProduct);
  theReg->RegUnlock();
  reader.join();
  EXPECT_EQ(seen, "manager");
  EXPECT_EQ(theReg->GetDatabasePath(), managerDb);

  // A fresh object on the other product finds the value, so the write above really went to that
  // database.
  CAppProfile notifier(kCompany, "DAZAzavod");
  EXPECT_EQ(notifier.GetString("Notify", "WHO", "none"), "notifier");
}

TEST_F(ProfileTest, StoreFilesStayInsideTheProductFolder) {
  CAppProfile odd("../../escape", "a/../b");
  ASSERT_TRUE(odd.WriteInt("S", "K", 5));
  std::string db = odd.GetDatabasePath();
  // The slash belongs to the compared prefix, so a neighbouring folder whose name merely begins
  // like the home folder wouldn't pass.
  EXPECT_EQ(db.compare(0, home().path().size() + 1, home().path() + "/"), 0) << db;
  EXPECT_EQ(db.find("/../"), std::string::npos) << db;
  struct stat st;
  EXPECT_EQ(stat(db.c_str(), &st), 0);
  std::string mine = theReg->GetDatabasePath();
  EXPECT_EQ(mine.compare(0, home().path().size() + 1, home().path() + "/"), 0) << mine;
}

TEST_F(ProfileTest, AnUnusableFolderGivesDefaultsAndFailedWrites) {
  // The product folder names a file: nothing can be created below it.
  std::string blocker = home().Join("blocker");
  ASSERT_TRUE(kvtest::WriteFile(blocker, "x"));
  setenv("KVCOMM_HOME", blocker.c_str(), 1);
  // The variable is set back before the first call on this store, and the calls must fail all the
  // same. The folder is therefore fixed while the object is constructed, which must happen between
  // the two setenv calls.
  CAppProfile store(kCompany, kProduct);
  setenv("KVCOMM_HOME", home().path().c_str(), 1);
  EXPECT_FALSE(store.WriteInt("S", "K", 1));
  EXPECT_EQ(store.GetInt("S", "K", 77), 77u);
  EXPECT_EQ(store.GetString("S", "K", "def"), "def");
  EXPECT_FALSE(store.WriteStringIni("S", "K", "v"));
  EXPECT_EQ(store.GetStringIni("S", "K", "def"), "def");
}

// ---------------------------------------------------------------------------
// The initialisation file
// ---------------------------------------------------------------------------
TEST_F(ProfileTest, IniValuesRoundTripAndTheFileStaysReadable) {
  ASSERT_TRUE(theReg->WriteStringIni("KVCommBatch", "BatchName", "/home/me/batch 1.txt"));
  ASSERT_TRUE(theReg->WriteStringIni("KVCommBatch", "BatchDone", ""));
  ASSERT_TRUE(theReg->WriteStringIni("Other", "Key", "  spaced  "));
  // Replaces the value in its old place. The file text below keeps the spelling and order of the
  // first write, and no second section or key appears.
  ASSERT_TRUE(theReg->WriteStringIni("kvcommbatch", "batchname", "/second.txt"));  // names ignore case

  EXPECT_EQ(theReg->GetStringIni("KVCommBatch", "BatchName", "def"), "/second.txt");
  // An empty value is stored and differs from an absent one, which would give "def".
  EXPECT_EQ(theReg->GetStringIni("KVCommBatch", "BatchDone", "def"), "");
  EXPECT_EQ(theReg->GetStringIni("Other", "Key", "def"), "  spaced  ");
  EXPECT_EQ(theReg->GetStringIni("Other", "BatchName", "def"), "def");
  EXPECT_EQ(kvtest::ReadFile(theReg->GetIniPath()),
            "[KVCommBatch]\nBatchName=/second.txt\nBatchDone=\n\n[Other]\nKey=  spaced  \n");

  // A value that would break the file's lines is refused; no value removes.
  EXPECT_FALSE(theReg->WriteStringIni("Other", "Key", "two\nlines"));
  // A "]" would end the section's header early, and a "=" in a key would move the border between
  // key and value, so both names are refused.
  EXPECT_FALSE(theReg->WriteStringIni("Bad]Section", "Key", "v"));
  EXPECT_FALSE(theReg->WriteStringIni("Other", "K=ey", "v"));
  EXPECT_TRUE(theReg->WriteStringIni("Other", "Key", nullptr));
  EXPECT_EQ(theReg->GetStringIni("Other", "Key", "def"), "def");

  // The store itself is not touched, and no temporary file is left.
  EXPECT_EQ(theReg->GetString("KVCommBatch", "BatchName", "none"), "none");
  std::string folder = theReg->GetIniPath().substr(0, theReg->GetIniPath().rfind('/'));
  std::string listing;
  DIR* dir = opendir(folder.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // Looks for names with something after ".ini.". The initialisation file itself ends in ".ini"
    // and doesn't match; the lock file does, but it may stay, so it is left out.
    if (name.find(".ini.") != std::string::npos && name != std::string(kProduct) + ".ini.lock") listing += name + " ";
  }
  closedir(dir);
  EXPECT_EQ(listing, "") << "temporary files left";
}

TEST_F(ProfileTest, IniWritersOfTwoProcessesDoNotLoseEachOthersValues) {
  constexpr int kWrites = kChildWrites / 5;
  // The child sends no signal and the parent starts writing at once. Both change the same file, so
  // a writer that put back an older reading of it would drop the other's keys, which then read as
  // "lost".
  kvtest::ChildProcess child("ini-writer");
  bool ok = true;
  for (int i = 0; i < kWrites; ++i)
    ok = theReg->WriteStringIni("Parent", ("K" + std::to_string(i)).c_str(), std::to_string(i).c_str()) && ok;
  EXPECT_TRUE(ok);
  ASSERT_TRUE(kvtest::ChildProcess::Succeeded(child.Wait()));
  for (int i = 0; i < kWrites; ++i) {
    std::string key = "K" + std::to_string(i);
    EXPECT_EQ(theReg->GetStringIni("Child", key.c_str(), "lost"), std::to_string(i));
    EXPECT_EQ(theReg->GetStringIni("Parent", key.c_str(), "lost"), std::to_string(i));
  }
}

}  // namespace
