// The portable file name forms and the transfer destination names that the
// families' tables point at (KvFamilyOps::isFileName, uploadDestination,
// downloadDestination).
#pragma once

// A DOS name (8.3 parts behind 8.3 folders).
int IsDOSPortableFileName(const char* name);
extern const char kDOSNameRule[];
// A WinCE path, with or without its leading '\'.
int IsWinCEPortableFileName(const char* name);
extern const char kWinCENameRule[];
// Either form (a portable whose model is not known yet).
int IsAnyPortableFileName(const char* name);
// The PC file an upload of source to destination writes: a folder
// destination takes the portable file's name; defaultExtension (or null)
// for a name without one. Into out like the exported GetUploadDestination.
int UploadDestinationWith(const char* source, const char* destination, const char* defaultExtension, char* out,
                          int size);
int PlainUploadDestination(const char* source, const char* destination, char* out, int size);
// The portable path a download of source to destination stores; with
// upperName the file name (after the address prefix) in upper case.
int DownloadDestinationWith(const char* source, const char* destination, bool upperName, char* out, int size);
int PlainDownloadDestination(const char* source, const char* destination, char* out, int size);
