// The retrying and concurrent exchange against simulated portables: how often
// and with which pauses a command is tried, what follows a failed upload
// request, when retrying stops at once, and many channels exchanging at the
// same time under the exchange semaphore.
#include "protocol/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "platform/state.h"
#include "platform/support.h"
#include "support/casename.h"
#include "support/simframes.h"
#include "support/simhost.h"

namespace {

using kvtest::Join;
using kvtest::SimHost;
using Clock = std::chrono::steady_clock;

// Runs a body of the test on the thread channel's worker: the body gets the
// channel, opens and closes its own exchange, and its result is kept.
struct WorkerBody {
  std::mutex m;
  std::map<TAG_CMUCHANNEL*, std::function<int(TAG_CMUCHANNEL*)>> bodies;
  std::map<TAG_CMUCHANNEL*, int> results;
};
WorkerBody gWork;

int RunBody(TAG_CMUCHANNEL* ch) {
  std::function<int(TAG_CMUCHANNEL*)> body;
  {
    std::lock_guard<std::mutex> lock(gWork.m);
    body = gWork.bodies[ch];
  }
  const int result = body(ch);
  std::lock_guard<std::mutex> lock(gWork.m);
  gWork.results[ch] = result;
  ch->bTaskOk = result ? 1 : 0;
  return result;
}

void Queue(TAG_CMUPARAMS* params, std::function<int(TAG_CMUCHANNEL*)> body) {
  {
    std::lock_guard<std::mutex> lock(gWork.m);
    gWork.bodies[params->pChannel] = std::move(body);
    gWork.results.erase(params->pChannel);
  }
  SubmitTask(params, 350, RunBody, "exchange test");
  KickTaskQueue(params);
}

int Result(TAG_CMUPARAMS* params) {
  std::lock_guard<std::mutex> lock(gWork.m);
  auto it = gWork.results.find(params->pChannel);
  return it == gWork.results.end() ? -1 : it->second;
}

// The body's result once it has one (-1 after the time-out). A channel whose
// line broke no longer counts as busy while its task still runs, so waiting
// for the channel to fall idle is not enough there.
int AwaitResult(TAG_CMUPARAMS* params, int timeoutMs = 60000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int r;
  while ((r = Result(params)) == -1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return r;
}

// One file-length query; the portable answers it with ETX, so accepting only
// ACK makes every attempt fail on a real reply.
int QueryLength(TAG_CMUCHANNEL* ch, BYTE accepted, int packetNo = 0) {
  BeginExchange(ch);
  ch->nPacketNo = packetNo;
  const int ok = SendCmdRetry(ch, PC_GETFILELENGTH, "X.DAT", -1, false, true, 1, accepted);
  EndExchange(ch);
  return ok;
}

// Requests and replies of the portable's transcript, as (ms, from_host).
std::vector<kvsim::TranscriptEntry> Frames(const kvsim::Simulator& sim, const std::string& summaryPrefix) {
  std::vector<kvsim::TranscriptEntry> out;
  for (const auto& e : sim.Transcript())
    if (e.summary.rfind(summaryPrefix, 0) == 0) out.push_back(e);
  return out;
}

class ExchangeSimTest : public ::testing::Test {
 protected:
  explicit ExchangeSimTest(kvtest::Timings timings = kvtest::Timings{}) : host_(timings) {}
  kvsim::Config Portable() {
    kvsim::Config cfg;
    cfg.disk_dir = host_.MakeDir("disk" + std::to_string(++portables_));
    return cfg;
  }
  TAG_CMUPARAMS* Connect(const std::string& port) {
    TAG_CMUPARAMS* params = kvtest::ConnectFresh(host_, port);
    EXPECT_TRUE(params && SimHost::Connected(params)) << Join(host_.Errors());
    return params;
  }
  SimHost host_;
  int portables_ = 0;
};

// ---------------------------------------------------------------------------
// Attempts
// ---------------------------------------------------------------------------
class ExchangeSimPauseTest : public ExchangeSimTest {
 protected:
  ExchangeSimPauseTest() : ExchangeSimTest(WithRetryPause()) {}
  static kvtest::Timings WithRetryPause() {
    kvtest::Timings t;
    t.retry = 300;
    return t;
  }
};

TEST_F(ExchangeSimPauseTest, OneChannelTriesThreeTimesPausingFromTheLastReply) {
  const std::string port = host_.AddPortable(Portable());
  TAG_CMUPARAMS* params = Connect(port);
  ASSERT_TRUE(params);
  Queue(params, [](TAG_CMUCHANNEL* ch) { return QueryLength(ch, KV_ACK); });
  ASSERT_TRUE(host_.WaitIdle(params));
  EXPECT_EQ(Result(params), 0);

  const auto requests = Frames(host_.Sim(port), "cmd J");
  const auto replies = Frames(host_.Sim(port), "reply J");
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(replies.size(), 3u);
  // Each retry waits the retry pause after the reply that failed (less a
  // margin for the whole-millisecond stamps; how the pause is counted is
  // pinned on a stepped clock).
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_GE(requests[i].ms, replies[i - 1].ms + 300 - 5) << "attempt " << i + 1;
  // Single-channel mode fails silently; the log has the reason.
  EXPECT_EQ(Join(host_.Reports()).find("Over retry"), std::string::npos);
  EXPECT_NE(host_.LogText(params).find("EOP ERR! 3, #0\n"), std::string::npos);
}

TEST_F(ExchangeSimTest, TwoActiveChannelsTryTwentyTimesAndReportIt) {
  const std::string port1 = host_.AddPortable(Portable());
  const std::string port2 = host_.AddPortable(Portable());
  TAG_CMUPARAMS* one = Connect(port1);
  TAG_CMUPARAMS* two = Connect(port2);
  ASSERT_TRUE(one && two);
  // The second channel stays inside an exchange until the first is done.
  std::mutex m;
  std::condition_variable cv;
  bool registered = false, done = false;
  Queue(two, [&](TAG_CMUCHANNEL* ch) {
    BeginExchange(ch);
    std::unique_lock<std::mutex> lock(m);
    registered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    EndExchange(ch);
    return 1;
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return registered; }));
  }
  Queue(one, [](TAG_CMUCHANNEL* ch) { return QueryLength(ch, KV_ACK, 5); });
  ASSERT_TRUE(host_.WaitIdle(one));
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  }
  ASSERT_TRUE(host_.WaitIdle(two));
  EXPECT_EQ(Result(one), 0);
  EXPECT_EQ(Frames(host_.Sim(port1), "cmd J").size(), 20u);
  EXPECT_TRUE(host_.WaitForCode(KVN_REPORT, 5000, "? Over retry! #5")) << Join(host_.Reports());
}

