// What kvcomm shows. Standard output carries only results (listings,
// reports, JSON); errors, status lines and the progress bar go to standard
// error. In JSON mode every line of standard output is one object with the
// same envelope: "event", "t" (milliseconds since the start), then the
// fields; the last line is always the "result" object.
//
// The window procedure of the host window feeds every notification to
// Output::Notify; the session and the commands read back what they need
// (errors, the connection record, directory entries, disk lines) once a
// task has ended.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"

namespace kvcomm {

// One notification as kvcomm understood it; texts of records are copied.
struct Event {
  int code = 0;
  LPARAM value = 0;          // plain values (progress, activity, caller values)
  std::string text;          // text of a record or a listing block
  LPARAM user = 0;           // listing blocks: the host's value
  std::vector<Event> chain;  // 3140: the entries of a posted listing
};

// The columns of a listing or disk text (each column ends with a TAB).
std::vector<std::string> SplitTabs(const std::string& text);

// The display name of a notification code ("progress range", "dir file").
const char* CodeName(int code);

// The fields of a JSON line, in the order they are set. Its strings may
// hold any bytes: the writer makes them valid UTF-8 (ValidUtf8).
using Json = nlohmann::ordered_json;

// fields with key set to value.
inline Json With(Json fields, const char* key, const Json& value) {
  fields[key] = value;
  return fields;
}

// One JSON value on one line, without its line end: strings as ValidUtf8
// makes them, UTF-8 kept as it is, control characters escaped by JSON's
// own rules. The one writer of every JSON kvcomm prints.
std::string JsonText(const Json& value);

// text as valid UTF-8: valid UTF-8 sequences are kept as they are, and
// every other byte (a name in another code page, a broken sequence) is
// written as the four characters \xNN (its value in hexadecimal).
std::string ValidUtf8(const std::string& text);

// ValidUtf8(text) with its control characters (C0, DEL and the C1 code
// points U+0080 to U+009F) written as \xNN too (a C1 character as its two
// UTF-8 bytes), so that a name or title from the portable cannot move the
// cursor, clear or retitle the terminal it is shown on.
std::string EscapeControls(const std::string& text);

// A byte count for people: "512 B", "12.5 kB", "3.1 MB".
std::string Bytes(long long n);

// A directory listing gathered from the listing notifications.
struct Listing {
  bool begun = false;     // 109 arrived
  bool noFiles = false;   // 106
  bool haveFree = false;  // 151 during the listing
  unsigned long long freeKb = 0;
  struct Entry {
    bool dir = false;
    bool rom = false;  // second (ROM) pass
    std::vector<std::string> columns;
  };
  std::vector<Entry> entries;
  std::vector<std::vector<std::string>> disks;  // 103: drive and five values
};

// One entry of a listing as every family gives it to scripts and people
// (the README's "Listing records"): its name, its full portable path (a
// folder's ends with a backslash), the size in bytes where the family
// tells it, the time as ISO 8601 (local time, no zone) where it tells it,
// whether it is a folder or a disk, where it lies (RAM, ROM or the disk's
// letter) and the columns as the library gave them.
struct DirRecord {
  std::string name, path;
  bool hasSize = false;
  unsigned long long size = 0;
  std::string time;  // "2026-12-31T18:34" or empty
  std::string type;  // "file", "dir" or "disk"
  std::string disk;  // "RAM", "ROM", a disk letter, or empty
  std::vector<std::string> columns;
  Json ToJson() const;
};
// The records of listing, a listing of folder (a portable path ending with
// a backslash) on a portable of model: the disks first, then folders and
// files as the library delivered them.
std::vector<DirRecord> DirRecords(const Listing& listing, int model, const std::string& folder);

// What a run did, for the summary line and the JSON result.
struct Tally {
  int done = 0, skipped = 0, failed = 0;
  long long bytes = 0;  // file bytes moved
  // How the command's operations ended, as the library told it, one object
  // each: the result object carries the decisive one as "outcome" (the
  // first failure, else the first skip, else the last) and all of them as
  // "outcomes" when there were several.
  Json outcomes = Json::array();
};

class Output {
 public:
  Output(bool json, FILE* out, FILE* err);

  // -q: nothing but errors (and results); -v: the library's own texts and,
  // in JSON, the line activity.
  void SetVerbosity(bool quiet, bool verbose);
  bool quiet() const { return quiet_; }
  bool verbose() const { return verbose_; }

