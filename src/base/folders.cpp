// Which models keep files in folders.
#include "kvcmu/kvcmu.h"

int PortableHasFolders(int model) { return model == KV_MODEL_KV610 || IsWCE810fam(model); }
