// Directory listings of the simulated portables of each family: the real
// library on a pseudo-terminal against the simulator, with the portable's
// disk in a directory of the test.
#include "families/common/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/tasks.h"
#include "engine/families.h"
#include "engine/operations.h"
#include "kvsim.h"
#include "platform/support.h"
#include "support/hostrecorder.h"
#include "support/library_env.h"
#include "support/listing_line.h"
#include "support/simhost.h"
#include "support/tempdir.h"

namespace {

using kvtest::LineChannel;

// Checks which notes, in which order, a directory listing gives the host, and what goes out to the
// portable for them. ListingSim calls a family's listing function directly on an open line; a test
// fills in cfg before Start() and passes later changes on with SetConfig(). ListingCut builds on
// it and breaks the exchange part way. ListingTask goes through the task queue and its worker
// instead, with a send handler that copies the records into entries under a mutex.
class ListingSim : public kvtest::LibraryTest {
 protected:
  // A simulator of model with its RAM disk in disk/ (and ROM in rom/).
  void Start(const char* model, int modelId, const char* path = "A::\\") {
    cfg.model = model;
    cfg.disk_dir = Dir("disk");
    sim = std::make_unique<kvsim::Simulator>(cfg);
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    line = std::make_unique<LineChannel>(sim->SlavePath(), modelId, path);
    ASSERT_TRUE(line->Open()) << kvtest::Join(line->Texts(KVN_ERROR));
    // The listing functions are given only the channel and find the folder in this field. A test
    // that lists a second folder rewrites it before the next call.
    snprintf(line->ch()->szPortable, sizeof line->ch()->szPortable, "%s", path);
  }
  void TearDown() override {
    // The line goes first, since it is open on the simulator's pseudo-terminal.
    line.reset();
    sim.reset();
    kvtest::LibraryTest::TearDown();
  }
  // A folder below the test's directory, with its parents.
  std::string Dir(const std::string& name) {
    // Makes each parent in turn: for disk/FORMS first disk, then, after the loop, the folder
    // itself. The results of mkdir are not looked at because a folder may exist already;
    // Dir("disk") is called by some tests and again by Start().
    for (size_t slash = 0; (slash = name.find('/', slash + 1)) != std::string::npos;)
      mkdir(home().Join(name.substr(0, slash)).c_str(), 0755);
    std::string d = home().Join(name);
    mkdir(d.c_str(), 0755);
    return d;
  }
  void File(const std::string& dir, const std::string& name, size_t size) {
    ASSERT_TRUE(kvtest::WriteFile(dir + "/" + name, std::string(size, 'x')));
  }
  // Commands of one code the simulator received, with their data.
  std::vector<std::string> Requests(const std::string& code) {
    std::vector<std::string> out;
    // The transcript holds both directions. The result keeps the order of sending, so front() and
    // back() are the first and last request of that code.
    for (const auto& e : sim->Transcript()) {
      if (!e.from_host) continue;
      std::string c, data;
      kvtest::ParseHostFrame(std::string(e.bytes.begin(), e.bytes.end()), &c, &data);
      if (c == code) out.push_back(data);
    }
    return out;
  }
  std::vector<int> ListingCodes() {
    std::vector<int> codes;
    // Errors and reports drop out here, which lets a test compare the exact order of the remaining
    // codes. The notes themselves stay for Texts() until Clear().
    for (const auto& n : line->Pump())
      if (n.code < KVN_ERROR || n.code == KVN_DIR_CHAIN) codes.push_back(n.code);
    return codes;
  }

