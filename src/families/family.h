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

  // Finding the portable (engine/autoseek.cpp).
  // The probe of a known member at the stored rate (the fast test, the
  // check that the same portable is still there); 1 when it answered. Null:
  // not probed there.
  int (*probe)(TAG_CMUCHANNEL* channel, int wait, int detect) = nullptr;
  // Ends a transfer the portable may still be inside because the host that
  // ran it was killed (the portable then takes a probe for the transfer's
  // bytes and does not answer it). Sent once when the first probe at the
  // stored rate got no answer, before the probe is made again. Null: the
  // family's transfers need no end.
  void (*endTransfer)(TAG_CMUCHANNEL* channel) = nullptr;
  // The probe a pass over the rate table tries for the family, at the rates
  // seekRateLow..seekRateHigh only (0, 0: every rate). A seek for a family
  // whose seekProbe does not answer also tries the other families' probes
  // (SeekFamilies in engine/families.cpp) at their rates.
  int (*seekProbe)(TAG_CMUCHANNEL* channel, int wait, int detect) = nullptr;
  DWORD seekRateLow = 0;
  DWORD seekRateHigh = 0;
  // With the rate detection off, the portable is still probed at the
  // stored rate (by seekProbe).
  bool probeStoredRate = false;
  // The model seekProbe probes as when a seek tries every family
  // (AnyFamilySeeks in engine/families.cpp): the family's code, the same
  // for every table whose portables answer the same probe.
  int seekModel = 0;
  // The probe asks the title: the connection needs no identification after
  // it, and the check right after a connection need not ask again.
  bool probeAsksTitle = false;
  // The link itself shows the portable is there: the check after a
  // connection asks nothing.
  bool linkIsCheck = false;
  // Asks the portable who it is (its title, its ID); 1 when identified.
  int (*identify)(TAG_CMUCHANNEL* channel, int model, int detect) = nullptr;
  // Sets the portable's line speed (bSetComm, dwBaud of request); null: the
  // line speed is not raised.
  int (*setSpeed)(TAG_CMUCHANNEL* channel, TAG_SETPORTABLEDATA* request) = nullptr;

  // Names (the exported rules of kvcmu/rules.h ask these).
  // 1 when the portable file name (without the address prefix) is one the
  // family takes; nameRule says which in words.
  int (*isFileName)(const char* name) = nullptr;
  const char* nameRule = nullptr;
  // The PC file an upload of source to destination writes, and the portable
  // path a download of source to destination stores, as the family's
  // transfers name them; into out of size bytes, 1 or 0 (does not fit).
  int (*uploadDestination)(const char* source, const char* destination, char* out, int size) = nullptr;
  int (*downloadDestination)(const char* source, const char* destination, char* out, int size) = nullptr;

  // Per model of the family (null: no model of it does).
  // True when a portable of model answers at a multipoint address: with the
  // rate detection off, it is woken and every address is probed.
  bool (*scansAddresses)(int model) = nullptr;
  // The highest line speed model takes; 0: no limit.
  DWORD (*speedLimit)(int model) = nullptr;
  // The title a model report of model gives without asking (null: a report
  // the family does not know, the portable is identified as after a probe),
  // with reportVersion as its version; reportIdentifies: after the report
  // the portable is still asked who it is (identify).
  const char* (*reportTitle)(int model) = nullptr;
  float reportVersion = 0;
  bool reportIdentifies = false;

  // The family's framing has no make/remove directory command: such a task
  // fails as not supported (its makeDir/removeDir still runs), and a make
  // is not refused beforehand for want of folders.
  bool noDirCommand = false;
  // The listing (list): the root lists the disks and the current disk's
  // files are at "A::\\\\" (rootListsDisks); the files of the RAM and then
  // those of the ROM (listsRamRom).
  bool rootListsDisks = false;
  bool listsRamRom = false;
};

// True when a pass over the rate table tries family's seekProbe at rate.
inline bool SeeksAt(const KvFamilyOps& family, DWORD rate) {
  return family.seekProbe && (!family.seekRateHigh || (rate >= family.seekRateLow && rate <= family.seekRateHigh));
}

// The tables of the families, each in its folder. A model of a family that
// lacks some of its routines has its own table of that family.
extern const KvFamilyOps kKV510Ops;         // KV-410, KV-430, LX-430, KV-510, Power KV-510
extern const KvFamilyOps kKV610Ops;         // KV-610
extern const KvFamilyOps kKV310Ops;         // KV-310, LX-380: no file transfers
extern const KvFamilyOps kXRM3300Ops;       // XRM-3300, XRM-3300G: no run
extern const KvFamilyOps kKV510FamOps;      // a KV510-family member not yet known
extern const KvFamilyOps kQB250Ops;         // NM-250
extern const KvFamilyOps kQB250FamOps;      // a QB250-family member not yet known
extern const KvFamilyOps kWCE810Ops;        // WinCE
extern const KvFamilyOps kWCE810FamOps;     // a WCE810-family member not yet known
extern const KvFamilyOps kKV715Ops;         // KV-705, KV-715
extern const KvFamilyOps kKV715FamOps;      // a KV715-family member not yet known
extern const KvFamilyOps kNoFamilyOps;      // no model: nothing but directories
extern const KvFamilyOps kUnknownModelOps;  // a model not known: as no model, with DOS names
