// A system short of threads for the moment (many processes at once) refuses
// a new thread with EAGAIN: the thread channel's worker is asked again, and
// only a lasting shortage fails the channel, with its own reason (not as a
// port that cannot be opened) and the port released.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/tasks.h"
#include "support/simhost.h"

namespace kvtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(WorkerStart, AShortageOfThreadsForAMomentIsWaitedOut) {
  SimHost host;
  const std::string port = host.AddPortable(kvsim::Config{});
  KvFailWorkerStarts(3);
  TAG_CMUPARAMS* cps = host.Connect(port);
  KvFailWorkerStarts(0);
  ASSERT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
  EXPECT_TRUE(host.Errors().empty()) << Join(host.Errors());
  EXPECT_EQ(Count(host.LogText(cps), "worker thread not started: "), 3);
  EXPECT_EQ(Count(host.LogText(cps), ", asked again"), 3);
}

TEST(WorkerStart, ALastingShortageFailsWithItsReasonAndReleasesThePort) {
  SimHost host;
  const std::string port = host.AddPortable(kvsim::Config{});
  KvFailWorkerStarts(1000);
  TAG_CMUPARAMS* failed = host.Connect(port, false);
  KvFailWorkerStarts(0);
  EXPECT_EQ(failed, nullptr);
  ASSERT_TRUE(host.WaitForCode(KVN_ERROR));
  EXPECT_THAT(host.Errors(), Contains(HasSubstr("Start worker thread failed: ")));
  EXPECT_THAT(host.Errors(), ::testing::Not(Contains(HasSubstr("Communication error"))));
  // Nothing of the failed channel holds the port.
  TAG_CMUPARAMS* cps = host.Connect(port);
  EXPECT_TRUE(SimHost::Connected(cps)) << Join(host.Errors());
}

}  // namespace
}  // namespace kvtest