struct EstimateCase {
  const char* title;
  bool partner;  // a second channel is inside an exchange meanwhile
};

void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.title; }

class ExchangeEstimateTest : public ExchangeSimTest, public ::testing::WithParamInterface<EstimateCase> {};

// The exchange duration estimate is learnt in concurrent mode only, and a
// reply that takes three times the estimate or more does not change it.
TEST_P(ExchangeEstimateTest, LearntWhenConcurrentIgnoringOutliers) {
  const EstimateCase& c = GetParam();
  kvsim::Config cfg = Portable();
  cfg.turnaround_ms = 20;
  const std::string port = host_.AddPortable(cfg);
  const std::string other = host_.AddPortable(Portable());
  TAG_CMUPARAMS* params = Connect(port);
  TAG_CMUPARAMS* partner = Connect(other);
  ASSERT_TRUE(params && partner);
  TAG_CMUCHANNEL* otherCh = partner->pChannel;
  if (c.partner) BeginExchange(otherCh);  // its worker is idle meanwhile

  kvsim::Simulator& sim = host_.Sim(port);
  DWORD learnt = 0, afterOutlier = 0;
  Queue(params, [&](TAG_CMUCHANNEL* ch) {
    BeginExchange(ch);
    int good = 0;
    for (int i = 0; i < 4; ++i) good += SendCmdRetry(ch, PC_GETFILELENGTH, "X.DAT", -1, false, true, 1, KV_ETX);
    {
      std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
      learnt = ch->dwAvgExchange;
    }
    // The next reply takes more than three times what was learnt, however
    // long that was on this machine.
    kvsim::Config slow = sim.GetConfig();
    slow.faults.delay_reply = static_cast<int>(sim.GetCounters().replies_out) + 1;
    slow.faults.delay_ms = static_cast<int>(3 * learnt) + 50;
    sim.SetConfig(slow);
    good += SendCmdRetry(ch, PC_GETFILELENGTH, "X.DAT", -1, false, true, 1, KV_ETX);  // the slow one
    {
      std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
      afterOutlier = ch->dwAvgExchange;
    }
    EndExchange(ch);
    return good == 5;
  });
  ASSERT_TRUE(host_.WaitIdle(params));
  if (c.partner) EndExchange(otherCh);
  EXPECT_EQ(Result(params), 1);
  if (c.partner) {
    EXPECT_GE(learnt, 15u);  // the portable waits 20 ms before each reply
  } else {
    EXPECT_EQ(learnt, 0u);
  }
  EXPECT_EQ(afterOutlier, learnt);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExchangeEstimateTest,
                         ::testing::Values(EstimateCase{"alone", false}, EstimateCase{"concurrent", true}),
                         kvtest::CaseTitle());

