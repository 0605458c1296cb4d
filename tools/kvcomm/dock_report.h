// The report of one docking: the JSON lines appended to the day's report
// file, the line on standard error, and the journal entry.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "output.h"

namespace kvcomm {

struct DockStatement {
  int line = 0;
  std::string text;
  std::string outcome;  // "ok", "failed", "skipped", "ignored"
  int errors = 0;
  std::string direction;  // "download", "upload" or empty
  long long bytes = 0;
  std::string reason;  // the library's reason when it failed or was skipped
  Json json;           // the statement as kvcomm batch --json shows it
};

struct DockReport {
  std::string id;      // the docking's own name: the day's number and the cradle
  std::string cradle;  // the bus path, such as 1-1.2:1.0
  std::string tty;
  std::string port;  // USBn when the docking began
  std::string model;
  std::string portableId;
  std::string batch;  // the batch file, and how it was chosen
  std::string chosenBy;
  // "done", "failed", "removed", "no-answer", "no-batch", "bad-batch",
  // "gone" (came and went before the settle time), "stopped" (SIGTERM)
  std::string outcome;
  std::string reason;  // one line when not done
  std::chrono::system_clock::time_point start, end;
  std::vector<DockStatement> statements;
  std::vector<int> carried;  // lines left out: done at the last docking ("rerun failed")

  long long BytesDown() const;  // PC to portable
  long long BytesUp() const;
  // The JSON lines: one per statement, then the final one.
  std::string JsonLines() const;
  // The line for standard error.
  std::string Line() const;
};

// A time as ISO 8601 with milliseconds and the local offset.
std::string IsoTime(std::chrono::system_clock::time_point t);

// Appends the report to <folder>/dock-YYYY-MM-DD.jsonl (the day of its
// end, local time) in one write; false with *error.
bool AppendReport(const std::string& folder, const DockReport& report, std::string* error);

// Under systemd (JOURNAL_STREAM or INVOCATION_ID set) the report goes to the
// journal as one entry with structured fields; elsewhere nothing is done.
void JournalReport(const DockReport& report);

// systemd's service notifications (READY=1, WATCHDOG=1, ...) where
// NOTIFY_SOCKET is set; the watchdog interval in microseconds, 0 when off.
void ServiceNotify(const char* state);
unsigned long long WatchdogUsec();

}  // namespace kvcomm
