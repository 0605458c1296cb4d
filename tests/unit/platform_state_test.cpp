// Process-wide state: the exchange semaphore, COM device names, the product
// folders, and the question and beep hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/state.h"
#include "support/library_env.h"

namespace {

// Checks state that a whole process shares, starting with the slots and the waiting queue of
// kv::Semaphore. Where order matters, the semaphore tests block threads in Acquire and use
// WaitForWaiters to be sure they are queued before a slot is released. The device tests set
// theReg's values first and then lay the process mapping over them. The folder and hook tests
// change process-wide settings, and undo this before they end because later tests run in the same
// process.
TEST(PlatformSemaphore, CountsSlotsAndWakesAWaiter) {
  kv::Semaphore sem(2);
  EXPECT_TRUE(sem.Acquire(0));
  EXPECT_TRUE(sem.Acquire(0));
  EXPECT_EQ(sem.Available(), 0);
  EXPECT_FALSE(sem.Acquire(10));  // time-out with no slot

  std::atomic<bool> got{false};
  // A time of -1 waits without limit. The waiter gets the slot whether it queues before the
  // release or comes after it.
  std::thread waiter([&] { got = sem.Acquire(-1); });
  sem.Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.Available(), 0);

  // The count goes 0, 1, 2 and stays at 2.
  sem.Release();
  sem.Release();
  sem.Release();  // beyond the maximum: dropped
  EXPECT_EQ(sem.Available(), 2);

  // Reset sets the count outright, even above the 2 the semaphore was built with, and a negative
  // number becomes 0.
  sem.Reset(5);
  EXPECT_EQ(sem.Available(), 5);
  sem.Reset(-3);
  EXPECT_EQ(sem.Available(), 0);
  EXPECT_FALSE(sem.Acquire(0));
}

// Waits (with a generous limit, so that a fault fails rather than hangs)
// until n threads wait for a slot of sem.
bool WaitForWaiters(const kv::Semaphore& sem, int n) {
  // The limit is 20000 sleeps of at least 1 ms each, so at least 20 seconds.
  for (int i = 0; i < 20000 && sem.Waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Too many waiters are a failure as well, not only too few.
  return sem.Waiting() == n;
}

TEST(PlatformSemaphore, SlotsGoToWaitersInTheOrderTheyCame) {
  kv::Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(0));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      EXPECT_TRUE(sem.Acquire(-1));
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      }
      // Each waiter passes the slot on, so the single release by the main thread serves all three
      // in turn.
      sem.Release();
    });
    ASSERT_TRUE(WaitForWaiters(sem, i + 1));  // queued before the next one comes
  }
  sem.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // The last waiter released with nobody behind it, so the slot is free again.
  EXPECT_EQ(sem.Available(), 1);
  EXPECT_EQ(sem.Waiting(), 0);
}

TEST(PlatformSemaphore, AReleasedSlotCannotBeTakenBackFromAWaiter) {
  // A channel that releases its slot and at once asks again must queue
  // behind the channel that was waiting, not take the slot back from it.
  kv::Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(0));
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = sem.Acquire(-1); });
  ASSERT_TRUE(WaitForWaiters(sem, 1));
  sem.Release();
  // The release gives the slot to the queued waiter at once, even if that thread has not run yet,
  // so this attempt fails whichever thread is faster.
  EXPECT_FALSE(sem.Acquire(0)) << "the slot was handed to the waiter";
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.Available(), 0);
  // The waiter took this slot and the main thread releases it: a slot is not bound to a thread.
  sem.Release();
  EXPECT_TRUE(sem.Acquire(0));
  sem.Release();
}

TEST(PlatformSemaphore, AWaiterWhoseTimeRanOutLeavesTheQueue) {
  kv::Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(0));
  // The main thread keeps the only slot throughout, so this wait can only time out.
  std::thread late([&] { EXPECT_FALSE(sem.Acquire(30)); });
  late.join();
  EXPECT_EQ(sem.Waiting(), 0);
  sem.Release();  // nobody waits any more: the slot is free again
  // An entry left in the queue would have swallowed the released slot, and the count would still
  // be 0.
  EXPECT_EQ(sem.Available(), 1);
  EXPECT_TRUE(sem.Acquire(0));
}