// ---------------------------------------------------------------------------
// Upload requests after a failure
// ---------------------------------------------------------------------------
struct RequestCase {
  const char* title;
  bool dropReply;  // a reply never comes: the next request is "R"
  double corrupt;  // replies fail their CRC: the next request is "N"
  int nakRequest;  // this request is refused: the next one carries its "A" again
  char expected;
  char other;  // a request that must not come
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.title; }

class ExchangeUploadRequestTest : public ExchangeSimTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ExchangeUploadRequestTest, FailedRequestIsFollowedByItsRepeatRequest) {
  const RequestCase& c = GetParam();
  kvsim::Config cfg = Portable();
  cfg.proto = 1;  // CRC data packets
  std::string content;
  for (int i = 0; i < 6000; ++i) content += static_cast<char>('A' + i % 23);
  ASSERT_TRUE(kvtest::WriteFile(cfg.disk_dir + "/DATA.DAT", content));
  const std::string port = host_.AddPortable(cfg);
  TAG_CMUPARAMS* params = Connect(port);
  ASSERT_TRUE(params);

  kvsim::Config faulty = host_.Sim(port).GetConfig();
  if (c.dropReply)  // a data reply in the middle
    faulty.faults.drop_reply = static_cast<int>(host_.Sim(port).GetCounters().replies_out) + 4;
  faulty.faults.to_host.corrupt = c.corrupt;
  faulty.faults.nak_data = c.nakRequest;
  faulty.faults.seed = 7;
  host_.Sim(port).SetConfig(faulty);

  const std::string target = host_.Dir() + "/DATA.DAT";
  ASSERT_EQ(UploadFile(params, "A::\\DATA.DAT", target.c_str(), "OVERWRITE", nullptr), 1);
  ASSERT_TRUE(host_.WaitIdle(params, 120000));
  // The one data byte of each request (02 1B 'Y' data ...): "A" takes the
  // next packet, "N" and "R" ask for the last one again.
  std::string requests;
  for (const auto& e : Frames(host_.Sim(port), "cmd Y"))
    if (e.bytes.size() > 3) requests += static_cast<char>(e.bytes[3]);
  EXPECT_NE(requests.find(c.expected), std::string::npos) << requests;
  EXPECT_EQ(requests.find(c.other), std::string::npos) << requests;
  if (c.nakRequest) {
    EXPECT_EQ(requests.substr(c.nakRequest - 1, 2), "AA") << requests;
    EXPECT_EQ(Frames(host_.Sim(port), "nak (fault)").size(), 1u);
  }
  // A repeat request that asked for the wrong packet would show here.
  EXPECT_EQ(kvtest::ReadFile(target), content) << Join(host_.Errors());
}

