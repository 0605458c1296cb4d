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

// A data packet of the PC to the portable at address A: its sum takes in
// the address that ends it.
kvsim::Bytes PcPacket(const kvsim::Bytes& data) {
  kvsim::Bytes out{0x02, 0x1B, 'Y'};
  kvsim::EscapeChecksum(data.data(), data.size(), out);
  const uint8_t address = 'A' | 0x80;
  unsigned sum = static_cast<unsigned>(out.size() - 1) + address;
  for (size_t i = 1; i < out.size(); ++i) sum += out[i];
  out.push_back(static_cast<uint8_t>(0x40 + ((sum >> 4) & 0x0F)));
  out.push_back(static_cast<uint8_t>(0x40 + (sum & 0x0F)));
  out.push_back(address);
  return out;
}

// The file in frames of 100 data bytes: the portable's replies of an
// upload, or the PC's packets of a download.
std::vector<soak::Frame> Frames(const Bytes& file, bool fromPc) {
  std::vector<soak::Frame> frames;
  for (size_t at = 0; at < file.size(); at += 100) {
    const kvsim::Bytes data(file.begin() + at, file.begin() + at + 100);
    frames.push_back(fromPc ? PcPacket(data) : kvsim::BuildReply("Y", data));
  }
  return frames;
}

// The high sum character of a frame: third from the end of a reply (before
// the low one and ETX) and of a packet (before the low one and the address).
size_t HighSumIndex(const soak::Frame& frame) { return frame.size() - 3; }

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
  bool framesKnown;                                 // the frames the receiver got are given
  bool fromPc;                                      // they are the PC's packets (a download)
  const char* outcome;
};

// The first case is the line of one campaign trial: on a noisy line, bit 7
// of a data byte and bit 3 of the packet's high sum character, whose sum
// then still holds.
const JudgeCase kCases[] = {
    {"DataByteAndSumCharacterCancel", {{50, 0x80}}, true, true, true, false, "cancelling"},
    {"ChangedByteInAPacketThatFailsItsSum", {{50, 0x80}}, true, false, true, false, "other"},
    {"ChangedByteTheLineNeverCarried", {{50, 0x80}}, false, false, true, false, "other"},
    {"SingleChangeWithoutTheFrames", {{50, 0x80}}, true, true, false, false, "other"},
    {"DownloadDataByteAndSumCharacterCancel", {{50, 0x80}}, true, true, true, true, "cancelling"},
    {"DownloadPacketThatFailsItsSum", {{50, 0x80}}, true, false, true, true, "other"},
    {"TwoDataBytesCancelInTheSum", {{20, 0x01}, {21, 0x01}}, false, false, false, false, "cancelling"},
    {"ChangesFartherApartThanAPacket", {{20, 0x01}, {290, 0x01}}, false, false, false, false, "other"},
};

class SoakJudge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(SoakJudge, ToldApartByWhatTheChecksumCouldSee) {
  const JudgeCase& c = GetParam();
  const Bytes want = File();
  Bytes got = want;
  for (auto [at, bit] : c.changes) got[at] = static_cast<char>(got[at] ^ bit);
  std::vector<soak::Frame> frames = Frames(want, c.fromPc);
  if (c.fromPc) {  // the packets are what a portable takes
    kvsim::HostParser parser;
    kvsim::HostFrame parsed;
    bool done = false;
    for (uint8_t b : frames[0]) done = parser.Feed(b, parsed);
    ASSERT_TRUE(done);
    ASSERT_EQ(parsed.kind, kvsim::HostFrame::kCommand) << parsed.error;
  }
  if (c.dataFlipOnLine) {
    frames[0][WireIndex(frames[0], 0x9A)] ^= 0x80;
    if (c.sumCharFlip) frames[0][HighSumIndex(frames[0])] ^= 0x08;
  }
  if (!c.framesKnown) frames.clear();
  std::string detail;
  EXPECT_EQ(soak::Judge(1, &got, want, 255, frames, c.fromPc, &detail), c.outcome) << detail;
}

INSTANTIATE_TEST_SUITE_P(Copies, SoakJudge, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
