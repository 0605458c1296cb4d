// Choosing the table of a portable family (families/family.h).
#pragma once

#include <vector>

#include "families/family.h"

// The table of model's family (kNoFamilyOps for no model or an unknown one).
const KvFamilyOps& FamilyOps(int model);
// The families whose probes a seek tries where the sought family's own got
// no answer, in order (each at its rates; the sought family's is skipped).
const std::vector<const KvFamilyOps*>& SeekFamilies();