INSTANTIATE_TEST_SUITE_P(Faults, ExchangeUploadRequestTest,
                         ::testing::Values(RequestCase{"time-out", true, 0, 0, 'R', 'N'},
                                           RequestCase{"CRC failure", false, 0.002, 0, 'N', 'R'},
                                           RequestCase{"refusal", false, 0, 4, 'A', 'R'}),
                         kvtest::CaseTitle());

// ---------------------------------------------------------------------------
// No retry
// ---------------------------------------------------------------------------
TEST_F(ExchangeSimTest, UnknownCommandIsNotRetried) {
  const std::string port = host_.AddPortable(Portable());
  TAG_CMUPARAMS* params = Connect(port);
  ASSERT_TRUE(params);
  // A KV-510 has no portable ID: it answers "Unknown command".
  Queue(params, [](TAG_CMUCHANNEL* ch) {
    BeginExchange(ch);
    const int ok = SendCmdRetry(ch, PC_GETPORTABLE_ID, nullptr, 0, false, true, 1, KV_ETX);
    EndExchange(ch);
    return ok;
  });
  ASSERT_TRUE(host_.WaitIdle(params));
  EXPECT_EQ(Result(params), 0);
  EXPECT_EQ(Frames(host_.Sim(port), "cmd <GETID>").size(), 1u);
  EXPECT_TRUE(host_.WaitForCode(KVN_REPORT, 5000, "Error: Transfer aborted!")) << Join(host_.Reports());
}

TEST_F(ExchangeSimTest, StopDuringAWaitIsNotRetried) {
  const std::string port = host_.AddPortable(Portable());
  TAG_CMUPARAMS* params = Connect(port);
  ASSERT_TRUE(params);
  kvsim::Config slow = host_.Sim(port).GetConfig();
  // The query below gets no answer.
  slow.faults.silent_after = static_cast<int>(host_.Sim(port).GetCounters().frames_in);
  host_.Sim(port).SetConfig(slow);
  Queue(params, [](TAG_CMUCHANNEL* ch) { return QueryLength(ch, KV_ETX); });
  ASSERT_TRUE(host_.Sim(port).WaitFor(
      [](const std::vector<kvsim::TranscriptEntry>& t) {
        return std::any_of(t.begin(), t.end(), [](const auto& e) { return e.summary.rfind("cmd J", 0) == 0; });
      },
      20000));
  StopChannelTask(params);
  ASSERT_TRUE(host_.WaitIdle(params));
  EXPECT_EQ(Result(params), 0);
  EXPECT_EQ(Frames(host_.Sim(port), "cmd J").size(), 1u);
  EXPECT_TRUE(SimHost::Connected(params));  // the thread channel goes on
}

TEST_F(ExchangeSimTest, BrokenLineIsNotRetried) {
  const std::string port = host_.AddPortable(Portable());
  TAG_CMUPARAMS* params = Connect(port);
  ASSERT_TRUE(params);
  kvsim::Config closing = host_.Sim(port).GetConfig();
  // The line closes after the first query.
  closing.faults.close_after = static_cast<int>(host_.Sim(port).GetCounters().frames_in) + 1;
  host_.Sim(port).SetConfig(closing);
  Queue(params, [](TAG_CMUCHANNEL* ch) {
    const int first = QueryLength(ch, KV_ETX);
    const int second = QueryLength(ch, KV_ETX);
    return first * 10 + second;
  });
  EXPECT_EQ(AwaitResult(params), 10);
  EXPECT_EQ(Frames(host_.Sim(port), "cmd J").size(), 1u);
  EXPECT_TRUE(host_.WaitForCode(KVN_REPORT, 5000, "Error: Communication error!")) << Join(host_.Reports());
}

