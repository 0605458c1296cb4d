// The exported name rules (kvcmu/rules.h): each asks the table of model's
// family.
#include "kvcmu/rules.h"

#include "engine/families.h"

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
