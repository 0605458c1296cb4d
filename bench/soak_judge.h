// How the fault campaign (soak.cpp) judges one transfer against the file it
// should have moved, and what it can say of a wrong copy that the routine
// reported as a success.
//
// A same-length copy with other bytes is "cancelling" when the checksum
// form cannot see it: the line's changes of one packet leave its 8-bit sum
// as it was. They may do so among the data bytes alone, or a data byte and
// the packet's two sum characters may both be hit so that the characters
// then name the sum of the changed data. The data alone cannot tell the
// second kind; the frames the receiver got on the line (the simulator's
// transcript) can: the packet that carried the changed bytes passes its own
// sum as it arrived. Anything else is "other", a copy no line fault
// explains that the form should have refused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace soak {

using Frame = std::vector<uint8_t>;

// What a data byte adds to the checksum form's sum: its bytes on the line
// (a byte below 20h, the escape 5Ch and those from A0h on, except DCh, go
// as 5Ch and a second byte) and their count, which the sum also takes in.
inline unsigned WireSum(unsigned char b) {
  if (b == 0x5C) return 0x5C + 0x5C + 2;
  if (b < 0x20) return 0x5C + b + 0x80 + 2;
  if (b < 0xA0 || b == 0xDC) return b + 1u;
  return 0x5C + b - 0x80 + 2;
}

// A checksum-form data reply from the portable as it arrived (STX, ESC,
// a one-byte code, the data, two sum characters, ETX, at its last ETX):
// whether its sum characters agree with the bytes before them, and its data
// as the PC's reader takes them (an escape and the byte after it are one
// data byte; a second byte outside the escaped ranges stands for itself).
// False when it is no such frame.
inline bool ReadDataFrame(const Frame& f, bool* sumHolds, std::vector<char>* data) {
  size_t end = f.size();
  while (end > 0 && f[end - 1] != 0x03) --end;
  if (end < 6 || f[0] != 0x02 || f[1] != 0x1B) return false;
  const size_t sumAt = end - 3;
  unsigned sum = static_cast<unsigned>(sumAt - 1);
  for (size_t i = 1; i < sumAt; ++i) sum += f[i];
  sum &= 0xFF;
  *sumHolds = f[sumAt] == 0x40 + (sum >> 4) && f[sumAt + 1] == 0x40 + (sum & 0x0F);
  data->clear();
  for (size_t i = 3; i < sumAt; ++i) {
    uint8_t b = f[i];
    if (b == 0x5C && i + 1 < sumAt) {
      const uint8_t x = f[++i];
      b = x == 0x5C ? x : x >= 0x80 && x <= 0x9F ? x - 0x80 : x >= 0x20 && x <= 0x7F ? x + 0x80 : x;
    }
    data->push_back(static_cast<char>(b));
  }
  return true;
}

// A checksum-form data packet from the PC as it arrived (STX, ESC, a
// one-byte code, the data, two sum characters, the address with bit 7 set;
// its sum also takes in the address): as ReadDataFrame.
inline bool ReadHostFrame(const Frame& f, bool* sumHolds, std::vector<char>* data) {
  const size_t n = f.size();
  if (n < 6 || f[0] != 0x02 || f[1] != 0x1B || !(f[n - 1] & 0x80)) return false;
  const size_t sumAt = n - 3;
  unsigned sum = static_cast<unsigned>(n - 4) + f[n - 1];
  for (size_t i = 1; i < sumAt; ++i) sum += f[i];
  sum &= 0xFF;
  *sumHolds = f[sumAt] == 0x40 + (sum >> 4) && f[sumAt + 1] == 0x40 + (sum & 0x0F);
  Frame reply(f.begin(), f.end() - 1);  // the same data between code and sum, then a reply's end
  reply.push_back(0x03);
  bool ignored = false;
  return ReadDataFrame(reply, &ignored, data);
}

// Whether one of `frames` carried all the changed bytes `at` of `got` (its
// data stand in the copy at an offset that covers them) and passed its sum.
// `fromPc`: the frames are the PC's packets (a download), else the
// portable's replies (an upload).
inline bool ChangesCameInAPassingFrame(const std::vector<char>& got, const std::vector<size_t>& at,
                                       const std::vector<Frame>& frames, bool fromPc) {
  std::vector<char> data;
  for (const Frame& f : frames) {
    bool holds = false;
    const bool read = fromPc ? ReadHostFrame(f, &holds, &data) : ReadDataFrame(f, &holds, &data);
    if (!read || !holds || data.empty() || data.size() > got.size()) continue;
    const size_t n = data.size();
    if (at.back() - at.front() >= n) continue;
    // Offsets o with o <= at.front() and at.back() < o + n.
    const size_t lo = at.back() + 1 >= n ? at.back() + 1 - n : 0;
    const size_t hi = std::min(at.front(), got.size() - n);
    for (size_t o = lo; o <= hi; ++o)
      if (std::memcmp(got.data() + o, data.data(), n) == 0) return true;
  }
  return false;
}

// The outcome of one transfer, as a word: identical, failed, longer,
// shorter, cancelling, other (see above). `got` is null when the routine
// left no copy; `frames` are the frames the copy's receiver got on the
// line: the portable's replies for an upload, the PC's packets for a
// download (`fromPc`); empty when not known.
inline std::string Judge(int result, const std::vector<char>* got, const std::vector<char>& want, int packet,
                         const std::vector<Frame>& frames, bool fromPc, std::string* detail) {
  if (result != 1) return "failed";
  if (!got) return "shorter";  // success without a file
  if (*got == want) return "identical";
  if (got->size() > want.size()) return "longer";
  if (got->size() < want.size()) return "shorter";
  std::vector<size_t> at;
  for (size_t i = 0; i < got->size(); ++i)
    if ((*got)[i] != want[i]) at.push_back(i);
  unsigned sum = 0;
  for (size_t i : at)
    sum += WireSum(static_cast<unsigned char>((*got)[i])) - WireSum(static_cast<unsigned char>(want[i]));
  *detail = " changed=" + std::to_string(at.size()) + "@" + std::to_string(at.front()) +
            " span=" + std::to_string(at.back() - at.front() + 1) + " sum=" + std::to_string(sum & 0xFF);
  // The changes of one packet lie within packet bytes of each other.
  if (at.back() - at.front() >= static_cast<size_t>(packet)) return "other";
  if ((sum & 0xFF) == 0) return "cancelling";
  if (ChangesCameInAPassingFrame(*got, at, frames, fromPc)) {
    *detail += " with-sum-characters";
    return "cancelling";
  }
  return "other";
}

}  // namespace soak
