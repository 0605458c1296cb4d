// The log file: entries, hex dumps, buffering, purge, several threads and a
// forked child.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "kvcmu/platform.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace {

// The file's lines with the time stamp that begins each entry removed.
std::vector<std::string> LinesOf(const std::string& path) {
  // The pattern is anchored at the line start and takes exactly HH:MM:SS.mmm and one blank. A line
  // that doesn't begin that way passes through unchanged, so tests can compare stamped and
  // unstamped lines alike.
  static const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
  std::vector<std::string> lines;
  std::istringstream in(kvtest::ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  kvtest::TempDir dir_{"kvlog"};
  // Must stay below dir_: members are initialised in the order they are declared, and this one
  // calls dir_.Join.
  std::string path_ = dir_.Join("test.log");
};

TEST_F(LogTest, EntriesReachTheFileOnFlushInOrderAndOnlyWhileEnabled) {
  CAppLogfile log(path_.c_str());
  log.dump("first %d, %s\n", 1, "one");
  log.dump("no line end, ");
  log.dump("continued\n");
  log._flush();
  // Three calls give two lines, because the second entry has no line end and the third goes on in
  // the same line.
  EXPECT_EQ(LinesOf(path_), (std::vector<std::string>{"first 1, one", "no line end, continued"}));
  // Only an entry that begins a line is stamped.
  EXPECT_EQ(kvtest::ReadFile(path_).find("continued"), kvtest::ReadFile(path_).find("no line end, ") + 13);

  // Entries made while the log is off are dropped, not held back. After switching on again the
  // file gets only the long entry, so the count below is three.
  log.Enable(false);
  EXPECT_FALSE(log.IsEnabled());
  log.dump("hidden\n");
  log.dump16("hidden", "", "abc", 3);
  log.Enable(true);
  log.dump("%s\n", std::string(3000, 'x').c_str());  // longer than any fixed buffer
  log._flush();
  auto lines = LinesOf(path_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], std::string(3000, 'x'));
}

TEST_F(LogTest, DestroyingTheLogWritesWhatIsBuffered) {
  {
    // The block ends the log's life before the file is read. Nothing calls _flush here, so only
    // the destructor can have written the entry.
    CAppLogfile log(path_.c_str());
    log.dump("kept\n");
  }
  EXPECT_EQ(LinesOf(path_), std::vector<std::string>{"kept"});
}

TEST_F(LogTest, HexDumpLayout) {
  struct Case {
    const char* name;
    // Filled from literals that end at the first zero byte, so a case can't contain one. The
    // literal after "\x02" is split because the hex digits behind it would otherwise join the
    // escape.
    std::string data;
    // A title gets its own line with or without a line end of its own ("ACK\n" and "Send"). A null
    // title gives no line at all.
    const char* title;
    const char* prefix;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty block: the title alone", "", "Packet", "< ", {"Packet"}},
      {"one byte", "\x06", "ACK\n", "> ", {"ACK", "> 0000  06                                                |.|"}},
      {"sixteen bytes: one full line",
       "\x02"
       "A0123456789BCD\x03",
       "Send",
       "< ",
       {"Send", "< 0000  02 41 30 31 32 33 34 35  36 37 38 39 42 43 44 03  |.A0123456789BCD.|"}},
      {"seventeen bytes: a second line",
       "0123456789abcdef\xff",
       nullptr,
       nullptr,
       {"0000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|",
        "0010  FF                                                |.|"}},
  };
  for (const Case& c : cases) {
    // The cases share one path, so the file of the case before has to go first or its lines would
    // be compared too.
    kvtest::RemoveTree(path_);
    CAppLogfile log(path_.c_str());
    log.dump16(c.title, c.prefix, c.data.data(), static_cast<int>(c.data.size()));
    log._flush();
    EXPECT_EQ(LinesOf(path_), c.lines) << c.name;
  }
  CAppLogfile log(path_.c_str());
  log.Purge(0);
  log.dump16("bad", "", nullptr, 10);  // no data: nothing is read
  log.dump16("negative", "", "x", -1);
  log._flush();
  EXPECT_EQ(LinesOf(path_), (std::vector<std::string>{"bad", "negative"}));
}

