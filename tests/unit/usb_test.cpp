// The USB medium without hardware: port names, the id list, both
// enumerators (a fake sysfs tree and a directory of fake device entries
// pointing at pseudo-terminals), the settle time on a clock the test steps,
// the notify records, and the monitor thread's requests and notifications.
#include "media/usb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/uploadtarget.h"
#include "media/usb_enum.h"
#include "platform/clock.h"
#include "platform/state.h"
#include "platform/support.h"
#include "support/hostrecorder.h"
#include "support/library_env.h"
#include "support/ptypair.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---------------------------------------------------------------------------
// A clock the test steps: sleeping advances it and is recorded.
// ---------------------------------------------------------------------------
std::mutex gClockMutex;
DWORD gNow = 1000000;
std::vector<DWORD> gSleeps;

DWORD FakeTick() {
  std::lock_guard<std::mutex> lock(gClockMutex);
  return gNow;
}
void FakeSleep(DWORD ms) {
  std::lock_guard<std::mutex> lock(gClockMutex);
  gSleeps.push_back(ms);
  gNow += ms;
}
void Advance(DWORD ms) {
  std::lock_guard<std::mutex> lock(gClockMutex);
  gNow += ms;
}
const kv::ClockSeam kFakeClock{FakeTick, FakeSleep};

std::vector<DWORD> TakeSleeps() {
  std::lock_guard<std::mutex> lock(gClockMutex);
  std::vector<DWORD> s;
  s.swap(gSleeps);
  return s;
}

// A fresh store, a directory of fake devices named by KVCMU_USB_TESTDIR,
// and the stepped clock.
class Usb : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    setenv("KVCMU_USB_TESTDIR", devices_.path().c_str(), 1);
    kv::SetClockSeam(&kFakeClock);
    kv::ForgetUsbOpenClose();
    TakeSleeps();
  }
  void TearDown() override {
    unsetenv("KVCMU_USB_TESTDIR");
    kv::SetClockSeam(nullptr);
    kv::ForgetUsbOpenClose();
    LibraryTest::TearDown();
  }
  // A fake device entry named usbPath (written whole, then moved in).
  void AddDevice(const std::string& usbPath, const std::string& tty, const std::string& id = "1209:4b56",
                 const std::string& serial = "") {
    const std::string tmp = scratch_.Join("entry");
    ASSERT_TRUE(WriteFile(tmp, "tty=" + tty + "\nid=" + id + "\n" + (serial.empty() ? "" : "serial=" + serial + "\n")));
    ASSERT_EQ(0, rename(tmp.c_str(), devices_.Join(usbPath).c_str()));
  }
  void RemoveDevice(const std::string& usbPath) { ASSERT_EQ(0, unlink(devices_.Join(usbPath).c_str())); }
  static std::vector<std::string> Ttys() {
    KvUsbDeviceSet set;
    EXPECT_TRUE(KvGetUSBDevices(&set));
    std::vector<std::string> ttys;
    for (const auto& d : set) ttys.push_back(d.tty);
    return ttys;
  }

  TempDir devices_{"kvusbdev"};
  TempDir scratch_{"kvusbtmp"};
};

TEST(UsbNames, PortIndexAndName) {
  const struct {
    const char* name;
    int index;
  } kCases[] = {{"USB3", 3},  {"usb3", 3},   {"Usb12", 12}, {"USB", 0}, {"USB7x", 7},
                {"COM3", -1}, {"MODEM", -1}, {"US", -1},    {"", -1}};
  for (const auto& c : kCases) EXPECT_EQ(c.index, GetUSBPortIndex(c.name)) << c.name;
  EXPECT_EQ(-1, GetUSBPortIndex(nullptr));
  EXPECT_EQ("USB0", GetUSBPortName(0));
  EXPECT_EQ("USB126", GetUSBPortName(126));
  EXPECT_EQ(126, GetUSBPortIndex(GetUSBPortName(126).c_str()));
}

