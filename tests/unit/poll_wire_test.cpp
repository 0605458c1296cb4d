// Polling a KV510-family portable played over a pseudo-terminal: data
// packets and their acknowledgements, EOT, line ends, the end mark, the PC
// file's options and question, a stop, and a buffer that fills up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/state.h"
#include "platform/support.h"
#include "support/library_env.h"
#include "support/listing_line.h"
#include "support/tempdir.h"

namespace {

using kvtest::PollReplyFrame;

const char kEOT[] = "\x04";

// A portable that hands out queued answers to polling requests; once they
// are used up it answers EOT.
struct PollPortable {
  std::mutex m;
  std::deque<std::string> answers;
  std::vector<std::string> seen;  // "poll", "ACK", "NAK" in order
  std::atomic<int> polls{0};

  std::string Answer(const std::string& frame) {
    std::lock_guard<std::mutex> lock(m);
    if (frame == "\x06" || frame == "\x15") {
      seen.push_back(frame == "\x06" ? "ACK" : "NAK");
      return "";
    }
    if (frame != std::string("\x02\xC1")) return "";
    seen.push_back("poll");
    ++polls;
    if (answers.empty()) return kEOT;
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m);
    return seen;
  }
  // The portable answers on its own thread: the queue is changed under the
  // lock only.
  void Load(std::vector<std::string> frames) {
    std::lock_guard<std::mutex> lock(m);
    answers.assign(frames.begin(), frames.end());
  }
  void Add(std::string frame) {
    std::lock_guard<std::mutex> lock(m);
    answers.push_back(std::move(frame));
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m);
    answers.clear();
    seen.clear();
    polls = 0;
  }
};

int AnswerHook(const char*, UINT, void* user) { return *static_cast<int*>(user); }

class PollWire : public kvtest::LibraryTest {
 protected:
  void Start(int model = KV_MODEL_KV510) {
    peer = std::make_unique<kvtest::ScriptedPortable>([this](const std::string& f) { return portable.Answer(f); });
    line = std::make_unique<kvtest::LineChannel>(peer->SlavePath(), model);
    ASSERT_TRUE(line->Open());
    file = home().Join("polled.dat");
  }
  void TearDown() override {
    SetMessageBoxHook(nullptr, nullptr);
    line.reset();
    peer.reset();
    kvtest::LibraryTest::TearDown();
  }
  int Poll(const char* options = "") { return _PollDataKV510(line->ch(), "A::\\", file.c_str(), options); }

  PollPortable portable;
  std::unique_ptr<kvtest::ScriptedPortable> peer;
  std::unique_ptr<kvtest::LineChannel> line;
  std::string file;
};

TEST_F(PollWire, PacketsLineEndsAndTheEndMark) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::string written;
  };
  const Case cases[] = {
      {"bare LF becomes CR LF", {"ABC\n", "D\n", "\n"}, "ABC\r\nD\r\n\r\n"},
      {"CR LF stays", {"ABC\r\n"}, "ABC\r\n"},
      {"LF inside a packet stays", {"A\nB"}, "A\nB"},
      {"end mark in the last data packet", {"12", "XYZ\x1A"}, "12XYZ"},
      {"binary data", {std::string("\x00\x01\xFF\\\x5C\xDC", 6)}, std::string("\x00\x01\xFF\\\x5C\xDC", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    for (const auto& p : c.packets) portable.Add(PollReplyFrame(p));
    if (c.packets.back().back() != '\x1A') portable.Add(PollReplyFrame("\x1A"));
    EXPECT_EQ(Poll(), 1);
    EXPECT_EQ(kvtest::ReadFile(file), c.written);
    const auto reports = line->Texts(KVN_REPORT);
    EXPECT_EQ(reports.back(), "Polling completed");
    line.reset();
    peer.reset();
    portable.Reset();
    remove(file.c_str());
  }
}

TEST_F(PollWire, EveryAnswerIsAcknowledged) {
  Start();
  portable.Load({kEOT, PollReplyFrame("AB"), "\x05", PollReplyFrame("\x1A")});
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(kvtest::ReadFile(file), "AB");
  // EOT and an answer that is no packet get NAK, data packets ACK.
  EXPECT_EQ(portable.Seen(), (std::vector<std::string>{"poll", "NAK", "poll", "ACK", "poll", "NAK", "poll", "ACK"}));
  EXPECT_EQ(line->Texts(KVN_REPORT), (std::vector<std::string>{"Error: Bad package!", "Polling completed"}));
  EXPECT_EQ(line->Texts(KVN_STATUS).back(), "Polled bytes: 3");
}

// A packet that fails its check counts as a failed line: the poll ends with
// what it has, and the portable keeps the packet that got NAK.
TEST_F(PollWire, RejectedPacketEndsThePoll) {
  Start();
  portable.Load({PollReplyFrame("AB"), "\x02garbage\x03", PollReplyFrame("never")});
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(kvtest::ReadFile(file), "AB");
  EXPECT_EQ(portable.Seen(), (std::vector<std::string>{"poll", "ACK", "poll", "NAK"}));
}

// An answer longer than the receive window is a bad package: it is
// reported, the rest of it is read off the line, and the poll goes on.
TEST_F(PollWire, OverfullAnswerIsABadPackageAndThePollGoesOn) {
  Start();
  portable.Load({PollReplyFrame("AB"), "\x02" + std::string(6000, 'x'), PollReplyFrame("CD\x1A")});
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(kvtest::ReadFile(file), "ABCD");
  EXPECT_EQ(portable.Seen(), (std::vector<std::string>{"poll", "ACK", "poll", "NAK", "poll", "ACK"}));
  EXPECT_EQ(line->Texts(KVN_REPORT), (std::vector<std::string>{"Error: Bad package!", "Polling completed"}));
}

TEST_F(PollWire, PcFileOptionsAndTheQuestion) {
  struct Case {
    const char* name;
    const char* options;
    bool exists;
    int answer;  // of the overwrite question
    int result;
    std::string content;
    const char* report;
  };
  const Case cases[] = {
      {"new file", "", false, IDNO, 1, "new", nullptr},
      {"append in lower case", "append", true, IDNO, 1, "old+new", nullptr},
      {"existing, declined", "", true, IDNO, 1, "old+", "Cancel the polling, not overwrite the existing file"},
      {"existing, OVERWRITE still asks", "OVERWRITE", true, IDNO, 1, "old+",
       "Cancel the polling, not overwrite the existing file"},
      {"existing, accepted", "", true, IDYES, 1, "new", "Overwrite the existing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    if (c.exists) {
      ASSERT_TRUE(kvtest::WriteFile(file, "old+"));
    }
    int answer = c.answer;
    SetMessageBoxHook(AnswerHook, &answer);
    portable.Load({PollReplyFrame("new\x1A")});
    EXPECT_EQ(Poll(c.options), c.result);
    EXPECT_EQ(kvtest::ReadFile(file), c.content);
    const auto reports = line->Texts(KVN_REPORT);
    if (c.report) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.front(), c.report);
    }
    if (c.content == "old+") {
      EXPECT_EQ(portable.polls.load(), 0) << "nothing is polled when the file is kept";
    }
    line.reset();
    peer.reset();
    portable.Reset();
    remove(file.c_str());
  }
}

