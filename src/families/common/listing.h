// What the families share: the listing routine of each family and their
// reply parsers, the listing run, the wire forms of a portable path and the
// empty disk line.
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

// The listing of path with the family's routine (a second attempt after a
// failed first one): sets szPortable, tells the host the status and a
// failure, sets bTaskOk; 1 when the listing succeeded. Null routine: fails.
int RunListing(TAG_CMUCHANNEL* channel, const char* path, int (*routine)(TAG_CMUCHANNEL*));
// The wire forms of a portable path ("A::\DIR\SUB"): without the address
// and its separator ("DIR\SUB"), or, for rooted paths, without the address
// only ("\DIR\SUB"); empty when nothing follows.
const char* PathAfterAddress(const char* path);
const char* PathAfterAddressRooted(const char* path);
// The disk line of a family member not yet known: none (0, the disk-info
// task then tells its failure).
int _NoDiskInfo(TAG_CMUCHANNEL* channel, const char* drive, std::string& line);