  kvsim::Config cfg;
  std::unique_ptr<kvsim::Simulator> sim;
  std::unique_ptr<LineChannel> line;
};

TEST_F(ListingSim, KV510RamAndRomPassesWithContinuation) {
  cfg.rom_dir = Dir("rom");
  cfg.dir_chunk = 16;  // a few names per reply
  cfg.free_kb = 777;
  const std::string disk = Dir("disk");
  File(disk, "ALPHA.TXT", 10);
  File(disk, "BETA.DAT", 0);
  File(disk, "GAMMA.DAT", 300);
  File(disk, "DELTA.TXT", 1);
  // This name has nothing before its dot and the next one has twelve characters there. Both are
  // expected as error reports and not as KVN_DIR_105, while the listing as a whole still ends with
  // 1.
  File(disk, ".PROFILE", 3);
  File(disk, "LONGFILENAME.TXT", 3);
  File(cfg.rom_dir, "BOOT.EXE", 4096);
  Start("KV-510", KV_MODEL_KV510);

  EXPECT_EQ(_GetPortableDirKV510(line->ch()), 1);
  // 109 opens the listing, 111 the RAM pass with its four files and 112 the ROM pass with one; the
  // free space closes it.
  EXPECT_EQ(ListingCodes(), (std::vector<int>{KVN_DIR_109, KVN_DIR_111, KVN_DIR_105, KVN_DIR_105, KVN_DIR_105,
                                              KVN_DIR_105, KVN_DIR_112, KVN_DIR_105, KVN_DISK_LINE}));
  EXPECT_EQ(line->Texts(KVN_DIR_105), (std::vector<std::string>{"ALPHA.TXT\t10\t", "BETA.DAT\t0\t", "DELTA.TXT\t1\t",
                                                                "GAMMA.DAT\t300\t", "BOOT.EXE\t4096\t"}));
  EXPECT_EQ(line->Texts(KVN_REPORT),
            (std::vector<std::string>{"* ERROR in directory, file name is \".PROFILE\"",
                                      "* ERROR in directory, file name is \"LONGFILENAME.TXT\""}));
  EXPECT_EQ(line->Texts(KVN_DISK_LINE), (std::vector<std::string>{"*\t\t777\t\t\t\t"}));
  // The RAM names came in several replies, each asked for; the ROM pass asks
  // with the /ROM suffix.
  const auto requests = Requests("D");
  // Two passes answered in one reply each would take two requests, so four or more show that the
  // names were fetched piece by piece.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front(), "");
  EXPECT_EQ(requests.back(), "/ROM");
}

TEST_F(ListingSim, KV510EmptyDirectoryEndsWith106AndFreeSpace) {
  cfg.free_kb = 12;
  // The KV-310 goes through the KV-510's listing function. With no file on the disk, KVN_DIR_106
  // stands where the files would be, and the free space still follows.
  Start("KV-310", KV_MODEL_KV310);
  EXPECT_EQ(_GetPortableDirKV510(line->ch()), 1);
  EXPECT_EQ(ListingCodes(), (std::vector<int>{KVN_DIR_109, KVN_DIR_111, KVN_DIR_106, KVN_DISK_LINE}));
  EXPECT_EQ(line->Texts(KVN_DISK_LINE), (std::vector<std::string>{"*\t\t12\t\t\t\t"}));
  EXPECT_EQ(Requests("D").size(), 1u) << "a KV-310 has no ROM pass";
}

TEST_F(ListingSim, KV610DisksAtTheRootAndRecordsBelow) {
  cfg.disks = {{'A', "RAM,2048,1024,0,0"}, {'B', "FLASH,8192,4096,0,0"}};
  Start("KV-610", KV_MODEL_KV610, "A::\\");
  // At the root the KV-610 lists its disks, one KVN_PORTABLE_INFO for each, and sends no DIR
  // request. The same function asks for records once the path names a folder.
  EXPECT_EQ(_GetPortableDirKV610(line->ch()), 1);
  EXPECT_EQ(ListingCodes(), (std::vector<int>{KVN_DIR_109, KVN_PORTABLE_INFO, KVN_PORTABLE_INFO}));
  const auto disks = line->Texts(KVN_PORTABLE_INFO);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].rfind("A\tRAM\t", 0), 0u) << disks[0];
  EXPECT_EQ(disks[1].rfind("B\tFLASH\t", 0), 0u) << disks[1];
  EXPECT_TRUE(Requests("<DIR>").empty());

  // Drops the notes of the root listing, which would otherwise stand before those of the folder in
  // ListingCodes().
  line->Clear();
  const std::string forms = Dir("disk/FORMS");
  mkdir((forms + "/SUB").c_str(), 0755);
  File(forms, "ZED.FRM", 5);
  File(forms, "ABC.FRM", 1234);
  cfg.dir_chunk = 32;  // one record per reply
  sim->SetConfig(cfg);
  snprintf(line->ch()->szPortable, sizeof line->ch()->szPortable, "%s", "A::\\FORMS\\");
  EXPECT_EQ(_GetPortableDirKV610(line->ch()), 1);
  EXPECT_EQ(ListingCodes(), (std::vector<int>{KVN_DIR_109, KVN_DIR_104, KVN_DIR_105, KVN_DIR_105}));
  EXPECT_EQ(line->Texts(KVN_DIR_104), (std::vector<std::string>{"SUB"}));
  const auto files = line->Texts(KVN_DIR_105);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].rfind("ABC.FRM\t1234\t", 0), 0u) << files[0];
  EXPECT_EQ(files[1].rfind("ZED.FRM\t5\t", 0), 0u) << files[1];
  const auto requests = Requests("<DIR>");
  // Three records, the folder SUB and two files, at one per reply make three requests. The first
  // carries the pattern without the drive part of the path; the one after it is empty and asks for
  // the next record.
  ASSERT_EQ(requests.size(), 3u) << "one request per record packet";
  EXPECT_EQ(requests[0], "FORMS\\*.*");
  EXPECT_EQ(requests[1], "");
}

