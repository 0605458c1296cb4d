// Reading a dock service's configuration file (inih) and choosing a batch.
#include "dock/config.h"

#include <ini.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Reading {
  DockConfig* config;
  std::string dir;    // the file's folder, for relative batch paths
  std::string error;  // the first fault
  int line = 0;
};

bool Number(const char* value, int low, int high, int* out) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(value, &end, 10);
  if (errno || end == value || *end || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* r = static_cast<Reading*>(user);
  DockConfig& c = *r->config;
  auto path = [&](const char* v) { return v[0] == '/' || r->dir.empty() ? std::string(v) : r->dir + "/" + v; };
  auto fail = [&](const std::string& why) {
    if (r->error.empty()) r->error = why;
    return 0;
  };
  if (!*value) return fail(std::string("[") + section + "] " + name + " has no value");
  if (strcasecmp(section, "dock") == 0) {
    if (strcasecmp(name, "reports") == 0) {
      c.reports = path(value);
    } else if (strcasecmp(name, "cradles") == 0) {
      c.cradles = value;
    } else if (strcasecmp(name, "concurrent") == 0) {
      if (!Number(value, 1, 64, &c.concurrent)) return fail(std::string("concurrent is not 1 to 64: ") + value);
    } else if (strcasecmp(name, "settle") == 0) {
      if (!Number(value, 0, 60000, &c.settleMs)) return fail(std::string("settle is not 0 to 60000 ms: ") + value);
    } else if (strcasecmp(name, "answer") == 0) {
      if (!Number(value, 1, 3600, &c.answerSeconds)) return fail(std::string("answer is not 1 to 3600 s: ") + value);
    } else if (strcasecmp(name, "allfamilies") == 0) {
      int on = 0;
      if (!Number(value, 0, 1, &on)) return fail(std::string("allfamilies is not 0 or 1: ") + value);
      c.allFamilies = on != 0;
    } else {
      return fail(std::string("unknown key ") + name + " in [dock]");
    }
  } else if (strcasecmp(section, "batches") == 0) {
    if (strcasecmp(name, "default") != 0) return fail(std::string("unknown key ") + name + " in [batches]");
    c.defaultBatch = path(value);
  } else if (strcasecmp(section, "model") == 0) {
    c.byModel[Upper(name)] = path(value);
  } else if (strcasecmp(section, "portable") == 0) {
    c.byPortable[name] = path(value);
  } else {
    return fail(std::string("unknown section [") + section + "]");
  }
  return 1;
}

}  // namespace

bool LoadDockConfig(const std::string& path, const std::string& reportsDefault, DockConfig* config,
                    std::string* error) {
  DockConfig c;
  c.file = path;
  Reading r{&c, "", "", 0};
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) r.dir = path.substr(0, slash == 0 ? 1 : slash);
  const int at = ini_parse(path.c_str(), OnValue, &r);
  if (at < 0) {
    *error = "cannot read the dock configuration " + path + (at == -1 ? ": " + std::string(strerror(errno)) : "");
    return false;
  }
  if (at > 0) {
    *error = path + ":" + std::to_string(at) + ": " + (r.error.empty() ? "not an INI line" : r.error);
    return false;
  }
  if (c.reports.empty()) c.reports = reportsDefault;
  *config = std::move(c);
  return true;
}

std::string PickBatch(const DockConfig& config, const std::string& model, const std::string& portableId,
                      std::string* how) {
  if (!portableId.empty()) {
    auto it = config.byPortable.find(portableId);
    if (it != config.byPortable.end()) {
      *how = "portable " + portableId;
      return it->second;
    }
  }
  auto it = config.byModel.find(Upper(model));
  if (!model.empty() && it != config.byModel.end()) {
    *how = "model " + model;
    return it->second;
  }
  *how = "default";
  return config.defaultBatch;
}

}  // namespace kv
