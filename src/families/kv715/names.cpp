// The transfer destination names of the KV715 family: an uploaded form
// without extension gets "Protocol\Formix"/"EXTNAME_DATAFILE" (".TXT"); a
// download stores its name in upper case, as the portable lists it.
#include "families/common/names.h"

#include "families/kv715/kv715.h"
#include "platform/support.h"

int KV715UploadDestination(const char* source, const char* destination, char* out, int size) {
  if (!source || !destination || !out) return 0;
  const CString extension = theReg->GetString("Protocol\\Formix", "EXTNAME_DATAFILE", ".TXT");
  return UploadDestinationWith(source, destination, extension.c_str(), out, size);
}

int KV715DownloadDestination(const char* source, const char* destination, char* out, int size) {
  return DownloadDestinationWith(source, destination, true, out, size);
}
