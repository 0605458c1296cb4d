// Statement parameters and the name functions on arbitrary text: no read or
// write outside the given buffers, and the results keep their promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the parameter buffer's size (1 to 256); second: a field
  // index and separator choice; the rest: the text.
  int bufferSize = 1 + data[0];
  int index = data[1] & 0x0F;
  char separator = (data[1] & 0x10) ? '\\' : '\t';
  std::vector<char> text(data + 2, data + size);
  text.push_back('\0');
  const char* line = text.data();
  size_t length = strlen(line);

  // Walk a statement line parameter by parameter, as the batch reader does.
  std::vector<char> param(static_cast<size_t>(bufferSize));
  const char* p = line;
  for (int guard = 0; guard < 1000; ++guard) {
    int used = GetParamString(p, param.data(), bufferSize);
    if (used < 0) break;
    if (used == 0 || static_cast<size_t>(used) > strlen(p)) abort();  // consumed nothing or past the end
    if (!memchr(param.data(), '\0', param.size())) abort();
    p += used;
  }

  std::vector<char> out(length + 1);
  GetTitleOfName(line, out.data(), separator);
  GetPathOfName(line, out.data(), separator);
  GetExtentionName(line, out.data());
  GetSubString(line, index, param.data(), bufferSize, separator);
  if (!memchr(param.data(), '\0', param.size())) abort();

  IsFolderName(line);
  IsDOSFileName(line, true);
  if (IsKVFileName(line) && !IsDOSFileName(line, true)) abort();
  IsWinCEPathName(line);
  IsWindowsPathName(line);
  const char* found = _stristr(line, "htli=");
  if (found && (found < line || found > line + length)) abort();
  return 0;
}
