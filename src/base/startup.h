// Start-up: the load sequence and the first use of the settings store and the
// log.
#pragma once

#include "kvcmu/kvcmu.h"

namespace kv {
// The library loaded by the process leaves opening its store and its log to
// their first use: every operation of CAppProfile and CAppLogfile calls this
// first (cheap once done). Runs the store and log steps of the load sequence
// once, with KVCOMM_HOME as it is at that moment.
void StartOnFirstUse();
}  // namespace kv
