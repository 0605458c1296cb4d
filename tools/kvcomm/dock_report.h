// kvcomm dock's own word on each docking (the library's dock writes the
// report file): the line on standard error, the journal entry, and
// systemd's service notifications.
#pragma once

#include <string>
#include <vector>

#include "kvcmu/dock.h"

namespace kvcomm {

// The line for standard error.
std::string DockingLine(const KvDocking& report);

// The fields of the docking's journal entry, each "NAME=value": MESSAGE (the
// line), PRIORITY, SYSLOG_IDENTIFIER and the KVCOMM_ fields (docking,
// portable ID, model, cradle, tty, outcome, batch, bytes each way, start,
// end, and the report's final JSON line).
std::vector<std::string> JournalFields(const KvDocking& report);

// Under systemd (JOURNAL_STREAM or INVOCATION_ID set) the fields go to the
// journal as one entry; elsewhere nothing is done.
void JournalReport(const std::vector<std::string>& fields);

// systemd's service notifications (READY=1, WATCHDOG=1, ...) where
// NOTIFY_SOCKET is set; the watchdog interval in microseconds, 0 when off.
void ServiceNotify(const char* state);
unsigned long long WatchdogUsec();

}  // namespace kvcomm
