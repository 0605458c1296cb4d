// PC files under hostile or unusual conditions: upload destinations that are
// not plain files (devices, FIFOs, directories, links), an upload killed
// with SIGKILL, download sources that are not regular files, and the long
// file names of WinCE portables in the length query.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "platform/pcfile.h"
#include "platform/support.h"
#include "support/ptypair.h"
#include "support/spawn_home.h"
#include "support/tempdir.h"
#include "support/transfer_files.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

DirectRun Upload(TransferRig& rig, const char* source, const std::string& destination, const char* options) {
  return RunOnChannel(
      rig.cps, [&](TAG_CMUCHANNEL* ch) { return _UploadFileKV510_v2(ch, source, destination.c_str(), options); });
}

// Runs call on a thread of its own; a call still blocked after a generous
// time is released by release() (which opens the FIFO it waits on) so that
// the test fails instead of hanging. Whether the call came back by itself.
template <typename Call>
bool ReturnsWithoutBlocking(Call call, const std::function<void()>& release) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  release();
  done.wait();
  return false;
}

// Opens the FIFO at path from the other side, without waiting, and keeps it
// open briefly so that a blocked open of the library returns.
void ReleaseFifo(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_NONBLOCK);
  usleep(200000);
  if (fd >= 0) close(fd);
}

// A device of the test's own, for the cases about devices: the slave of a
// pseudo-terminal that the test holds (never a device of the machine, which
// a fault could replace for everyone).
const std::string& OwnDevice() {
  static kvtest::PtyPair* pty = new kvtest::PtyPair;
  return pty->slavePath();
}

// ---------------------------------------------------------------------------
// Upload destinations
// ---------------------------------------------------------------------------
struct RefusedDestination {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* reason;
};

const RefusedDestination kRefusedDestinations[] = {
    {"Fifo", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }, "it is a FIFO, not a regular file"},
    {"LinkToADevice", [](const std::string& p) { ASSERT_EQ(0, symlink(OwnDevice().c_str(), p.c_str())); },
     "it is a device, not a regular file"},
    {"Directory", [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); },
     "it is a directory, not a regular file"},
    {"LinkToNothing", [](const std::string& p) { ASSERT_EQ(0, symlink("missing-target", p.c_str())); },
     "it is a symbolic link to a missing file"},
};

class UploadDestinationRefused : public ::testing::TestWithParam<RefusedDestination> {};

// Refused before the transfer starts, with the reason; the special file is
// left as it was (a link stays a link, a FIFO a FIFO).
TEST_P(UploadDestinationRefused, BeforeAnythingIsReceived) {
  const RefusedDestination& c = GetParam();
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("DATA.BIN"), RandomBytes(700, 41));
  const std::string destination = rig.Pc("DATA.BIN");
  c.make(destination);
  struct stat before;
  ASSERT_EQ(0, lstat(destination.c_str(), &before));

  DirectRun run;
  ASSERT_TRUE(ReturnsWithoutBlocking([&] { run = Upload(rig, "A::\\DATA.BIN", destination, "OVERWRITE"); },
                                     [&] { ReleaseFifo(destination, O_RDONLY); }))
      << "the upload blocked on the destination";
  EXPECT_EQ(0, run.result);
  EXPECT_THAT(rig.host.Errors(), Contains("Create/open destination file \"" + destination + "\" failed: " + c.reason));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd U"));
  struct stat after;
  ASSERT_EQ(0, lstat(destination.c_str(), &after));
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UploadDestinationRefused, ::testing::ValuesIn(kRefusedDestinations),
                         [](const auto& info) { return std::string(info.param.name); });

// A link is written through: the target gets the data and the link stays.
// A file with a second hard link is written in place, so both names see the
// new data. A replaced file keeps its mode and (for root) its owner.
TEST(UploadDestination, LinksAreKeptAndAReplacedFileKeepsModeAndOwner) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  const Bytes data = RandomBytes(3000, 42);
  WriteBytes(rig.Disk("DATA.BIN"), data);

  const std::string target = rig.Pc("target.bin"), link = rig.Pc("link.bin");
  WriteBytes(target, TextBytes("old"));
  ASSERT_EQ(0, symlink("target.bin", link.c_str()));
  EXPECT_EQ(1, Upload(rig, "A::\\DATA.BIN", link, "OVERWRITE").result) << Join(rig.host.Errors());
  struct stat st;
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadBytes(target), data);

  const std::string first = rig.Pc("first.bin"), second = rig.Pc("second.bin");
  WriteBytes(first, TextBytes("old content, longer than nothing"));
  ASSERT_EQ(0, ::link(first.c_str(), second.c_str()));
  EXPECT_EQ(1, Upload(rig, "A::\\DATA.BIN", first, "OVERWRITE").result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(first), data);
  EXPECT_EQ(ReadBytes(second), data);

  const std::string kept = rig.Pc("kept.bin");
  WriteBytes(kept, TextBytes("old"));
  ASSERT_EQ(0, chmod(kept.c_str(), 0640));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(0, chown(kept.c_str(), 65534, 65534));
  }
  EXPECT_EQ(1, Upload(rig, "A::\\DATA.BIN", kept, "OVERWRITE").result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(kept), data);
  ASSERT_EQ(0, stat(kept.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
  }
  // Nothing but the files themselves is left in the folder.
  EXPECT_EQ(DirEntries(rig.pc),
            (std::vector<std::string>{"first.bin", "kept.bin", "link.bin", "second.bin", "target.bin"}));
}

