// The tables of the portables that speak the standard framing: the KV510
// family and its members with routines of their own (KV-610, KV-310 and
// LX-380, XRM-3300), the QB250 family and the WCE810 family, which use the
// KV510-family routines. Every family makes and removes directories with
// the shared directory commands (families/common/dirs.cpp).
#include "families/common/listing.h"
#include "families/common/names.h"
#include "families/family.h"
#include "families/kv510/kv510.h"

namespace {
bool ScansAddressesKV510(int model) { return model == KV_MODEL_KV430 || model == KV_MODEL_LX430; }
DWORD SpeedLimitKV310(int model) { return model == KV_MODEL_KV310 ? 38400 : 0; }
DWORD SpeedLimitQB250(int) { return 38400; }
const char* ReportTitleKV510(int model) {
  return model == KV_MODEL_KV430 ? "KV430" : model == KV_MODEL_LX430 ? "LX430" : nullptr;
}
const char* ReportTitleXRM3300(int model) {
  return model == KV_MODEL_XRM3300 ? "XRM3300" : model == KV_MODEL_XRM3300G ? "XRM3300G" : nullptr;
}
const char* ReportTitleWCE810(int model) { return model == KV_MODEL_WINCE ? "WinCE" : nullptr; }
}  // namespace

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
    .seekModel = KV_FAM_KV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
    .scansAddresses = ScansAddressesKV510,
    .reportTitle = ReportTitleKV510,
    .listsRamRom = true,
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
    .seekModel = KV_FAM_KV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
    .rootListsDisks = true,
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
    .seekModel = KV_FAM_KV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
    .speedLimit = SpeedLimitKV310,
    .listsRamRom = true,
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
    .seekModel = KV_FAM_KV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
    .reportTitle = ReportTitleXRM3300,
    .listsRamRom = true,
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
    .seekModel = KV_FAM_KV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
    .listsRamRom = true,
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
    .seekModel = KV_FAM_KV510,
    .identify = IdentifyKV510,
    .setSpeed = _SetPortableKV510,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
    .speedLimit = SpeedLimitQB250,
    .listsRamRom = true,
};

const KvFamilyOps kQB250FamOps = {
    .name = "QB250 (member not known)",
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .diskInfo = _NoDiskInfo,
    .wireDir = PathAfterAddress,
    .seekProbe = AutoSeekKV510,
    .seekModel = KV_FAM_KV510,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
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
    .seekModel = KV_FAM_WCE810,
    .linkIsCheck = true,
    .identify = IdentifyWCE810,
    .isFileName = IsWinCEPortableFileName,
    .nameRule = kWinCENameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
    .reportTitle = ReportTitleWCE810,
    .reportVersion = 3.0f,
    .reportIdentifies = true,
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
    .seekModel = KV_FAM_WCE810,
    .linkIsCheck = true,
    .identify = IdentifyWCE810,
    .isFileName = IsWinCEPortableFileName,
    .nameRule = kWinCENameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
};

const KvFamilyOps kNoFamilyOps = {
    .name = "none",
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .diskInfo = _NoDiskInfo,
    .wireDir = PathAfterAddress,
    .seekProbe = AutoSeekKV510,
    .seekModel = KV_FAM_KV510,
    .isFileName = IsAnyPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
};

const KvFamilyOps kUnknownModelOps = {
    .name = "none",
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .diskInfo = _NoDiskInfo,
    .wireDir = PathAfterAddress,
    .seekProbe = AutoSeekKV510,
    .seekModel = KV_FAM_KV510,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = PlainUploadDestination,
    .downloadDestination = PlainDownloadDestination,
};
