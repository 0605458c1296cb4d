// The table of a portable family: the routines that do an operation's work
// on the wire, chosen once from the connected portable's model (FamilyOps in
// engine/families.cpp). Each operation's task handler calls through it; a
// capability the model lacks is a null entry, and the handler then fails
// with its one failure message. A family's differences live in its table and
// its folder (families/<family>), not in ifs on the model in shared code.
#pragma once

#include <string>

#include "kvcmu/kvcmu.h"

struct KvFamilyOps {
  const char* name = nullptr;  // the family, for the log
  int (*download)(TAG_CMUCHANNEL* channel, const char* source, const char* destination, const char* options) = nullptr;
  int (*upload)(TAG_CMUCHANNEL* channel, const char* source, const char* destination, const char* options) = nullptr;
  int (*deleteFile)(TAG_CMUCHANNEL* channel, const char* name) = nullptr;
  int (*run)(TAG_CMUCHANNEL* channel, const char* path) = nullptr;
  int (*poll)(TAG_CMUCHANNEL* channel, const char* portable, const char* pcFile, const char* options) = nullptr;
  // Lists the channel's szPortable; 1 when the listing is complete.
  int (*list)(TAG_CMUCHANNEL* channel) = nullptr;
  // Make and remove a directory given in the wire form (wireDir).
  int (*makeDir)(TAG_CMUCHANNEL* channel, const char* dir) = nullptr;
  int (*removeDir)(TAG_CMUCHANNEL* channel, const char* dir) = nullptr;
  int (*setPortable)(TAG_CMUCHANNEL* channel, TAG_SETPORTABLEDATA* request) = nullptr;
  // The disk line of drive (a TAB-separated record); 1 when the portable
  // answered. Null: the family is not asked (no message).
  int (*diskInfo)(TAG_CMUCHANNEL* channel, const char* drive, std::string& line) = nullptr;
  // Reports the version line of the main program; null: none.
  int (*programInfo)(TAG_CMUCHANNEL* channel) = nullptr;
  // The wire form of a portable path: the path without its address prefix
  // ("A::\DIR" -> "DIR" or, for a family whose paths are rooted, "\DIR").
  const char* (*wireDir)(const char* path) = nullptr;
};

// The tables of the families, each in its folder. A model of a family that
// lacks some of its routines has its own table of that family.
extern const KvFamilyOps kKV510Ops;     // KV-410, KV-430, LX-430, KV-510, Power KV-510
extern const KvFamilyOps kKV610Ops;     // KV-610
extern const KvFamilyOps kKV310Ops;     // KV-310, LX-380: no file transfers
extern const KvFamilyOps kXRM3300Ops;   // XRM-3300, XRM-3300G: no run
extern const KvFamilyOps kKV510FamOps;  // a KV510-family member not yet known
extern const KvFamilyOps kQB250Ops;     // NM-250
extern const KvFamilyOps kQB250FamOps;  // a QB250-family member not yet known
extern const KvFamilyOps kWCE810Ops;    // WinCE
extern const KvFamilyOps kWCE810FamOps; // a WCE810-family member not yet known
extern const KvFamilyOps kKV715Ops;     // KV-705, KV-715
extern const KvFamilyOps kKV715FamOps;  // a KV715-family member not yet known
extern const KvFamilyOps kNoFamilyOps;  // no model: nothing but directories
