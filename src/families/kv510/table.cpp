// The tables of the portables that speak the standard framing: the KV510
// family and its members with routines of their own (KV-610, KV-310 and
// LX-380, XRM-3300), the QB250 family and the WCE810 family, which use the
// KV510-family routines.
#include "families/family.h"
#include "internal.h"

// Fields: name, download, upload, deleteFile, run, poll, list, makeDir,
// removeDir, setPortable, wireDir.
const KvFamilyOps kKV510Ops = {"KV510",         _DownloadFileKV510_v2, _UploadFileKV510_v2, _DeleteFileKV510,
                               _RunFileKV510,   _PollDataKV510,        _GetPortableDirKV510, _MakeDirKV610,
                               _RemoveDirKV610, _SetPortableKV510,     PathAfterAddress};
const KvFamilyOps kKV610Ops = {"KV510 (KV-610)", _DownloadFileKV510_v2, _UploadFileKV510_v2, _DeleteFileKV510,
                               _RunFileKV510,    nullptr,               _GetPortableDirKV610, _MakeDirKV610,
                               _RemoveDirKV610,  nullptr,               PathAfterAddress};
const KvFamilyOps kKV310Ops = {"KV510 (KV-310)", nullptr,         nullptr,         nullptr,
                               nullptr,          nullptr,         _GetPortableDirKV510, _MakeDirKV610,
                               _RemoveDirKV610,  _SetPortableKV510, PathAfterAddress};
const KvFamilyOps kXRM3300Ops = {"KV510 (XRM-3300)", _DownloadFileKV510_v2, _UploadFileKV510_v2, _DeleteFileKV510,
                                 nullptr,            _PollDataKV510,        _GetPortableDirKV510, _MakeDirKV610,
                                 _RemoveDirKV610,    _SetPortableKV510,     PathAfterAddress};
const KvFamilyOps kKV510FamOps = {"KV510 (member not known)", nullptr, nullptr, nullptr, nullptr, nullptr,
                                  _GetPortableDirKV510, _MakeDirKV610, _RemoveDirKV610, nullptr, PathAfterAddress};
const KvFamilyOps kQB250Ops = {"QB250",         _DownloadFileKV510_v2, _UploadFileKV510_v2, _DeleteFileKV510,
                               nullptr,         nullptr,               _GetPortableDirKV510, _MakeDirKV610,
                               _RemoveDirKV610, _SetPortableKV510,     PathAfterAddress};
const KvFamilyOps kQB250FamOps = {"QB250 (member not known)", nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, _MakeDirKV610, _RemoveDirKV610, nullptr, PathAfterAddress};
const KvFamilyOps kWCE810Ops = {"WCE810",        _DownloadFileKV510_v2, _UploadFileKV510_v2, _DeleteFileKV510,
                                nullptr,         nullptr,               _GetPortableDirWCE810, _MakeDirKV610,
                                _RemoveDirKV610, _SetPortableKV510,     PathAfterAddressRooted};
const KvFamilyOps kWCE810FamOps = {"WCE810 (member not known)", nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, _MakeDirKV610, _RemoveDirKV610, nullptr, PathAfterAddressRooted};
const KvFamilyOps kNoFamilyOps = {"none", nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, _MakeDirKV610, _RemoveDirKV610, nullptr, PathAfterAddress};
