// What kvcomm shows of the library's notifications: text for people (errors
// on standard error, reports and status lines on standard output, a
// progress bar on a terminal, aligned directory columns) or one JSON object
// per notification for scripts. The window procedure of the host window
// feeds every notification to Output::Notify; the session and the commands
// read back what they need (errors, the connection record, directory
// entries, disk lines) once a task has ended.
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

class Output {
 public:
  Output(bool json, FILE* out, FILE* err);

  // Handles one notification from the host window. lParam records are read
  // here; the caller releases posted records afterwards.
  void Notify(UINT message, WPARAM code, LPARAM lParam, bool sent);
  // Ends a progress bar line, if one is shown.
  void EndProgress();

  // A line of kvcomm's own: to standard output in text mode, as a JSON
  // object {"event": kind, ...fields} in JSON mode. fields is a JSON object
  // body without braces (may be empty).
  void Say(const std::string& text, const char* kind = "message", const std::string& fields = "");
  // kvcomm's own error: standard error in text mode, an "error" event in
  // JSON mode (standard error still gets the text).
  void Fail(const std::string& text);

  bool json() const { return json_; }

  // Since the last Reset: what arrived.
  void Reset();
  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& statuses() const { return statuses_; }
  const std::vector<std::string>& reports() const { return reports_; }
  bool SawDone() const;  // a status line "Done"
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

  // Prints a gathered listing as aligned columns (text mode only).
  void PrintListing(const std::string& path) const;

 private:
  void Json(const Event& e, bool sent);
  void Text(const Event& e);
  void Progress(bool final);
  void Line(FILE* f, const std::string& text);

  bool json_;
  FILE* out_;
  FILE* err_;
  bool tty_;
  bool barShown_ = false;

  std::vector<std::string> errors_, statuses_, reports_, diskLines_;
  int tasksStarted_ = 0, tasksEnded_ = 0;
  bool connected_ = false;
  int model_ = 0;
  std::string title_;
  char address_ = 0;
  bool romPass_ = false;
  Listing listing_;
  bool fileDeleted_ = false;

  long long progressRange_ = 0, progressPos_ = -1;
  unsigned long long progressStartMs_ = 0, lastProgressMs_ = 0;
  long long progressStartPos_ = 0;
};

}  // namespace kvcomm
