// A stepped clock for a channel's pauses: while it is installed, time moves
// only when the library pauses (by the length of the pause) or the test steps
// it, and every pause asked of CommDelay and every sleep is recorded. A test
// then counts milliseconds asked and waited instead of measuring them.
//
//   kvtest::SteppedPauses clock;
//   CommDelay(ch, 500, true);
//   EXPECT_EQ(clock.SleptTotal(), 300u);
#pragma once

#include <vector>

#include "kvcmu/platform.h"

struct TAG_CMUCHANNEL;

namespace kvtest {

class SteppedPauses {
 public:
  struct Asked {
    const TAG_CMUCHANNEL* channel;
    int ms;
    bool fromLastReply;
    bool operator==(const Asked&) const = default;
  };
  SteppedPauses();   // installs the clock (one at a time)
  ~SteppedPauses();  // the system clock again
  SteppedPauses(const SteppedPauses&) = delete;
  SteppedPauses& operator=(const SteppedPauses&) = delete;

  DWORD Now() const;
  void Step(DWORD ms);
  std::vector<Asked> AskedOf(const TAG_CMUCHANNEL* channel) const;
  std::vector<DWORD> Slept() const;
  DWORD SleptTotal() const;
};

}  // namespace kvtest
