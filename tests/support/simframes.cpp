/*
 * Turns the simulator's transcript into values a test can compare, and gives tests a known
 * starting point. The two readers filter the host's entries by the word their summary begins with,
 * and the two waiters rely on the notes the host window recorded.
 */
#include "support/simframes.h"

#include <cstdlib>

namespace kvtest {

std::vector<std::string> CommandData(const kvsim::Simulator& sim, const std::string& code) {
  std::vector<std::string> data;
  const std::string head = std::string("\x02\x1b") + code;
  for (const auto& e : sim.Transcript()) {
    if (!e.from_host || e.summary.rfind("ignored", 0) == 0) continue;
    const std::string bytes(e.bytes.begin(), e.bytes.end());
    // The 3 stands for the two checksum characters and the address. With a one-character code the
    // head is 3 bytes, so a 10-byte frame yields 4 bytes of data.
    if (bytes.size() < head.size() + 3 || bytes.compare(0, head.size(), head) != 0) continue;
    data.push_back(bytes.substr(head.size(), bytes.size() - head.size() - 3));
  }
  return data;
}

std::vector<uint32_t> IgnoredRates(const kvsim::Simulator& sim, const std::string& needle) {
  std::vector<uint32_t> rates;
  const std::string marker = "host at ";
  for (const auto& e : sim.Transcript()) {
    if (!e.from_host || e.summary.rfind("ignored", 0) != 0) continue;
    const std::string bytes(e.bytes.begin(), e.bytes.end());
    size_t at = e.summary.find(marker);
    if (bytes.find(needle) == std::string::npos || at == std::string::npos) continue;
    // strtoul stops at the first character that is not a digit, so text after the rate does no
    // harm.
    rates.push_back((uint32_t)std::strtoul(e.summary.c_str() + at + marker.size(), nullptr, 10));
  }
  return rates;
}

bool WaitTaskEnds(HostRecorder& host, int n, int timeoutMs) {
  return host.WaitFor(
      [n](const std::vector<Note>& notes) {
        int ends = 0;
        for (const auto& note : notes) ends += note.code == KVN_TASK_END;
        return ends >= n;
      },
      timeoutMs);
}

TAG_CMUPARAMS* ConnectFresh(SimHost& host, const std::string& port) {
  TAG_CMUPARAMS* params = host.Connect(port);
  if (!SimHost::Connected(params) || !WaitTaskEnds(host.Host(), 1)) return nullptr;
  host.Sim(port).ClearTranscript();
  host.Host().Clear();
  return params;
}

}  // namespace kvtest
