// kvcomm on a settings store that cannot be used as it should: the fault is
// one error line with the store's path, a value that is set is never
// called "not set" because the store failed, and --device that cannot be
// written is refused rather than silently ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/kvcomm_process.h"
#include "support/own_device.h"
#include "support/spawn_home.h"
#include "support/tempdir.h"

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class KvcommStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755)); }

  std::string Home(const std::string& name) const { return dir_.Join(name); }
  static std::string Db(const std::string& home) { return home + "/Vantrel Devudir Inc./KVComm Manager.db"; }

  // Runs kvcomm on the store in home; asNobody gives up root first (root may
  // write any file).
  Result Kv(const std::string& home, const std::vector<std::string>& args, bool asNobody = false) {
    const std::string outFile = dir_.Join("out.txt"), errFile = dir_.Join("err.txt");
    std::vector<std::string> argv = {KVCOMM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    pid_t pid = kvtest::SpawnWithHome(argv, home, out, err, asNobody);
    close(out);
    close(err);
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    r.out = kvtest::ReadFile(outFile);
    r.err = kvtest::ReadFile(errFile);
    return r;
  }

  // A store with Settings/LOGENABLE set to 1.
  std::string StoreWithAValue(const std::string& name) {
    const std::string home = Home(name);
    Result r = Kv(home, {"settings", "set", "Settings", "LOGENABLE", "1"});
    EXPECT_EQ(0, r.status) << r.err;
    return home;
  }

 private:
  kvtest::TempDir dir_;
};

TEST_F(KvcommStore, ADamagedStoreIsOneLineWithItsPathAndNoValueIsCalledNotSet) {
  const std::string home = StoreWithAValue("damaged");
  ASSERT_TRUE(kvtest::WriteFile(Db(home), "garbage, not a database\n"));
  const Result r = Kv(home, {"settings", "get", "Settings", "LOGENABLE"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Count(r.err, "settings store \"" + Db(home) + "\" is damaged")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("not set")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cannot read Settings LOGENABLE")) << r.err;
}

TEST_F(KvcommStore, AHomeThatIsAFileIsNamed) {
  const std::string file = Home("a-file");
  ASSERT_TRUE(kvtest::WriteFile(file, "x"));
  const Result r = Kv(file, {"settings", "get", "Settings", "LOGENABLE"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Count(r.err, "\"" + file + "\" is not a directory")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("not set")) << r.err;
}

// A store that may only be read gives its values; writing is refused aloud,
// and so is a --device that cannot be stored.
TEST_F(KvcommStore, AReadOnlyStoreIsReadAndWritesAreRefusedAloud) {
  const std::string home = StoreWithAValue("readonly");
  const std::string folder = home + "/Vantrel Devudir Inc.";
  ASSERT_EQ(0, chmod(home.c_str(), 0755));
  ASSERT_EQ(0, chmod(Db(home).c_str(), 0444));
  ASSERT_EQ(0, chmod(folder.c_str(), 0555));
  const std::string fault = "settings store \"" + Db(home) + "\" is read-only";

  Result r = Kv(home, {"settings", "get", "Settings", "LOGENABLE"}, true);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("1\n", r.out);
  EXPECT_EQ(1u, Count(r.err, fault)) << r.err;

  r = Kv(home, {"settings", "set", "Settings", "LOGENABLE", "0"}, true);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1u, Count(r.err, fault)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("cannot write Settings LOGENABLE")) << r.err;

  // --device holds for the run without writing the store: the device is
  // checked (and here refused) as on a writable store.
  const std::string null = kvtest::MakeNonTerminal(home + ".null");
  r = Kv(home, {"--device", null, "seek"}, true);
  EXPECT_EQ(5, r.status);
  EXPECT_NE(std::string::npos, r.err.find("kvcomm: " + null + " (COM1): not a terminal device")) << r.err;
  chmod(folder.c_str(), 0755);
}

// The private folder of a run that was killed (kill -9) goes at the next
// run; one of a living run, or of another name, stays.
TEST(KvcommTempFolders, AKilledRunsFolderGoesAtTheNextStart) {
  kvtest::TempDir home, tmp;
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string stale = tmp.Join("kvcomm-" + std::to_string(gone) + "-abcdef");
  const std::string living = tmp.Join("kvcomm-1-abcdef");
  const std::string other = tmp.Join("kvcomm-demo-" + std::to_string(gone) + "-abcdef");
  for (const std::string& f : {stale, living, other}) {
    ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
    ASSERT_TRUE(kvtest::WriteFile(f + "/held", "x"));
  }
  ASSERT_TRUE(kvtest::WriteFile(tmp.Join("a.txt"), "a"));
  // The download fails at the port; its private folder was made first.
  kvtest::Process p(
      {"--port", "COM9", "--device", tmp.Join("no-such-tty"), "download", tmp.Join("a.txt"), "A::\\A.TXT"}, home.path(),
      {"TMPDIR=" + tmp.path()});
  const kvtest::Result r = p.Wait(60000);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(access(stale.c_str(), F_OK) == 0) << r.err;
  EXPECT_TRUE(access(living.c_str(), F_OK) == 0);
  EXPECT_TRUE(access(other.c_str(), F_OK) == 0);
}

}  // namespace