TEST(UsbNames, IdListAndPathOrder) {
  int bad = 0;
  const auto rules = kv::ParseUsbIdList("1209:4B56, 0403:*;bogus 12345:1 10c4:ea60\t1a86:", &bad);
  EXPECT_EQ(3u, rules.size());
  EXPECT_EQ(3, bad);
  EXPECT_TRUE(kv::UsbIdListed(rules, 0x1209, 0x4b56));
  EXPECT_TRUE(kv::UsbIdListed(rules, 0x0403, 0x6015));  // any product of the vendor
  EXPECT_TRUE(kv::UsbIdListed(rules, 0x10c4, 0xea60));
  EXPECT_FALSE(kv::UsbIdListed(rules, 0x1209, 0x4b57));
  EXPECT_FALSE(kv::UsbIdListed(rules, 0x1a86, 0x7523));
  // The documented default takes the simulated portable.
  EXPECT_TRUE(kv::UsbIdListed(kv::ParseUsbIdList(KV_USB_DEFAULT_DEVICEIDS), 0x1209, 0x4b56));

  std::vector<std::string> paths = {"1-10", "2-1", "1-2.10", "1-2", "1-2.3", "1-02.4", "1-2:1.1", "1-2:1.0"};
  std::sort(paths.begin(), paths.end(), kv::UsbPathLess);
  EXPECT_THAT(paths, ElementsAre("1-2", "1-2.3", "1-02.4", "1-2.10", "1-2:1.0", "1-2:1.1", "1-10", "2-1"));
}

// A fake sysfs tree as the kernel lays it out: an ACM tty below its
// interface, a usb-serial tty one level deeper, and a tty that is not USB.
TEST(UsbSysfs, FollowsTtysToTheirUsbDevice) {
  TempDir root("kvsysfs");
  const std::string devs = root.Join("sys/devices/pci0000:00/0000:00:14.0/usb1");
  auto mkdirs = [](const std::string& p) { ASSERT_EQ(0, system(("mkdir -p '" + p + "'").c_str())); };
  auto usbDevice = [&](const std::string& name, const char* vid, const char* pid, const char* serial) {
    mkdirs(devs + "/" + name);
    WriteFile(devs + "/" + name + "/idVendor", std::string(vid) + "\n");
    WriteFile(devs + "/" + name + "/idProduct", std::string(pid) + "\n");
    if (serial) WriteFile(devs + "/" + name + "/serial", std::string(serial) + "\n");
  };
  auto classLink = [&](const std::string& tty, const std::string& ttyDir, const std::string& deviceDir) {
    mkdirs(root.Join("sys/class/tty"));
    mkdirs(ttyDir);
    ASSERT_EQ(0, symlink(ttyDir.c_str(), root.Join("sys/class/tty/" + tty).c_str()));
    ASSERT_EQ(0, symlink(deviceDir.c_str(), (ttyDir + "/device").c_str()));
    mkdirs(root.Join("dev"));
    WriteFile(root.Join("dev/" + tty), "");
  };
  // Bus position 1-10 holds ttyACM0, 1-2 holds ttyUSB3 (usb-serial), 1-3 a
  // device with an id not listed; ttyS0 sits on the platform bus.
  usbDevice("1-10", "1209", "4b56", "CRADLE7");
  mkdirs(devs + "/1-10/1-10:1.0");
  classLink("ttyACM0", devs + "/1-10/1-10:1.0/tty/ttyACM0", devs + "/1-10/1-10:1.0");
  usbDevice("1-2", "0403", "6001", nullptr);
  mkdirs(devs + "/1-2/1-2:1.0/ttyUSB3");
  classLink("ttyUSB3", devs + "/1-2/1-2:1.0/ttyUSB3/tty/ttyUSB3", devs + "/1-2/1-2:1.0/ttyUSB3");
  usbDevice("1-3", "dead", "beef", nullptr);
  mkdirs(devs + "/1-3/1-3:1.0");
  classLink("ttyACM1", devs + "/1-3/1-3:1.0/tty/ttyACM1", devs + "/1-3/1-3:1.0");
  mkdirs(root.Join("sys/devices/platform/serial8250"));
  classLink("ttyS0", root.Join("sys/devices/platform/serial8250/tty/ttyS0"),
            root.Join("sys/devices/platform/serial8250"));

  std::vector<KvUsbDevice> all;
  ASSERT_TRUE(kv::MakeSysfsEnumerator(root.path())->Scan(&all));
  ASSERT_EQ(3u, all.size());  // ttyS0 is not a USB device
  EXPECT_EQ(root.Join("dev/ttyUSB3"), all[0].tty);
  EXPECT_EQ("1-2/1-2:1.0/ttyUSB3", all[0].usbPath);
  EXPECT_EQ(0x0403u, all[0].vendor);
  EXPECT_EQ(root.Join("dev/ttyACM1"), all[1].tty);
  EXPECT_EQ(root.Join("dev/ttyACM0"), all[2].tty);
  EXPECT_EQ("CRADLE7", all[2].serial);
  EXPECT_TRUE(all[2].active);

  // Through the enumerator in force: only listed ids, in bus order.
  LibraryHome home;
  setenv("KVCMU_SYSFS_ROOT", root.path().c_str(), 1);
  KvUsbDeviceSet set;
  const bool read = KvGetUSBDevices(&set);
  const CString source = KvGetUSBSource();
  unsetenv("KVCMU_SYSFS_ROOT");
  ASSERT_TRUE(read);
  ASSERT_EQ(2u, set.size());
  EXPECT_EQ(root.Join("dev/ttyUSB3"), set[0].tty);
  EXPECT_EQ(root.Join("dev/ttyACM0"), set[1].tty);
  EXPECT_EQ("sysfs " + root.path() + "/sys", source);
}