TEST(PlatformSemaphore, ResetHandsItsSlotsToWaiters) {
  kv::Semaphore sem(0);
  std::atomic<int> got{0};
  // The result adds 1 for a slot and 0 for a failure, so two successes make 2.
  std::thread a([&] { got += sem.Acquire(-1); });
  std::thread b([&] { got += sem.Acquire(-1); });
  ASSERT_TRUE(WaitForWaiters(sem, 2));
  // Two of the three slots go to the waiters and one stays free.
  sem.Reset(3);
  a.join();
  b.join();
  EXPECT_EQ(got.load(), 2);
  EXPECT_EQ(sem.Available(), 1);
}

TEST(PlatformSemaphore, CopiesShareTheirSlots) {
  // The registry hands its semaphore around by value; every copy must
  // count the same slots.
  kv::Semaphore sem(1);
  kv::Semaphore copy = sem;
  EXPECT_TRUE(copy.Acquire(0));
  EXPECT_FALSE(sem.Acquire(0));
  // The slot was taken through the copy and is given back through the original.
  sem.Release();
  EXPECT_EQ(copy.Available(), 1);
}

class ComDeviceTest : public kvtest::LibraryTest {};

TEST_F(ComDeviceTest, NamesMapToSettingsOrToTheSerialDevices) {
  theReg->WriteString("Ports", "COM3", "/dev/ttyUSB0");
  theReg->WriteString("Ports", "COM4", "");  // an empty setting falls back
  struct {
    const char* port;
    const char* device;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},
      {"com2", "/dev/ttyS1"},
      {"COM3", "/dev/ttyUSB0"},
      {"Com3", "/dev/ttyUSB0"},
      {"COM4", "/dev/ttyS3"},
      {"COM10", "/dev/ttyS9"},
      {"COM0", ""},
      {"COM", ""},
      {"COMX", ""},
      {"COM1X", ""},
      {"USB1", ""},
      {"MODEM", ""},
      {"", ""},
      {"COM-1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::ResolveComDevice(c.port), c.device) << c.port;
  EXPECT_EQ(kv::ResolveComDevice(nullptr), "");
}

// A host's mapping for its own process comes before the setting, which
// stays as it was; removing it gives the setting back.
TEST_F(ComDeviceTest, AProcessMappingComesBeforeTheSetting) {
  theReg->WriteString("Ports", "COM3", "/dev/ttyUSB0");
  // Set as "com3" and looked up as "COM3": the mapping ignores case too.
  ASSERT_EQ(SetComPortDevice("com3", "/dev/pts/7"), 1);
  EXPECT_EQ(kv::ResolveComDevice("COM3"), "/dev/pts/7");
  EXPECT_EQ(kv::ResolveComDevice("COM4"), "/dev/ttyS3");
  EXPECT_EQ(theReg->GetString("Ports", "COM3", ""), "/dev/ttyUSB0");
  EXPECT_EQ(SetComPortDevice("COM3", nullptr), 1);
  EXPECT_EQ(kv::ResolveComDevice("COM3"), "/dev/ttyUSB0");
  // A name that is no COM port is refused with 0.
  EXPECT_EQ(SetComPortDevice("USB0", "/dev/pts/7"), 0);
  EXPECT_EQ(SetComPortDevice("COM0", "/dev/pts/7"), 0);
}

TEST(PlatformFolders, EnvironmentDecides) {
  struct Case {
    const char* home;  // null: unset
    const char* xdgConfig;
    const char* xdgState;
    const char* user;
    const char* product;
    const char* state;
  } cases[] = {
      {"/k/home", "/x/config", "/x/state", "/u", "/k/home", "/k/home"},
      {nullptr, "/x/config", "/x/state", "/u", "/x/config/kvcomm", "/x/state/kvcomm"},
      {"", "/x/config", nullptr, "/u", "/x/config/kvcomm", "/u/.local/state/kvcomm"},
      {nullptr, nullptr, nullptr, "/u", "/u/.config/kvcomm", "/u/.local/state/kvcomm"},
      // A HOME that is missing or unset gives no folder (none is made).
      {nullptr, nullptr, nullptr, "/u/missing", "", ""},
      {nullptr, nullptr, "/x/state", nullptr, "", "/x/state/kvcomm"},
  };
  // "/u" stands for an existing home directory.
  kvtest::TempDir userHome("kvuser");
  auto real = [&](const char* text) {
    std::string t = text ? text : "";
    return t.compare(0, 2, "/u") == 0 ? userHome.path() + t.substr(2) : t;
  };
  const char* names[] = {"KVCOMM_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "HOME"};
  std::string saved[4];
  bool had[4];
  for (int i = 0; i < 4; ++i) {
    const char* v = getenv(names[i]);
    had[i] = v != nullptr;
    saved[i] = v ? v : "";
  }
  for (const Case& c : cases) {
    const std::string user = real(c.user);
    const char* values[] = {c.home, c.xdgConfig, c.xdgState, c.user ? user.c_str() : nullptr};
    for (int i = 0; i < 4; ++i) values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
    EXPECT_EQ(kv::ProductFolder(), real(c.product));
    EXPECT_EQ(kv::StateFolder(), real(c.state));
  }
  for (int i = 0; i < 4; ++i) had[i] ? setenv(names[i], saved[i].c_str(), 1) : unsetenv(names[i]);
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------
struct Recorder {
  std::string text;
  UINT type = 0;
  int calls = 0;
  int answer = IDYES;
};

int RecordQuestion(const char* text, UINT type, void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->text = text;
  r->type = type;
  ++r->calls;
  return r->answer;
}

void RecordBeep(UINT type, void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->type = type;
  ++r->calls;
}

TEST(PlatformHooks, WithoutHooksNothingIsOverwritten) {
  SetMessageBoxHook(nullptr, nullptr);
  SetBeepHook(nullptr, nullptr);
  // With nobody to ask, a yes/no question is answered with no, so nothing is overwritten; a plain
  // notice counts as confirmed.
  EXPECT_EQ(AfxMessageBox("Overwrite existing file?", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(AfxMessageBox("Overwrite?", MB_YESNO), IDNO);
  EXPECT_EQ(AfxMessageBox("Done", MB_OK), IDOK);
  EXPECT_EQ(AfxMessageBox("Stop", MB_ICONSTOP), IDOK);
  EXPECT_TRUE(MessageBeep(MB_ICONWARNING));
}

TEST(PlatformHooks, HooksGetTheQuestionAndGiveTheAnswer) {
  Recorder question, beep;
  SetMessageBoxHook(RecordQuestion, &question);
  SetBeepHook(RecordBeep, &beep);
  question.answer = IDYES;
  EXPECT_EQ(AfxMessageBox("File \"A::\\X.DAT\" exists", MB_YESNO | MB_ICONQUESTION), IDYES);
  EXPECT_EQ(question.text, "File \"A::\\X.DAT\" exists");
  EXPECT_EQ(question.type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
  MessageBeep(MB_ICONSTOP);
  EXPECT_EQ(beep.calls, 1);
  EXPECT_EQ(beep.type, static_cast<UINT>(MB_ICONSTOP));
  // The hooks hold pointers to the two local recorders and must go before these do. The unchanged
  // counts below show that no further call arrives.
  SetMessageBoxHook(nullptr, nullptr);
  SetBeepHook(nullptr, nullptr);
  EXPECT_EQ(AfxMessageBox("again", MB_YESNO), IDNO);
  MessageBeep(0);
  EXPECT_EQ(question.calls, 1);
  EXPECT_EQ(beep.calls, 1);
}

}  // namespace
