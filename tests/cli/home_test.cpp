// Where the library and kvcomm write: a program that names its folder
// (KVCOMM_HOME, the re-load, kvcomm --home) leaves the default folders
// alone. Each case runs a program with HOME and the XDG folders pointed at
// an empty temporary tree (also its working directory) and finds that tree
// empty afterwards; kvcomm also leaves a default store and log that are
// already there as they were.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvsim.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The default folders of a user, all inside one temporary tree.
class DefaultTree {
 public:
  DefaultTree() { fs::create_directories(Cwd()); }
  std::string Cwd() const { return dir_.Join("cwd"); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  // HOME, the XDG folders and KVCOMM_HOME (when home is not empty) for a
  // program; the rest of this environment without KVCOMM_ and XDG_ names.
  std::vector<std::string> Environment(const std::string& home) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "KVCOMM_", 7) != 0 && strncmp(*e, "XDG_", 4) != 0 && strncmp(*e, "HOME=", 5) != 0)
        env.push_back(*e);
    env.push_back("HOME=" + dir_.Join("home"));
    env.push_back("XDG_CONFIG_HOME=" + dir_.Join("config"));
    env.push_back("XDG_STATE_HOME=" + dir_.Join("state"));
    env.push_back("XDG_DATA_HOME=" + dir_.Join("data"));
    env.push_back("XDG_CACHE_HOME=" + dir_.Join("cache"));
    if (!home.empty()) env.push_back("KVCOMM_HOME=" + home);
    return env;
  }
  // Everything in the tree but the empty working directory.
  std::vector<std::string> Written() const {
    std::vector<std::string> found;
    for (const auto& [path, state] : Snapshot()) found.push_back(path);
    return found;
  }
  // Every path of the tree but the working directory, with the size, the
  // modification time and a hash of the contents of its files.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path() == Cwd()) continue;
      std::string& state = found[e.path().string()];
      if (e.is_regular_file())
        state = std::to_string(e.file_size()) + " bytes, time " +
                std::to_string(e.last_write_time().time_since_epoch().count()) + ", hash " +
                std::to_string(std::hash<std::string>()(kvtest::ReadFile(e.path().string())));
    }
    return found;
  }

 private:
  kvtest::TempDir dir_{"kvdefault"};
};

// Runs argv in cwd with env; the exit status (-1 when it did not exit) and
// its standard output.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
               std::string* out) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(pipeFds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LibraryHome, ProgramsThatNameTheirFolderWriteOnlyThere) {
  // mode, and whether KVCOMM_HOME is set from the start or by the program.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"use", true}, {"sethome", false}, {"reload", false}, {"threads", false}};
  for (const auto& [mode, fromStart] : cases) {
    DefaultTree tree;
    kvtest::TempDir home("kvhome");
    std::vector<std::string> argv = {KVLOAD_PROBE_BIN, mode};
    if (!fromStart) argv.push_back(home.path());
    std::string out;
    EXPECT_EQ(RunProgram(argv, tree.Environment(fromStart ? home.path() : ""), tree.Cwd(), &out), 0) << mode;
    EXPECT_EQ(out.compare(0, home.path().size(), home.path()), 0) << mode << ": " << out;
    EXPECT_TRUE(fs::exists(home.Join("$kvcomm.com1.log"))) << mode;
    EXPECT_NE(kvtest::ReadFile(home.Join("$kvcomm.log")).find("written by the probe"), std::string::npos) << mode;
    EXPECT_EQ(tree.Written(), std::vector<std::string>()) << mode;
  }
}

TEST(LibraryHome, LoadingTheLibraryWritesNothing) {
  // A program that only looks at theReg and _gLog opens no store or log.
  DefaultTree tree;
  std::string out;
  EXPECT_EQ(RunProgram({KVLOAD_PROBE_BIN, "pointer"}, tree.Environment(""), tree.Cwd(), &out), 0);
  EXPECT_EQ(tree.Written(), std::vector<std::string>());
  // The one that uses them, in the same environment, writes in the tree:
  // these are the default folders.
  out.clear();
  EXPECT_EQ(RunProgram({KVLOAD_PROBE_BIN, "use"}, tree.Environment(""), tree.Cwd(), &out), 0);
  EXPECT_EQ(out.rfind(tree.Join("config/kvcomm/"), 0), 0u) << out;
  EXPECT_NE(tree.Written(), std::vector<std::string>());
}

TEST(LibraryHome, AHomeThatIsMissingIsNotMade) {
  // No KVCOMM_HOME, no XDG folders, and HOME names a directory that does
  // not exist: the store cannot be opened, and nothing is made for it.
  DefaultTree tree;
  std::vector<std::string> env;
  for (const std::string& e : tree.Environment(""))
    if (e.compare(0, 4, "XDG_") != 0) env.push_back(e);
  std::string out;
  EXPECT_EQ(RunProgram({KVLOAD_PROBE_BIN, "use"}, env, tree.Cwd(), &out), 4);  // the write fails
  EXPECT_EQ(tree.Written(), std::vector<std::string>());
}

TEST(KvcommHome, WritesOnlyInItsHome) {
  DefaultTree tree;
  kvtest::TempDir home("kvhome");
  kvtest::TempDir disk("kvdisk");
  kvtest::TempDir other("kvother");  // a KVCOMM_HOME that --home overrides
  kvtest::WriteFile(disk.Join("ORDERS.DAT"), "1;2;3\r\n");
  kvsim::Config cfg;
  cfg.disk_dir = disk.path();
  kvsim::Simulator sim(cfg);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;

  const std::vector<std::vector<std::string>> runs = {
      {"settings", "list"},
      {"settings", "set", "AutoSeek\\COM1", "FASTESTSPEED_ENABLE", "0"},
      {"--log", "--device", sim.SlavePath(), "dir"},
  };
  for (const auto& [envHome, label] : {std::pair<std::string, const char*>{"", "no KVCOMM_HOME"},
                                       std::pair<std::string, const char*>{other.path(), "another KVCOMM_HOME"}}) {
    for (const auto& args : runs) {
      std::vector<std::string> argv = {KVCOMM_BIN, "--home", home.path()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::string out;
      EXPECT_EQ(RunProgram(argv, tree.Environment(envHome), tree.Cwd(), &out), 0) << label << ": " << args.back();
    }
    EXPECT_EQ(tree.Written(), std::vector<std::string>()) << label;
    EXPECT_TRUE(fs::is_empty(other.path())) << label;
  }
  EXPECT_TRUE(fs::exists(home.Join("Vantrel Devudir Inc./KVComm Manager.db")));
  EXPECT_NE(kvtest::ReadFile(home.Join("$kvcomm.com1.log")), "");

  // A default store and log that a host of the library has made stay as they
  // were, contents and modification times, through kvcomm --home.
  std::string out;
  ASSERT_EQ(RunProgram({KVLOAD_PROBE_BIN, "use"}, tree.Environment(""), tree.Cwd(), &out), 0);
  const auto before = tree.Snapshot();
  ASSERT_NE(before.size(), 0u);
  for (const auto& args : runs) {
    std::vector<std::string> argv = {KVCOMM_BIN, "--home", home.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunProgram(argv, tree.Environment(""), tree.Cwd(), &out), 0) << args.back();
  }
  EXPECT_EQ(tree.Snapshot(), before);
}

}  // namespace
