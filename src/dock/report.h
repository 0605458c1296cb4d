// The report of a docking: its JSON lines, appended to the day's report
// file.
#pragma once

#include <chrono>
#include <string>

#include "kvcmu/dock.h"

namespace kv {

// Appends the report to <folder>/dock-YYYY-MM-DD.jsonl (the day of its
// end, local time) in one write; false with *error.
bool AppendReport(const std::string& folder, const KvDocking& report, std::string* error);

}  // namespace kv
