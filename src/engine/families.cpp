// The table of the connected portable's family, chosen from its model.
#include "engine/families.h"

// Maps a model number to the shared table of routines and traits that the task handlers call
// through. Several models can share one table, as KV410 and LX430 share kKV510Ops. Zero gets
// kNoFamilyOps and any other unlisted number kUnknownModelOps, so a caller always has a table but
// must test optional routines for null.
const KvFamilyOps& FamilyOps(int model) {
  switch (model) {
    case KV_MODEL_KV410:
    case KV_MODEL_KV430:
    case KV_MODEL_LX430:
    case KV_MODEL_KV510:
    case KV_MODEL_POWERKV510: return kKV510Ops;
    case KV_MODEL_KV610: return kKV610Ops;
    case KV_MODEL_KV310:
    case KV_MODEL_LX380: return kKV310Ops;
    case KV_MODEL_XRM3300:
    case KV_MODEL_XRM3300G: return kXRM3300Ops;
    case KV_FAM_KV510: return kKV510FamOps;
    case KV_MODEL_NM250: return kQB250Ops;
    case KV_FAM_QB250: return kQB250FamOps;
    case KV_MODEL_WINCE: return kWCE810Ops;
    case KV_FAM_WCE810: return kWCE810FamOps;
    case KV_MODEL_KV705:
    case KV_MODEL_KV715: return kKV715Ops;
    case KV_FAM_KV715: return kKV715FamOps;
    case 0: return kNoFamilyOps;
    default: return kUnknownModelOps;
  }
}

const std::vector<const KvFamilyOps*>& SeekFamilies() {
  static const std::vector<const KvFamilyOps*> families = {&kKV715FamOps};
  return families;
}

// Entry order is probing order: WCE810 first, KV715 last.
const std::vector<const KvFamilyOps*>& AnyFamilySeeks() {
  static const std::vector<const KvFamilyOps*> families = {&kWCE810FamOps, &kKV510FamOps, &kKV715FamOps};
  return families;
}
