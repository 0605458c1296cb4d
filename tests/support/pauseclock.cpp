/*
 * Replaces the library's clock with a counter, so that pauses take no real time and can be
 * counted. The constructor clears the records and installs the hooks; the library's pauses then
 * reach the free functions, which note them in the one static State that SteppedPauses reads. A
 * mutex guards that state, since the pausing and the asking thread may differ.
 */
#include "support/pauseclock.h"

#include <mutex>
#include <numeric>

#include "platform/clock.h"
#include "platform/support.h"
#include "protocol/channel.h"

namespace kvtest {
namespace {

struct State {
  std::mutex m;
  DWORD now = 1000000;
  std::vector<SteppedPauses::Asked> asked;
  std::vector<DWORD> slept;
};
State& S() {
  static State s;
  return s;
}

DWORD Now() {
  std::lock_guard<std::mutex> lock(S().m);
  return S().now;
}
// Returns at once: Sleep(300) at 1000000 moves the clock to 1000300 and notes 300.
void Sleep(DWORD ms) {
  std::lock_guard<std::mutex> lock(S().m);
  S().now += ms;
  S().slept.push_back(ms);
}
void Asked(const TAG_CMUCHANNEL* ch, int ms, bool fromLastReply) {
  std::lock_guard<std::mutex> lock(S().m);
  S().asked.push_back({ch, ms, fromLastReply});
}

const kv::ClockSeam kClock{Now, Sleep};

}  // namespace

SteppedPauses::SteppedPauses() {
  {
    // Only the records are emptied; the time runs on from where an earlier instance left it.
    std::lock_guard<std::mutex> lock(S().m);
    S().asked.clear();
    S().slept.clear();
  }
  kv::SetPauseObserver(kvtest::Asked);
  kv::SetClockSeam(&kClock);
}
SteppedPauses::~SteppedPauses() {
  kv::SetClockSeam(nullptr);
  kv::SetPauseObserver(nullptr);
}

DWORD SteppedPauses::Now() const { return kvtest::Now(); }
void SteppedPauses::Step(DWORD ms) {
  std::lock_guard<std::mutex> lock(S().m);
  S().now += ms;
}
std::vector<SteppedPauses::Asked> SteppedPauses::AskedOf(const TAG_CMUCHANNEL* channel) const {
  std::lock_guard<std::mutex> lock(S().m);
  std::vector<Asked> out;
  for (const Asked& a : S().asked)
    if (a.channel == channel) out.push_back(a);
  return out;
}
std::vector<DWORD> SteppedPauses::Slept() const {
  std::lock_guard<std::mutex> lock(S().m);
  return S().slept;
}
DWORD SteppedPauses::SleptTotal() const {
  const auto s = Slept();
  return std::accumulate(s.begin(), s.end(), DWORD{0});
}

}  // namespace kvtest
