// The tables of the KV715 family (KV-705, KV-715): its own transfers and
// delete, the listing of the forms it holds; directories with the shared
// directory commands. Its portables are not asked for disk information.
#include "families/common/listing.h"
#include "families/common/names.h"
#include "families/family.h"
#include "families/kv715/kv715.h"

const KvFamilyOps kKV715Ops = {
    .name = "KV715",
    .download = _DownloadFileKV715,
    .upload = _UploadFileKV715,
    .deleteFile = _DeleteFileKV715,
    .run = nullptr,
    .poll = nullptr,
    .list = _GetPortableDirKV7x5,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .setPortable = nullptr,
    .diskInfo = nullptr,
    .programInfo = nullptr,
    .wireDir = PathAfterAddress,
    .probe = AutoSeekKV715,
    .endTransfer = EndTransferKV715,
    .seekProbe = AutoSeekKV715,
    .seekRateLow = 600,
    .seekRateHigh = 19200,
    .seekModel = KV_FAM_KV715,
    .probeAsksTitle = true,
    .identify = IdentifyKV715,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = KV715UploadDestination,
    .downloadDestination = KV715DownloadDestination,
    .noDirCommand = true,
};

const KvFamilyOps kKV715FamOps = {
    .name = "KV715 (member not known)",
    .list = _GetPortableDirKV7x5,
    .makeDir = _MakeDirKV610,
    .removeDir = _RemoveDirKV610,
    .diskInfo = _NoDiskInfo,
    .wireDir = PathAfterAddress,
    .probe = AutoSeekKV715,
    .endTransfer = EndTransferKV715,
    .seekProbe = AutoSeekKV715,
    .seekRateLow = 600,
    .seekRateHigh = 19200,
    .seekModel = KV_FAM_KV715,
    .probeAsksTitle = true,
    .identify = IdentifyKV715,
    .isFileName = IsDOSPortableFileName,
    .nameRule = kDOSNameRule,
    .uploadDestination = KV715UploadDestination,
    .downloadDestination = KV715DownloadDestination,
    .noDirCommand = true,
};
