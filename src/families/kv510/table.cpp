// The tables of the portables that speak the standard framing: the KV510
// family and its members with routines of their own (KV-610, KV-310 and
// LX-380, XRM-3300), the QB250 family and the WCE810 family, which use the
// KV510-family routines. Every family makes and removes directories with
// the shared directory commands (families/common/dirs.cpp).
#include "families/family.h"
#include "internal.h"

const KvFamilyOps kKV510Ops = {
    .name = "KV510",
    .download = _DownloadFileKV510_v2,
    .upload = _UploadFileKV510_v2,
    .deleteFile = _DeleteFileKV510,
    .run = _RunFileKV510,
    .poll = _PollDataKV510,
    .list = _GetPortableDirKV510,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .setPortable = _SetPortableKV510,
    .diskInfo = _GetFreeSpaceLineKV510,
    .programInfo = nullptr,
    .wireDir = PathAfterAddress,
    .probe = AutoSeekKV510,
    .seekProbe = AutoSeekKV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
};

const KvFamilyOps kKV610Ops = {
    .name = "KV510 (KV-610)",
    .download = _DownloadFileKV510_v2,
    .upload = _UploadFileKV510_v2,
    .deleteFile = _DeleteFileKV510,
    .run = _RunFileKV510,
    .poll = nullptr,
    .list = _GetPortableDirKV610,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .setPortable = nullptr,
    .diskInfo = _GetPortableDeviceInfoKV610,
    .programInfo = nullptr,
    .wireDir = PathAfterAddress,
    .probe = AutoSeekKV510,
    .seekProbe = AutoSeekKV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
};

const KvFamilyOps kKV310Ops = {
    .name = "KV510 (KV-310)",
    .download = nullptr,
    .upload = nullptr,
    .deleteFile = nullptr,
    .run = nullptr,
    .poll = nullptr,
    .list = _GetPortableDirKV510,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .setPortable = _SetPortableKV510,
    .diskInfo = _GetFreeSpaceLineKV510,
    .programInfo = _GetPortableInfoKV310,
    .wireDir = PathAfterAddress,
    .probe = AutoSeekKV510,
    .seekProbe = AutoSeekKV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
};

const KvFamilyOps kXRM3300Ops = {
    .name = "KV510 (XRM-3300)",
    .download = _DownloadFileKV510_v2,
    .upload = _UploadFileKV510_v2,
    .deleteFile = _DeleteFileKV510,
    .run = nullptr,
    .poll = _PollDataKV510,
    .list = _GetPortableDirKV510,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .setPortable = _SetPortableKV510,
    .diskInfo = _GetFreeSpaceLineKV510,
    .programInfo = nullptr,
    .wireDir = PathAfterAddress,
    .probe = AutoSeekKV510,
    .seekProbe = AutoSeekKV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
};

const KvFamilyOps kKV510FamOps = {
    .name = "KV510 (member not known)",
    .list = _GetPortableDirKV510,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .diskInfo = _NoDiskInfo,
    .wireDir = PathAfterAddress,
    .probe = AutoSeekKV510,
    .seekProbe = AutoSeekKV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
};

const KvFamilyOps kQB250Ops = {
    .name = "QB250",
    .download = _DownloadFileKV510_v2,
    .upload = _UploadFileKV510_v2,
    .deleteFile = _DeleteFileKV510,
    .run = nullptr,
    .poll = nullptr,
    .list = _GetPortableDirKV510,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .setPortable = _SetPortableKV510,
    .diskInfo = _GetFreeSpaceLineKV510,
    .programInfo = nullptr,
    .wireDir = PathAfterAddress,
    .probe = AutoSeekKV510,
    .seekProbe = AutoSeekKV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
};

const KvFamilyOps kQB250FamOps = {
    .name = "QB250 (member not known)",
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .diskInfo = _NoDiskInfo,
    .wireDir = PathAfterAddress,
    .seekProbe = AutoSeekKV510,
};

const KvFamilyOps kWCE810Ops = {
    .name = "WCE810",
    .download = _DownloadFileKV510_v2,
    .upload = _UploadFileKV510_v2,
    .deleteFile = _DeleteFileKV510,
    .run = nullptr,
    .poll = nullptr,
    .list = _GetPortableDirWCE810,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .setPortable = _SetPortableKV510,
    .diskInfo = nullptr,
    .programInfo = nullptr,
    .wireDir = PathAfterAddressRooted,
    .probe = AutoSeekKV510,
    .seekProbe = AutoSeekKV510,
    .seekRateLow = 57600,
    .seekRateHigh = 57600,
    .probeStoredRate = true,
    .linkIsCheck = true,
    .identify = IdentifyWCE810,
};

const KvFamilyOps kWCE810FamOps = {
    .name = "WCE810 (member not known)",
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .diskInfo = _NoDiskInfo,
    .wireDir = PathAfterAddressRooted,
    .seekProbe = AutoSeekKV510,
    .seekRateLow = 57600,
    .seekRateHigh = 57600,
    .probeStoredRate = true,
    .linkIsCheck = true,
    .identify = IdentifyWCE810,
};

const KvFamilyOps kNoFamilyOps = {
    .name = "none",
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .diskInfo = _NoDiskInfo,
    .wireDir = PathAfterAddress,
    .seekProbe = AutoSeekKV510,
};
