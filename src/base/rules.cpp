// The library's rules, exported for hosts that decide before they queue
// work (kvcmu/rules.h).
#include "kvcmu/rules.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/models.h"
#include "base/outcome.h"
#include "base/ruletext.h"
#include "platform/support.h"

int CopyRuleText(const std::string& text, char* out, int size) {
  if (!out || size <= 0) return 0;
  if (text.size() + 1 > static_cast<size_t>(size)) {
    out[0] = 0;
    return 0;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

int GetBatchEchoText(const char* statement, char* out, int size) {
  if (!statement) return 0;
  while (*statement == ' ' || *statement == '\t') ++statement;
  if (strncasecmp(statement, "ECHO:", 5) != 0) return 0;
  std::string text = kv::EchoTextOf(statement + 5);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return CopyRuleText(text, out, size);
}

int IsFormFrameFile(const char* pcFile) {
  if (!pcFile) {
    errno = EINVAL;
    return -1;
  }
  FILE* f = std::fopen(pcFile, "rb");
  if (!f) return -1;
  // Outside a frame only line ends may stand; a frame runs from STX to the
  // next ETX. At least one frame, and the file ends outside a frame.
  bool inFrame = false;
  long frames = 0;
  int c;
  int result = 1;
  while ((c = std::fgetc(f)) != EOF) {
    if (inFrame) {
      if (c == KV_ETX) {
        inFrame = false;
        ++frames;
      }
    } else if (c == KV_STX) {
      inFrame = true;
    } else if (c != '\r' && c != '\n') {
      result = 0;
      break;
    }
  }
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError) {
    errno = EIO;
    return -1;
  }
  return result && !inFrame && frames > 0 ? 1 : 0;
}

int ChooseKV715Protocol(int model, const char* pcFile, const char* options, char* protocol) {
  if (protocol) protocol[0] = 0;
  const unsigned traits = ModelTraits(model);
  if (!(traits & KV_TRAIT_FORM_STREAM)) return KV_REASON_NOT_SUPPORTED;
  const bool xmodemOk = (traits & KV_TRAIT_XMODEM) != 0;
  const char* opts = options ? options : "";
  const char* chosen = nullptr;
  // The download itself takes "Formix (Protocol On)" before "Xmodem".
  if (_stristr(opts, KV_PROTOCOL_FORMIX) || _stristr(opts, "Formix")) {
    chosen = KV_PROTOCOL_FORMIX;
  } else if (_stristr(opts, KV_PROTOCOL_XMODEM)) {
    if (!xmodemOk) return KV_REASON_NOT_SUPPORTED;
    chosen = KV_PROTOCOL_XMODEM;
  } else {
    const int frames = IsFormFrameFile(pcFile);
    if (frames < 0) return KV_REASON_PC_FILE;
    if (frames) {
      chosen = KV_PROTOCOL_FORMIX;
    } else {
      if (!xmodemOk) return KV_REASON_NOT_SUPPORTED;
      chosen = KV_PROTOCOL_XMODEM;
    }
  }
  if (protocol) std::snprintf(protocol, 32, "%s", chosen);
  return KV_REASON_NONE;
}
