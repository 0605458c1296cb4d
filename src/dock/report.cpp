// Writing dockings' reports: the JSON of statements and outcomes, and the
// day's file.
#include "dock/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kvcmu/records.h"

namespace {

using Json = nlohmann::ordered_json;

// With no newline, find gives npos and substr returns the whole text, so empty and single-line
// text pass through unchanged.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Indent -1 keeps the value on one line, which the line-per-record report needs. Bytes that are
// not valid UTF-8 become the replacement character; the default handler would throw on them.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Only "end" and "task" are present in every result; the other keys appear only when they apply,
// so a reader has to treat them as optional.
Json OutcomeObject(const TAG_TASKOUTCOME& o) {
  Json j = {{"end", GetOutcomeName(o.nEnd)}, {"task", std::string(o.szTask)}};
  if (o.nEnd == KV_END_SKIPPED) j["skip"] = GetSkipName(o.nSkip);
  if (o.nEnd == KV_END_FAILED) j["reason"] = GetReasonName(o.nReason);
  if (o.szReason[0]) j["reason_text"] = std::string(o.szReason);
  if (o.szAnswer[0]) j["answer"] = std::string(o.szAnswer);
  if (o.szName[0]) j["name"] = std::string(o.szName);
  if (o.szProtocol[0]) j["protocol"] = std::string(o.szProtocol);
  Json warnings = Json::array();
  const std::string all = o.szWarning;
  // Splits at newlines and drops empty pieces: "a\n\nb" gives "a" and "b". A last piece without a
  // newline ends at the text's size, and start then passes the size and ends the loop.
  for (size_t start = 0; start < all.size();) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    if (nl > start) warnings.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  if (!warnings.empty()) j["warnings"] = warnings;
  if (o.nBytes > 0) j["bytes"] = o.nBytes;
  return j;
}

Json StatementObject(const KvDockStatement& s) {
  Json fields = {{"line", s.line}, {"text", s.text}, {"outcome", KvBatchOutcomeName(s.outcome)}, {"errors", s.errors}};
  Json detail = OutcomeObject(s.ended);
  // The statement has its own text and its own byte count, so the outcome's versions are taken out
  // before the merge; "bytes" comes back below only for a statement with a direction.
  detail.erase("task");
  detail.erase("bytes");
  fields.update(detail);
  if (s.direction) {
    fields["direction"] = KvBatchDirectionName(s.direction);
    fields["bytes"] = s.bytes;
  }
  return fields;
}

}  // namespace

// Any value without a case of its own also reads "running".
const char* KvBatchOutcomeName(int outcome) {
  switch (outcome) {
    case KV_BATCH_OK: return "ok";
    case KV_BATCH_FAILED: return "failed";
    case KV_BATCH_SKIPPED: return "skipped";
    case KV_BATCH_IGNORED: return "ignored";
    default: return "running";
  }
}

const char* KvBatchDirectionName(int direction) {
  return direction == KV_BATCH_DOWNLOAD ? "download" : direction == KV_BATCH_UPLOAD ? "upload" : "";
}

// The portable's answer is added unless the reason's first line already holds it: "Write error"
// with the answer "E5" gives "Write error (the portable answered: E5)". With no reason the
// bracketed part stands alone, and with neither the result is empty.
std::string KvOutcomeReason(const TAG_TASKOUTCOME& o) {
  std::string r = FirstLine(std::string(o.szReason, strnlen(o.szReason, sizeof o.szReason)));
  const std::string answer(o.szAnswer, strnlen(o.szAnswer, sizeof o.szAnswer));
  if (!answer.empty() && r.find(answer) == std::string::npos)
    r += (r.empty() ? "" : " ") + std::string("(the portable answered: ") + answer + ")";
  return r;
}

std::string KvOutcomeJson(const TAG_TASKOUTCOME& outcome) { return Dump(OutcomeObject(outcome)); }

std::string KvBatchStatementJson(const KvDockStatement& statement) { return Dump(StatementObject(statement)); }

// Adds up downloads whatever their outcome, so a failed transfer's bytes count too.
long long KvDocking::BytesDown() const {
  long long n = 0;
  for (const KvDockStatement& s : statements)
    if (s.direction == KV_BATCH_DOWNLOAD) n += s.bytes;
  return n;
}

long long KvDocking::BytesUp() const {
  long long n = 0;
  for (const KvDockStatement& s : statements)
    if (s.direction == KV_BATCH_UPLOAD) n += s.bytes;
  return n;
}

// One line per statement, then one summary line, joined by the docking's id: two statements give
// three lines, and a docking without statements still gives its summary.
std::string KvDocking::JsonLines() const {
  std::string text;
  int ok = 0, failed = 0, skipped = 0;
  Json done = Json::array();
  for (const KvDockStatement& s : statements) {
    text += Dump(Json{{"docking", id}, {"statement", StatementObject(s)}}) + "\n";
    // The comparisons add 0 or 1. Ignored statements enter none of the three counts, so their sum
    // can be below "statements".
    ok += s.outcome == KV_BATCH_OK;
    failed += s.outcome == KV_BATCH_FAILED;
    skipped += s.outcome == KV_BATCH_SKIPPED;
    if (s.outcome == KV_BATCH_OK) done.push_back(s.line);
  }
  // The summary cuts this to whole milliseconds, without rounding: 12.3456 becomes 12345 and then
  // 12.345.
  const double seconds = std::chrono::duration<double>(end - start).count();
  const Json final = {{"docking", id},
                      {"portable_id", portableId},
                      {"model", model},
                      {"cradle", cradle},
                      {"tty", tty},
                      {"port", port},
                      {"batch", batch},
                      {"chosen_by", chosenBy},
                      {"start", KvIsoTime(start)},
                      {"end", KvIsoTime(end)},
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
  return text + Dump(final) + "\n";
}

// Local time with milliseconds and offset. strftime gives the zone as "+0200"; the first three
// characters, a colon and the rest make "+02:00".
std::string KvIsoTime(std::chrono::system_clock::time_point t) {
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

namespace kv {

// Returns false with the error set when the file cannot be opened or written whole.
bool AppendReport(const std::string& folder, const KvDocking& report, std::string* error) {
  // With an error code the call does not throw; a folder that could not be made shows up as the
  // failure of open below.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The local day of the end picks the file, so a docking that runs past midnight is filed under
  // the later day.
  const time_t secs = std::chrono::system_clock::to_time_t(report.end);
  struct tm tm;
  localtime_r(&secs, &tm);
  char name[32];
  strftime(name, sizeof name, "dock-%Y-%m-%d.jsonl", &tm);
  const std::string path = folder + "/" + name;
  // O_APPEND puts each write at the file's current end, so earlier reports of the day are kept.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "cannot write the report file " + path + ": " + strerror(errno);
    return false;
  }
  const std::string text = report.JsonLines();
  // One write: reports of dockings that end together do not mix.
  const ssize_t n = write(fd, text.data(), text.size());
  // Saved before close, which may change errno.
  const int e = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    *error = "cannot write the report file " + path + ": " + (n < 0 ? strerror(e) : "short write");
    return false;
  }
  return true;
}

}  // namespace kv