  // Handles one notification from the host window. lParam records are read
  // here; the caller releases posted records afterwards.
  void Notify(UINT message, WPARAM code, LPARAM lParam, bool sent);
  // Ends a progress bar line, if one is shown.
  void EndProgress();
  // The terminal changed its size: the bar is fitted again when next drawn.
  static void TerminalResized();

  // A result line: to standard output in text mode, as a JSON object
  // {"event": kind, "t": ..., ...fields} in JSON mode. fields is a JSON
  // object (may be empty or null).
  void Say(const std::string& text, const char* kind = "message", const Json& fields = Json());
  // A status line of kvcomm's own: standard error unless -q; a "status"
  // event in JSON mode.
  void Status(const std::string& text, const Json& fields = Json());
  // While held, status lines wait (text mode): an upload to standard output
  // tells its success only once the data are written. Release shows them,
  // or drops them when show is false.
  void HoldStatuses() { holding_ = true; }
  void ReleaseStatuses(bool show);
  // A passing status line on a terminal (standard error), replaced by the
  // next one or by any other line; nothing elsewhere. Empty: clears it.
  void Passing(const std::string& text);
  // kvcomm's own error: one line "kvcomm: text" on standard error (and an
  // optional hint line), an "error" object in JSON mode. fields add to the
  // object ("file", "device", "reason").
  void Fail(const std::string& text, const std::string& hint = "", const Json& fields = Json());
  // The last line of every run in JSON mode: the command, its exit status,
  // the counts and the bytes moved.
  void Result(const std::string& command, int exitStatus, const Json& fields = Json());
  // A JSON line of the given event (JSON mode only).
  void JsonLine(const char* event, const Json& fields);
  bool resultWritten() const { return resultWritten_; }

  bool json() const { return json_; }
  // Text from the portable as it may be shown on standard output or error.
  std::string ForOut(const std::string& text) const { return outTty_ ? EscapeControls(text) : text; }
  std::string ForErr(const std::string& text) const { return errTty_ ? EscapeControls(text) : text; }

  // Since the last Reset: what arrived.
  void Reset();
  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& statuses() const { return statuses_; }
  const std::vector<std::string>& reports() const { return reports_; }
  int tasksStarted() const { return tasksStarted_; }
  int tasksEnded() const { return tasksEnded_; }
  bool connected() const { return connected_; }
  int model() const { return model_; }
  const std::string& title() const { return title_; }
  char address() const { return address_; }
  const std::vector<std::string>& diskLines() const { return diskLines_; }
  const Listing& listing() const { return listing_; }
  bool fileDeleted() const { return fileDeleted_; }
  long long progressPos() const { return progressPos_; }
  long long progressRange() const { return progressRange_; }
  // Milliseconds (monotonic) of the last sign of life from the portable:
  // received bytes, progress, listing entries.
  unsigned long long lastHeardMs() const { return lastHeardMs_; }

  // Prints a gathered listing of folder on a portable of model: aligned
  // columns under a header, or one "entry" line per record in JSON mode.
  // (listing: another one than the last gathered)
  void PrintListing(const std::string& folder, int model, const Listing* listing = nullptr);

  // Counts of the whole run.
  Tally& tally() { return tally_; }

  // Milliseconds since the program started.
  static unsigned long long SinceStartMs();

 private:
  void JsonNote(const Event& e, bool sent);
  void Text(const Event& e);
  void Progress(bool final);
  void Line(FILE* f, const std::string& text);

  bool json_;
  FILE* out_;
  FILE* err_;
  bool outTty_, errTty_;
  bool quiet_ = false, verbose_ = false;
  bool barShown_ = false;
  bool passingShown_ = false;
  bool holding_ = false;
  std::vector<std::string> held_;
  std::string passingText_;
  bool resultWritten_ = false;

  std::vector<std::string> errors_, statuses_, reports_, diskLines_;
  int tasksStarted_ = 0, tasksEnded_ = 0;
  bool connected_ = false;
  int model_ = 0;
  std::string title_;
  char address_ = 0;
  bool romPass_ = false;
  Listing listing_;
  bool fileDeleted_ = false;
  Tally tally_;

  long long progressRange_ = 0, progressPos_ = -1, progressShownRange_ = 0;
  unsigned long long progressStartMs_ = 0, lastProgressMs_ = 0, lastHeardMs_ = 0;
};

}  // namespace kvcomm
