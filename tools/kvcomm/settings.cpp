// kvcomm settings: the settings store as the library reads it.
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "port.h"

namespace kvcomm {

namespace {

enum class Type { kInt, kString, kBinary };

// One row of the table. The default is text for people even where the type is an integer, as in "5
// (polling: 100)"; it is displayed and never written to the store.
struct Known {
  std::string section;
  std::string key;
  Type type;
  std::string def;  // shown when the store has no value
};

// The medium section of a port, as the library picks it: "USB" when the
// name begins with USB in any case, else "COM".
std::string Medium(const std::string& port) { return strncasecmp(port.c_str(), "USB", 3) == 0 ? "USB" : "COM"; }

// Every setting the library reads, with its default, for one port.
std::vector<Known> KnownSettings(const std::string& port) {
  std::vector<Known> k = {
      {"Settings", "LOGFILENAME", Type::kString, "(written at every load)"},
      {"Settings", "LOGENABLE", Type::kInt, "0"},
      {"Settings", "USB_MAXCONCURRENTS", Type::kInt, "10"},
      {"Settings", "USB_MAXDEVICES", Type::kInt, "127"},
      // 1: a USB channel without a model of its own seeks every family
      // (the model last found there first), not a WinCE portable only.
      {"Settings", "USB_SEEKALLFAMILIES", Type::kInt, "0"},
      {"Settings", "LOG_ALL", Type::kInt, "0"},
      {"Settings", "LOG_AUTOSEEK", Type::kInt, "0"},
      {"Settings", "LOG_GETDIR", Type::kInt, "0"},
      {"Settings", "LOG_PACKET", Type::kInt, "0"},
      {"Settings", "REPORTCTRL", Type::kInt, "0"},
      {"Settings", "TIMING_CONCURRENT_THRESHOLD", Type::kInt, "15"},
      {"Settings", "POLLDATA_SHOWDATA", Type::kInt, "0"},
      {"Settings", "TEMPDIR", Type::kString, "(the system's temporary directory)"},
      {"Settings", "SELECTPORTABLE_TITLE", Type::kString, ""},
      {"Settings", "SELECTPORTABLE_TITLEMODEL", Type::kString, ""},
      {"AutoSeek", "MODELTITLES_KV-410", Type::kString, "KV-410 \tKV410 \t"},
      {"AutoSeek", "MODELTITLES_Power KV-510", Type::kString, "POWER KV-510 \tPOWER KV510 \t"},
      {"AutoSeek", "MODELTITLES_KV-510", Type::kString, "KV-510 \tKV510 \t"},
      {"AutoSeek", "MODELTITLES_KV-610", Type::kString, "KV-610 \tKV610 \t"},
      {"AutoSeek", "MODELTITLES_KV-310", Type::kString, "KV-310 \tKV310 \t"},
      {"AutoSeek", "MODELTITLES_LX-380", Type::kString, "LX-380 \tLX380 \tForm Caching \t"},
      {"AutoSeek", "MODELTITLES_QB-250", Type::kString, "NM-250 \tNM250 \t"},
      {"AutoSeek", "MODELTITLES_KV-715", Type::kString, "_Vantrel KV-715_\t"},
      {"AutoSeek", "MODELTITLES_KV-705", Type::kString, "_Vantrel KV-705_\t"},
  };
  const std::string seek = "AutoSeek\\" + port;
  k.push_back({seek, "PORTABLE_MODEL", Type::kString, ""});
  k.push_back({seek, "PORTABLE_BAUD", Type::kInt, "9600"});
  k.push_back({seek, "AUTODETECTBAUDRATE", Type::kInt, "1"});
  k.push_back({seek, "AUTODETECTPORTABLE", Type::kInt, "1"});
  k.push_back({seek, "FASTESTSPEED", Type::kInt, "38400"});
  k.push_back({seek, "FASTESTSPEED_ENABLE", Type::kInt, "0"});
  k.push_back({seek, "COMMDCB", Type::kBinary, "(none)"});
  // The pauses default to 0 on a USB line, the retry pause of the exchange
  // to 5 ms (polling keeps 100).
  const bool usb = Medium(port) == "USB";
  const struct {
    const char* key;
    const char* def;
  } timings[] = {{"TIMING_WAKEUP", "3000"},
                 {"TIMING_BETWEENPACKAGES", usb ? "0" : "50"},
                 {"TIMING_REPLYACK", usb ? "0" : "50"},
                 {"TIMING_RETRY", usb ? "5 (polling: 100)" : "100"},
                 {"TIMING_TIMEOUT", "5000"},
                 {"TIMING_POLLEOT", "1000"},
                 {"TIMING_CONTROLBYTE", "100"},
                 {"TIMING_ADAPTIVE", "(by the frame form: 1 for the CRC and KV715 forms, 0 for the checksum form)"},
                 {"RETRY", "3"}};
  // Each is read from the port's section, else the medium's, else the
  // default (list shows where the value came from).
  for (const auto& t : timings) k.push_back({"Protocol\\Multipoint\\" + port, t.key, Type::kInt, t.def});
  const struct {
    const char* key;
    Type type;
    const char* def;
  } formix[] = {{"TIMING_START", Type::kInt, "200"},
                {"LEN_BLOCK", Type::kInt, "10"},
                {"TIMING_BETWEENBLOCKS", Type::kInt, "20"},
                {"TIMING_TIMEOUT", Type::kInt, "3000"},
                {"RETRY", Type::kInt, "3"},
                {"TIMING_RETRY", Type::kInt, "500"},
                {"LEN_HEADER", Type::kInt, "24"},
                {"LEN_MAXUPLOAD", Type::kInt, "67108864"},
                {"EXTNAME_DATAFILE", Type::kString, ".TXT"},
                {"NAME_XMODEMFILE", Type::kString, "XMODEM.DAT"}};
  for (const auto& f : formix) k.push_back({"Protocol\\Formix", f.key, f.type, f.def});
  if (port.compare(0, 3, "COM") == 0) {
    const int n = atoi(port.c_str() + 3);
    k.push_back({"Ports", port, Type::kString, n > 0 ? "/dev/ttyS" + std::to_string(n - 1) : ""});
  }
  return k;
}

// The match is exact, case included. The result points into the vector passed in, so it is good
// only while that vector lives unchanged; null means a key outside the table.
const Known* FindKnown(const std::vector<Known>& known, const std::string& section, const std::string& key) {
  for (const Known& k : known)
    if (k.section == section && k.key == key) return &k;
  return nullptr;
}

// What the documented table says of section/key, for any port: found (the
// key is known), host (a section the library leaves to the host: any key,
// any type), or neither; with the key's type and the table's keys of the
// section for the message.
struct Lookup {
  bool found = false, host = false;
  Type type = Type::kString;
  std::vector<std::string> keys;
};

Lookup LookUp(const std::string& section, const std::string& key) {
  Lookup l;
  if (section.rfind("Portables\\", 0) == 0 || section.rfind("Settings\\", 0) == 0) {
    l.host = true;
    return l;
  }
  // The port a per-port section names ("AutoSeek\COM1", "Protocol\Multipoint\USB0"
  // or the medium's "Protocol\Multipoint\COM").
  std::string port;
  std::vector<Known> known;
  auto perPort = [&](const std::string& prefix) {
    if (section.rfind(prefix, 0) != 0) return false;
    const std::string name = section.substr(prefix.size());
    std::string normalized;
    if (name == "COM" || name == "USB") {
      port = name + (name == "COM" ? "1" : "0");
    } else if (ValidPortName(name, &normalized) && normalized == name) {
      port = name;
    } else {
      return false;
    }
    return true;
  };
  if (section == "AutoSeek") {
    if (key.rfind("MODELTITLES_", 0) == 0 && key.size() > 12) {
      l.found = true;
      l.type = Type::kString;
      return l;
    }
    port = "COM1";
  } else if (section == "Current Portable Forms\\KV7x5") {
    l.found = key == "TOTAL" || (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos);
    l.type = key == "TOTAL" ? Type::kInt : Type::kString;
    l.keys = {"TOTAL", "1", "2", "..."};
    return l;
  } else if (section == "Ports") {
    std::string normalized;
    l.found = ValidPortName(key, &normalized) && normalized == key && IsComPort(key);
    l.keys = {"COM1", "COM2", "..."};
    return l;
  } else if (!perPort("AutoSeek\\") && !perPort("Protocol\\Multipoint\\")) {
    port = "COM1";
  }
  known = KnownSettings(port);
  const std::string asListed =
      section.rfind("Protocol\\Multipoint\\", 0) == 0 ? "Protocol\\Multipoint\\" + port : section;
  for (const Known& k : known) {
    if (k.section != asListed) continue;
    l.keys.push_back(k.key);
    if (k.key == key) {
      l.found = true;
      l.type = k.type;
    }
  }
  return l;
}

// A whole signed or unsigned 32-bit number; the store keeps its 32 bits.
bool ParseInt(const std::string& text, DWORD* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (*end || errno || !(isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-') || v < INT32_MIN ||
      v > static_cast<long long>(UINT32_MAX))
    return false;
  *value = static_cast<DWORD>(v);
  return true;
}

std::string Hex(const BYTE* data, UINT size) {
  std::string s;
  char buf[4];
  for (UINT i = 0; i < size; ++i) {
    // Two digits and the terminator fit in buf. The bytes 0A FF become "0AFF", and a size of 0
    // gives an empty string.
    snprintf(buf, sizeof buf, "%02X", data[i]);
    s += buf;
  }
  return s;
}

// The stored value of section/key as text: 1 found, 0 the store has none,
// -1 the store could not be read.
int Stored(const std::string& section, const std::string& key, std::string* value, Type* type) {
  const char* s = section.c_str();
  const char* k = key.c_str();
  switch (theReg->GetValueType(s, k)) {
    case 1:
      *value = std::to_string(static_cast<int32_t>(theReg->GetInt(s, k, 0)));
      *type = Type::kInt;
      return 1;
    case 2:
      *value = theReg->GetString(s, k, "");
      *type = Type::kString;
      return 1;
    case 3: {
      BYTE* data = nullptr;
      UINT size = 0;
      if (!theReg->GetBinary(s, k, &data, &size)) return -1;
      *value = Hex(data, size);
      *type = Type::kBinary;
      delete[] data;
      return 1;
    }
    case 0: return 0;
    default: return -1;
  }
}

// Tabs and line ends of a value shown on one line.
std::string Visible(const std::string& v) {
  // A backslash in the value is not doubled, so the result is for reading and cannot always be
  // turned back into the value.
  std::string out;
  for (char c : v) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

const char* TypeName(Type t) { return t == Type::kInt ? "integer" : t == Type::kString ? "string" : "binary"; }

// A value as JSON: an integer setting whose value is a number is a JSON
// number; a default the table describes in words ("(none)", "5 (polling:
// 100)") stays text, as do strings and binary values (hex).
Json JsonValue(Type type, const std::string& value) {
  DWORD number = 0;
  if (type == Type::kInt && ParseInt(value, &number)) return static_cast<int32_t>(number);
  return value;
}

}  // namespace

int CmdSettings(const GlobalOptions& opt, const Args& args, Output& out) {
  if (!theReg) {
    out.Fail("the settings store could not be opened");
    return kExitFailed;
  }
  const std::string& verb = args[0];
  const std::vector<Known> known = KnownSettings(opt.port);
  if (verb == "list" && args.size() == 1) {
    std::string lastSection;
    bool unreadable = false;  // the store failed: defaults shown, status 1
    const std::string multipoint = "Protocol\\Multipoint\\" + opt.port;
    const std::string medium = "Protocol\\Multipoint\\" + Medium(opt.port);
    for (const Known& k : known) {
      std::string value;
      Type type = k.type;
      // Where the value comes from: the port's own section (or the section
      // of a key that is not per port), the medium's, or the default.
      std::string origin =
          k.section.rfind("AutoSeek\\", 0) == 0 || k.section == multipoint || k.section == "Ports" ? "port" : "stored";
      int found = Stored(k.section, k.key, &value, &type);
      if (found == 0 && k.section == multipoint) {
        found = Stored(medium, k.key, &value, &type);
        if (found > 0) origin = "medium";
      }
      if (found < 0) unreadable = true;
      if (found <= 0) {
        value = k.def;
        origin = "default";
      }
      if (out.json()) {
        Json f = {{"section", k.section},   {"key", k.key},
                  {"type", TypeName(type)}, {"value", JsonValue(type, value)},
                  {"origin", origin},       {"stored", found > 0}};
        if (origin == "medium") f["from_section"] = medium;
        out.Say("", "setting", f);
        continue;
      }
      if (k.section != lastSection) {
        printf("[%s]\n", out.ForOut(k.section).c_str());
        lastSection = k.section;
      }
      const std::string note = origin == "default"  ? "   (default)"
                               : origin == "medium" ? "   (medium: " + medium + ")"
                                                    : "";
      printf("  %-28s = %s%s\n", k.key.c_str(), out.ForOut(Visible(value)).c_str(), note.c_str());
    }
    fflush(stdout);
    if (unreadable) {
      out.Fail("some settings could not be read from the settings store: their defaults are shown");
      return kExitFailed;
    }
    return kExitOk;
  }
  if (verb == "get" && args.size() == 3) {
    std::string value;
    Type type;
    const int found = Stored(args[1], args[2], &value, &type);
    if (found < 0) {
      out.Fail("cannot read " + args[1] + " " + args[2] + " from the settings store");
      return kExitFailed;
    }
    if (found == 0) {
      const Known* k = FindKnown(known, args[1], args[2]);
      out.Fail("not set: " + args[1] + " " + args[2] +
               (k ? " (the library uses its default: " + Visible(k->def) + ")" : ""));
      return kExitFailed;
    }
    if (out.json())
      out.Say(
          "", "setting",
          Json{{"section", args[1]}, {"key", args[2]}, {"type", TypeName(type)}, {"value", JsonValue(type, value)}});
    else
      printf("%s\n", out.ForOut(value).c_str());
    return kExitOk;
  }
  if ((verb == "set" && args.size() == 4) || (verb == "unset" && args.size() == 3)) {
    const std::string &section = args[1], &key = args[2];
    const Lookup l = LookUp(section, key);
    if (!l.found && !l.host && !opt.force) {
      std::string keys;
      for (const std::string& k : l.keys) keys += (keys.empty() ? "" : ", ") + k;
      out.Fail("unknown setting: " + out.ForErr(section) + " " + out.ForErr(key),
               keys.empty() ? "the library reads no such section; --force " + verb + "s it all the same"
                            : "the section's keys: " + keys + "; --force " + verb + "s it all the same",
               Json{{"section", section}, {"key", key}, {"reason", "unknown"}});
      return kExitUsage;
    }
    if (verb == "unset") {
      std::string value;
      Type type;
      const int found = Stored(section, key, &value, &type);
      if (found < 0 || (found > 0 && !theReg->DeleteValue(section.c_str(), key.c_str()))) {
        out.Fail("cannot remove " + section + " " + key + " from the settings store");
        return kExitFailed;
      }
      if (found == 0) out.Status("kvcomm: " + out.ForErr(section) + " " + out.ForErr(key) + " was not set");
      return kExitOk;
    }
    const std::string& value = args[3];
    DWORD number = 0;
    const bool isNumber = ParseInt(value, &number);
    const Type type = l.found ? l.type : isNumber ? Type::kInt : Type::kString;
    if (type == Type::kBinary) {
      out.Fail(key + " is a binary value; the library writes it (unset removes it)");
      return kExitUsage;
    }
    if (type == Type::kInt && !isNumber) {
      out.Fail(key + " takes a whole number: " + out.ForErr(value), "",
               Json{{"section", section}, {"key", key}, {"reason", "not a number"}});
      return kExitUsage;
    }
    const bool ok = type == Type::kInt ? theReg->WriteInt(section.c_str(), key.c_str(), number)
                                       : theReg->WriteString(section.c_str(), key.c_str(), value.c_str());
    if (!ok) {
      out.Fail("cannot write " + section + " " + key + " to the settings store");
      return kExitFailed;
    }
    return kExitOk;
  }
  out.Fail("usage: kvcomm settings list | get SECTION KEY | set SECTION KEY VALUE | unset SECTION KEY");
  return kExitUsage;
}

}  // namespace kvcomm
