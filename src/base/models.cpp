// Model catalogue: model IDs with their names and families, the short codes
// of AutoSeek reports, and the title lists that turn a portable's title into
// a model.
#include "base/models.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvcmu/rules.h"

namespace {

// Links a catalogue ID to its display name. Lookups run both ways over the same table, so each ID
// and each name should appear once: the first match wins.
struct ModelEntry {
  int id;
  const char* name;
};

// In the order GetPortableModelID compares names.
const ModelEntry kModels[] = {
    {KV_MODEL_KV310, "KV-310"},
    {KV_MODEL_LX380, "LX-380"},
    {KV_MODEL_KV410, "KV-410"},
    {KV_MODEL_KV430, "KV-430"},
    {KV_MODEL_LX430, "LX-430"},
    {KV_MODEL_KV510, "KV-510"},
    {KV_MODEL_POWERKV510, "Power KV-510"},
    {KV_MODEL_KV610, "KV-610"},
    {KV_MODEL_KV705, "KV-705"},
    {KV_MODEL_KV715, "KV-715"},
    {KV_MODEL_WINCE, "WinCE"},
    {KV_MODEL_NM250, "NM-250"},
    {KV_MODEL_XRM3300, "XRM-3300"},
    {KV_MODEL_XRM3300G, "XRM-3300G"},
};

// Has no row in kModels, so passing this name back to GetPortableModelID gives 0.
const char kUnknown[] = "Unknown";

// What the codec, the name rules and the hosts need to know of a model,
// family codes included; a model not here has no framing and no traits.
struct ModelFacts {
  // Compared for equality only. A model never inherits from its family, which is why the KV_FAM_
  // codes have rows of their own and a new model needs its own row too.
  int id;
  KvFraming framing;
  unsigned traits;
};

constexpr unsigned kPackets = KV_TRAIT_PACKETS;
constexpr unsigned kFolders = KV_TRAIT_FOLDERS;
constexpr unsigned kFormStream = KV_TRAIT_FORM_STREAM;

const ModelFacts kFacts[] = {
    {KV_FAM_KV510, KvFraming::kStandard, kPackets},
    {KV_MODEL_KV310, KvFraming::kStandard, kPackets},
    {KV_MODEL_LX380, KvFraming::kStandard, kPackets},
    {KV_MODEL_KV410, KvFraming::kStandard, kPackets},
    {KV_MODEL_KV430, KvFraming::kStandard, kPackets},
    {KV_MODEL_LX430, KvFraming::kStandard, kPackets},
    {KV_MODEL_KV510, KvFraming::kStandard, kPackets},
    {KV_MODEL_POWERKV510, KvFraming::kStandard, kPackets},
    {KV_MODEL_KV610, KvFraming::kStandard, kPackets | kFolders},
    {KV_MODEL_WINCE, KvFraming::kStandard, kPackets | kFolders | kShortSeekTrait},
    {KV_MODEL_NM250, KvFraming::kStandard, kPackets},
    {KV_FAM_QB250, KvFraming::kStandard, kPackets},
    {KV_FAM_WCE810, KvFraming::kStandard, kPackets | kFolders | kShortSeekTrait},
    {KV_MODEL_XRM3300, KvFraming::kStandard, kPackets},
    {KV_MODEL_XRM3300G, KvFraming::kStandard, kPackets},
    {KV_FAM_KV715, KvFraming::kKV715, kFormStream},
    {KV_MODEL_KV705, KvFraming::kKV715, kFormStream},
    {KV_MODEL_KV715, KvFraming::kKV715, kFormStream | KV_TRAIT_XMODEM},
};

// Returns a pointer into the static table, valid for the whole run, or nullptr for an ID without a
// row; ModelFraming and ModelTraits turn that into kNone and 0.
const ModelFacts* FactsOf(int model) {
  for (const ModelFacts& f : kFacts)
    if (f.id == model) return &f;
  return nullptr;
}

struct TitleList {
  const char* key;
  // Used when the setting cannot be read from theReg. Each fragment ends in a TAB, and the space
  // before the TAB is part of the text to be found.
  const char* def;
  int model;
};

// Order matters because the first list with a hit decides. "POWER KV-510 v2" also contains "KV-510
// ", so the Power KV-510 row must stay ahead of the KV-510 row.
const TitleList kKV510Lists[] = {
    {"MODELTITLES_KV-410", "KV-410 \tKV410 \t", KV_MODEL_KV410},
    {"MODELTITLES_Power KV-510", "POWER KV-510 \tPOWER KV510 \t", KV_MODEL_POWERKV510},
    {"MODELTITLES_KV-510", "KV-510 \tKV510 \t", KV_MODEL_KV510},
    {"MODELTITLES_KV-610", "KV-610 \tKV610 \t", KV_MODEL_KV610},
    {"MODELTITLES_KV-310", "KV-310 \tKV310 \t", KV_MODEL_KV310},
    {"MODELTITLES_LX-380", "LX-380 \tLX380 \tForm Caching \t", KV_MODEL_LX380},
    {"MODELTITLES_QB-250", "NM-250 \tNM250 \t", KV_MODEL_NM250},
};

const TitleList kKV715Lists[] = {
    {"MODELTITLES_KV-715", "_Vantrel KV-715_\t", KV_MODEL_KV715},
    {"MODELTITLES_KV-705", "_Vantrel KV-705_\t", KV_MODEL_KV705},
};

CString ReadSetting(const char* section, const char* key, const char* def) {
  return theReg ? theReg->GetString(section, key, def) : CString(def);
}

// The model named by the host's customised title, or 0.
int MatchSelectedTitle(const char* title) {
  const CString list = ReadSetting("Settings", "SELECTPORTABLE_TITLE", "");
  if (MatchTitleList(title, list.c_str()) < 0) return 0;
  const CString name = ReadSetting("Settings", "SELECTPORTABLE_TITLEMODEL", "");
  const int model = GetPortableModelID(name.c_str());
  if (model != 0 && _gLog) _gLog->dump("portable match: %s ~ %s\n", title, GetPortableModelName(model));
  return model;
}

template <size_t N>
int MatchModelLists(const char* title, const TitleList (&lists)[N]) {
  for (const TitleList& l : lists) {
    const CString value = ReadSetting("AutoSeek", l.key, l.def);
    // Fragment index 0 is a hit, hence the test against 0 rather than for a nonzero value.
    if (MatchTitleList(title, value.c_str()) >= 0) return l.model;
  }
  return 0;
}

}  // namespace

