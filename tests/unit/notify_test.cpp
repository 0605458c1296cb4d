// Host notifications: the text record and its truncation rules, codes passed
// through unchanged, and the arbitration of the primary status line on a
// clock the test steps by hand.
#include "base/notify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/uploadtarget.h"
#include "platform/clock.h"
#include "platform/support.h"

namespace {

struct Note {
  WPARAM code;
  LPARAM lParam;
  std::string text;  // from the record, for text codes
  int recordCode;
};

// A host window that keeps every WM_KVCMU it gets and releases the records.
class Host {
 public:
  explicit Host(const char* title) : hWnd_(CreateHostWindow(title, Proc, this)) {}
  ~Host() { DestroyHostWindow(hWnd_); }
  HWND hWnd() const { return hWnd_; }

  // Everything queued so far.
  std::vector<Note> Take() {
    MSG m;
    while (GetHostMessage(&m, hWnd_, 0)) DispatchHostMessage(&m);
    return std::move(notes_);
  }

 private:
  static LRESULT Proc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<Host*>(GetWindowUserData(h));
    if (message != WM_KVCMU) return 0;
    Note n{wParam, lParam, "", 0};
    if (wParam >= KVN_ERROR && wParam <= KVN_STATUS) {
      auto* rec = reinterpret_cast<TAG_HOSTRECORD*>(lParam);
      EXPECT_EQ(rec->szText[sizeof rec->szText - 1], '\0');
      n.text = rec->szText;
      n.recordCode = rec->nCode;
      ReleaseHostRecord(lParam);
    }
    self->notes_.push_back(n);
    return 0;
  }
  HWND hWnd_;
  std::vector<Note> notes_;
};

std::unique_ptr<TAG_CMUCHANNEL> MakeChannel(HWND hWnd) {
  auto ch = std::make_unique<TAG_CMUCHANNEL>();
  std::memset(ch.get(), 0, sizeof *ch);
  ch->hWnd = hWnd;
  return ch;
}

TEST(Notify, EachFunctionPostsItsCodeWithTheFormattedText) {
  Host host("notify codes");
  auto ch = MakeChannel(host.hWnd());
  kv::ResetStatusLine();
  struct Case {
    const char* name;
    int (*post)(TAG_CMUCHANNEL*, HWND);
    int code;
  };
  const Case cases[] = {
      {"TaskError", [](TAG_CMUCHANNEL* c, HWND) { return TaskError(c, "e %d %s", 1, "x"); }, KVN_ERROR},
      {"TaskReport", [](TAG_CMUCHANNEL* c, HWND) { return TaskReport(c, "e %d %s", 1, "x"); }, KVN_REPORT},
      {"TaskStatus1", [](TAG_CMUCHANNEL* c, HWND) { return TaskStatus1(c, "e %d %s", 1, "x"); }, KVN_STATUS1},
      {"TaskStatus", [](TAG_CMUCHANNEL* c, HWND) { return TaskStatus(c, "e %d %s", 1, "x"); }, KVN_STATUS},
      {"TaskStatus0", [](TAG_CMUCHANNEL* c, HWND) { return TaskStatus0(c, "e %d %s", 1, "x") ? 0 : 1; }, KVN_STATUS0},
      {"_TaskError", [](TAG_CMUCHANNEL*, HWND w) { return _TaskError(w, "e %d %s", 1, "x"); }, KVN_ERROR},
      {"_TaskReport", [](TAG_CMUCHANNEL*, HWND w) { return _TaskReport(w, "e %d %s", 1, "x"); }, KVN_REPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.post(ch.get(), host.hWnd()), 1);
    auto notes = host.Take();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, static_cast<WPARAM>(c.code));
    EXPECT_EQ(notes[0].recordCode, c.code);
    EXPECT_EQ(notes[0].text, "e 1 x");
  }
}

TEST(Notify, LongTextsAreCutAtEachBuffer) {
  Host host("notify cut");
  auto ch = MakeChannel(host.hWnd());
  const std::string big(3000, 'k');
  struct Case {
    const char* name;
    size_t length;
    int (*post)(TAG_CMUCHANNEL*, HWND, const char*);
    size_t recordLength;
  };
  const Case cases[] = {
      {"TaskError 1500", 1500, [](TAG_CMUCHANNEL* c, HWND, const char* t) { return TaskError(c, "%s", t); }, 1023},
      {"TaskStatus 1023", 1023, [](TAG_CMUCHANNEL* c, HWND, const char* t) { return TaskStatus(c, "%s", t); }, 1023},
      {"TaskReport 3000", 3000, [](TAG_CMUCHANNEL* c, HWND, const char* t) { return TaskReport(c, "%s", t); }, 1023},
      {"_TaskError 1500", 1500, [](TAG_CMUCHANNEL*, HWND w, const char* t) { return _TaskError(w, "%s", t); }, 511},
      {"_TaskReport 511", 511, [](TAG_CMUCHANNEL*, HWND w, const char* t) { return _TaskReport(w, "%s", t); }, 511},
      {"_TaskReport 300", 300, [](TAG_CMUCHANNEL*, HWND w, const char* t) { return _TaskReport(w, "%s", t); }, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(ch->szText, 'z', sizeof ch->szText);
    const std::string text = big.substr(0, c.length);
    ASSERT_EQ(c.post(ch.get(), host.hWnd(), text.c_str()), 1);
    auto notes = host.Take();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, text.substr(0, c.recordLength));
  }
  // The channel's buffer holds 2047 characters of a longer text, terminated.
  TaskError(ch.get(), "%s", big.c_str());
  EXPECT_EQ(strnlen(ch->szText, sizeof ch->szText), 2047u);
  host.Take();
}

