// Library load and unload, settings paths, the per-port fallback, the log
// file name, port availability, temporary files and channel logs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/chanlog.h"
#include "platform/state.h"
#include "platform/support.h"
#include "support/child_process.h"
#include "support/library_env.h"
#include "support/tempdir.h"

namespace {

// Checks what loading the library sets up from its settings store and what unloading takes down
// again, along with the path, port, temporary-file and logging helpers that read those settings.
// Most tests write values through theReg, reload so that the load code applies them, and then look
// at theReg, _gLog or kv::Registry(). Because an unload sets both globals to null, the tests reach
// the store and the log through the globals again after a reload. Tests that need their own home
// folder set KVCOMM_HOME themselves and put the old value back.
class StartupTest : public kvtest::LibraryTest {};

// The child program of LibraryLoadsAndUnloadsWithTheProcess checks, before
// any test code runs, what loading the library did, and logs a line without
// flushing it: the unload at the child's exit must write it.
const int kAutomaticLoadRole = kvtest::ChildRole("automatic-load", [](kvtest::ChildProcess&) {
  // The && chain tests both pointers before using them, so a failed load gives a false result, not
  // a crash. The 4 is the value the parent stored; with nothing stored the limit would be 10, so a
  // match shows that the load read the parent's settings.
  bool ok = theReg && _gLog && _gLog->IsEnabled() &&
            theReg->GetString("Settings", "LOGFILENAME", "") == GetKVCFileName("$kvcomm.log") &&
            kv::Registry().maxConcurrents == 4;
  if (_gLog) _gLog->dump("written by the child\n");
  return ok;
});

TEST(StartupAutomatic, LibraryLoadsAndUnloadsWithTheProcess) {
  kvtest::TempDir home("kvauto");
  const char* old = getenv("KVCOMM_HOME");
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("KVCOMM_HOME", home.path().c_str(), 1);
  {
    // The block ends the store object's life before the child starts, so the child opens settings
    // that the parent has finished writing.
    CAppProfile store("Vantrel Devudir Inc.", "KVComm Manager");
    ASSERT_TRUE(store.WriteInt("Settings", "LOGENABLE", 1));
    ASSERT_TRUE(store.WriteInt("Settings", "USB_MAXCONCURRENTS", 4));
  }
  kvtest::ChildProcess child("automatic-load");
  // A variable that was unset is removed again, not left behind as an empty string.
  old ? setenv("KVCOMM_HOME", saved.c_str(), 1) : unsetenv("KVCOMM_HOME");
  EXPECT_TRUE(kvtest::ChildProcess::Succeeded(child.Wait()));
  // Read only after Wait, since the line reaches the file no earlier than the child's exit.
  EXPECT_NE(kvtest::ReadFile(home.Join("$kvcomm.log")).find("written by the child"), std::string::npos);
}

// The count includes ".", ".." and the descriptor opendir itself uses, so only the difference
// between two calls means anything. It gives 0 if the folder cannot be opened.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(StartupTest, LoadOpensStoreAndLogAndUnloadClearsThem) {
  ASSERT_NE(theReg, nullptr);
  ASSERT_NE(_gLog, nullptr);
  EXPECT_EQ(theReg->GetDatabasePath().compare(0, home().path().size(), home().path()), 0);
  EXPECT_EQ(_gLog->GetFileName(), home().Join("$kvcomm.log"));
  KvLibraryUnload();
  EXPECT_EQ(theReg, nullptr);
  EXPECT_EQ(_gLog, nullptr);
  KvLibraryUnload();  // a second unload is harmless
  EXPECT_EQ(KvLibraryLoad(), 1);
  EXPECT_NE(theReg, nullptr);
  EXPECT_EQ(KvLibraryLoad(), 1);  // loading a loaded library starts it afresh
  EXPECT_NE(theReg, nullptr);
}

