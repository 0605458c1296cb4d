// The simulator's line: reopening the device, run-time configuration, line
// pacing and turnaround, fault injection and the transcript.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim_fixture.h"
#include "support/child_process.h"

namespace {

using namespace simtest;
using Clock = std::chrono::steady_clock;

// Exercises the simulator's line apart from any one command: it must survive reconnects, follow
// new settings, keep its timing and inject faults on request. Most tests use the title command "v"
// as a probe, because an intact, damaged or missing reply shows what happened on the line. Fault
// tests that need several runs boot a new simulator for each one. The transcript tests read the
// simulator's own record of the frames and wait for it to catch up first.
class SimLine : public SimTest {};

TEST_F(SimLine, HostMayCloseAndReopenTheDevice) {
  Boot(Cfg());
  EXPECT_EQ(Cmd("v").code, "v");
  for (int i = 0; i < 3; ++i) {
    host.Close();
    // Closing the host's end hangs up the line, and the simulator must go on serving the same
    // device path afterwards.
    ASSERT_TRUE(host.Open(sim->SlavePath(), 9600));
    EXPECT_EQ(Cmd("v").code, "v") << "after reopening " << i + 1;
  }
  EXPECT_TRUE(sim->GetStatus().line_open);
}

TEST_F(SimLine, ConfigurationChangesAtRunTime) {
  auto cfg = Cfg();
  Boot(cfg);
  cfg.baud = 19200;
  sim->SetConfig(cfg);
  // The host is still at 9600 while the simulator already listens at 19200, so the request goes
  // unanswered.
  EXPECT_TRUE(host.Exchange(hostline::Packet("v"), 300).empty());
  ASSERT_TRUE(host.SetBaud(19200));
  EXPECT_EQ(Cmd("v").code, "v");
  cfg.model = "KV-715";
  sim->SetConfig(cfg);
  // The new model brings its own protocol as well as its title, on the same open line and at the
  // rate set before.
  ASSERT_TRUE(host.Write(B({0x1B, 'V', 0x0D})));
  EXPECT_EQ(Text(host.ReadQuiet(200)), "_Vantrel KV-715_ V1.00");
}

// Pacing and turnaround only ever make the line slower, so their lower
// bounds hold on any machine.
TEST_F(SimLine, PacingTurnaroundAndLineDelayDelayTheReply) {
  auto cfg = Cfg();
  cfg.title = std::string(60, 'T');
  cfg.pace = 2400;  // 240 bytes per second
  cfg.turnaround_ms = 100;
  cfg.line_delay_ms = 30;  // a round trip of 60 ms
  Boot(cfg);
  const auto t0 = Clock::now();
  Reply r = Cmd("v");
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  EXPECT_EQ(Text(r.data), cfg.title);
  // 6 request bytes and 65 reply bytes at 240 bytes/s, plus the turnaround
  // and the line's round trip.
  // The simulator sleeps at least that long before the last reply byte is on
  // the line; the slack covers only its whole-microsecond byte times.
  const int64_t bound_us = 100'000 + 60'000 + 71 * 10'000'000LL / 2400;
  // Ten bits per byte make 71 bytes at 2400 take 295,833 µs. With 100 ms turnaround and 60 ms
  // round trip the bound is 455,833 µs, and the test accepts 1000 less.
  EXPECT_GE(us, bound_us - 1000);
}

// Runs a fixed conversation and returns the raw replies the host saw.
std::vector<Bytes> Converse(hostline::HostLine& host, int n) {
  std::vector<Bytes> got;
  // A missing reply is kept as an empty entry, so index i always belongs to request i.
  for (int i = 0; i < n; ++i) got.push_back(host.Exchange(hostline::Packet("v"), 300));
  return got;
}

class SimFaults : public SimTest {
 protected:
  std::vector<Bytes> Run(const kvsim::Faults& f, int n) {
    auto cfg = Cfg();
    cfg.faults = f;
    Boot(cfg);
    auto got = Converse(host, n);
    // Ends the simulator so that the test can boot again; a new one starts its random sequence
    // from the seed.
    TearDown();
    return got;
  }
};

TEST_F(SimFaults, ByteFaultsAreReproducibleFromTheSeed) {
  kvsim::Faults f;
  f.to_host.corrupt = 0.05;
  f.to_host.insert = 0.02;
  f.seed = 7;
  const auto a = Run(f, 20);
  // The same seed must damage the same bytes again, while seed 8 below must give a different
  // pattern.
  const auto b = Run(f, 20);
  f.seed = 8;
  const auto c = Run(f, 20);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  int damaged = 0;
  // Counts the replies that no longer decode. Some must be damaged and some intact, or the fault
  // rates would have no visible effect or leave nothing usable.
  for (const auto& r : a) damaged += Decode(r).ok ? 0 : 1;
  EXPECT_GT(damaged, 0);
  EXPECT_LT(damaged, 20);
}

TEST_F(SimFaults, HostBytesCanBeLost) {
  kvsim::Faults f;
  // With every byte from the host lost, no request reaches the portable and there is nothing to
  // answer.
  f.to_portable.drop = 1.0;
  for (const auto& r : Run(f, 2)) EXPECT_TRUE(r.empty());
}

TEST_F(SimFaults, NthReplyDroppedOrDelayed) {
  kvsim::Faults f;
  // Replies are counted from 1, so the second is missing while the third comes through.
  f.drop_reply = 2;
  auto got = Run(f, 3);
  EXPECT_TRUE(Decode(got[0]).ok);
  EXPECT_TRUE(got[1].empty());
  EXPECT_TRUE(Decode(got[2]).ok);

  auto cfg = Cfg();
  cfg.faults.delay_reply = 1;
  cfg.faults.delay_ms = 400;
  Boot(cfg);
  // Waits 200 ms for a reply held back for 400. The late reply is then read before the next
  // request, or it would be taken for that request's answer.
  Bytes first = host.Exchange(hostline::Packet("v"), 200);
  EXPECT_TRUE(first.empty()) << "the first reply is late";
  EXPECT_TRUE(Decode(host.ReadReply(2000)).ok);
  EXPECT_TRUE(Decode(host.Exchange(hostline::Packet("v"), 200)).ok) << "the second is on time";
}

TEST_F(SimFaults, NthDataPacketIsRefused) {
  auto cfg = Cfg();
  cfg.faults.nak_data = 2;
  Boot(cfg);
  EXPECT_EQ(Bare("L", "F.DAT"), B({0x06}));
  EXPECT_EQ(host.Exchange(hostline::Packet("Y", B("one,"))), B({0x06}));
  EXPECT_EQ(host.Exchange(hostline::Packet("Y", B("two,"))), B({0x15}));
  // The count covers data packets and not the L before them. The resent packet is the third, so it
  // passes, and the file holds "two," once.
  EXPECT_EQ(host.Exchange(hostline::Packet("Y", B("two,"))), B({0x06}));
  EXPECT_EQ(Bare("Z"), B({0x06}));
  EXPECT_EQ(Ram("F.DAT"), "one,two,");
}

TEST_F(SimFaults, SilentAfterNPackets) {
  kvsim::Faults f;
  f.silent_after = 2;
  auto got = Run(f, 4);
  // Unlike a dropped reply, the silence lasts: both requests after the second stay unanswered.
  EXPECT_TRUE(Decode(got[0]).ok);
  EXPECT_TRUE(Decode(got[1]).ok);
  EXPECT_TRUE(got[2].empty());
  EXPECT_TRUE(got[3].empty());
}

// After N packets the replies come whole but with a sum that fails.
TEST_F(SimFaults, BadSumAfterNPackets) {
  kvsim::Faults f;
  f.bad_sum_after = 2;
  auto got = Run(f, 4);
  EXPECT_TRUE(Decode(got[0]).ok);
  EXPECT_TRUE(Decode(got[1]).ok);
  for (int i : {2, 3}) {
    EXPECT_EQ(got[i].size(), got[0].size()) << i;
    EXPECT_EQ(got[i].back(), 0x03) << i;
    EXPECT_FALSE(Decode(got[i]).ok) << i;
  }
}

TEST_F(SimFaults, LineClosesAfterNPackets) {
  auto cfg = Cfg();
  cfg.faults.close_after = 1;
  Boot(cfg);
  EXPECT_TRUE(Decode(host.Exchange(hostline::Packet("v"))).ok);
  struct pollfd p {
    host.fd(), POLLIN, 0
  };
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & (POLLHUP | POLLERR)) << p.revents;
  EXPECT_FALSE(sim->GetStatus().line_open);
}