TEST(Notify, OtherCodesPassThroughUnchanged) {
  Host host("notify raw");
  auto ch = MakeChannel(host.hWnd());
  EXPECT_TRUE(TaskPostMessage(ch.get(), WM_KVCMU, KVN_RECV_ACTIVITY, 12));
  EXPECT_TRUE(PostSREMessage(host.hWnd(), WM_KVCMU, KVN_PROGRESS_POS, 65536));
  auto notes = host.Take();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].code, static_cast<WPARAM>(KVN_RECV_ACTIVITY));
  EXPECT_EQ(notes[0].lParam, 12);
  EXPECT_EQ(notes[1].code, static_cast<WPARAM>(KVN_PROGRESS_POS));
  EXPECT_EQ(notes[1].lParam, 65536);
  // A text code with another message number is not a text either.
  PostSREMessage(host.hWnd(), WM_KVCMU + 1, KVN_ERROR, 5);
  MSG m;
  ASSERT_EQ(GetHostMessage(&m, host.hWnd(), 0), 1);
  EXPECT_EQ(m.lParam, 5);
}

TEST(Notify, WithoutWindowNothingIsPostedAndZeroReported) {
  Host host("notify none");
  auto ch = MakeChannel(nullptr);
  kv::ResetStatusLine();
  EXPECT_EQ(TaskError(ch.get(), "x"), 0);
  EXPECT_EQ(TaskReport(ch.get(), "x"), 0);
  EXPECT_EQ(TaskStatus(ch.get(), "x"), 0);
  EXPECT_EQ(TaskStatus1(ch.get(), "x"), 0);
  EXPECT_EQ(TaskStatus0(ch.get(), "x"), nullptr);
  EXPECT_EQ(TaskPostMessage(ch.get(), WM_KVCMU, 1, 1), 0);
  EXPECT_EQ(TaskSendMessage(ch.get(), WM_KVCMU, 1, 1), 0);
  EXPECT_EQ(TaskError(nullptr, "x"), 0);
  EXPECT_EQ(_TaskError(nullptr, "x"), 0);
  EXPECT_EQ(kv::StatusLineOwner(), nullptr) << "a channel without a window claimed the status line";
  // A window that is gone: the post fails and the record does not leak.
  HWND gone = CreateHostWindow("notify gone", nullptr, nullptr);
  DestroyHostWindow(gone);
  EXPECT_EQ(PostSREMessage(gone, WM_KVCMU, KVN_ERROR, reinterpret_cast<LPARAM>("lost")), 0);
  EXPECT_TRUE(host.Take().empty());
}

