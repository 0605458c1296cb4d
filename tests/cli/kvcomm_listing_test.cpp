// kvcomm's listing records and its text: one record shape for every
// family, UTF-8 kept on a terminal and in JSON, other bytes shown as \xNN.
#include <nlohmann/json.hpp>

#include "kvcomm_fixture.h"

namespace kvcli {
namespace {

using nlohmann::json;

// The JSON lines of a run, parsed (a line that is not JSON fails the test).
std::vector<json> Parsed(const Result& r) {
  std::vector<json> lines;
  for (const std::string& line : Lines(r.out)) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    lines.push_back(j);
  }
  return lines;
}

std::vector<json> Entries(const Result& r) {
  std::vector<json> entries;
  for (const json& j : Parsed(r))
    if (j.value("event", "") == "entry") entries.push_back(j);
  return entries;
}

const json* Named(const std::vector<json>& entries, const std::string& name) {
  for (const json& e : entries)
    if (e.value("name", "") == name) return &e;
  return nullptr;
}

class KvcommListingTest : public KvcommTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Result Dir(const std::string& model, const std::vector<std::string>& args) {
    kvsim::Config cfg = Config();
    cfg.model = model;
    if (model == "KV-610") cfg.disks = {{'A', "RAM,10,20,30,40"}};
    StartSim(cfg);
    EXPECT_EQ(Kv({"settings", "set", "AutoSeek\\COM1", "PORTABLE_MODEL", model}).status, 0);
    return Kv(args);
  }
};

// A script reads the same fields of a KV-510, a KV-610 and a WinCE
// listing without knowing the family: name, path, size as a number, time
// where the family tells it, file or folder.
TEST_P(KvcommListingTest, DirJsonGivesOneRecordShape) {
  const std::string model = GetParam();
  if (model != "KV-510") fs::create_directories(disk_ + "/DATA");
  const Result r = Dir(model, {"--json", "dir"});
  ASSERT_EQ(r.status, 0) << Show(r);
  const std::vector<json> entries = Entries(r);
  for (const json& e : entries) {
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e["name"].is_string());
    ASSERT_TRUE(e["type"].is_string());
    ASSERT_TRUE(e["dir"].is_boolean());
    ASSERT_TRUE(e["columns"].is_array());
    if (e.contains("size")) {
      EXPECT_TRUE(e["size"].is_number_unsigned());
    }
    if (e["type"] != "disk") {
      const std::string path = e["path"];
      EXPECT_EQ(path, "A::\\" + e["name"].get<std::string>() + (e["dir"] ? "\\" : ""));
    }
  }
  const json* hello = Named(entries, "HELLO.TXT");
  const json* main = Named(entries, "MAIN.EXE");
  ASSERT_TRUE(hello && main) << r.out;
  EXPECT_EQ((*hello)["size"], 16);
  EXPECT_EQ((*main)["size"], 700);
  EXPECT_EQ((*hello)["type"], "file");
  EXPECT_EQ((*hello)["dir"], false);
  if (model == "KV-510") {
    EXPECT_EQ((*hello)["disk"], "RAM");
    EXPECT_FALSE(hello->contains("time")) << "a KV-510 tells no time";
  } else {
    // YYYY-MM-DDThh:mm, from the portable's "YYYY/MM/DD hh:mm".
    const std::string time = (*hello)["time"];
    ASSERT_EQ(time.size(), 16u) << time;
    EXPECT_EQ(time[4], '-');
    EXPECT_EQ(time[10], 'T');
    const json* data = Named(entries, "DATA");
    ASSERT_TRUE(data) << r.out;
    EXPECT_EQ((*data)["type"], "dir");
    EXPECT_EQ((*data)["path"], "A::\\DATA\\");
  }
  if (model == "KV-610") {
    // The root lists the disks and the files of the current disk.
    const json* disk = Named(entries, "A");
    ASSERT_TRUE(disk) << r.out;
    EXPECT_EQ((*disk)["type"], "disk");
  }
  // The listing's summary ends the records.
  const std::vector<json> all = Parsed(r);
  ASSERT_GE(all.size(), 2u);
  const json& listing = all[all.size() - 2];
  EXPECT_EQ(listing["event"], "listing");
  EXPECT_EQ(listing["files"], 2);
  // No family's own listing notifications without -v.
  for (const json& j : all) {
    const std::string event = j["event"];
    EXPECT_NE(event.rfind("dir_", 0), 0u) << j.dump();
  }
}