// ---------------------------------------------------------------------------
// Many channels at once
// ---------------------------------------------------------------------------
TEST_F(ExchangeSimTest, SixteenChannelsShareFourExchangeSlots) {
  constexpr int kChannels = 16, kSlots = 4, kQueries = 8, kTurnaroundMs = 25;
  theReg->WriteInt("Settings", "USB_MAXCONCURRENTS", kSlots);
  host_.ReloadLibrary();

  struct Peer {
    std::string port;
    Clock::time_point start;  // the portable's transcript clock, on ours
    TAG_CMUPARAMS* params = nullptr;
  };
  std::vector<Peer> portables(kChannels);
  for (auto& p : portables) {
    kvsim::Config cfg = ExchangeSimTest::Portable();
    cfg.turnaround_ms = kTurnaroundMs;
    p.port = host_.AddPortable(cfg);
    p.start = host_.Sim(p.port).TranscriptOrigin();
  }
  for (auto& p : portables) {
    p.params = Connect(p.port);
    ASSERT_TRUE(p.params);
  }
  for (auto& p : portables) {
    host_.Sim(p.port).ClearTranscript();
    Queue(p.params, [](TAG_CMUCHANNEL* ch) {
      BeginExchange(ch);
      int good = 0;
      for (int i = 0; i < kQueries; ++i) {
        ch->nPacketNo = i;
        good += SendCmdRetry(ch, PC_GETFILELENGTH, "X.DAT", -1, false, true, 1, KV_ETX);
      }
      EndExchange(ch);
      return good == kQueries;
    });
  }
  for (auto& p : portables) ASSERT_TRUE(host_.WaitIdle(p.params, 120000)) << p.port;

  // Each portable's time between a query and its answer lies inside the
  // host's exchange of that packet; count how many overlap on one clock.
  std::vector<std::pair<int64_t, int>> edges;  // (microseconds, +1 begin / -1 end)
  const auto origin = portables.front().start;
  for (auto& p : portables) {
    EXPECT_EQ(Result(p.params), 1) << p.port;
    const auto offset = std::chrono::duration_cast<std::chrono::microseconds>(p.start - origin).count();
    int64_t begin = -1;
    for (const auto& e : host_.Sim(p.port).Transcript()) {
      if (e.from_host && e.summary.rfind("cmd J", 0) == 0) {
        begin = offset + static_cast<int64_t>(e.ms) * 1000;
      } else if (!e.from_host && e.summary.rfind("reply J", 0) == 0 && begin >= 0) {
        const int64_t end = offset + static_cast<int64_t>(e.ms) * 1000;
        // The stamps are whole milliseconds.
        constexpr int64_t kMarginUs = 1500;
        if (end - begin > 2 * kMarginUs) {
          edges.emplace_back(begin + kMarginUs, +1);
          edges.emplace_back(end - kMarginUs, -1);
        }
        begin = -1;
      }
    }
  }
  EXPECT_EQ(edges.size(), 2u * kChannels * kQueries);
  std::sort(edges.begin(), edges.end());  // ends before begins at the same instant
  int inside = 0, most = 0;
  for (const auto& [at, step] : edges) most = std::max(most, inside += step);
  EXPECT_LE(most, kSlots);
  EXPECT_GE(most, 2) << "the channels should have exchanged at the same time";
  {
    std::lock_guard<std::recursive_mutex> lock(kv::ProtocolLock());
    EXPECT_EQ(kv::Registry().activeCount, 0);
    EXPECT_EQ(kv::Registry().inFlight, 0);
  }
  EXPECT_EQ(kv::Registry().semaphore.Available(), kSlots);
  // A channel that had to wait for a slot says so, once in its exchange.
  int told = 0;
  for (const std::string& r : host_.Reports())
    if (r.rfind("Waiting for an exchange slot: USB_MAXCONCURRENTS lets 4 channels exchange at once", 0) == 0) ++told;
  EXPECT_GE(told, 1);
  EXPECT_LE(told, kChannels);
}

}  // namespace