// The destination is looked at again once the data are there: a FIFO made
// there meanwhile is not replaced.
TEST(UploadDestination, ASpecialFileMadeDuringTheTransferIsNotReplaced) {
  TransferRig rig;
  ASSERT_TRUE(rig.Start(Paced(kvsim::Config{}))) << Join(rig.host.Errors());
  WriteBytes(rig.Disk("DATA.BIN"), RandomBytes(8000, 46));
  const std::string destination = rig.Pc("DATA.BIN");
  OnTranscript fifo(rig.Sim(), "cmd Y", 3, [&] { mkfifo(destination.c_str(), 0600); });
  DirectRun run = Upload(rig, "A::\\DATA.BIN", destination, nullptr);
  ASSERT_TRUE(fifo.Join());
  EXPECT_EQ(0, run.result);
  EXPECT_THAT(rig.host.Errors(), Contains("Create/open destination file \"" + destination +
                                          "\" failed: it is a FIFO, not a regular file"));
  struct stat st;
  ASSERT_EQ(0, lstat(destination.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_THAT(DirEntries(rig.temp), IsEmpty());
}

// ---------------------------------------------------------------------------
// An upload killed with SIGKILL
// ---------------------------------------------------------------------------
// The destination never appears before the data are complete, and the
// next start removes the killed process's temporary file, but not the
// files of a live process.
// A staging name left beside a destination by a process that died goes
// the next time that destination is stored; one of a living process stays.
TEST(UploadDestination, AStagingNameOfADeadProcessGoesAtTheNextStore) {
  TempDir dir;
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string stale = dir.Join(".x.dat." + std::to_string(gone) + "-abcdef");
  const std::string living = dir.Join(".x.dat.1-abcdef");  // process 1 is alive
  const std::string other = dir.Join(".y.dat." + std::to_string(gone) + "-abcdef");
  for (const std::string& f : {stale, living, other}) ASSERT_TRUE(WriteFile(f, "part"));
  ASSERT_TRUE(WriteFile(dir.Join("src"), "new"));
  kv::PcDestination d;
  std::string reason;
  ASSERT_TRUE(kv::CheckDestination(dir.Join("x.dat"), &d, &reason)) << reason;
  ASSERT_TRUE(kv::StoreCopy(dir.Join("src").c_str(), d));
  EXPECT_EQ(ReadFile(dir.Join("x.dat")), "new");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(living));
  EXPECT_TRUE(std::filesystem::exists(other)) << "another destination's staging name is left to it";
}

TEST(UploadKilled, LeavesNoDestinationAndItsTemporaryFileGoesAtTheNextStart) {
  SimHost host;
  const std::string disk = host.MakeDir("disk"), pc = host.MakeDir("pc"), temp = host.MakeDir("temp");
  theReg->WriteString("Settings", "TEMPDIR", temp.c_str());
  kvsim::Config cfg = Paced(kvsim::Config{});
  cfg.disk_dir = disk;
  const std::string port = host.AddPortable(cfg);
  WriteBytes(disk + "/DATA.BIN", RandomBytes(200000, 43));
  const std::string destination = pc + "/DATA.BIN";

  const pid_t child = SpawnWithHome({KVCOMM_BIN, "--port", port, "upload", "A::\\DATA.BIN", destination}, host.Dir());
  ASSERT_GT(child, 0);
  const bool receiving = host.Sim(port).WaitFor([&](const auto& t) { return CountFromHost(t, "cmd Y") >= 3; }, 60000);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(receiving) << "the upload did not start";

  EXPECT_FALSE(fs::exists(destination)) << "a destination appeared before its data were complete";
  const std::vector<std::string> left = DirEntries(temp);
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(0u, left[0].rfind("pul" + std::to_string(child) + "-", 0)) << left[0];

  // Files of a live process: this one's own, and one whose process looks
  // gone but which a process (in another pid namespace, say) holds locked.
  const std::string mine = _GetTempFileName("pul");
  ASSERT_FALSE(mine.empty());
  const std::string held = temp + "/pul999999999-abcdef";
  WriteBytes(held, TextBytes("in use"));
  int heldFd = open(held.c_str(), O_RDONLY);
  ASSERT_EQ(0, flock(heldFd, LOCK_SH));
  const std::string other = temp + "/pulled-data.txt";  // not a name of ours
  WriteBytes(other, TextBytes("keep"));
  // An unlocked file of a live process (the test's parent) is its own.
  const std::string live = temp + "/pul" + std::to_string(getppid()) + "-ghijkl";
  WriteBytes(live, TextBytes("staging"));

  host.ReloadLibrary();
  close(heldFd);
  std::vector<std::string> kept = {fs::path(held).filename(), fs::path(mine).filename(), fs::path(live).filename(),
                                   "pulled-data.txt"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(DirEntries(temp), kept);
}

// ---------------------------------------------------------------------------
// Download sources that are not regular files
// ---------------------------------------------------------------------------
struct RefusedSource {
  const char* name;
  std::function<std::string(TransferRig&)> make;  // the source's path
  const char* reason;
};

const RefusedSource kRefusedSources[] = {
    {"Directory", [](TransferRig& r) { return r.pc; }, "it is a directory, not a regular file"},
    {"Device", [](TransferRig&) { return OwnDevice(); }, "it is a device, not a regular file"},
    {"Fifo",
     [](TransferRig& r) {
       const std::string p = r.Pc("pipe");
       EXPECT_EQ(0, mkfifo(p.c_str(), 0600));
       return p;
     },
     "it is a FIFO, not a regular file"},
    {"Missing", [](TransferRig& r) { return r.Pc("NONE.DAT"); }, "No such file or directory"},
};

class DownloadSourceRefused : public ::testing::TestWithParam<RefusedSource> {};

// Refused at the call, naming the file and the reason; nothing queued. The
// download routine itself (as a batch calls it) refuses it the same way.
TEST_P(DownloadSourceRefused, AtTheCallWithTheReason) {
  const RefusedSource& c = GetParam();
  TransferRig rig;
  ASSERT_TRUE(rig.Start()) << Join(rig.host.Errors());
  const std::string source = c.make(rig);
  HostDialogs dialogs;
  int queued = -1;
  ASSERT_TRUE(
      ReturnsWithoutBlocking([&] { queued = DownloadFile(rig.cps, source.c_str(), "A::\\DATA.BIN", nullptr, nullptr); },
                             [&] { ReleaseFifo(source, O_WRONLY); }))
      << "DownloadFile blocked on the source";
  EXPECT_EQ(0, queued);
  EXPECT_EQ(0, GetTasksNum(rig.cps));
  const std::string error = "Open source file \"" + source + "\" failed: " + c.reason;
  EXPECT_TRUE(rig.host.WaitForCode(KVN_ERROR, 5000, error)) << Join(rig.host.Errors());
  ASSERT_EQ(1u, dialogs.Boxes().size());
  EXPECT_EQ("Open source file failed!\t", dialogs.Boxes()[0].first);

  DirectRun run;
  ASSERT_TRUE(ReturnsWithoutBlocking(
      [&] {
        run = RunOnChannel(rig.cps, [&](TAG_CMUCHANNEL* ch) {
          return _DownloadFileKV510_v2(ch, source.c_str(), "A::\\DATA.BIN", nullptr);
        });
      },
      [&] { ReleaseFifo(source, O_WRONLY); }))
      << "the download blocked on the source";
  EXPECT_EQ(0, run.result);
  EXPECT_THAT(rig.host.Errors(), Contains("Open file failed: \"" + source + "\""));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd L"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DownloadSourceRefused, ::testing::ValuesIn(kRefusedSources),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// WinCE long file names
// ---------------------------------------------------------------------------
// The length query takes the WinCE path of a long name: the overwrite
// question comes, "UPDATE" skips an equal file, and the upload finds it.
TEST(WinCELongNames, LengthQueryFindsTheFile) {
  TransferRig rig;
  kvsim::Config cfg;
  cfg.model = "WinCE";
  ASSERT_TRUE(rig.Start(cfg)) << Join(rig.host.Errors());
  const char* portable = "A::\\My Documents\\orders-2024.csv";
  const Bytes onPortable = RandomBytes(900, 44), other = RandomBytes(900, 45);
  WriteBytes(rig.Disk("My Documents/orders-2024.csv"), onPortable);
  const std::string same = rig.Pc("same.csv"), differs = rig.Pc("differs.csv");
  WriteBytes(same, onPortable);
  WriteBytes(differs, other);

  HostDialogs dialogs(IDNO);
  DirectRun run = RunOnChannel(
      rig.cps, [&](TAG_CMUCHANNEL* ch) { return _DownloadFileKV510_v2(ch, differs.c_str(), portable, nullptr); });
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  ASSERT_EQ(1u, dialogs.Boxes().size());
  EXPECT_THAT(dialogs.Boxes()[0].first, HasSubstr("already exists in the portable"));
  EXPECT_THAT(rig.host.Reports(), Contains("Skip the download, not overwrite the existing file"));

  run = RunOnChannel(rig.cps,
                     [&](TAG_CMUCHANNEL* ch) { return _DownloadFileKV510_v2(ch, same.c_str(), portable, "UPDATE"); });
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_THAT(rig.host.Reports(), Contains("File already exists in the portable"));
  EXPECT_EQ(0, CountFromHost(rig.Sim(), "cmd L"));
  EXPECT_EQ(ReadBytes(rig.Disk("My Documents/orders-2024.csv")), onPortable);

  const std::string fetched = rig.Pc("fetched.csv");
  run = Upload(rig, portable, fetched, nullptr);
  EXPECT_EQ(1, run.result) << Join(rig.host.Errors());
  EXPECT_EQ(ReadBytes(fetched), onPortable);
}

}  // namespace
}  // namespace kvtest
