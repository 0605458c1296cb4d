// How long a connection probe waits for the portable's answer at each rate.
#include <gtest/gtest.h>

#include <memory>

#include "engine/seek.h"

namespace {

struct WaitCase {
  DWORD baud;
  int ms;
};

class ReplyWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ReplyWait, GrowsAsTheLineSlowsDown) {
  auto ch = std::make_unique<TAG_CMUCHANNEL>();
  EXPECT_EQ(ReplyWaitForBaud(ch.get(), GetParam().baud), GetParam().ms);
  // A modem line answers late whatever its rate.
  ch->hModem = KvFdHandle(3);
  EXPECT_EQ(ReplyWaitForBaud(ch.get(), GetParam().baud), 1500);
}

INSTANTIATE_TEST_SUITE_P(Rates, ReplyWait,
                         ::testing::Values(WaitCase{115200, 300}, WaitCase{1200, 300}, WaitCase{1199, 400},
                                           WaitCase{600, 400}, WaitCase{599, 700}, WaitCase{300, 700},
                                           WaitCase{299, 1300}, WaitCase{150, 1300}, WaitCase{149, 5000},
                                           WaitCase{110, 5000}),
                         [](const auto& info) { return std::to_string(info.param.baud); });

}  // namespace