TEST_F(ListingSim, WCE810ListingArrivesAsOneChain) {
  const std::string temp = Dir("disk/Temp");
  mkdir((temp + "/Cache").c_str(), 0755);
  File(temp, "notes.txt", 42);
  cfg.dir_chunk = 32;
  Start("190", KV_MODEL_WINCE, "A::\\Temp\\");
  line->Task().lCallerValue = 31;
  EXPECT_EQ(_GetPortableDirWCE810(line->ch()), 1);
  const auto chains = line->Notes(KVN_DIR_CHAIN);
  // Folder and file hang on a single note, unlike the KV-610, where each entry is a note of its
  // own. The head carries the channel and the caller's value set above.
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].blockChannel, 1);
  EXPECT_EQ(chains[0].blockUser, 31);
  ASSERT_EQ(chains[0].chain.size(), 2u);
  EXPECT_EQ(chains[0].chain[0], (std::pair<int, std::string>{KVN_DIR_104, "Cache"}));
  EXPECT_EQ(chains[0].chain[1].first, KVN_DIR_105);
  EXPECT_EQ(chains[0].chain[1].second.rfind("notes.txt\t42\t", 0), 0u) << chains[0].chain[1].second;
  // This pattern keeps the leading backslash, which the KV-610's does not have.
  EXPECT_EQ(Requests("<DIR>").front(), "\\Temp\\*.*");

  // An empty folder: the portable answers "*", the chain is the head alone.
  line->Clear();
  Dir("disk/Empty");
  snprintf(line->ch()->szPortable, sizeof line->ch()->szPortable, "%s", "A::\\Empty\\");
  EXPECT_EQ(_GetPortableDirWCE810(line->ch()), 1);
  const auto empty = line->Notes(KVN_DIR_CHAIN);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].blockChannel, 1);
  EXPECT_TRUE(empty[0].chain.empty());
}

// A listing whose portable stops answering, or whose line closes, part way
// ends failed for the reason the exchange saw, on both attempts, and hands
// the host nothing that looks like the whole directory.
struct CutCase {
  const char* name;
  const char* model;
  int modelId;
  const char* path;
  int answered;  // requests answered before the fault (from the listing's first)
  bool close;    // the line closes instead of falling silent
  // Expected in the outcome's nReason: a time-out when the portable falls silent, a broken line
  // when it closes.
  int reason;
};

class ListingCut : public ListingSim, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ListingCut, EndsFailedWithoutAWholeLooking) {
  const CutCase& c = GetParam();
  cfg.dir_chunk = 32;  // one KV-610 record per reply
  cfg.disks = {{'A', "RAM,2048,1024,0,0"}, {'B', "FLASH,8192,4096,0,0"}};
  const std::string disk = Dir("disk");
  const std::string forms = Dir("disk/FORMS");
  for (const char* name : {"ALPHA.TXT", "BETA.TXT", "GAMMA.TXT", "DELTA.TXT"}) {
    File(disk, name, 10);
    File(forms, name, 20);
  }
  Start(c.model, c.modelId, c.path);
  // One answered request first: the fault counts from it (0 would turn
  // it off).
  BYTE end = 0xFF;
  ASSERT_TRUE(SendCommCmd(line->ch(), PC_GETVERSION, nullptr, 0, false));
  ASSERT_EQ(WaitForReply(line->ch(), -1, end, 2000), KV_WAIT_OK);
  const int before = static_cast<int>(sim->GetCounters().frames_in);
  ASSERT_GT(before, 0);
  // The simulator's count includes the version request, so before is added to both limits. With
  // before at 1 and answered at 1, silence is set after frame 2, while the close is set to frame
  // 3, the first that gets no answer.
  if (c.close)
    cfg.faults.close_after = before + c.answered + 1;
  else
    cfg.faults.silent_after = before + c.answered;
  sim->SetConfig(cfg);
  // Begun after the version exchange, so that the outcome covers the listing alone.
  kv::OutcomeBegin(line->ch());

