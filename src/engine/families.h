// Choosing the table of a portable family (families/family.h).
#pragma once

#include "families/family.h"

// The table of model's family (kNoFamilyOps for no model or an unknown one).
const KvFamilyOps& FamilyOps(int model);