TEST_F(SimLine, TranscriptRecordsBothDirectionsAndItsLog) {
  auto cfg = Cfg();
  cfg.transcript_file = dir.Sub("transcript.log");
  dir.Write("ram/A.DAT", "12345");
  Boot(cfg);
  Cmd("J", "A.DAT");
  ASSERT_TRUE(host.Write(B({0x02, 0x1B, 0x76, 0x45, 0x45, 0xC1})));  // bad checksum
  // The damaged frame gets no reply, so the test waits for the third transcript entry instead of
  // for bytes on the line.
  ASSERT_TRUE(sim->WaitFor([](const auto& t) { return t.size() >= 3; }, 2000));
  auto t = sim->Transcript();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].from_host);
  EXPECT_EQ(t[0].summary, "cmd J \"A.DAT\"");
  EXPECT_EQ(t[0].bytes, hostline::Packet("J", B("A.DAT")));
  EXPECT_FALSE(t[1].from_host);
  // The summary shows the status and then the length: found in RAM, 5 bytes. A missing file gives
  // "reply J 1".
  EXPECT_EQ(t[1].summary, "reply J 0 5");
  EXPECT_EQ(t[2].summary.rfind("bad frame: checksum", 0), 0u) << t[2].summary;
  EXPECT_EQ(sim->GetCounters().bad_frames, 1u);
  // The simulator is stopped before its log is read, so the file is no longer being written.
  sim->Stop();
  const std::string log = dir.Read("transcript.log");
  EXPECT_NE(log.find("cmd J \"A.DAT\""), std::string::npos) << log;
  EXPECT_NE(log.find("reply J 0 5"), std::string::npos);
}

