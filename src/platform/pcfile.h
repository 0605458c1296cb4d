// PC files that transfers read or write as a whole: a source is opened only
// when it is a regular file (never blocking on a FIFO or a device); a
// destination is checked before anything is received and replaced only
// when the data are complete; temporary files carry their process's id so
// that those of a process that died can be removed.
#pragma once

#include <sys/types.h>

#include <string>

namespace kv {

// What a file of this mode is, in words, for a file that is not a regular
// one: "a directory", "a device", "a FIFO", "a socket".
const char* KindOfFile(mode_t mode);

// Opens path for reading, refusing anything but a regular file, without
// blocking (a FIFO or a device is never waited for). The descriptor, or -1
// with the reason in *reason ("No such file or directory", "it is a FIFO,
// not a regular file").
int OpenSourceFile(const char* path, std::string* reason);

// The real path of the folder that holds source (its own folder, the
// working folder for a bare name), where the files it names are looked
// up; empty with the reason when it cannot be resolved.
std::string SourceFolder(const std::string& source, std::string* reason);

// Opens relative (folders separated by '/', no "..") below folder (a real
// path, see SourceFolder) as OpenSourceFile does, only when the file's real
// path lies inside folder: a symbolic link or a linked folder that leads
// out is refused. The descriptor, or -1 with the reason.
int OpenContainedFile(const std::string& folder, const std::string& relative, std::string* reason);

// A PC destination checked before a transfer writes it. A symbolic link is
// followed to its target (a link whose target is missing is refused), so
// the data reach the target and the link stays; a regular file is replaced
// by a rename of a complete copy (keeping its mode and, where permitted, its
// owner), except one with several hard links, which is written in place so
// that every link sees the new data (as is a file in a folder where no new
// file may be made). Anything else is refused.
struct PcDestination {
  std::string path;      // where the data go: the name given, or a link's target
  bool exists = false;   // a regular file is there
  bool inPlace = false;  // several hard links (or a closed folder): written in place
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Checks a destination: a regular file that can be opened for writing, or a
// missing file whose folder lets one be created (nothing is created). False
// with the reason in *reason.
bool CheckDestination(const std::string& given, PcDestination* d, std::string* reason);

// Stores the complete file source at the destination as CheckDestination
// planned it. False with errno set; the destination is then as it was
// (except a file written in place, which may hold part of the new data).
bool StoreCopy(const char* source, const PcDestination& d);

// A new empty temporary file (mode 0600) in dir whose name is prefix, this
// process's id, '-' and six characters; the path, or empty on failure.
std::string MakeTempFile(const std::string& dir, const std::string& prefix);
// Removes the temporary files that MakeTempFile made in dir with prefix for
// processes that no longer exist and that no process holds locked
// (LockTempFile); the number removed.
int RemoveStaleTempFiles(const std::string& dir, const std::string& prefix);
// Marks an open temporary file as in use for as long as fd stays open.
void LockTempFile(int fd);

}  // namespace kv
