// What the host sent to a simulated portable, read back from the
// simulator's transcript.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvsim.h"
#include "support/hostrecorder.h"
#include "support/simhost.h"

namespace kvtest {

// The data of every standard command frame (02 1B code data, two checksum
// characters and the address) with wire code `code` that the portable took,
// in order. The data are returned as they travelled (still escaped).
std::vector<std::string> CommandData(const kvsim::Simulator& sim, const std::string& code);

// The host's line rate each time the portable ignored bytes that held
// `needle` because the host ran at another rate than the portable's.
std::vector<uint32_t> IgnoredRates(const kvsim::Simulator& sim, const std::string& needle);

// Waits until the host window has seen n task ends (code 2): everything the
// tasks posted before them has arrived by then.
bool WaitTaskEnds(HostRecorder& host, int n, int timeoutMs = 60000);

// Connects a thread channel to the portable on port and waits until the
// connection task has ended; then empties the portable's transcript and the
// host window's notes, so that a test sees only what follows. Null when no
// portable was found (the notes are then kept).
TAG_CMUPARAMS* ConnectFresh(SimHost& host, const std::string& port);

}  // namespace kvtest
