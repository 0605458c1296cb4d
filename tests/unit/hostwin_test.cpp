// Host windows: posting and sending across threads, the owner-thread rule,
// destroyed windows and windows whose owner thread has ended.
#include "platform/hostwin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/support.h"

namespace {

struct Seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::thread::id thread;
};

// Records what reaches the window; answers a send with wParam * 2.
struct Log {
  std::mutex mu;
  std::vector<Seen> seen;
};

LRESULT RecordingProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* log = static_cast<Log*>(GetWindowUserData(h));
  std::lock_guard<std::mutex> lock(log->mu);
  log->seen.push_back({message, wParam, lParam, std::this_thread::get_id()});
  return static_cast<LRESULT>(wParam * 2);
}

// Pumps the calling thread's windows until done() holds (or a generous
// limit passes, so that a fault fails the test rather than hanging it).
template <class Done>
void PumpUntil(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    MSG m;
    if (GetHostMessage(&m, nullptr, 10)) DispatchHostMessage(&m);
  }
}

TEST(HostWindow, WorkerPostsAndSendsToWindowPumpedOnOwnerThread) {
  Log log;
  HWND w = CreateHostWindow("hostwin pump", RecordingProc, &log);
  ASSERT_TRUE(IsWindow(w));
  std::atomic<LRESULT> answer{-1};
  std::thread worker([&] {
    for (WPARAM i = 1; i <= 3; ++i) EXPECT_TRUE(PostMessageA(w, WM_KVCMU, i, static_cast<LPARAM>(i + 100)));
    answer = SendMessageA(w, WM_KVCMU, 21, 7);  // blocks until the pump answers
    EXPECT_TRUE(PostMessageA(w, WM_KVCMU, 4, 104));
  });
  PumpUntil([&] {
    std::lock_guard<std::mutex> lock(log.mu);
    return log.seen.size() >= 5;
  });
  worker.join();
  EXPECT_EQ(answer.load(), 42);
  ASSERT_EQ(log.seen.size(), 5u);
  // The posts come in order, the send was answered (sent messages go ahead
  // of queued posts) before the post that followed it, and all of it ran on
  // the owner thread.
  std::vector<WPARAM> posted;
  int sendAt = -1;
  for (size_t i = 0; i < log.seen.size(); ++i) {
    const Seen& s = log.seen[i];
    EXPECT_EQ(s.thread, std::this_thread::get_id());
    if (s.wParam == 21) {
      sendAt = static_cast<int>(i);
      EXPECT_EQ(s.lParam, 7);
    } else {
      posted.push_back(s.wParam);
      EXPECT_EQ(s.lParam, static_cast<LPARAM>(s.wParam + 100));
    }
  }
  EXPECT_EQ(posted, (std::vector<WPARAM>{1, 2, 3, 4}));
  EXPECT_GE(sendAt, 0);
  EXPECT_EQ(log.seen.back().wParam, 4u) << "the post made after the send returned came before it";
  DestroyHostWindow(w);
}

TEST(HostWindow, SendFromOwnerThreadCallsProcedureAtOnce) {
  Log log;
  HWND w = CreateHostWindow("hostwin owner", RecordingProc, &log);
  EXPECT_EQ(SendMessageA(w, 1, 5, 0), 10);
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].thread, std::this_thread::get_id());
  MSG m;
  EXPECT_EQ(GetHostMessage(&m, w, 0), 0) << "a send from the owner thread must not be queued";
  DestroyHostWindow(w);
}

TEST(HostWindow, DestroyedHandleIsDeadForEveryCall) {
  Log log;
  HWND w = CreateHostWindow("hostwin gone", RecordingProc, &log);
  ASSERT_TRUE(PostSREMessage(w, WM_KVCMU, KVN_ERROR, reinterpret_cast<LPARAM>("dropped with the window")));
  ASSERT_TRUE(DestroyHostWindow(w));  // releases the queued record (the sanitizer build sees a leak otherwise)
  HWND fresh = CreateHostWindow("hostwin gone", RecordingProc, &log);
  EXPECT_NE(fresh, w) << "handles must not be reused";
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessageA(w, 1, 1, 1));
  EXPECT_EQ(SendMessageA(w, 1, 1, 1), 0);
  EXPECT_EQ(GetWindowUserData(w), nullptr);
  EXPECT_FALSE(DestroyHostWindow(w));
  EXPECT_EQ(FindWindowA(nullptr, "hostwin gone"), fresh);
  MSG m;
  EXPECT_EQ(GetHostMessage(&m, fresh, 0), 0);
  EXPECT_TRUE(log.seen.empty());
  DestroyHostWindow(fresh);
}