TEST_F(StartupTest, LogNameIsWrittenAtEveryLoadAndLogEnableIsApplied) {
  const std::string expected = home().Join("$kvcomm.log");
  // The sequence 0, 1, 0 switches the log on and off again, so a load that ignored the setting or
  // kept the previous state would fail at one of the steps.
  for (DWORD enable : {0u, 1u, 0u}) {
    theReg->WriteString("Settings", "LOGFILENAME", "stale");
    theReg->WriteInt("Settings", "LOGENABLE", enable);
    home().Reload();
    EXPECT_EQ(theReg->GetString("Settings", "LOGFILENAME", ""), expected) << "LOGENABLE " << enable;
    EXPECT_EQ(_gLog->IsEnabled(), enable != 0);
  }
  theReg->DeleteValue("Settings", "LOGFILENAME");
  theReg->DeleteValue("Settings", "LOGENABLE");
  home().Reload();
  EXPECT_EQ(theReg->GetString("Settings", "LOGFILENAME", ""), expected);
  EXPECT_FALSE(_gLog->IsEnabled());  // LOGENABLE defaults to 0
}

TEST_F(StartupTest, EachLoadStartsAnEmptyLog) {
  theReg->WriteInt("Settings", "LOGENABLE", 1);
  home().Reload();
  _gLog->dump("from the first run\n");
  _gLog->_flush();
  EXPECT_NE(kvtest::ReadFile(home().Join("$kvcomm.log")).find("from the first run"), std::string::npos);
  home().Reload();
  EXPECT_EQ(kvtest::ReadFile(home().Join("$kvcomm.log")), "");
}

// Each case dirties the registry, reloads and expects a clean one with the limit held to 1..127.
// The stored value counts as unsigned: 0xFFFFFFFF ends at 127, whereas reading it as -1 would have
// raised it to 1.
TEST_F(StartupTest, ExchangeRegistryIsResetFromTheSettings) {
  struct {
    bool present;
    DWORD stored;
    int expected;
  } cases[] = {{false, 0, 10},
               {true, 3, 3},
               {true, 1, 1},
               {true, 127, 127},
               // no slot at all would stop every shared exchange; more than
               // the channel table makes no sense
               {true, 0, 1},
               {true, 500, 127},
               {true, 0xFFFFFFFFu, 127}};
  for (const auto& c : cases) {
    if (c.present)
      theReg->WriteInt("Settings", "USB_MAXCONCURRENTS", c.stored);
    else
      theReg->DeleteValue("Settings", "USB_MAXCONCURRENTS");
    // The reference is kept across the reload, so the load has to reset this same object in place.
    kv::ExchangeRegistry& reg = kv::Registry();
    reg.activeCount = 5;
    reg.inFlight = 2;
    // Any non-null pointer will do here; the slot is only compared with null afterwards.
    reg.slots[17] = reinterpret_cast<TAG_CMUCHANNEL*>(&reg);
    home().Reload();
    EXPECT_EQ(reg.maxConcurrents, c.expected) << c.stored;
    EXPECT_EQ(reg.semaphore.Available(), c.expected) << c.stored;
    EXPECT_EQ(reg.activeCount, 0);
    EXPECT_EQ(reg.inFlight, 0);
    EXPECT_EQ(reg.slots[17], nullptr);
  }
}

TEST(StartupPaths, NullNameAddsNothingAndAnEmptyNameAddsTheBackslash) {
  struct {
    CString (*fn)(const char*);
    const char* base;
  } functions[] = {{GetAutoSeekSettingPath, "AutoSeek"},
                   {GetComPortSettingPath, "Protocol\\Multipoint"},
                   {GetPortableSettingPath, "Portables"},
                   {GetSystemSettingPath, "Settings"}};
  for (const auto& f : functions) {
    EXPECT_EQ(f.fn(nullptr), f.base);
    EXPECT_EQ(f.fn(""), std::string(f.base) + "\\");
    EXPECT_EQ(f.fn("COM1"), std::string(f.base) + "\\COM1");
  }
}

