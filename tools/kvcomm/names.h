// Portable names checked before anything is queued: the names a model's
// family accepts, so that a bad name fails at once with what a good one
// looks like, and a folder on a model without folders is refused rather
// than silently dropped.
#pragma once

#include <string>

#include "output.h"

namespace kvcomm {

// A DOS name: 8.3 parts (letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { }
// ~, bytes from 0x80), optionally behind 8.3 folders separated by '\'.
bool IsDosName(const std::string& name);
// A WinCE path: from '\', parts without control characters or / : * ? " < > |.
bool IsWinCEPath(const std::string& name);
// True when the model keeps folders (KV-610, the WinCE family; 0 unknown).
bool ModelHasFolders(int model);

// The portable file that portablePath names (a folder takes source's file
// name), checked for model (0: the model is not known yet, so any family's
// form passes). False after telling out why.
bool CheckPortableName(Output& out, int model, const std::string& portablePath, const std::string& source);
// A folder to list: on a model without folders only the root. False after
// telling out why.
bool CheckFolderOnModel(Output& out, int model, const std::string& folder);

}  // namespace kvcomm
