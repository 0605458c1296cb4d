// The tables of the KV715 family (KV-705, KV-715): its own transfers and
// delete, the listing of the forms it holds; directories as every family.
#include "families/family.h"
#include "internal.h"

// Fields: name, download, upload, deleteFile, run, poll, list, makeDir,
// removeDir, setPortable, wireDir.
const KvFamilyOps kKV715Ops = {"KV715",   _DownloadFileKV715, _UploadFileKV715, _DeleteFileKV715,
                               nullptr,   nullptr,            _GetPortableDirKV7x5, _MakeDirKV610,
                               _RemoveDirKV610, nullptr,      PathAfterAddress};
const KvFamilyOps kKV715FamOps = {"KV715 (member not known)", nullptr, nullptr, nullptr, nullptr, nullptr,
                                  _GetPortableDirKV7x5, _MakeDirKV610, _RemoveDirKV610, nullptr, PathAfterAddress};