TEST(Notify, SendReturnsTheHostsAnswer) {
  auto proc = [](HWND, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT { return wParam + lParam; };
  HWND w = CreateHostWindow("notify send", proc, nullptr);
  auto ch = MakeChannel(w);
  EXPECT_EQ(TaskSendMessage(ch.get(), WM_KVCMU, KVN_FILE_DELETED, 5), KVN_FILE_DELETED + 5);
  DestroyHostWindow(w);
}

// The primary status line on a clock the test steps.
class StatusLineTest : public ::testing::Test {
 protected:
  static inline DWORD now = 0;
  static DWORD Clock() { return now; }
  static constexpr kv::ClockSeam kClock{Clock, nullptr};

  void SetUp() override {
    now = 5'000'000;
    kv::SetClockSeam(&kClock);
    kv::ResetStatusLine();
  }
  void TearDown() override {
    kv::ResetStatusLine();
    kv::SetClockSeam(nullptr);
  }

  // Writes a status line for ch at time t; true when it reached the host.
  bool Write(TAG_CMUCHANNEL* ch, Host& host, DWORD t) {
    now = t;
    HWND r = TaskStatus0(ch, "line at %u", t);
    auto notes = host.Take();
    if (r) {
      EXPECT_EQ(r, ch->hWnd);
      EXPECT_TRUE(notes.empty()) << "a dropped line was posted";
      return false;
    }
    EXPECT_EQ(notes.size(), 1u);
    if (notes.size() == 1) {
      EXPECT_EQ(notes[0].code, static_cast<WPARAM>(KVN_STATUS0));
      EXPECT_EQ(notes[0].text, "line at " + std::to_string(t));
    }
    return true;
  }

  Host hostA{"status A"}, hostB{"status B"}, hostC{"status C"};
  std::unique_ptr<TAG_CMUCHANNEL> a = MakeChannel(hostA.hWnd());
  std::unique_ptr<TAG_CMUCHANNEL> b = MakeChannel(hostB.hWnd());
  std::unique_ptr<TAG_CMUCHANNEL> c = MakeChannel(hostC.hWnd());
};

TEST_F(StatusLineTest, SecondWindowWaitsItsTurnAndIsQueuedOnce) {
  const DWORD t = now;
  EXPECT_TRUE(Write(a.get(), hostA, t));
  EXPECT_FALSE(Write(b.get(), hostB, t + 100));
  EXPECT_FALSE(Write(b.get(), hostB, t + 200));  // queued again? must not be
  EXPECT_TRUE(Write(a.get(), hostA, t + 1000)) << "exactly 1000 ms is not more than 1000 ms";
  // After more than a second the next caller, whoever it is, hands over.
  EXPECT_FALSE(Write(a.get(), hostA, t + 1001));
  EXPECT_EQ(kv::StatusLineOwner(), hostB.hWnd());
  EXPECT_TRUE(Write(b.get(), hostB, t + 1002));
  // The next turn goes to A (queued at t + 1001), not to a second B entry.
  EXPECT_FALSE(Write(b.get(), hostB, t + 2002));
  EXPECT_EQ(kv::StatusLineOwner(), hostA.hWnd());
  EXPECT_TRUE(Write(a.get(), hostA, t + 2003));
}

TEST_F(StatusLineTest, TurnsFollowTheOrderOfAsking) {
  const DWORD t = now;
  EXPECT_TRUE(Write(a.get(), hostA, t));
  EXPECT_FALSE(Write(c.get(), hostC, t + 10));
  EXPECT_FALSE(Write(b.get(), hostB, t + 20));
  EXPECT_FALSE(Write(a.get(), hostA, t + 1500));  // hands over to C, A queued behind B
  EXPECT_TRUE(Write(c.get(), hostC, t + 1501));
  EXPECT_FALSE(Write(c.get(), hostC, t + 2600));
  EXPECT_EQ(kv::StatusLineOwner(), hostB.hWnd());
}

TEST_F(StatusLineTest, ResetOfTheOwnerFreesTheLineAtOnce) {
  const DWORD t = now;
  EXPECT_TRUE(Write(a.get(), hostA, t));
  EXPECT_EQ(TaskStatus0Reset(a.get()), nullptr);
  EXPECT_EQ(kv::StatusLineOwner(), nullptr);
  EXPECT_TRUE(Write(b.get(), hostB, t + 1));
  EXPECT_FALSE(Write(a.get(), hostA, t + 2));
}

TEST_F(StatusLineTest, ResetRemovesTheWindowFromTheWaitingList) {
  const DWORD t = now;
  EXPECT_TRUE(Write(a.get(), hostA, t));
  EXPECT_FALSE(Write(b.get(), hostB, t + 1));
  TaskStatus0Reset(b.get());  // B is not the owner: A keeps the line
  EXPECT_EQ(kv::StatusLineOwner(), hostA.hWnd());
  // The last change is at 0 now: the next caller takes the waiting list's
  // head, which is empty, so A owns the line again.
  EXPECT_TRUE(Write(a.get(), hostA, t + 2));
  EXPECT_FALSE(Write(c.get(), hostC, t + 3));
}

TEST_F(StatusLineTest, ResetWithoutChannelClearsTheWaitingListOnly) {
  const DWORD t = now;
  EXPECT_TRUE(Write(a.get(), hostA, t));
  EXPECT_FALSE(Write(b.get(), hostB, t + 1));
  TaskStatus0Reset(nullptr);
  EXPECT_EQ(kv::StatusLineOwner(), hostA.hWnd());
  // B's wait was forgotten: the first caller after the reset takes the line.
  EXPECT_TRUE(Write(c.get(), hostC, t + 2));
  EXPECT_FALSE(Write(b.get(), hostB, t + 3));
}

TEST_F(StatusLineTest, TickCountWrapAroundKeepsTheHoldTime) {
  const DWORD t = 0xFFFFFF00u;
  EXPECT_TRUE(Write(a.get(), hostA, t));
  EXPECT_FALSE(Write(b.get(), hostB, t + 0x80));
  EXPECT_TRUE(Write(a.get(), hostA, t + 0x200)) << "512 ms after the change, across the wrap";
  EXPECT_FALSE(Write(a.get(), hostA, t + 1001));
  EXPECT_TRUE(Write(b.get(), hostB, t + 1002));
}

}  // namespace