TEST_F(Usb, DevicesAreNamedByTheirPlaceOnTheBus) {
  PtyPair a, b, c;
  // Created in another order than the bus order, ttys numbered otherwise.
  AddDevice("2-1", a.slavePath());
  AddDevice("1-10", b.slavePath(), "1209:4B56", "SIM2");
  AddDevice("1-2", c.slavePath());
  AddDevice("1-3", a.slavePath(), "dead:beef");                    // not a portable
  ASSERT_TRUE(WriteFile(devices_.Join("1-4"), "id=1209:4b56\n"));  // no tty
  EXPECT_THAT(Ttys(), ElementsAre(c.slavePath(), b.slavePath(), a.slavePath()));

  char path[KV_USB_PATH_MAX] = "";
  const intptr_t h = OpenUSBCommPort(1, path);
  ASSERT_NE(0, h);
  EXPECT_EQ(b.slavePath(), path);
  EXPECT_TRUE(CloseUSBCommPort(h));
  EXPECT_EQ(0, OpenUSBCommPort(3, path));
  EXPECT_EQ(0, OpenUSBCommPort(-1, nullptr));

  // Another device on the bus before them moves the later ones up.
  PtyPair d;
  AddDevice("1-1", d.slavePath());
  EXPECT_THAT(Ttys(), ElementsAre(d.slavePath(), c.slavePath(), b.slavePath(), a.slavePath()));

  KvUsbDeviceSet set;
  ASSERT_TRUE(KvGetUSBDevices(&set));
  EXPECT_EQ(1, TestUSBCommPort(&set, 2, nullptr));
  EXPECT_EQ(1, TestUSBCommPort(&set, 2, b.slavePath().c_str()));
  EXPECT_EQ(0, TestUSBCommPort(&set, 2, a.slavePath().c_str()));
  EXPECT_EQ(0, TestUSBCommPort(&set, 4, nullptr));
  EXPECT_EQ(0, TestUSBCommPort(nullptr, 0, nullptr));
  // A device whose tty has gone is not active.
  AddDevice("3-1", "/dev/pts/no-such-tty");
  ASSERT_TRUE(KvGetUSBDevices(&set));
  ASSERT_EQ(5u, set.size());
  EXPECT_EQ(0, TestUSBCommPort(&set, 4, nullptr));

  // The id list comes from the settings.
  theReg->WriteString("Settings", "USB_DEVICEIDS", "dead:beef");
  EXPECT_THAT(Ttys(), ElementsAre(a.slavePath()));
}

