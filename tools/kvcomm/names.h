// Portable names checked before anything is queued, by the library's own
// rules (kvcmu/rules.h): a bad name fails at once with what a good one looks
// like, and a folder on a model without folders is refused rather than
// silently dropped.
#pragma once

#include <string>

#include "output.h"

namespace kvcomm {

// The portable file that portablePath names (a folder takes source's file
// name), checked for model (0: the model is not known yet, so any family's
// form passes). False after telling out why.
bool CheckPortableName(Output& out, int model, const std::string& portablePath, const std::string& source);
// A folder to list: on a model without folders only the root. False after
// telling out why.
bool CheckFolderOnModel(Output& out, int model, const std::string& folder);

}  // namespace kvcomm
