// Model catalogue of the simulator and the mapping of portable file names
// onto the host directories that hold the portable's disks.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "device.h"

namespace kvsim {

namespace {

struct ModelEntry {
  int id;
  const char* name;
  const char* title;
};

// Lookups scan from the top and take the first match, so ids and names must stay unique. Id 0 must
// stay free, as ModelId returns it for no match.
const ModelEntry kModels[] = {
    {131, "KV-310", "KV-310 V2.10"},
    {138, "LX-380", "LX-380 V2.10"},
    {141, "KV-410", "KV-410 V2.10"},
    {143, "KV-430", "KV-430 V1.00"},
    {146, "LX-430", "LX-430 V1.00"},
    {151, "KV-510", "KV-510 V2.10"},
    {152, "Power KV-510", "POWER KV-510 V2.10"},
    {161, "KV-610", "KV-610 V2.10"},
    {207, "KV-705", "_Vantrel KV-705_ V1.00"},
    {208, "KV-715", "_Vantrel KV-715_ V1.00"},
    {190, "WinCE", "WinCE"},
    {250, "NM-250", "NM-250 V2.10"},
    {830, "XRM-3300", "XRM-3300 V1.00"},
    {831, "XRM-3300G", "XRM-3300G V1.00"},
};

// Folds case byte by byte. The casts matter: std::tolower is undefined for a negative char other
// than EOF.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Takes a catalogue name, matched with case, or a decimal id: "KV-510" and "151" both give 151.
// Text after the number, or an id that is not in the table, gives 0.
int ModelId(const std::string& name_or_id) {
  for (const auto& m : kModels)
    if (name_or_id == m.name) return m.id;
  if (name_or_id.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(name_or_id.c_str(), &end, 10);
  if (*end != 0) return 0;
  for (const auto& m : kModels)
    if (m.id == v) return m.id;
  return 0;
}

std::string ModelName(int id) {
  for (const auto& m : kModels)
    if (m.id == id) return m.name;
  return "Unknown";
}

std::string DefaultTitle(int id) {
  for (const auto& m : kModels)
    if (m.id == id) return m.title;
  return "";
}

bool IsKv715Model(int id) { return id == 207 || id == 208; }
bool IsWinCEModel(int id) { return id == 190; }
// WinCE (190) counts as standard too, so MakeDevice builds it with MakeKv510Device.
bool IsStandardModel(int id) { return id != 0 && !IsKv715Model(id) && ModelName(id) != "Unknown"; }

int SeekReportByte(int id) {
  switch (id) {
    case 190: return 9;
    case 143: return 43;
    case 146: return 46;
    case 830: return 33;
    case 831: return 34;
    // The remaining ids report their low byte: 151 gives 0x97. By this rule 830 would give 62,
    // hence its own case.
    default: return id & 0xFF;
  }
}

// Null means an unknown model: Simulator::Start fails on it, while Simulator::SetConfig keeps the
// device it has.
std::unique_ptr<Device> MakeDevice(const Config& cfg) {
  const int id = ModelId(cfg.model);
  if (IsKv715Model(id)) return MakeKv715Device(cfg, id);
  if (IsStandardModel(id)) return MakeKv510Device(cfg, id);
  return nullptr;
}

// A failed open leaves `out` as it was; an empty file succeeds with an empty `out`.
bool ReadWholeFile(const std::filesystem::path& p, Bytes& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes `data` next to `target` and renames it over `target`, so that a
// reader never sees half a file.
bool WriteFileAtomically(const std::filesystem::path& target, const Bytes& data) {
  std::filesystem::path tmp = target;
  tmp += ".kvsim-part";
  {
    // The stream closes at the end of this block, so its buffer is written out before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (!ec) return true;
  std::filesystem::remove(tmp, ec);
  return false;
}

// Walks down from `root` one component at a time, taking the exact spelling first and then a match
// that ignores case. With a directory Data on disk, "\DATA\new.txt" gives Data/new.txt under the
// root.
std::optional<std::filesystem::path> ResolvePortablePath(const std::string& root, const std::string& name,
                                                         bool must_exist) {
  namespace fs = std::filesystem;
  if (root.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  // The added separator flushes the last component. Empty components are dropped, so leading,
  // doubled and trailing separators do not count.
  for (char c : name + "\\") {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (parts.empty()) return std::nullopt;
  fs::path p(root);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == "." || part == "..") return std::nullopt;
    for (unsigned char c : part)
      if (c < 0x20 || c == ':' || c == 0x7F) return std::nullopt;
    std::error_code ec;
    fs::path exact = p / part;
    if (fs::exists(exact, ec)) {
      p = exact;
      continue;
    }
    bool found = false;
    // If the directory cannot be opened, `ec` takes the error and the loop body does not run.
    for (const auto& e : fs::directory_iterator(p, ec)) {
      if (EqualNoCase(e.path().filename().string(), part)) {
        p = e.path();
        found = true;
        break;
      }
    }
    if (found) continue;
    // Only the last component may be missing, and only when the caller allows it; it then keeps
    // the spelling given.
    if (must_exist || i + 1 < parts.size()) return std::nullopt;
    p = exact;
  }
  return p;
}

}  // namespace kvsim