  EXPECT_EQ(RunListing(line->ch(), c.path, FamilyOps(c.modelId).list), 0);
  const TAG_TASKOUTCOME o = kv::OutcomeFinish(line->ch(), nullptr);
  EXPECT_EQ(o.nEnd, KV_END_FAILED);
  EXPECT_EQ(o.nReason, c.reason) << GetReasonName(o.nReason) << ": " << o.szReason;
  EXPECT_FALSE(line->ch()->bTaskOk);
  const std::vector<int> codes = ListingCodes();
  if (c.modelId == KV_MODEL_KV610) {
    // Its entries come only after the last reply: none of a cut listing.
    for (int code : codes) EXPECT_EQ(code, KVN_DIR_109);
  } else {
    // KV510-family files come one by one; the listing's end (106, free
    // space) never does, and not every file came.
    for (int code : codes) EXPECT_TRUE(code != KVN_DIR_106 && code != KVN_DISK_LINE) << code;
    EXPECT_LT(line->Texts(KVN_DIR_105).size(), 4u);
  }
  const std::vector<std::string> errors = line->Texts(KVN_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Retrieve directory failed!");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ListingCut,
    ::testing::Values(
        CutCase{"KV610SilentAfterFirstPacket", "KV-610", KV_MODEL_KV610, "A::\\FORMS\\", 1, false, KV_REASON_TIMEOUT},
        CutCase{"KV610SilentAtOnce", "KV-610", KV_MODEL_KV610, "A::\\FORMS\\", 0, false, KV_REASON_TIMEOUT},
        CutCase{"KV610LineClosesAfterFirstPacket", "KV-610", KV_MODEL_KV610, "A::\\FORMS\\", 1, true,
                KV_REASON_LINE_BROKEN},
        CutCase{"KV610DiskListSilent", "KV-610", KV_MODEL_KV610, "A::\\", 0, false, KV_REASON_TIMEOUT},
        // The names came; the portable falls silent during the
        // file lengths (one pass: no ROM request fails after).
        CutCase{"KV310SilentDuringLengths", "KV-310", KV_MODEL_KV310, "A::\\", 3, false, KV_REASON_TIMEOUT},
        CutCase{"KV510SilentAtOnce", "KV-510", KV_MODEL_KV510, "A::\\", 0, false, KV_REASON_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// The listing through a thread channel: GetPortableDir queues it, the worker
// runs it, the host window gets the blocks while it handles each message.
class ListingTask : public ::testing::Test {
 protected:
  struct Entry {
    int code;
    std::string text;
    // For a directory block these are its lChannel and lUser. For a refresh they are the task's
    // nCode and lCallerValue, so channel then holds a code.
    intptr_t channel, user;
  };
  TAG_CMUPARAMS* Connect(const char* model) {
    kvsim::Config cfg;
    cfg.model = model;
    disk = host.MakeDir("disk");
    cfg.disk_dir = disk;
    port = host.AddPortable(cfg);
    host.Host().SetSendHandler([this](const kvtest::Note& n) -> LRESULT {
      std::lock_guard<std::mutex> lock(m);
      // lParam points to a task for the two refresh codes and to a directory block for 104 to 112,
      // so the code must be tested before the cast. The text is copied because the block is there
      // only while the message is handled.
      if (n.code == KVN_REFRESH_DIR || n.code == KVN_REFRESH_HOST_DIR) {
        const auto* task = reinterpret_cast<const TAG_CMUTASK*>(n.lParam);
        entries.push_back({n.code, task->szFirstName, task->nCode, task->lCallerValue});
      } else if (n.code >= KVN_DIR_104 && n.code <= KVN_DIR_112) {
        const auto* block = reinterpret_cast<const TAG_DIRBLOCK*>(n.lParam);
        entries.push_back({n.code, block->szText, block->lChannel, block->lUser});
      }
      return 0;
    });
    TAG_CMUPARAMS* cps = host.Connect(port);
    EXPECT_TRUE(cps && kvtest::SimHost::Connected(cps)) << kvtest::Join(host.Errors());
    return cps;
  }
  std::vector<Entry> Entries() {
    // The handler may be adding entries meanwhile, so the copy is made under the same lock.
    std::lock_guard<std::mutex> lock(m);
    return entries;
  }

  kvtest::SimHost host;
  std::string port, disk;
  std::mutex m;
  std::vector<Entry> entries;
};

TEST_F(ListingTask, GetPortableDirQueuesAndTheHostGetsEveryEntry) {
  EXPECT_EQ(GetPortableDir(nullptr, "A::\\", nullptr), 0);
  TAG_CMUPARAMS* cps = Connect("KV-510");
  ASSERT_TRUE(cps);
  ASSERT_TRUE(kvtest::WriteFile(disk + "/ORDERS.DAT", "12345"));
  // The return value is 0 for null params, for a path that does not fit and for a queued listing
  // alike. Success has to be read from the entries, the errors and bTaskOk. The 77 comes back as
  // lUser in each block.
  EXPECT_EQ(GetPortableDir(cps, "A::\\", reinterpret_cast<void*>(77)), 0);  // 0 also when queued
  ASSERT_TRUE(host.WaitIdle(cps));
  const auto got = Entries();
  std::vector<int> codes;
  for (const Entry& e : got) {
    codes.push_back(e.code);
    EXPECT_EQ(e.channel, reinterpret_cast<intptr_t>(cps->pChannel));
    EXPECT_EQ(e.user, 77);
  }
  // 112 still announces the ROM pass, though no rom_dir is set and no file follows. Codes that the
  // handler does not keep cannot show up in this list.
  EXPECT_EQ(codes, (std::vector<int>{KVN_DIR_109, KVN_DIR_111, KVN_DIR_105, KVN_DIR_112}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].text, "ORDERS.DAT\t5\t");
  EXPECT_TRUE(host.Errors().empty()) << kvtest::Join(host.Errors());
  EXPECT_EQ(cps->pChannel->bTaskOk, 1);
}

TEST_F(ListingTask, PathThatDoesNotFitIsNotQueued) {
  TAG_CMUPARAMS* cps = Connect("KV-510");
  ASSERT_TRUE(cps);
  // 4 + 300 + 1 = 305 characters. Such a path is refused as a whole and not cut short: no task
  // runs, and the channel keeps the path it had.
  const std::string longPath = "A::\\" + std::string(300, 'D') + "\\";
  EXPECT_EQ(GetPortableDir(cps, longPath.c_str(), nullptr), 0);
  ASSERT_TRUE(host.WaitIdle(cps));
  EXPECT_TRUE(Entries().empty());
  EXPECT_STREQ(cps->pChannel->szPortable, "A::\\");
}

TEST_F(ListingTask, KV715ListsTheFormsRecord) {
  TAG_CMUPARAMS* cps = Connect("KV-715");
  ASSERT_TRUE(cps);
  // For this model the names come from a record in the registry, numbered values with their count
  // in TOTAL, and not from files on the portable's disk. The expected texts hold no length, just
  // the name and a tab.
  theReg->WriteString("Current Portable Forms\\KV7x5", "1", "MAIN");
  theReg->WriteString("Current Portable Forms\\KV7x5", "2", "ROP");
  theReg->WriteInt("Current Portable Forms\\KV7x5", "TOTAL", 2);
  host.Sim(port).ClearTranscript();
  GetPortableDir(cps, "A::\\", nullptr);
  ASSERT_TRUE(host.WaitIdle(cps));
  std::vector<std::string> files;
  for (const Entry& e : Entries())
    if (e.code == KVN_DIR_105) files.push_back(e.text);
  EXPECT_EQ(files, (std::vector<std::string>{"MAIN\t", "ROP\t"}));
}

TEST_F(ListingTask, RefreshTasksReachTheHost) {
  TAG_CMUPARAMS* cps = Connect("KV-510");
  ASSERT_TRUE(cps);
  struct Refresh {
    int code;
    const char* name;
    const char* path;
    LPARAM caller;
  };
  const Refresh refreshes[] = {{KVN_REFRESH_DIR, "refresh dir", "A::\\DATA\\X.DAT", 5},
                               {KVN_REFRESH_HOST_DIR, "refresh host dir", "/tmp/x.dat", 6}};
  for (const Refresh& r : refreshes) {
    // The caller value and path are filled in after SubmitTask() and before KickTaskQueue().
    // Kicking the queue earlier could let the worker send a record that is still incomplete.
    TAG_CMUTASK* task = SubmitTask(cps, r.code, RefreshDirTask, r.name);
    ASSERT_TRUE(task);
    task->lCallerValue = r.caller;
    snprintf(task->szFirstName, sizeof task->szFirstName, "%s", r.path);
  }
  KickTaskQueue(cps);
  ASSERT_TRUE(host.WaitIdle(cps));
  const auto got = Entries();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].code, refreshes[i].code);
    EXPECT_EQ(got[i].text, refreshes[i].path);
    EXPECT_EQ(got[i].channel, refreshes[i].code) << "the record is the refresh task itself";
    EXPECT_EQ(got[i].user, refreshes[i].caller);
  }
}

}  // namespace
