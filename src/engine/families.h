// Choosing the table of a portable family (families/family.h).
#pragma once

#include <vector>

#include "families/family.h"

// The table of model's family (kNoFamilyOps for no model or an unknown one).
const KvFamilyOps& FamilyOps(int model);
// The families whose probes a seek tries where the sought family's own got
// no answer, in order (each at its rates; the sought family's is skipped).
const std::vector<const KvFamilyOps*>& SeekFamilies();
// Every family a seek can find, in the order a seek that tries them all
// probes them (a USB channel with "Settings"/"USB_SEEKALLFAMILIES" set and
// no model of its own); each probes as its seekModel.
const std::vector<const KvFamilyOps*>& AnyFamilySeeks();
