// kvcomm dock's line per docking, its journal entry, and systemd's
// notifications.
#include "dock_report.h"

#include <sys/uio.h>

#include <cstdlib>
#include <cstring>

#ifdef KVCOMM_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#endif

#include "output.h"

namespace kvcomm {

// A full line reads like "kvcomm dock: CRADLE TTY: MODEL ID: done, 2 statements (1 failed), 300
// bytes down, 0 up, 4.2 s (BATCH, by CHOSENBY): REASON"; empty parts drop out.
std::string DockingLine(const KvDocking& r) {
  std::string who = r.model.empty() ? "no portable" : r.model;
  if (!r.portableId.empty()) who += " " + r.portableId;
  char secs[32];
  snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(r.end - r.start).count());
  std::string line = "kvcomm dock: " + r.cradle + " " + r.tty + ": " + EscapeControls(who) + ": " + r.outcome;
  // A docking that is done shows its counts even with no statements; one that ended otherwise
  // before the first statement leaves them out.
  if (!r.statements.empty() || r.outcome == "done") {
    int failed = 0;
    for (const KvDockStatement& s : r.statements) failed += s.outcome == KV_BATCH_FAILED;
    line += ", " + std::to_string(r.statements.size()) + " statements (" + std::to_string(failed) + " failed), " +
            std::to_string(r.BytesDown()) + " bytes down, " + std::to_string(r.BytesUp()) + " up";
  }
  line += ", " + std::string(secs) + " s";
  if (!r.batch.empty()) line += " (" + r.batch + ", by " + r.chosenBy + ")";
  if (!r.reason.empty()) line += ": " + EscapeControls(r.reason);
  return line;
}

std::vector<std::string> JournalFields(const KvDocking& r) {
  std::string json = r.JsonLines();
  // This must come before the search: for "a\nb\n" it leaves "a\nb" and the result is "b", whereas
  // with the newline kept the last line would come out empty. JsonLines() must not return an empty
  // string here.
  json.pop_back();  // the final line, without its newline
  const size_t nl = json.rfind('\n');
  const std::string last = nl == std::string::npos ? json : json.substr(nl + 1);
  return {"MESSAGE=" + DockingLine(r),
          "PRIORITY=" + std::to_string(r.outcome == "done" ? 6 : 4),
          "SYSLOG_IDENTIFIER=kvcomm-dock",
          "KVCOMM_DOCKING=" + r.id,
          "KVCOMM_PORTABLE_ID=" + r.portableId,
          "KVCOMM_MODEL=" + r.model,
          "KVCOMM_CRADLE=" + r.cradle,
          "KVCOMM_TTY=" + r.tty,
          "KVCOMM_OUTCOME=" + r.outcome,
          "KVCOMM_BATCH=" + r.batch,
          "KVCOMM_BYTES_DOWN=" + std::to_string(r.BytesDown()),
          "KVCOMM_BYTES_UP=" + std::to_string(r.BytesUp()),
          "KVCOMM_START=" + KvIsoTime(r.start),
          "KVCOMM_END=" + KvIsoTime(r.end),
          "KVCOMM_REPORT=" + last};
}

void JournalReport(const std::vector<std::string>& fields) {
#ifdef KVCOMM_HAVE_SYSTEMD
  if (!getenv("JOURNAL_STREAM") && !getenv("INVOCATION_ID")) return;
  std::vector<iovec> parts;
  // The parts point into the strings of fields without copying, so fields must stay unchanged
  // until the send. The const_cast is needed because iovec has no const pointer.
  for (const std::string& f : fields) parts.push_back({const_cast<char*>(f.data()), f.size()});
  sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
#else
  (void)fields;
#endif
}

void ServiceNotify(const char* state) {
#ifdef KVCOMM_HAVE_SYSTEMD
  // The 0 keeps NOTIFY_SOCKET in the environment, so later notifications still find it.
  sd_notify(0, state);
#else
  (void)state;
#endif
}

unsigned long long WatchdogUsec() {
#ifdef KVCOMM_HAVE_SYSTEMD
  uint64_t usec = 0;
  // Zero (off) and negative (error) results both end as 0, the same as in a build without systemd.
  if (sd_watchdog_enabled(0, &usec) > 0) return usec;
#endif
  return 0;
}

}  // namespace kvcomm
