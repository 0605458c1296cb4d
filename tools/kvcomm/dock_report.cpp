// Writing dockings' reports: the day's file, the journal, and systemd's
// notifications.
#include "dock_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifdef KVCOMM_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#endif

#include "output.h"

namespace kvcomm {

long long DockReport::BytesDown() const {
  long long n = 0;
  for (const DockStatement& s : statements)
    if (s.direction == "download") n += s.bytes;
  return n;
}

long long DockReport::BytesUp() const {
  long long n = 0;
  for (const DockStatement& s : statements)
    if (s.direction == "upload") n += s.bytes;
  return n;
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char base[32], zone[8], out[48];
  strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  strftime(zone, sizeof zone, "%z", &tm);
  snprintf(out, sizeof out, "%s.%03d%.3s:%s", base, static_cast<int>(ms % 1000), zone, zone + 3);
  return out;
}

std::string DockReport::JsonLines() const {
  std::string text;
  int ok = 0, failed = 0, skipped = 0;
  Json done = Json::array();
  for (const DockStatement& s : statements) {
    text += Json{{"docking", id}, {"statement", s.json}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    ok += s.outcome == "ok";
    failed += s.outcome == "failed";
    skipped += s.outcome == "skipped";
    if (s.outcome == "ok") done.push_back(s.line);
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  const Json final = {{"docking", id},
                      {"portable_id", portableId},
                      {"model", model},
                      {"cradle", cradle},
                      {"tty", tty},
                      {"port", port},
                      {"batch", batch},
                      {"chosen_by", chosenBy},
                      {"start", IsoTime(start)},
                      {"end", IsoTime(end)},
                      {"seconds", static_cast<double>(static_cast<long long>(seconds * 1000)) / 1000},
                      {"outcome", outcome},
                      {"reason", reason},
                      {"statements", statements.size()},
                      {"ok", ok},
                      {"failed", failed},
                      {"skipped", skipped},
                      {"done_lines", done},
                      {"carried_lines", carried},
                      {"bytes_down", BytesDown()},
                      {"bytes_up", BytesUp()}};
  text += final.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return text;
}

std::string DockReport::Line() const {
  std::string who = model.empty() ? "no portable" : model;
  if (!portableId.empty()) who += " " + portableId;
  char secs[32];
  snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(end - start).count());
  std::string line = "kvcomm dock: " + cradle + " " + tty + ": " + EscapeControls(who) + ": " + outcome;
  if (!statements.empty() || outcome == "done") {
    int failed = 0;
    for (const DockStatement& s : statements) failed += s.outcome == "failed";
    line += ", " + std::to_string(statements.size()) + " statements (" + std::to_string(failed) + " failed), " +
            std::to_string(BytesDown()) + " bytes down, " + std::to_string(BytesUp()) + " up";
  }
  line += ", " + std::string(secs) + " s";
  if (!batch.empty()) line += " (" + batch + ", by " + chosenBy + ")";
  if (!reason.empty()) line += ": " + EscapeControls(reason);
  return line;
}

bool AppendReport(const std::string& folder, const DockReport& report, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const time_t secs = std::chrono::system_clock::to_time_t(report.end);
  struct tm tm;
  localtime_r(&secs, &tm);
  char name[32];
  strftime(name, sizeof name, "dock-%Y-%m-%d.jsonl", &tm);
  const std::string path = folder + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "cannot write the report file " + path + ": " + strerror(errno);
    return false;
  }
  const std::string text = report.JsonLines();
  // One write: reports of dockings that end together do not mix.
  const ssize_t n = write(fd, text.data(), text.size());
  const int e = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    *error = "cannot write the report file " + path + ": " + (n < 0 ? strerror(e) : "short write");
    return false;
  }
  return true;
}

void JournalReport(const DockReport& r) {
#ifdef KVCOMM_HAVE_SYSTEMD
  if (!getenv("JOURNAL_STREAM") && !getenv("INVOCATION_ID")) return;
  const std::string json = r.JsonLines();
  const std::string last =
      json.substr(json.rfind('\n', json.size() - 2) == std::string::npos ? 0 : json.rfind('\n', json.size() - 2) + 1);
  sd_journal_send("MESSAGE=%s", r.Line().c_str(), "PRIORITY=%d", r.outcome == "done" ? 6 : 4,
                  "SYSLOG_IDENTIFIER=kvcomm-dock", "KVCOMM_DOCKING=%s", r.id.c_str(), "KVCOMM_PORTABLE_ID=%s",
                  r.portableId.c_str(), "KVCOMM_MODEL=%s", r.model.c_str(), "KVCOMM_CRADLE=%s", r.cradle.c_str(),
                  "KVCOMM_TTY=%s", r.tty.c_str(), "KVCOMM_OUTCOME=%s", r.outcome.c_str(), "KVCOMM_BATCH=%s",
                  r.batch.c_str(), "KVCOMM_BYTES_DOWN=%lld", r.BytesDown(), "KVCOMM_BYTES_UP=%lld", r.BytesUp(),
                  "KVCOMM_START=%s", IsoTime(r.start).c_str(), "KVCOMM_END=%s", IsoTime(r.end).c_str(),
                  "KVCOMM_REPORT=%s", last.c_str(), nullptr);
#else
  (void)r;
#endif
}

void ServiceNotify(const char* state) {
#ifdef KVCOMM_HAVE_SYSTEMD
  sd_notify(0, state);
#else
  (void)state;
#endif
}

unsigned long long WatchdogUsec() {
#ifdef KVCOMM_HAVE_SYSTEMD
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) return usec;
#endif
  return 0;
}

}  // namespace kvcomm
