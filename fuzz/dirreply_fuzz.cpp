// Fuzzes the parsers of the directory replies of the three families that
// answer with text (KV510 name lists, KV-610 and WCE810 records). The first
// byte picks the parser, the rest is the unpacked reply data.
//
// Besides the sanitizers, the target checks what the listing relies on: a
// KV510 name is never empty and holds no comma; a record parser delivers
// only what it read (no more entries than separators in the input), and a
// reply with an error or the "nothing" record asks for no further packet.
#include <algorithm>
#include <cstdint>
#include <string>

#include "families/common/listing.h"
#include "platform/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      const kv::KV510DirReply r = kv::ParseKV510DirReply(reply);
      for (const std::string& n : r.names)
        if (n.empty() || n.find(',') != std::string::npos) __builtin_trap();
      if (r.names.size() + static_cast<size_t>(r.empties) > reply.size()) __builtin_trap();
      break;
    }
    case 1:
    case 2: {
      const bool wince = data[0] % 3 == 2;
      const kv::DirRecords r = wince ? kv::ParseWCE810DirReply(reply) : kv::ParseKV610DirReply(reply);
      const size_t terminators = static_cast<size_t>(std::count(reply.begin(), reply.end(), wince ? '|' : ';'));
      if (r.dirs.size() + r.files.size() > terminators) __builtin_trap();
      if ((r.error != kv::kDirOk || r.nothing) && r.more) __builtin_trap();
      break;
    }
  }
  return 0;
}