const char* GetPortableModelName(unsigned int model) {
  for (const ModelEntry& m : kModels)
    if (static_cast<unsigned int>(m.id) == model) return m.name;
  return kUnknown;
}

int GetPortableModelID(const char* name) {
  if (!name) return 0;
  for (const ModelEntry& m : kModels)
    if (strcmp(m.name, name) == 0) return m.id;
  return 0;
}

int IsKV510fam(int model) {
  switch (model) {
    case KV_MODEL_KV310:
    case KV_MODEL_LX380:
    case KV_MODEL_KV410:
    case KV_MODEL_KV430:
    case KV_MODEL_LX430:
    case KV_MODEL_KV510:
    case KV_MODEL_POWERKV510:
    case KV_MODEL_KV610:
    case KV_MODEL_WINCE:
    case KV_MODEL_XRM3300:
    case KV_MODEL_XRM3300G:
    case KV_FAM_KV510: return 1;
    default: return 0;
  }
}

int IsKV715fam(int model) { return model == KV_MODEL_KV705 || model == KV_MODEL_KV715 || model == KV_FAM_KV715; }

int IsQB250fam(int model) { return model == KV_MODEL_NM250; }

int IsWCE810fam(int model) { return model == KV_MODEL_WINCE || model == KV_FAM_WCE810; }

// WinCE satisfies both IsKV510fam and IsWCE810fam; here it is reported as KV_FAM_KV510. Callers
// that need the narrower group must ask IsWCE810fam.
int GetPortableModelFam(int model) {
  if (IsKV510fam(model)) return KV_FAM_KV510;
  if (IsKV715fam(model)) return KV_FAM_KV715;
  if (IsQB250fam(model)) return KV_FAM_QB250;
  return 0;
}

int TranslateSeekReport(int reportByte) {
  switch (reportByte) {
    case 9: return KV_MODEL_WINCE;
    case 43: return KV_MODEL_KV430;
    case 46: return KV_MODEL_LX430;
    case 33: return KV_MODEL_XRM3300;
    case 34: return KV_MODEL_XRM3300G;
    // Other bytes pass through unchanged as model IDs, without a check that the catalogue knows
    // them.
    default: return reportByte;
  }
}

// With the list "KV-510 \tKV510 \t" and the title "KV510 v2", fragment 0 is not found and fragment
// 1 is, so the result is 1. A TAB at the end of the list adds no empty fragment, since the loop
// stops at the NUL after it.
int MatchTitleList(const char* title, const char* list) {
  if (!title || !list) return -1;
  int index = 0;
  const char* p = list;
  while (*p) {
    const char* tab = strchr(p, '\t');
    const size_t len = tab ? static_cast<size_t>(tab - p) : strlen(p);
    // strstr needs a terminated string, and the fragment ends at a TAB inside the list, so it is
    // copied out.
    const std::string fragment(p, len);
    if (strstr(title, fragment.c_str())) return index;
    ++index;
    if (!tab) break;
    p = tab + 1;
  }
  return -1;
}

int IdentifyKV510Title(const char* title) {
  if (!title) return 0;
  // The host's own title setting takes precedence over the lists.
  if (int model = MatchSelectedTitle(title)) return model;
  return MatchModelLists(title, kKV510Lists);
}

int IdentifyKV715Title(const char* title) {
  if (!title) return 0;
  // The configured name is looked up in the whole catalogue, so this result is not confined to the
  // KV715 family.
  if (int model = MatchSelectedTitle(title)) return model;
  return MatchModelLists(title, kKV715Lists);
}

// "KV-510 V2.31" is lowered to "kv-510 v2.31" and gives 2.31. Only the first " v" is tried: "Demo
// View v2" gives 0, because "iew v2" does not start with a number.
float ParseTitleVersion(const char* title) {
  if (!title) return 0.0f;
  std::string lower(title);
  // The cast to unsigned char keeps bytes above 7F from reaching tolower as negative values, for
  // which its behaviour is undefined.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find(" v");
  if (at == std::string::npos) return 0.0f;
  // strtod reads the longest valid prefix and gives 0 when there is none.
  return static_cast<float>(strtod(lower.c_str() + at + 2, nullptr));
}

KvFraming ModelFraming(int model) {
  const ModelFacts* f = FactsOf(model);
  return f ? f->framing : KvFraming::kNone;
}

// An unknown model yields 0, so a test for any trait bit fails just as it does for a known model
// lacking that trait.
unsigned ModelTraits(int model) {
  const ModelFacts* f = FactsOf(model);
  return f ? f->traits : 0;
}

int PortableHasFolders(int model) { return ModelTraits(model) & KV_TRAIT_FOLDERS ? 1 : 0; }
