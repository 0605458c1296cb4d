// Delete and run on KV510-family portables played over a pseudo-terminal:
// the data each model is sent, and the status byte that decides.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/support.h"
#include "support/library_env.h"
#include "support/listing_line.h"

namespace {

using kvtest::ReplyFrame;

class DeleteRunWire : public kvtest::LibraryTest {};

TEST_F(DeleteRunWire, DataSentPerModel) {
  struct Case {
    const char* name;
    bool run;
    int model;
    const char* input;
    const char* sent;
  };
  const Case cases[] = {
      {"delete on KV-510", false, KV_MODEL_KV510, "DATA\\X.DAT", "DATA\\X.DAT"},
      {"delete on KV-610", false, KV_MODEL_KV610, "DATA\\X.DAT", "\\DATA\\X.DAT"},
      {"delete on WinCE", false, KV_MODEL_WINCE, "DATA\\X.DAT", "\\DATA\\X.DAT"},
      {"delete, already rooted", false, KV_MODEL_KV610, "\\DATA\\X.DAT", "\\DATA\\X.DAT"},
      {"run on KV-510", true, KV_MODEL_KV510, "A::\\PROG.EXE", "PROG.EXE"},
      {"run on KV-430", true, KV_MODEL_KV430, "A::\\SUB\\PROG.EXE", "SUB\\PROG.EXE"},
      {"run on KV-610", true, KV_MODEL_KV610, "A::\\PROG.EXE", "A::\\PROG.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::ScriptedPortable peer([&](const std::string& frame) {
      std::string code, data;
      kvtest::ParseHostFrame(frame, &code, &data);
      return code.empty() ? std::string() : ReplyFrame(code, std::string(1, '\0'));
    });
    kvtest::LineChannel line(peer.SlavePath(), c.model);
    ASSERT_TRUE(line.Open());
    const int result = c.run ? _RunFileKV510(line.ch(), c.input) : _DeleteFileKV510(line.ch(), c.input);
    EXPECT_EQ(result, 1);
    const int state = line.Task().nTaskState;  // a copy: the record is packed
    EXPECT_EQ(state, KV_TASK_COMPLETED);
    std::string code, data;
    ASSERT_FALSE(peer.Frames().empty());
    kvtest::ParseHostFrame(peer.Frames().front(), &code, &data);
    EXPECT_EQ(code, c.run ? "X" : "E");
    EXPECT_EQ(data, c.sent);
  }
}

TEST_F(DeleteRunWire, OnlyStatusZeroConfirms) {
  struct Case {
    const char* name;
    std::string reply;  // raw bytes the portable answers with
    int result;
  };
  const Case cases[] = {
      {"status 0", ReplyFrame("E", std::string(1, '\0')), 1},
      {"status 0 with text", ReplyFrame("E", std::string("\0done", 5)), 1},
      {"status 1 (no such file)", ReplyFrame("E", "\x01"), 0},
      {"status '0' as a character", ReplyFrame("E", "0"), 0},
      {"reply without data", ReplyFrame("E", ""), 0},
      {"bare ACK", "\x06", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> commands{0};
    kvtest::ScriptedPortable peer([&](const std::string& frame) {
      std::string code, data;
      kvtest::ParseHostFrame(frame, &code, &data);
      if (code != "E") return std::string();
      ++commands;
      return c.reply;
    });
    kvtest::LineChannel line(peer.SlavePath(), KV_MODEL_KV510);
    ASSERT_TRUE(line.Open());
    line.Task().nTaskState = 0;
    EXPECT_EQ(_DeleteFileKV510(line.ch(), "X.DAT"), c.result);
    const int state = line.Task().nTaskState;
    EXPECT_EQ(state, c.result ? KV_TASK_COMPLETED : 0) << "a refusal must leave the task state";
    // A refusal by status is an answer, not a line fault: it is not retried.
    if (c.reply.size() > 1) {
      EXPECT_EQ(commands.load(), 1);
    }
  }
}

}  // namespace
