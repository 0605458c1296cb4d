// The exported name rules and model traits (kvcmu/rules.h): each asks the
// table of model's family, the traits also the model catalogue.
#include "kvcmu/rules.h"

#include "base/models.h"
#include "engine/families.h"

// Answers name and trait questions for a model by forwarding them to the table FamilyOps picks.
// Null names return 0 before the table is reached. The three name routines are called without a
// null test, so every table, even the one for model 0, must fill them in.
int IsPortableFileName(int model, const char* name) {
  if (!name || !*name) return 0;
  return FamilyOps(model).isFileName(name);
}

int GetUploadDestination(int model, const char* source, const char* destination, char* out, int size) {
  if (!source || !destination || !out) return 0;
  return FamilyOps(model).uploadDestination(source, destination, out, size);
}

int GetDownloadDestination(int model, const char* source, const char* destination, char* out, int size) {
  if (!source || !destination || !out) return 0;
  return FamilyOps(model).downloadDestination(source, destination, out, size);
}

unsigned GetPortableTraits(int model) {
  const KvFamilyOps& family = FamilyOps(model);
  // The mask keeps four catalogue bits; the others come from the family table.
  unsigned traits = ModelTraits(model) & (KV_TRAIT_FOLDERS | KV_TRAIT_FORM_STREAM | KV_TRAIT_XMODEM | KV_TRAIT_PACKETS);
  if (family.rootListsDisks) traits |= KV_TRAIT_DISK_ROOT;
  if (family.listsRamRom) traits |= KV_TRAIT_RAM_ROM;
  if (family.noDirCommand) traits |= KV_TRAIT_NO_DIR_COMMAND;
  return traits;
}

int PortableRefusesFolders(int model) {
  // Model 0 refuses nothing here, and a noDirCommand family is left to RunDirTask to report.
  return model && !PortableHasFolders(model) && !FamilyOps(model).noDirCommand ? 1 : 0;
}

const char* GetPortableNameRule(int model) { return FamilyOps(model).nameRule; }