// Plain dir shows the same fields under a header.
TEST_P(KvcommListingTest, DirTextHasAHeaderAndTheSameFields) {
  const std::string model = GetParam();
  const Result r = Dir(model, {"dir"});
  ASSERT_EQ(r.status, 0) << Show(r);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "Directory of A::\\");
  EXPECT_EQ(lines[1].rfind("  NAME ", 0), 0u) << r.out;
  EXPECT_NE(lines[1].find("SIZE"), std::string::npos) << r.out;
  EXPECT_NE(lines[1].find("TYPE"), std::string::npos) << r.out;
  EXPECT_EQ(lines[1].find("TIME") != std::string::npos, model != "KV-510") << r.out;
  // The sizes end under the end of SIZE.
  const size_t sizeEnd = lines[1].find("SIZE") + 4;
  bool seen = false;
  for (const std::string& l : lines)
    if (l.find("MAIN.EXE") != std::string::npos) {
      seen = true;
      EXPECT_EQ(l.substr(sizeEnd - 3, 3), "700") << r.out;
    }
  EXPECT_TRUE(seen) << r.out;
}

// A folder that is not there is named and fails, also one in the root of
// a KV-610 (whose root lists disks, not folders); a KV-510 has none.
TEST_P(KvcommListingTest, AMissingFolderIsNamed) {
  const std::string model = GetParam();
  fs::create_directories(disk_ + "/DATA");
  const Result r = Dir(model, {"dir", "NOPE"});
  if (model == "KV-510") {
    EXPECT_EQ(r.status, 2) << Show(r);
    EXPECT_EQ(r.err, "kvcomm: A::\\NOPE\\: a KV-510 has no folders (its files are all in A::\\)\n") << Show(r);
    return;
  }
  EXPECT_EQ(r.status, 1) << Show(r);
  EXPECT_EQ(r.err, "kvcomm: A::\\NOPE\\: no such folder on the portable\n") << Show(r);
  const Result there = Kv({"--json", "dir", "DATA"});
  EXPECT_EQ(there.status, 0) << Show(there);
}