TEST_F(LogTest, PurgeAndSetup) {
  CAppLogfile log(path_.c_str());
  log.dump("old 1\n");
  log._flush();
  log.dump("old 2 buffered\n");
  // One entry is in the file and one only in memory. The _flush that follows would bring the
  // second one back if Purge had left it in the buffer.
  log.Purge(0);  // empties the file and drops what was buffered
  log._flush();
  EXPECT_EQ(kvtest::ReadFile(path_), "");
  for (int i = 0; i < 10; ++i) log.dump("line %d\n", i);
  log._flush();
  log.Purge(40);  // keeps whole lines from the last 40 bytes
  auto kept = LinesOf(path_);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 10u);
  EXPECT_EQ(kept.back(), "line 9");

  std::string other = dir_.Join("other.log");
  log.dump("before setup\n");
  // No _flush comes before this, so Setup itself must write the waiting entry to the old file
  // before it changes over.
  log.Setup(other.c_str());
  log.dump("after setup\n");
  log._flush();
  EXPECT_EQ(LinesOf(path_).back(), "before setup");
  EXPECT_EQ(LinesOf(other), std::vector<std::string>{"after setup"});
  EXPECT_EQ(log.GetFileName(), other);
}

TEST_F(LogTest, EntriesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEntries = 400;
  {
    CAppLogfile log(path_.c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        std::string payload(100 + 60 * t, static_cast<char>('a' + t));  // some longer than the fixed buffer
        for (int i = 0; i < kEntries; ++i) {
          // Every seventh entry is a dump of 20 bytes, which makes two rows of 16 and 4 bytes. The
          // reading loop below relies on both numbers.
          if (i % 7 == 0)
            log.dump16("T", "", payload.data(), 20);
          else
            log.dump("T%d %d %s end\n", t, i, payload.c_str());
          if (i % 50 == 0) log._flush();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  // Holds for each thread the number of the text entry expected next. Dumps don't tell which
  // thread made them, so they are skipped by the rule of seven and only counted in total.
  std::vector<int> next(kThreads, 0);
  int dumps = 0;
  auto lines = LinesOf(path_);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line == "T") {
      // A dump's two lines follow its title directly.
      ASSERT_LT(n + 2, lines.size());
      ASSERT_EQ(lines[n + 1].substr(0, 6), "0000  ") << lines[n + 1];
      ASSERT_EQ(lines[n + 2].substr(0, 6), "0010  ") << lines[n + 2];
      n += 2;
      ++dumps;
      continue;
    }
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "T%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    std::string payload(100 + 60 * t, static_cast<char>('a' + t));
    ASSERT_EQ(line, "T" + std::to_string(t) + " " + std::to_string(i) + " " + payload + " end");
    while (next[t] % 7 == 0) ++next[t];  // the dumps in between
    ASSERT_EQ(i, next[t]) << "entries of one thread out of order";
    ++next[t];
  }
  // Rounded up: entries 0, 7, ... 399 are dumps, so (400 + 6) / 7 = 58 for each thread and 464 in
  // all.
  EXPECT_EQ(dumps, kThreads * ((kEntries + 6) / 7));
  for (int t = 0; t < kThreads; ++t) {
    while (next[t] < kEntries && next[t] % 7 == 0) ++next[t];  // a dump at the end
    EXPECT_EQ(next[t], kEntries) << "entries of thread " << t << " missing";
  }
}

TEST_F(LogTest, AForkedChildDoesNotWriteTheParentsBufferedEntries) {
  CAppLogfile log(path_.c_str());
  log.dump("parent before fork\n");
  // The fork copies the unwritten buffer into the child. If the child's _flush wrote that copy,
  // the parent's entry would be in the file twice.
  kvtest::ChildProcess child([&](kvtest::ChildProcess&) {
    log.dump("child\n");
    log._flush();
    return true;
  });
  ASSERT_TRUE(kvtest::ChildProcess::Succeeded(child.Wait()));
  log._flush();
  auto lines = LinesOf(path_);
  // Sorted so that the result doesn't depend on which process wrote first.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"child", "parent before fork"}));
}

TEST_F(LogTest, AnUnwritableFileIsNoError) {
  // The folder doesn't exist, so the file can't be created. Each call must simply return, and the
  // log must still be destroyed without trouble.
  std::string path = dir_.Join("missing-dir/x.log");
  CAppLogfile log(path.c_str());
  log.dump("nowhere\n");
  log._flush();
  log.Purge(0);
  log.Purge(10);
  EXPECT_EQ(kvtest::ReadFile(path), "");
  CAppLogfile unnamed(nullptr);
  unnamed.dump("x\n");
  unnamed._flush();
  EXPECT_EQ(unnamed.GetFileName(), "");
}

}  // namespace
