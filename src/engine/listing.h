// The listing routines of each family and their reply parsers.
#pragma once

#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"

// The listing routines of each family, listing the channel's szPortable (set
// by the listing task); 1 when the listing is complete, 0 when it failed.
int _GetPortableDirKV510(TAG_CMUCHANNEL* channel);
int _GetPortableDirKV610(TAG_CMUCHANNEL* channel);
int _GetPortableDirWCE810(TAG_CMUCHANNEL* channel);
int _GetPortableDirKV7x5(TAG_CMUCHANNEL* channel);
namespace kv {
// One KV510-family reply to PC_GETDIR: the names in order, the number of
// empty names between commas, and whether the list goes on in another reply.
struct KV510DirReply {
  std::vector<std::string> names;
  int empties = 0;
  bool more = false;
};
KV510DirReply ParseKV510DirReply(const std::string& data);
enum DirReplyError { kDirOk, kDirIncomplete, kDirNoTerminator, kDirNoFields };
// One reply to PC_GETDIR_DIR: the directory names and the file texts (name,
// second and fourth field, each followed by a tab) in the order received;
// more when a further packet must be asked for; nothing for the WCE810
// "nothing to list" record. On an error the records before the bad one are
// kept.
struct DirRecords {
  std::vector<std::string> dirs, files;
  bool more = false;
  bool nothing = false;
  DirReplyError error = kDirOk;
};
DirRecords ParseKV610DirReply(const std::string& data);
DirRecords ParseWCE810DirReply(const std::string& data);
}  // namespace kv
