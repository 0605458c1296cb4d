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
#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"

namespace kvcomm {

// One notification as kvcomm understood it; texts of records are copied.
struct Event {
  int code = 0;
  LPARAM value = 0;        // plain values (progress, activity, caller values)
  std::string text;        // text of a record or a listing block
  LPARAM user = 0;         // listing blocks: the host's value
  std::vector<Event> chain;  // 3140: the entries of a posted listing
};

// The columns of a listing or disk text (each column ends with a TAB).
std::vector<std::string> SplitTabs(const std::string& text);

// The display name of a notification code ("progress range", "dir file").
const char* CodeName(int code);

// A text as a JSON string literal; bytes of 0x80 and above are taken as
// Latin-1 (the library's texts are 8-bit).
std::string JsonString(const std::string& text);

// text with its control characters (C0, DEL and C1) written as \xNN, so
// that a name or title from the portable cannot move the cursor, clear or
// retitle the terminal it is shown on.
std::string EscapeControls(const std::string& text);

// A byte count for people: "512 B", "12.5 kB", "3.1 MB".
std::string Bytes(long long n);

// A directory listing gathered from the listing notifications.
struct Listing {
  bool begun = false;          // 109 arrived
  bool noFiles = false;        // 106
  bool haveFree = false;       // 151 during the listing
  unsigned long long freeKb = 0;
  struct Entry {
    bool dir = false;
    bool rom = false;          // second (ROM) pass
    std::vector<std::string> columns;
  };
  std::vector<Entry> entries;
  std::vector<std::vector<std::string>> disks;  // 103: drive and five values
};

// What a run did, for the summary line and the JSON result.
struct Tally {
  int done = 0, skipped = 0, failed = 0;
  long long bytes = 0;  // file bytes moved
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
  // object body without braces (may be empty).
  void Say(const std::string& text, const char* kind = "message", const std::string& fields = "");
  // A status line of kvcomm's own: standard error unless -q; a "status"
  // event in JSON mode.
  void Status(const std::string& text, const std::string& fields = "");
  // kvcomm's own error: one line "kvcomm: text" on standard error (and an
  // optional hint line), an "error" object in JSON mode. fields add to the
  // object ("file", "device", "reason").
  void Fail(const std::string& text, const std::string& hint = "", const std::string& fields = "");
  // The last line of every run in JSON mode: the command, its exit status,
  // the counts and the bytes moved.
  void Result(const std::string& command, int exitStatus, const std::string& fields = "");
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
  bool SawDone() const;  // a status line "Done"
  bool SawReport(const char* text) const;  // a report that begins with text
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

  // Prints a gathered listing as aligned columns (text mode only).
  // (listing: another one than the last gathered)
  void PrintListing(const std::string& path, const Listing* listing = nullptr) const;

  // Counts of the whole run.
  Tally& tally() { return tally_; }

  // Milliseconds since the program started.
  static unsigned long long SinceStartMs();

 private:
  void Json(const Event& e, bool sent);
  void Text(const Event& e);
  void Progress(bool final);
  void Line(FILE* f, const std::string& text);
  void JsonLine(const char* event, const std::string& fields);

  bool json_;
  FILE* out_;
  FILE* err_;
  bool outTty_, errTty_;
  bool quiet_ = false, verbose_ = false;
  bool barShown_ = false;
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