INSTANTIATE_TEST_SUITE_P(Families, KvcommListingTest, ::testing::Values("KV-510", "KV-610", "WinCE"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c; ++c)
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// UTF-8 names and titles come out as they are, on a terminal and in JSON;
// a byte that is not UTF-8 (a name in another code page) shows as \xNN,
// and a C1 control character is escaped on the terminal.
TEST_F(KvcommTest, Utf8IsKeptAndOtherBytesAreShownAsHex) {
  kvtest::WriteFile(disk_ + "/\xd1\x86\xd0\xb5\xd0\xbd\xd1\x8b.dat", "12345");  // "цены.dat"
  kvtest::WriteFile(disk_ + "/caf\xe9.dat", "1");                               // Latin-1 "café.dat"
  kvsim::Config cfg = Config();
  cfg.model = "WinCE";
  cfg.title = "WinCE Caf\xc3\xa9 \xe2\x82\xac\xc2\x85";  // "WinCE Café €" and U+0085
  StartSim(cfg);
  ASSERT_EQ(Kv({"settings", "set", "AutoSeek\\COM1", "PORTABLE_MODEL", "WinCE"}).status, 0);
  ASSERT_EQ(Kv({"settings", "set", "AutoSeek\\COM1", "AUTODETECTPORTABLE", "1"}).status, 0);

  const Result tty = RunOnTerminal(With({"dir"}), home_, "", "");
  ASSERT_EQ(tty.status, 0) << Show(tty);
  EXPECT_NE(tty.out.find("  \xd1\x86\xd0\xb5\xd0\xbd\xd1\x8b.dat        5  "), std::string::npos)
      << "the UTF-8 name, aligned by its characters:\n"
      << tty.out;
  EXPECT_NE(tty.out.find("  caf\\xe9.dat     1  "), std::string::npos) << tty.out;
  EXPECT_EQ(tty.out.find("caf\xe9"), std::string::npos) << tty.out;

  const Result seek = RunOnTerminal(With({"seek"}), home_, "", "");
  ASSERT_EQ(seek.status, 0) << Show(seek);
  EXPECT_NE(seek.out.find("Title:      WinCE Caf\xc3\xa9 \xe2\x82\xac\\xc2\\x85"), std::string::npos) << seek.out;

  const Result j = Kv({"--json", "dir"});
  ASSERT_EQ(j.status, 0) << Show(j);
  EXPECT_NE(j.out.find("\"name\":\"\xd1\x86\xd0\xb5\xd0\xbd\xd1\x8b.dat\""), std::string::npos) << j.out;
  const std::vector<json> entries = Entries(j);
  EXPECT_TRUE(Named(entries, "\xd1\x86\xd0\xb5\xd0\xbd\xd1\x8b.dat")) << j.out;
  EXPECT_TRUE(Named(entries, "caf\\xe9.dat")) << j.out;
  const Result js = Kv({"--json", "seek"});
  ASSERT_EQ(js.status, 0) << Show(js);
  bool titled = false;
  for (const json& line : Parsed(js))
    if (line["event"] == "portable") {
      titled = true;
      EXPECT_EQ(line["title"], "WinCE Caf\xc3\xa9 \xe2\x82\xac\xc2\x85");
    }
  EXPECT_TRUE(titled) << js.out;
}

// A KV-610 that falls silent part way through a folder's listing: kvcomm
// says the listing failed for the time-out, exits 1 and gives no record and
// no listing summary, so that no script takes the part for the folder.
TEST_F(KvcommTest, ListingCutShortFailsWithoutRecords) {
  kvsim::Config cfg = Config();
  cfg.model = "KV-610";
  cfg.disks = {{'A', "RAM,10,20,30,40"}};
  cfg.dir_chunk = 32;  // one record per reply
  fs::create_directories(disk_ + "/DATA");
  for (const char* name : {"A.DAT", "B.DAT", "C.DAT"}) kvtest::WriteFile(disk_ + "/DATA/" + name, "12345");
  StartSim(cfg);
  ASSERT_EQ(Kv({"settings", "set", "AutoSeek\\COM1", "PORTABLE_MODEL", "KV-610"}).status, 0);
  const uint64_t start = sim_->GetCounters().frames_in;
  const Result whole = Kv({"--json", "dir", "A::\\DATA\\"});
  ASSERT_EQ(whole.status, 0) << Show(whole);
  ASSERT_EQ(Entries(whole).size(), 3u) << whole.out;
  // The same run again, its last two requests unanswered.
  const uint64_t frames = sim_->GetCounters().frames_in;
  cfg.faults.silent_after = static_cast<int>(frames + (frames - start) - 2);
  sim_->SetConfig(cfg);

  const Result cut = Kv({"--json", "dir", "A::\\DATA\\"});
  EXPECT_EQ(cut.status, 1) << Show(cut);
  bool failed = false;
  for (const json& j : Parsed(cut)) {
    const std::string event = j.value("event", "");
    EXPECT_NE(event, "entry") << j.dump();
    EXPECT_NE(event, "listing") << j.dump();
    if (event == "result") {
      failed = true;
      EXPECT_EQ(j["ok"], false);
      EXPECT_EQ(j["outcome"]["end"], "failed") << j.dump();
      EXPECT_EQ(j["outcome"]["reason"], "time-out") << j.dump();
    }
  }
  EXPECT_TRUE(failed) << cut.out;
}

}  // namespace
}  // namespace kvcli
