// What a connection shows while it runs: on a terminal the port, the tty,
// the rate and the address tried, on the status line; a store that cannot
// be used stops before the line is touched.
#include "kvcomm_fixture.h"

namespace kvcli {
namespace {

TEST_F(KvcommTest, ASilentLineShowsWhatIsTriedOnTheStatusLine) {
  // A line nobody answers on: the other side of a pseudo-terminal, held open.
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);
  ASSERT_EQ(Kv({"settings", "unset", "AutoSeek\\COM1", "AUTODETECTPORTABLE"}).status, 0);
  const Result r = RunOnTerminal({"--device", name, "--timeout", "3", "dir"}, home_, "", "", 60000, 100);
  close(master);
  EXPECT_EQ(r.status, 4) << Show(r);
  const std::string shown = std::string("kvcomm: connecting: ") + name + " (COM1), ";
  const size_t at = r.out.find(shown);
  ASSERT_NE(at, std::string::npos) << Show(r);
  EXPECT_NE(r.out.find(" baud, address A  ", at), std::string::npos) << Show(r);
  // The status line is cleared before the error line.
  EXPECT_NE(r.out.find("\r\033[Kkvcomm: " + std::string(name) + " (COM1): no portable answered"), std::string::npos)
      << Show(r);
  // Not on a pipe.
  const Result piped = Kv({"--device", name, "--timeout", "1", "dir"});
  EXPECT_EQ(piped.err.find("connecting:"), std::string::npos) << Show(piped);
}

TEST_F(KvcommTest, AStoreThatCannotBeUsedStopsAtOnce) {
  const std::string file = dir_.Join("a-file");
  kvtest::WriteFile(file, "x");
  const Result r = RunKvcomm({"--home", file, "--device", dir_.Join("no-tty"), "dir"}, home_);
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_NE(r.err.find("kvcomm: dir: the settings store cannot be used; nothing was sent"), std::string::npos)
      << Show(r);
  EXPECT_EQ(r.err.find("no-tty"), std::string::npos) << "the line was looked at:\n" << Show(r);
}

}  // namespace
}  // namespace kvcli
