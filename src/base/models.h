// The model catalogue: titles, title lists and seek report bytes.
#pragma once

#include "kvcmu/kvcmu.h"

// Index of the first TAB-separated fragment of list found in title
// (case-sensitive; an empty fragment is found in every title), or -1.
int MatchTitleList(const char* title, const char* list);
// Model ID of a KV510- or QB250-family title through "Settings"/
// "SELECTPORTABLE_TITLE" and the "AutoSeek" title lists, or 0.
int IdentifyKV510Title(const char* title);
// Model ID of a KV715-family title (KV-715, KV-705), or 0.
int IdentifyKV715Title(const char* title);
// The number after the first " v" of the lower-cased title, or 0.
float ParseTitleVersion(const char* title);
// Model ID of an AutoSeek report byte (short codes 9, 43, 46, 33, 34).
int TranslateSeekReport(int reportByte);

// Per-model facts that the layers below the families read (the families'
// own differences are in their tables, families/family.h).
enum class KvFraming { kNone, kStandard, kKV715 };
// The packet framing of model: the standard framing (packets with checksum
// or CRC), the KV715 family's, or none (a model not known).
KvFraming ModelFraming(int model);
// The catalogue's traits of model (KV_TRAIT_FOLDERS, KV_TRAIT_FORM_STREAM,
// KV_TRAIT_XMODEM, KV_TRAIT_PACKETS of kvcmu/rules.h; kShortSeekTrait).
unsigned ModelTraits(int model);
// The seek request is the short one (07 AA) rather than the wake-up bytes,
// the E0 run and the address.
constexpr unsigned kShortSeekTrait = 0x10000u;
