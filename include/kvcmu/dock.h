// KvCmu dock service: runs each portable's batch when it is put into a USB
// cradle.
//
// A dock watches USB portables arrive and leave (KvUsbWatch). A cradle that
// stays for the settle time is a docking: on a thread channel of its own,
// opened on that very device (its bus path and tty, never an index that
// another cradle's arrival may have shifted), the portable is sought and
// identified (model, and the portable ID where the family has one), the
// batch configured for it is chosen (by portable ID, else by model, else the
// default) and run. Several dockings run at once, up to "concurrent".
//
// Each docking ends with a report: one JSON object per statement and a final
// one, appended in one write to <reports>/dock-YYYY-MM-DD.jsonl (the day of
// its end, local time). How it ended (KvDocking::outcome):
//   "done"       every statement ran without a failure
//   "failed"     a statement failed, or the batch ended early
//   "removed"    the cradle left during the docking (the line is broken off;
//                a PC file is only ever changed after a whole transfer)
//   "no-answer"  no portable answered within "answer" seconds
//   "no-batch"   no batch is configured for the portable
//   "bad-batch"  the batch file cannot be read
//   "gone"       the cradle left before its docking began (within the settle
//                time, or before its device could be opened)
//   "stopped"    the dock was stopped during the docking
//
// A batch holding the remark "; kvcomm dock: rerun failed" runs, at the next
// docking of the same portable (by its portable ID) after one that did not
// end done, without the statements that were done then.
//
// The configuration file (INI):
//   [dock]
//   reports = /var/lib/kvcomm/reports ; the report folder (default: "reports"
//                                     ; in the state folder)
//   cradles = 1209:4B56, 0403:6001    ; USB ids that count as cradles
//   concurrent = 4                    ; dockings at once (1 to 64)
//   settle = 500                      ; ms a cradle stays before its docking
//   answer = 30                       ; s a portable has to answer
//   allfamilies = 1                   ; a portable of any family is sought
//                                     ; (0: a WinCE portable only)
//   [batches]
//   default = day.bat
//   [model]
//   KV-510 = kv510.bat
//   [portable]
//   P0042 = p0042.bat
// Relative batch paths are taken from the file's folder.
// "allfamilies" is written to the store as "Settings"/"USB_SEEKALLFAMILIES"
// whenever the file is read: it holds for every USB channel of the process,
// not only the dock's.
//
// Threads: the dock serves on threads of its own. Next, Reload and Stop may
// be called from any thread; each event goes to one caller of Next. Overwrite
// questions of a docking are answered No (a batch says OVERWRITE where it
// means it), whatever the process's question hook says.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kvcmu/export.h"
#include "kvcmu/outcome.h"
#include "kvcmu/records.h"
#include "kvcmu/usb.h"

// One statement of a docking's batch, as it ended.
struct KvDockStatement {
  int line = 0;
  std::string text;
  int outcome = 0;  // KV_BATCH_OK, _FAILED, _SKIPPED or _IGNORED
  int errors = 0;
  int direction = 0;  // KV_BATCH_DOWNLOAD, KV_BATCH_UPLOAD or 0
  long long bytes = 0;
  TAG_TASKOUTCOME ended{};  // the library's outcome of the statement
  std::string reason;       // one line when it failed or was skipped
};

// One docking: what is known of it so far, and at its end its report.
struct KVCMU_API KvDocking {
  std::string id;      // its own name: the cradle's bus path and the start
  std::string cradle;  // the bus path, such as 1-1.2:1.0
  std::string tty;
  std::string port;  // the port name its channel was opened with
  std::string model;
  std::string portableId;
  std::string batch;     // the batch file
  std::string chosenBy;  // "portable P0042", "model KV-510" or "default"
  std::string outcome;   // at the end: see above
  std::string reason;    // one line when not done
  std::chrono::system_clock::time_point start, end;
  std::vector<KvDockStatement> statements;
  std::vector<int> carried;  // lines left out: done at the last docking

