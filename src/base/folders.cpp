// Which models keep files in folders.
#include "internal.h"

int PortableHasFolders(int model) { return model == KV_MODEL_KV610 || IsWCE810fam(model); }