// Every stored number is different, so the result tells which place it came from. The section's
// own value is tried first, then the COM or USB defaults chosen by the port name, then the
// caller's default. For "usb1" with nothing under USB1, the name selects USB and gives 2222; "US"
// is too short to match and gives COM's 1111.
TEST_F(StartupTest, PortValuesFallBackFromChannelToMediumToDefault) {
  const char* key = "TIMING_TIMEOUT";
  theReg->WriteInt("Protocol\\Multipoint\\COM", key, 1111);
  theReg->WriteInt("Protocol\\Multipoint\\USB", key, 2222);
  theReg->WriteInt("Protocol\\Multipoint\\COM7", key, 7777);
  theReg->WriteInt("Protocol\\Multipoint\\USB7", key, 8888);
  struct {
    const char* section;
    const char* port;
    DWORD expected;
  } cases[] = {
      {"Protocol\\Multipoint\\COM3", "COM3", 1111},  // medium value only
      {"Protocol\\Multipoint\\USB1", "usb1", 2222},  // USB ignoring case
      {"Protocol\\Multipoint\\USB1", "USB0", 2222},
      {"Protocol\\Multipoint\\COM7", "COM7", 7777},  // the channel's own wins
      {"Protocol\\Multipoint\\USB7", "USB7", 8888},
      {"Protocol\\Multipoint\\X", "MODEM", 1111},  // not USB: the COM defaults
      {"Protocol\\Multipoint\\X", "US", 1111},
      {"Protocol\\Multipoint\\X", nullptr, 1111},
      {"Protocol\\Multipoint\\COM7", "USB7", 7777},  // the section decides over the medium
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetPortDefaultInt(c.section, key, 5000, c.port), c.expected) << c.section << " " << (c.port ?: "null");
  EXPECT_EQ(GetPortDefaultInt("Protocol\\Multipoint\\COM3", "RETRY", 3, "COM3"), 3u);  // nowhere: the default
  // The result is a DWORD, so a default of -1 comes back as 0xFFFFFFFF.
  EXPECT_EQ(GetPortDefaultInt("Protocol\\Multipoint\\COM3", "RETRY", -1, "COM3"), 0xFFFFFFFFu);
}

