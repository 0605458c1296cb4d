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
