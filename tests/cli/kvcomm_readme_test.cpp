// The README's kvcomm examples, copied from the README and run as written,
// in a working folder laid out as a fresh clone (the examples folder, the
// program where the README's lines look for it).
#include "kvcomm_fixture.h"

namespace kvcli {
namespace {

const std::string kReadme = std::string(KVCOMM_SOURCE_DIR) + "/../../README.md";

// The lines of the README's code block that follows the first line
// containing marker (empty when there is none).
std::vector<std::string> Block(const std::string& marker) {
  const std::string readme = kvtest::ReadFile(kReadme);
  const size_t at = readme.find(marker);
  if (at == std::string::npos) return {};
  const size_t open = readme.find("```", at);
  const size_t start = readme.find('\n', open) + 1;
  const size_t close = readme.find("```", start);
  return Lines(readme.substr(start, close - start));
}

// A block split at its "# terminal 1" and "# terminal 2" lines (a block
// without them is all terminal 2), remarks left out.
struct Terminals {
  std::vector<std::string> first, second;
};
Terminals Split(const std::vector<std::string>& block) {
  Terminals t;
  std::vector<std::string>* into = &t.second;
  for (const std::string& line : block) {
    if (line.rfind("# terminal 1", 0) == 0)
      into = &t.first;
    else if (line.rfind("# terminal 2", 0) == 0)
      into = &t.second;
    else if (!line.empty() && line[0] != '#')
      into->push_back(line);
  }
  return t;
}

class KvcommReadmeTest : public KvcommTest {
 protected:
  void SetUp() override {
    KvcommTest::SetUp();
    work_ = dir_.Join("clone");
    fs::create_directories(work_ + "/build/tools");
    fs::create_symlink(KVCOMM_BIN, work_ + "/build/tools/kvcomm");
    fs::copy(std::string(KVCOMM_SOURCE_DIR) + "/../../examples", work_ + "/examples", fs::copy_options::recursive);
  }
  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      EXPECT_EQ(sim_->Wait(20000).status, 0);
    }
    KvcommTest::TearDown();
  }

  // Runs one line as the README's reader would, in the clone; its exit
  // status, with what it printed in *output.
  int Line(const std::string& line, std::string* output = nullptr) {
    const std::string log = dir_.Join("line.out");
    const int status = system(("cd '" + work_ + "' && KVCOMM_LOCK_DIR='" + LockDirOf(home_) + "' sh -e <<'EOF' > '" +
                               log + "' 2>&1\n" + line + "\nEOF\n")
                                  .c_str());
    if (output) *output = kvtest::ReadFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  // Terminal 1: its lines, the last one (the simulator) left running.
  void StartTerminal1(const std::vector<std::string>& lines) {
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(Line(lines[i]), 0) << lines[i];
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "cd \"$0\" && exec " + lines.back(), work_}, home_, true);
    ASSERT_TRUE(
        sim_->ReadUntil([](const Result& r) { return r.err.find("Ctrl-C ends it") != std::string::npos; }, 20000));
  }
  void RunTerminal2(const std::vector<std::string>& lines) {
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      std::string output;
      EXPECT_EQ(Line(line, &output), 0) << line << "\n" << output;
    }
  }

  std::string work_;
  std::unique_ptr<Process> sim_;
};

// The two-terminal recipe, then the batch example on its simulator.
TEST_F(KvcommReadmeTest, BatchExampleRunsOnTheTwoTerminalSimulator) {
  const Terminals recipe = Split(Block("Trying it without a portable"));
  const Terminals batch = Split(Block("so put a sample there first"));
  ASSERT_FALSE(batch.second.empty());
  StartTerminal1(recipe.first);
  RunTerminal2(batch.second);
}

TEST_F(KvcommReadmeTest, FormFileExampleRunsOnAKV715) {
  const Terminals t = Split(Block("the second with the price list"));
  ASSERT_TRUE(fs::exists(work_ + "/examples/forms/orders.frm"));
  StartTerminal1(t.first);
  RunTerminal2(t.second);
  std::string output;
  ASSERT_EQ(Line(t.second.back(), &output), 0);
  EXPECT_NE(output.find("ORDERS"), std::string::npos) << output;
  EXPECT_NE(output.find("PRICES"), std::string::npos) << output;
}

TEST_F(KvcommReadmeTest, UsbSimulatorExampleRunsAsWritten) {
  const Terminals t = Split(Block("(while it runs, \"Ports\"/\"COM1\" of `kv-home` names its pseudo-terminal)"));
  StartTerminal1(t.first);
  RunTerminal2(t.second);
}

TEST_F(KvcommReadmeTest, SettingsExampleRunsAsWritten) {
  const Terminals t = Split(Block("the medium's or the default holds again"));
  RunTerminal2(t.second);
  std::string output;
  ASSERT_EQ(Line(t.second[1], &output), 0);
  EXPECT_NE(output.find("TIMING_CONTROLBYTE"), std::string::npos) << output;
}

}  // namespace
}  // namespace kvcli