TEST(HostWindow, BlockedSenderWakesWithZeroWhenWindowGoes) {
  struct Case {
    const char* name;
    bool ownerThreadEnds;  // else the window is destroyed from another thread
  };
  for (const Case& c : {Case{"destroyed", false}, Case{"owner thread ended", true}}) {
    SCOPED_TRACE(c.name);
    Log log;
    std::promise<HWND> created;
    std::promise<void> release;
    std::thread owner([&] {
      created.set_value(CreateHostWindow("hostwin blocked", RecordingProc, &log));
      release.get_future().wait();  // never pumps
    });
    HWND w = created.get_future().get();
    auto sent = std::async(std::launch::async, [w] { return SendMessageA(w, 1, 9, 0); });
    for (int i = 0; i < 10000 && kv::HostWindowPendingSends(w) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(kv::HostWindowPendingSends(w), 1);
    if (c.ownerThreadEnds) {
      release.set_value();
      owner.join();
    } else {
      DestroyHostWindow(w);
    }
    EXPECT_EQ(sent.get(), 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_TRUE(log.seen.empty()) << "the procedure of a window that went must not run";
    if (!c.ownerThreadEnds) {
      release.set_value();
      owner.join();
    }
  }
}

// Two threads that send to each other's windows: each answers the other
// while it waits for its own answer.
TEST(HostWindow, CrossSendsDoNotDeadlock) {
  struct Peer {
    HWND other = nullptr;
  };
  static Peer peerA, peerB;
  auto proc = [](HWND h, UINT, WPARAM wParam, LPARAM) -> LRESULT {
    auto* peer = static_cast<Peer*>(GetWindowUserData(h));
    if (wParam == 0) return 1000;
    return SendMessageA(peer->other, 1, wParam - 1, 0) + 1;
  };
  HWND a = CreateHostWindow("hostwin A", proc, &peerA);
  std::promise<HWND> bMade;
  std::atomic<bool> stop{false};
  std::thread tb([&] {
    HWND b = CreateHostWindow("hostwin B", proc, &peerB);
    bMade.set_value(b);
    while (!stop) {
      MSG m;
      if (GetHostMessage(&m, nullptr, 5)) DispatchHostMessage(&m);
    }
    DestroyHostWindow(b);
  });
  HWND b = bMade.get_future().get();
  peerA.other = b;
  peerB.other = a;
  // a -> b -> a -> b -> a: four hops across the two threads.
  EXPECT_EQ(SendMessageA(b, 1, 3, 0), 1003);
  stop = true;
  tb.join();
  DestroyHostWindow(a);
}

TEST(HostWindow, PumpWaitingForeverReturnsWhenItsWindowIsDestroyed) {
  Log log;
  std::promise<HWND> created;
  std::atomic<int> got{-1};
  std::thread owner([&] {
    HWND w = CreateHostWindow("hostwin waiting", RecordingProc, &log);
    created.set_value(w);
    MSG m;
    got = GetHostMessage(&m, w, -1);
  });
  HWND w = created.get_future().get();
  // The owner answers a send inside GetHostMessage and goes back to waiting
  // before the sender can return: so after this the pump is asleep.
  EXPECT_EQ(SendMessageA(w, 1, 4, 0), 8);
  DestroyHostWindow(w);
  owner.join();  // hangs if the destruction does not wake the pump
  EXPECT_EQ(got.load(), 0);
}

TEST(HostWindow, ASleepingPumpWakesForEveryPostItWaitsFor) {
  // The owner sleeps waiting for window one only: a post to its other
  // window wakes it without ending the wait, and each later post to window
  // one must wake it again, in bursts and one at a time.
  Log log;
  std::promise<std::pair<HWND, HWND>> created;
  constexpr int kPosts = 400;
  std::atomic<int> got{0};
  std::atomic<bool> inOrder{true};
  std::thread owner([&] {
    HWND one = CreateHostWindow("hostwin one", RecordingProc, &log);
    HWND two = CreateHostWindow("hostwin two", RecordingProc, &log);
    created.set_value({one, two});
    MSG m;
    // A lost wake-up leaves the pump asleep: the generous limit turns it
    // into a failure instead of a hang.
    while (got < kPosts && GetHostMessage(&m, one, 20000)) {
      if (m.wParam != static_cast<WPARAM>(got.load())) inOrder = false;
      ++got;
    }
    DestroyHostWindow(two);
    DestroyHostWindow(one);
  });
  auto [one, two] = created.get_future().get();
  EXPECT_TRUE(PostMessageA(two, 1, 99, 0));
  for (int i = 0; i < kPosts; ++i) {
    EXPECT_TRUE(PostMessageA(one, 1, static_cast<WPARAM>(i), 0));
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  owner.join();
  EXPECT_EQ(got.load(), kPosts);
  EXPECT_TRUE(inOrder);
}

TEST(HostWindow, FindWindowByTitleAmongLiveWindows) {
  Log log;
  HWND one = CreateHostWindow("KVComm Finder", RecordingProc, &log);
  HWND two = CreateHostWindow("another", RecordingProc, &log);
  EXPECT_EQ(FindWindowA(nullptr, "KVComm Finder"), one);
  EXPECT_EQ(FindWindowA("any class", "kvcomm finder"), one);  // titles compare without case
  EXPECT_EQ(FindWindowA(nullptr, "another"), two);
  EXPECT_EQ(FindWindowA(nullptr, "KVComm"), nullptr);
  DestroyHostWindow(one);
  EXPECT_EQ(FindWindowA(nullptr, "KVComm Finder"), nullptr);
  DestroyHostWindow(two);
}

TEST(HostWindow, GetMessageFiltersByWindowAndTimesOut) {
  Log log;
  HWND one = CreateHostWindow("hostwin one", RecordingProc, &log);
  HWND two = CreateHostWindow("hostwin two", RecordingProc, &log);
  PostMessageA(one, 1, 11, 0);
  PostMessageA(two, 1, 22, 0);
  MSG m{};
  ASSERT_EQ(GetHostMessage(&m, two, 0), 1);
  EXPECT_EQ(m.hwnd, two);
  EXPECT_EQ(m.wParam, 22u);
  EXPECT_EQ(GetHostMessage(&m, two, 20), 0);
  ASSERT_EQ(GetHostMessage(&m, nullptr, 0), 1);
  EXPECT_EQ(m.wParam, 11u);
  // Another thread's window cannot be pumped here.
  std::thread([&] {
    MSG n;
    EXPECT_EQ(GetHostMessage(&n, one, 0), 0);
  }).join();
  DestroyHostWindow(one);
  DestroyHostWindow(two);
}

}  // namespace