// Only the suffix is lowercased: COM1 becomes com1 while Mixed/Case stays as it is. A null suffix
// also drops the .log ending, whereas an empty one keeps both dots.
TEST(StartupLogName, SuffixRulesAndTheFolderKeepsItsCase) {
  kvtest::TempDir dir("kvname");
  std::string home = dir.Join("Mixed/Case");
  const char* old = getenv("KVCOMM_HOME");
  std::string saved = old ? old : "";
  setenv("KVCOMM_HOME", home.c_str(), 1);
  struct {
    const char* suffix;
    std::string expected;
  } cases[] = {
      {nullptr, home + "/$kvcomm"},         {"x", home + "/$kvcomm.x.log"}, {"COM1", home + "/$kvcomm.com1.log"},
      {"USB0", home + "/$kvcomm.usb0.log"}, {"", home + "/$kvcomm..log"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLogFileName(c.suffix), c.expected) << (c.suffix ?: "null");
  old ? setenv("KVCOMM_HOME", saved.c_str(), 1) : unsetenv("KVCOMM_HOME");
}

TEST_F(StartupTest, PortAvailability) {
  int master = -1, slave = -1;
  char slaveName[256];
  ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
  theReg->WriteString("Ports", "COM5", slaveName);
  theReg->WriteString("Ports", "COM6", home().Join("no-such-device").c_str());
  theReg->WriteString("Ports", "COM8", home().path().c_str());  // a folder is no port
  struct {
    const char* port;
    BOOL available;
  } cases[] = {{"COM5", 1}, {"com5", 1}, {"COM6", 0}, {"COM8", 0},  {"COM200", 0}, {"COMX", 0},
               {"USB7", 1}, {"usb0", 1}, {"LPT1", 0}, {"MODEM", 0}, {"", 0}};
  // Taken after openpty, so the pair's own two descriptors are in both counts.
  size_t fdsBefore = OpenDescriptors();
  for (const auto& c : cases) EXPECT_EQ(IsCommPortAvailable(c.port), c.available) << c.port;
  EXPECT_EQ(IsCommPortAvailable(nullptr), 0);
  EXPECT_EQ(OpenDescriptors(), fdsBefore) << "a probed port was kept open";
  // A port held in exclusive mode (as an open channel holds it) is busy.
  ASSERT_EQ(ioctl(slave, TIOCEXCL), 0);
  // Exclusive mode belongs to the terminal, not to one descriptor, so setting it through slave
  // also affects the probe of COM5.
  EXPECT_EQ(IsCommPortAvailable("COM5"), 0);
  ASSERT_EQ(ioctl(slave, TIOCNXCL), 0);
  // Available again once the mode is cleared, which shows that the mode alone made the port busy.
  EXPECT_EQ(IsCommPortAvailable("COM5"), 1);
  close(slave);
  close(master);
}

TEST_F(StartupTest, TemporaryFiles) {
  std::string tempDir = home().Join("temp");
  ASSERT_EQ(mkdir(tempDir.c_str(), 0700), 0);
  // The setting ends in a slash on purpose: the result must still have a single one before the
  // prefix. The comparison covers the folder plus four characters, "/pul".
  theReg->WriteString("Settings", "TEMPDIR", (tempDir + "/").c_str());
  CString a = _GetTempFileName("pul"), b = _GetTempFileName("pul");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.compare(0, tempDir.size() + 4, tempDir + "/pul"), 0) << a;
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  CString slash = _GetTempFileName("../x");  // the prefix names a file only
  EXPECT_EQ(slash.compare(0, tempDir.size() + 1, tempDir + "/"), 0) << slash;
  EXPECT_EQ(slash.find("/../"), std::string::npos) << slash;

  theReg->WriteString("Settings", "TEMPDIR", home().Join("missing").c_str());
  // A configured folder that does not exist gives an empty name; there is no fallback to TMPDIR or
  // /tmp.
  EXPECT_EQ(_GetTempFileName("pul"), "");

  // No setting: $TMPDIR.
  theReg->DeleteValue("Settings", "TEMPDIR");
  const char* oldTmp = getenv("TMPDIR");
  std::string savedTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", tempDir.c_str(), 1);
  CString fromEnv = _GetTempFileName("env");
  oldTmp ? setenv("TMPDIR", savedTmp.c_str(), 1) : unsetenv("TMPDIR");
  EXPECT_EQ(fromEnv.compare(0, tempDir.size() + 4, tempDir + "/env"), 0) << fromEnv;

  // An empty setting: /tmp.
  theReg->WriteString("Settings", "TEMPDIR", "");
  CString inTmp = _GetTempFileName("kvempty");
  EXPECT_EQ(inTmp.compare(0, 12, "/tmp/kvempty"), 0) << inTmp;
  // This file lies outside the test's home folder, so it is removed by hand.
  if (!inTmp.empty()) unlink(inTmp.c_str());
}

TEST_F(StartupTest, ChannelLogGoesToTheChannelsLogElseTheLibraryLog) {
  theReg->WriteInt("Settings", "LOGENABLE", 1);
  home().Reload();
  std::string own = home().Join("channel.log");
  CAppLogfile channelLog(own.c_str());
  auto channel = std::make_unique<TAG_CMUCHANNEL>();
  channel->pLog = &channelLog;
  ChannelLog(channel.get(), "to the channel %d\n", 1);
  // With pLog null the same channel falls back to _gLog, so the two messages must end up in
  // different files.
  channel->pLog = nullptr;
  ChannelLog(channel.get(), "to the library %d\n", 2);
  ChannelLog(nullptr, "no channel %d\n", 3);
  // Both logs are flushed before reading, since dumped lines may still be waiting in memory.
  channelLog._flush();
  _gLog->_flush();
  std::string mine = kvtest::ReadFile(own), library = kvtest::ReadFile(home().Join("$kvcomm.log"));
  EXPECT_NE(mine.find("to the channel 1"), std::string::npos);
  EXPECT_EQ(mine.find("to the library"), std::string::npos);
  EXPECT_NE(library.find("to the library 2"), std::string::npos);
  EXPECT_NE(library.find("no channel 3"), std::string::npos);
  // From here _gLog is null and the channel's pLog still is, so neither call below has a log to
  // write to.
  KvLibraryUnload();
  ChannelLog(nullptr, "after unload\n");  // no log at all: nothing happens
  ChannelLog(channel.get(), "after unload\n");
}

}  // namespace