TEST_F(SimLine, TranscriptKeepsTheNewestFramesWithinItsLimit) {
  auto cfg = Cfg();
  cfg.transcript_limit = 10;
  Boot(cfg);
  // Twenty commands and their replies make 40 entries, four times the limit.
  for (int i = 0; i < 20; ++i) Cmd("J", "F" + std::to_string(i) + ".DAT");
  ASSERT_TRUE(sim->WaitFor([](const auto& t) { return !t.empty() && t.back().summary == "reply J 1"; }, 2000));
  auto t = sim->Transcript();
  EXPECT_LE(t.size(), 10u);
  EXPECT_GE(t.size(), 2u);
  // The last command stands right before its reply, which shows that the oldest entries were
  // dropped and not the newest.
  EXPECT_EQ(t[t.size() - 2].summary, "cmd J \"F19.DAT\"");
}

// A program started while a simulator runs (a kvcomm of a test) holds none
// of its descriptors: not the slave it keeps open, not the master, not its
// wake-up event, not its transcript.
const char kSlaveVar[] = "SIMLINE_SLAVE";
const char kTranscriptVar[] = "SIMLINE_TRANSCRIPT";
[[maybe_unused]] const int kFdLister = kvtest::ChildRole("fd-lister", [](kvtest::ChildProcess&) {
  const char* slave = std::getenv(kSlaveVar);
  const char* transcript = std::getenv(kTranscriptVar);
  if (!slave || !transcript) return false;
  bool clean = true;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target == slave || target == transcript || target.find("ptmx") != std::string::npos ||
        target == "anon_inode:[eventfd]") {
      fprintf(stderr, "inherited %s -> %s\n", entry.path().c_str(), target.c_str());
      clean = false;
    }
  }
  return clean;
});

TEST_F(SimLine, ProgramsStartedMeanwhileInheritNoDescriptor) {
  auto cfg = Cfg();
  cfg.transcript_file = dir.Sub("transcript.log");
  Boot(cfg);
  host.Close();  // the test's own line is not the simulator's
  setenv(kSlaveVar, sim->SlavePath().c_str(), 1);
  setenv(kTranscriptVar, std::filesystem::canonical(cfg.transcript_file).c_str(), 1);
  kvtest::ChildProcess child("fd-lister");
  EXPECT_TRUE(kvtest::ChildProcess::Succeeded(child.Wait()));
  unsetenv(kSlaveVar);
  unsetenv(kTranscriptVar);
}

}  // namespace
