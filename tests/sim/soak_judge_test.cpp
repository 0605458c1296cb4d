// The fault campaign's judgement of a wrong copy that a transfer reported
// as a success: "cancelling" only when the checksum form could not have
// seen the change, "other" (a fault to look for) otherwise. The frames are
// the simulator's own replies with scripted line faults.
#include "../../bench/soak_judge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace {

using Bytes = std::vector<char>;

// 300 bytes of file in data replies of 100 bytes; byte 50 is 9Ah, which
// goes on the line as it is.
Bytes File() {
  Bytes b(300);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(0x21 + (i * 7) % 0x70);
  b[50] = static_cast<char>(0x9A);
  return b;
}

std::vector<soak::Frame> Replies(const Bytes& file) {
  std::vector<soak::Frame> frames;
  for (size_t at = 0; at < file.size(); at += 100)
    frames.push_back(kvsim::BuildReply("Y", kvsim::Bytes(file.begin() + at, file.begin() + at + 100)));
  return frames;
}

// The position on the line of the first byte `b` of the data of `frame`.
size_t WireIndex(const soak::Frame& frame, uint8_t b) {
  for (size_t i = 3; i < frame.size(); ++i)
    if (frame[i] == b) return i;
  ADD_FAILURE() << "no such byte";
  return 0;
}

struct JudgeCase {
  const char* name;
  std::vector<std::pair<size_t, uint8_t>> changes;  // copy offset, bit flipped in the copy's byte
  bool dataFlipOnLine;                              // the first change came as a flipped line byte of frame 0
  bool sumCharFlip;                                 // and the high sum character of frame 0 bit 3 flipped too
  bool framesKnown;                                 // the frames the PC received are given (an upload)
  const char* outcome;
};

// The first case is the line of one campaign trial: on a noisy line, bit 7
// of a data byte and bit 3 of the packet's high sum character, whose sum
// then still holds.
const JudgeCase kCases[] = {
    {"DataByteAndSumCharacterCancel", {{50, 0x80}}, true, true, true, "cancelling"},
    {"ChangedByteInAPacketThatFailsItsSum", {{50, 0x80}}, true, false, true, "other"},
    {"ChangedByteTheLineNeverCarried", {{50, 0x80}}, false, false, true, "other"},
    {"SingleChangeWithoutTheFrames", {{50, 0x80}}, true, true, false, "other"},
    {"TwoDataBytesCancelInTheSum", {{20, 0x01}, {21, 0x01}}, false, false, false, "cancelling"},
    {"ChangesFartherApartThanAPacket", {{20, 0x01}, {290, 0x01}}, false, false, false, "other"},
};

class SoakJudge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(SoakJudge, ToldApartByWhatTheChecksumCouldSee) {
  const JudgeCase& c = GetParam();
  const Bytes want = File();
  Bytes got = want;
  for (auto [at, bit] : c.changes) got[at] = static_cast<char>(got[at] ^ bit);
  std::vector<soak::Frame> frames = Replies(want);
  if (c.dataFlipOnLine) {
    frames[0][WireIndex(frames[0], 0x9A)] ^= 0x80;
    if (c.sumCharFlip) frames[0][frames[0].size() - 3] ^= 0x08;
  }
  std::string detail;
  EXPECT_EQ(soak::Judge(1, &got, want, 255, c.framesKnown ? frames : std::vector<soak::Frame>{}, &detail), c.outcome)
      << detail;
}

INSTANTIATE_TEST_SUITE_P(Copies, SoakJudge, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