TEST_F(Usb, TheTtyIsLockedAndRaw) {
  PtyPair line;
  AddDevice("1-2", line.slavePath());
  const intptr_t first = OpenUSBCommPort(0, nullptr);
  ASSERT_NE(0, first);
  EXPECT_EQ(0, OpenUSBCommPort(0, nullptr)) << "a second opener is refused while the first has it";
  EXPECT_EQ(EBUSY, errno);
  termios tio;
  ASSERT_EQ(0, tcgetattr(static_cast<int>(first - 1), &tio));
  EXPECT_EQ(0u, tio.c_lflag & (ICANON | ECHO));
  EXPECT_EQ(0u, tio.c_oflag & OPOST);
  // Bytes pass unchanged: CR, LF and control bytes.
  const char bytes[] = "\x02\r\n\x03\x1b";
  ASSERT_TRUE(line.Write(bytes, 5));
  char got[8] = {};
  ASSERT_EQ(5, [&] {
    int n = 0;
    for (int i = 0; i < 200 && n < 5; ++i) {
      const ssize_t r = read(static_cast<int>(first - 1), got + n, sizeof got - n);
      if (r > 0)
        n += static_cast<int>(r);
      else
        usleep(5000);
    }
    return n;
  }());
  EXPECT_EQ(0, memcmp(bytes, got, 5));
  EXPECT_TRUE(CloseUSBCommPort(first));
  EXPECT_FALSE(CloseUSBCommPort(0));
  // Closed: the next opener gets it.
  const intptr_t again = OpenUSBCommPort(0, nullptr);
  EXPECT_NE(0, again);
  EXPECT_TRUE(CloseUSBCommPort(again));
}

TEST_F(Usb, OpensAndClosesAreSpacedBySettleTime) {
  PtyPair line;
  AddDevice("1-2", line.slavePath());
  const intptr_t h1 = OpenUSBCommPort(0, nullptr);  // nothing before: no wait
  ASSERT_NE(0, h1);
  EXPECT_THAT(TakeSleeps(), ElementsAre());
  EXPECT_TRUE(CloseUSBCommPort(h1));  // at once: the full settle time
  EXPECT_THAT(TakeSleeps(), ElementsAre(300u));
  Advance(299);
  EXPECT_EQ(0, OpenUSBCommPort(5, nullptr));  // fails, after waiting
  EXPECT_THAT(TakeSleeps(), ElementsAre(300u));
  const intptr_t h2 = OpenUSBCommPort(0, nullptr);  // right after the failed one
  EXPECT_THAT(TakeSleeps(), ElementsAre(300u));
  Advance(300);
  EXPECT_TRUE(CloseUSBCommPort(h2));  // 300 ms later: no wait
  EXPECT_THAT(TakeSleeps(), ElementsAre());
  // A device set that cannot be read at all still counts as an open.
  setenv("KVCMU_USB_TESTDIR", scratch_.Join("missing").c_str(), 1);
  EXPECT_EQ(0, OpenUSBCommPort(0, nullptr));
  EXPECT_EQ(0, OpenUSBCommPort(0, nullptr));
  EXPECT_THAT(TakeSleeps(), ElementsAre(300u, 300u));
}

TEST_F(Usb, NotifyRecordsOfBothKinds) {
  theReg->WriteString("Settings", "MARK", "own");
  {
    CAppProfile notifier(KV_USB_NOTIFY_COMPANY, KV_USB_NOTIFY_PRODUCT);
    notifier.WriteString("Notify", "1", "av,/dev/ttyACM0");
    notifier.WriteString("Notify", "2", "rm,/dev/ttyUSB1");
    notifier.WriteString("Notify", "3", "xx,/dev/ttyACM0");
    notifier.WriteString("Notify", "4", "av");
    notifier.WriteString("Notify", "5", ("rm," + std::string(400, 'p')).c_str());
  }
  const struct {
    int entry;
    int result;
    const char* path;
    BOOL arrival;
  } kCases[] = {{1, 1, "/dev/ttyACM0", 1}, {2, 1, "/dev/ttyUSB1", 0}, {3, 0, "", 7}, {4, 0, "", 7}, {9, 0, "", 7}};
  for (const auto& c : kCases) {
    char path[KV_USB_PATH_MAX] = "";
    BOOL arrival = 7;
    EXPECT_EQ(c.result, GetUSBDevnameFromNotify(c.entry, path, &arrival)) << c.entry;
    EXPECT_STREQ(c.path, path) << c.entry;
    EXPECT_EQ(c.arrival, arrival) << c.entry;
  }
  // A path longer than the buffer is cut to it.
  char path[KV_USB_PATH_MAX];
  EXPECT_EQ(1, GetUSBDevnameFromNotify(5, path, nullptr));
  EXPECT_EQ(std::string(KV_USB_PATH_MAX - 1, 'p'), path);
  // The store is the library's own again.
  EXPECT_EQ("own", theReg->GetString("Settings", "MARK", ""));
}

