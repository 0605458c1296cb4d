// The configuration of a dock service: one small INI file.
//
//   [dock]
//   reports = /var/lib/kvcomm/reports ; the day's report files (default:
//                                     ; "reports" in the state folder)
//   cradles = 1209:4B56, 0403:6001    ; USB ids that count as cradles
//                                     ; (default: the library's list)
//   concurrent = 4                    ; dockings at once
//   settle = 500                      ; ms a cradle stays before its docking
//   answer = 30                       ; s a portable has to answer
//   allfamilies = 1                   ; seek a portable of every family
//                                     ; (0: only WinCE, as a USB channel)
//   [batches]
//   default = day.bat                 ; for a portable no other line names
//   [model]
//   KV-510 = kv510.bat                ; by model name
//   [portable]
//   P0042 = p0042.bat                 ; by portable ID
//
// Batch paths are taken relative to the file's folder.
#pragma once

#include <map>
#include <string>

namespace kv {

struct DockConfig {
  std::string file;     // where it was read from; empty: no file
  std::string reports;  // folder of the report files
  std::string state;    // the state folder (what a resumed batch needs)
  std::string cradles;  // USB id list; empty: the library's
  int concurrent = 4;
  int settleMs = 500;
  int answerSeconds = 30;
  // A portable of any family may be put into a cradle: its channel probes
  // every family ("Settings"/"USB_SEEKALLFAMILIES" in the service's store).
  bool allFamilies = true;
  std::string defaultBatch;
  std::map<std::string, std::string> byModel;     // upper-cased model name
  std::map<std::string, std::string> byPortable;  // portable ID as given
};

// Reads path into *config; reportsDefault is the folder when the file names
// none. False with one line in *error (file, line, reason).
bool LoadDockConfig(const std::string& path, const std::string& reportsDefault, DockConfig* config, std::string* error);

// The batch for a portable: by its ID, else by its model, else the default;
// *how says which ("portable P0042", "model KV-510", "default"). Empty when
// none is configured.
std::string PickBatch(const DockConfig& config, const std::string& model, const std::string& portableId,
                      std::string* how);

}  // namespace kv