TEST_F(PollWire, RefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    int model;
    const char* portablePath;
    const char* pcFile;
    const char* error;  // null: silent
  };
  const Case cases[] = {
      {"bad address", KV_MODEL_KV510, "?::\\", nullptr, "Illegal portable address: \"?::\\\""},
      {"relative PC name", KV_MODEL_KV510, "A::\\", "polled.dat",
       "Illegal file name: \"polled.dat\", make sure it is a full path name"},
      {"PC folder missing", KV_MODEL_KV510, "A::\\", "/nonexistent-dir/x.dat",
       "Open/Create file failed: \"/nonexistent-dir/x.dat\""},
      {"model of another family", KV_MODEL_KV715, "A::\\", nullptr, nullptr},
      // Never opened: a FIFO would hang the worker, a folder is no file.
      {"a FIFO", KV_MODEL_KV510, "A::\\", "FIFO", "FIFO"},
      {"a folder", KV_MODEL_KV510, "A::\\", "FOLDER", "FOLDER"},
  };
  kvtest::TempDir dir;
  ASSERT_EQ(mkfifo(dir.Join("fifo.dat").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(dir.Join("folder.dat").c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.model);
    std::string pc = c.pcFile ? c.pcFile : file;
    std::string error = c.error ? c.error : "";
    if (pc == "FIFO" || pc == "FOLDER") {
      pc = dir.Join(pc == "FIFO" ? "fifo.dat" : "folder.dat");
      error = "Open/Create file failed: \"" + pc + "\"";
    }
    EXPECT_EQ(_PollDataKV510(line->ch(), c.portablePath, pc.c_str(), ""), 0);
    const auto errors = line->Texts(KVN_ERROR);
    if (c.error) {
      EXPECT_EQ(errors, (std::vector<std::string>{error}));
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_EQ(portable.polls.load(), 0);
    line.reset();
    peer.reset();
  }
}

TEST_F(PollWire, StopEndsThePollAndKeepsTheData) {
  Start();
  portable.Load({PollReplyFrame("kept")});  // then EOT for ever
  std::thread stopper([&] {
    for (int i = 0; i < 2000 && portable.polls.load() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RaiseChannelFlag(line->ch(), line->ch()->bStopTask);
  });
  EXPECT_EQ(Poll(), 1);
  stopper.join();
  EXPECT_GE(portable.polls.load(), 3);
  EXPECT_EQ(kvtest::ReadFile(file), "kept");
  EXPECT_EQ(line->Texts(KVN_STATUS).back(), "Polled bytes: 4");
}

// Packets that fill the buffer past its write mark: the file still gets
// every byte in order (and nothing is written past the buffer).
TEST_F(PollWire, LargePollIsWrittenWhole) {
  Start();
  std::string expected;
  for (int i = 0; i < 18; ++i) {
    std::string packet(4000, static_cast<char>('a' + i));
    expected += packet;
    portable.Add(PollReplyFrame(packet));
  }
  portable.Add(PollReplyFrame("\x1A"));
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(kvtest::ReadFile(file), expected);
}

}  // namespace