TEST_F(Usb, WatchTellsArrivalsAndRemovals) {
  PtyPair a, b;
  AddDevice("1-1", a.slavePath());
  KvUsbWatch watch;
  std::string error;
  ASSERT_TRUE(watch.Start(&error)) << error;
  EXPECT_EQ("inotify " + devices_.path(), watch.Source());
  ASSERT_EQ(1u, watch.Present().size());
  EXPECT_TRUE(watch.Wait(0).empty());  // nothing happened yet
  // Changes gathered until a wait sees them; an entry being written
  // (no tty yet) is no device.
  auto waitChanges = [&](size_t n) {
    std::vector<KvUsbChange> all;
    for (int i = 0; i < 100 && all.size() < n; ++i) {
      std::vector<KvUsbChange> more = watch.Wait(100);
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  };
  ASSERT_TRUE(WriteFile(devices_.Join("1-2"), "id=1209:4b56\n"));
  AddDevice("1-3", b.slavePath());
  AddDevice("1-4", b.slavePath(), "dead:beef");  // not a portable: never told
  std::vector<KvUsbChange> c = waitChanges(1);
  ASSERT_EQ(1u, c.size());
  EXPECT_TRUE(c[0].arrived);
  EXPECT_EQ(b.slavePath(), c[0].device.tty);
  EXPECT_EQ("1-3", c[0].device.usbPath);
  // An entry that now points elsewhere: the old device left, a new one came.
  AddDevice("1-1", b.slavePath());
  c = waitChanges(2);
  ASSERT_EQ(2u, c.size());
  EXPECT_FALSE(c[0].arrived);
  EXPECT_EQ(a.slavePath(), c[0].device.tty);
  EXPECT_TRUE(c[1].arrived);
  EXPECT_EQ(b.slavePath(), c[1].device.tty);
  RemoveDevice("1-3");
  c = waitChanges(1);
  ASSERT_EQ(1u, c.size());
  EXPECT_FALSE(c[0].arrived);
  EXPECT_EQ("1-3", c[0].device.usbPath);
  EXPECT_EQ(1u, watch.Present().size());

  KvUsbWatch nowhere;
  setenv("KVCMU_USB_TESTDIR", scratch_.Join("missing").c_str(), 1);
  EXPECT_FALSE(nowhere.Start(&error));
  EXPECT_THAT(error, ::testing::HasSubstr("cannot watch " + scratch_.Join("missing")));
}

// ---------------------------------------------------------------------------
// The monitor
// ---------------------------------------------------------------------------
class UsbMonitor : public Usb {
 protected:
  void SetUp() override {
    Usb::SetUp();
    host_ = std::make_unique<HostRecorder>("usb host");
  }
  void TearDown() override {
    EXPECT_TRUE(WaitMonitorEnd());
    host_.reset();
    Usb::TearDown();
  }
  HWND Host() const { return host_->Window(); }
  void WriteNotify(int entry, const std::string& value) {
    CAppProfile notifier(KV_USB_NOTIFY_COMPANY, KV_USB_NOTIFY_PRODUCT);
    notifier.WriteString("Notify", std::to_string(entry).c_str(), value.c_str());
  }
  // Waits until the monitor thread has announced its end. The notes posted
  // before the call come through first: a run whose start note was still on
  // its way would otherwise count as no run at all.
  bool WaitMonitorEnd() {
    return host_->Flush() && host_->WaitFor(
                                 [](const std::vector<Note>& notes) {
                                   int runs = 0;
                                   for (const Note& n : notes)
                                     if (n.message == WM_KVCMU && n.code == KVN_USB_MONITOR) runs += n.lParam ? 1 : -1;
                                   return runs == 0 && !kv::UsbMonitorRunning();
                                 },
                                 20000);
  }
  // The USB notifications (codes 220 to 246) since the last call, with
  // their values: the index of 240, the path of 240 and 241, the value of
  // the others.
  std::vector<std::string> Take() {
    EXPECT_TRUE(WaitMonitorEnd());
    std::vector<std::string> out;
    for (const Note& n : host_->Notes()) {
      if (n.message != WM_KVCMU || n.code < KVN_USB_MONITOR || n.code > KVN_USB_DEVLIST) continue;
      std::string s = std::to_string(n.code);
      if (n.code == KVN_USB_ARRIVED)
        s += " " + std::to_string(n.value) + " " + n.text;
      else if (n.code == KVN_USB_REMOVED)
        s += " " + n.text;
      else if (n.code == KVN_USB_MONITOR)
        s += n.lParam ? " thread" : " 0";
      else if (n.code != KVN_USB_DEVLIST)
        s += " " + std::to_string(static_cast<long>(n.lParam));
      out.push_back(s);
    }
    host_->Clear();
    return out;
  }
  std::unique_ptr<HostRecorder> host_;
};

TEST_F(UsbMonitor, RequestsQueuedTogetherRunNewestFirst) {
  WriteNotify(1, "rm,/dev/a");
  WriteNotify(2, "rm,/dev/b");
  WriteNotify(3, "rm,/dev/c");
  {
    // While the lock is held the new thread cannot take a request.
    std::lock_guard<std::recursive_mutex> lock(kv::UsbMonitorLock());
    EXPECT_EQ(1, MonitorUSBPort(Host(), KV_USBCMD_REMOVAL, 1));
    EXPECT_EQ(0, MonitorUSBPort(Host(), KV_USBCMD_REMOVAL, 2));
    EXPECT_EQ(0, MonitorUSBPort(Host(), KV_USBCMD_NOTIFY_REMOVAL, 3));
  }
  EXPECT_THAT(Take(), ElementsAre("220 thread", "241 /dev/c", "230 12", "241 /dev/b", "230 12", "241 /dev/a", "230 12",
                                  "220 0"));
}

TEST_F(UsbMonitor, ArrivalAndRemovalOfADevice) {
  PtyPair a, b;
  AddDevice("1-1", a.slavePath());
  AddDevice("1-2", b.slavePath());
  WriteNotify(7, "av," + b.slavePath());
  EXPECT_EQ(1, MonitorUSBPort(Host(), KV_USBCMD_NOTIFY_ARRIVAL, 7));
  EXPECT_THAT(Take(), ElementsAre("220 thread", "240 1 " + b.slavePath(), "230 12", "220 0"));

  // The host passes the 230 back: the device list.
  MonitorUSBPort(Host(), KV_USBCMD_REISSUE, KV_USBCMD_DEVLIST);
  EXPECT_THAT(Take(), ElementsAre("220 thread", "246", "220 0"));
  const TAG_USBDEVICELIST* list = kv::UsbDeviceList();
  EXPECT_EQ(2, list->nCount);
  EXPECT_EQ(0, list->nIndex[0]);
  EXPECT_EQ(1, list->nIndex[1]);

  // The device leaves: its removal record, and a list without it.
  RemoveDevice("1-2");
  WriteNotify(8, "rm," + b.slavePath());
  MonitorUSBPort(Host(), KV_USBCMD_ARRIVAL, 8);  // a removal record: no arrival
  MonitorUSBPort(Host(), KV_USBCMD_NOTIFY_ARRIVAL, 8);
  MonitorUSBPort(Host(), KV_USBCMD_REMOVAL, 7);  // an arrival record: no removal
  MonitorUSBPort(Host(), KV_USBCMD_NOTIFY_REMOVAL, 7);
  MonitorUSBPort(Host(), KV_USBCMD_REISSUE, KV_USBCMD_NOTIFY_ARRIVAL);  // re-issued 236: ignored
  std::vector<std::string> none = Take();
  none.erase(std::remove_if(none.begin(), none.end(), [](const std::string& s) { return s.rfind("220", 0) == 0; }),
             none.end());
  EXPECT_THAT(none, ElementsAre());
  MonitorUSBPort(Host(), KV_USBCMD_NOTIFY_REMOVAL, 8);
  EXPECT_THAT(Take(), ElementsAre("220 thread", "241 " + b.slavePath(), "230 12", "220 0"));
  MonitorUSBPort(Host(), KV_USBCMD_DEVLIST, 0);
  Take();
  EXPECT_EQ(1, kv::UsbDeviceList()->nCount);
}

TEST_F(UsbMonitor, ArrivalOfADeviceNoLongerPresent) {
  PtyPair a;
  AddDevice("1-1", a.slavePath());
  WriteNotify(3, "av,/dev/pts/gone");
  MonitorUSBPort(Host(), KV_USBCMD_NOTIFY_ARRIVAL, 3);
  EXPECT_THAT(Take(), ElementsAre("220 thread", "230 12", "220 0"));
}

TEST_F(UsbMonitor, SlowListingAndTheNotifierWindow) {
  PtyPair a, b;
  AddDevice("1-1", a.slavePath());
  AddDevice("1-2", b.slavePath());
  MonitorUSBPort(Host(), KV_USBCMD_LISTING, 0);
  EXPECT_THAT(Take(), ElementsAre("220 thread", "245 0", "245 1", "245 -1", "220 0"));
  EXPECT_THAT(TakeSleeps(), ElementsAre(1000u, 1000u));

  // No notifier: asked again through the host after a second.
  MonitorUSBPort(Host(), KV_USBCMD_NOTIFIER, 0);
  EXPECT_THAT(Take(), ElementsAre("220 thread", "230 10", "220 0"));
  EXPECT_THAT(TakeSleeps(), ElementsAre(1000u));
  // With the notifier: it is told the host window, once.
  HostRecorder notifier(KV_USB_NOTIFIER_TITLE);
  {
    // Both requests in one run of the monitor thread.
    std::lock_guard<std::recursive_mutex> lock(kv::UsbMonitorLock());
    MonitorUSBPort(Host(), KV_USBCMD_NOTIFIER, 0);
    MonitorUSBPort(Host(), KV_USBCMD_REISSUE, KV_USBCMD_NOTIFIER);
  }
  EXPECT_THAT(Take(), ElementsAre("220 thread", "220 0"));
  ASSERT_TRUE(notifier.Flush());
  std::vector<Note> told = notifier.Notes();
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ(WM_KVUSB_NOTIFIER, told[0].message);
  EXPECT_EQ(KV_USBCMD_NOTIFIER, told[0].code);
  EXPECT_EQ(reinterpret_cast<LPARAM>(Host()), told[0].lParam);
  EXPECT_THAT(TakeSleeps(), ElementsAre());
}

TEST_F(UsbMonitor, TheDeviceListHoldsAtMost127) {
  PtyPair line;
  for (int i = 0; i < 130; ++i) AddDevice("1-" + std::to_string(i + 1), line.slavePath());
  std::vector<int> first127;
  for (int i = 0; i < 127; ++i) first127.push_back(i);
  const struct {
    int maxDevices;  // -1: not set
    int count;
    int listed;
  } kCases[] = {{-1, 127, 127}, {200, 130, 127}, {5, 5, 5}, {0, 0, 0}};
  for (const auto& c : kCases) {
    if (c.maxDevices >= 0) theReg->WriteInt("Settings", "USB_MAXDEVICES", static_cast<DWORD>(c.maxDevices));
    MonitorUSBPort(Host(), KV_USBCMD_DEVLIST, 0);
    Take();
    const TAG_USBDEVICELIST* list = kv::UsbDeviceList();
    ASSERT_EQ(c.listed, list->nCount) << c.maxDevices;
    EXPECT_THAT(std::vector<int>(list->nIndex, list->nIndex + list->nCount),
                ElementsAreArray(first127.data(), c.listed));
    EXPECT_EQ(c.count, EnumUSBDevices(nullptr, 0, nullptr)) << c.maxDevices;
  }
}

}  // namespace
}  // namespace kvtest