  long long BytesDown() const;  // PC to portable
  long long BytesUp() const;
  // The report's JSON lines: one per statement, then the final one.
  std::string JsonLines() const;
};

enum : int {
  KV_DOCK_ARRIVED = 1,    // a cradle arrived (device)
  KV_DOCK_LEFT = 2,       // a cradle left (device)
  KV_DOCK_STARTED = 3,    // a docking's batch starts (docking: portable, model, ID, cradle, batch)
  KV_DOCK_STATEMENT = 4,  // a statement ended (docking, statement)
  KV_DOCK_ENDED = 5,      // a docking ended (docking: the whole report), also one that never started
  KV_DOCK_NOTICE = 6,     // the dock's own word (text): a report that cannot be written, a reload
};

struct KvDockEvent {
  int kind = 0;
  KvUsbDevice device;
  KvDocking docking;
  KvDockStatement statement;
  std::string text;  // KV_DOCK_NOTICE: one line; error is set when it tells a fault
  bool error = false;
};

class KVCMU_API KvDock {
 public:
  ~KvDock();  // Stop, and waits for the dockings to end
  KvDock(const KvDock&) = delete;
  KvDock& operator=(const KvDock&) = delete;

  // Reads the configuration file and starts serving: the cradles present
  // now arrive first. state is the folder of what the dock keeps between
  // dockings (required; the reports go to its "reports" unless the file
  // names another). Null with one line in *error (the file, the line and
  // the reason; no USB watch).
  static std::unique_ptr<KvDock> Start(const std::string& configFile, const std::string& state, std::string* error);

  // Waits up to timeoutMs (-1: no limit) for the next event. False after
  // the time-out, or once the dock has stopped and every event was taken.
  bool Next(KvDockEvent* event, int timeoutMs);
  // Reads the configuration again; dockings that begin afterwards take it.
  // False with *error, and the configuration in force stays.
  bool Reload(std::string* error);
  // Ends the service: the running dockings stop their statements as a
  // host's stop does (a transfer is cancelled on the portable, the PC files
  // stay as they were) and end "stopped"; a second call breaks their lines
  // off at once. Returns at once; Next tells the ends.
  void Stop();
  // True once Stop was called and every docking has ended.
  bool Stopped() const;
  // The dockings running now (their batch, or the seek before it).
  int Running() const;

  // Where the cradles are watched ("udev", "inotify /dev", ...), the
  // configuration in force.
  std::string Source() const;
  std::string ConfigFile() const;
  std::string Reports() const;
  int Concurrent() const;

  struct Impl;

 private:
  KvDock();
  std::unique_ptr<Impl> impl_;
};

// The report's texts, for a host that shows statements as the dock reports
// them: "ok", "failed", "skipped", "ignored" ("running" for others);
// "download", "upload" or "".
KVCMU_API const char* KvBatchOutcomeName(int outcome);
KVCMU_API const char* KvBatchDirectionName(int direction);
// An outcome's reason in one line: its text, and the portable's answer
// where the text does not hold it.
KVCMU_API std::string KvOutcomeReason(const TAG_TASKOUTCOME& outcome);
// An outcome as one JSON object: end, task, skip, reason, reason_text,
// answer, name, protocol, warnings, bytes (the fields that apply).
KVCMU_API std::string KvOutcomeJson(const TAG_TASKOUTCOME& outcome);
// A statement as one JSON object: line, text, outcome, errors, the
// outcome's fields (without task and bytes), and with a direction the
// direction and bytes.
KVCMU_API std::string KvBatchStatementJson(const KvDockStatement& statement);
// A time as the reports write it: ISO 8601 with milliseconds and the local
// offset ("2026-05-04T17:03:12.250+02:00").
KVCMU_API std::string KvIsoTime(std::chrono::system_clock::time_point time);
