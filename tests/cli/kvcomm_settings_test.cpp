// kvcomm settings: keys and types checked against the library's table,
// negative numbers, unset, and list with each value's origin.
#include <nlohmann/json.hpp>

#include "kvcomm_fixture.h"

namespace kvcli {
namespace {

const std::string kPort = "Protocol\\Multipoint\\COM1";
const std::string kMedium = "Protocol\\Multipoint\\COM";

TEST_F(KvcommTest, SettingsSetChecksKeysAndTypes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a fragment of standard error ("" : none expected)
  };
  const Case cases[] = {
      {{"settings", "set", kPort, "TIMING_RETRY", "abc"}, 2, "TIMING_RETRY takes a whole number: abc"},
      {{"settings", "set", kPort, "TIMING_RETRY", "12abc"}, 2, "takes a whole number"},
      {{"settings", "set", kPort, "TIMING_RETRI", "5"}, 2, "unknown setting: " + kPort + " TIMING_RETRI"},
      {{"settings", "set", "AutoSeek\\COM1", "PORTABLE_BAUD", "fast"}, 2, "takes a whole number"},
      {{"settings", "set", "Nowhere", "X", "1"}, 2, "the library reads no such section"},
      {{"settings", "set", "AutoSeek\\COM1", "COMMDCB", "00"}, 2, "binary"},
      {{"settings", "set", kPort, "TIMING_RETRY", "-5"}, 0, ""},
      {{"settings", "set", kMedium, "TIMING_CONTROLBYTE", "0"}, 0, ""},
      {{"settings", "set", "AutoSeek\\USB3", "PORTABLE_MODEL", "KV-610"}, 0, ""},
      {{"settings", "set", "AutoSeek", "MODELTITLES_KV-999", "KV-999 \t"}, 0, ""},
      {{"settings", "set", "Settings\\Host", "ANYTHING", "x"}, 0, ""},  // the host's own section
      {{"--force", "settings", "set", "Nowhere", "X", "1"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = Kv(c.args);
    EXPECT_EQ(r.status, c.status) << Show(r);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << Show(r);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << Show(r);
    }
  }
  // What was refused was not stored; the negative number reads back.
  EXPECT_EQ(Kv({"settings", "get", "AutoSeek\\COM1", "PORTABLE_BAUD"}).out, "9600\n");
  EXPECT_EQ(Kv({"settings", "get", kPort, "TIMING_RETRY"}).out, "-5\n");
  EXPECT_EQ(Kv({"settings", "get", kPort, "TIMING_RETRI"}).status, 1);
  EXPECT_EQ(Kv({"settings", "get", "Nowhere", "X"}).out, "1\n");
}

TEST_F(KvcommTest, SettingsListShowsEveryKeyWithItsOrigin) {
  ASSERT_EQ(Kv({"settings", "set", kMedium, "TIMING_CONTROLBYTE", "7"}).status, 0);
  ASSERT_EQ(Kv({"settings", "unset", kPort, "TIMING_RETRY"}).status, 0);  // the template store sets it
  const Result r = Kv({"--json", "settings", "list"});
  ASSERT_EQ(r.status, 0) << Show(r);
  std::map<std::string, nlohmann::json> byKey;
  for (const std::string& line : Lines(r.out)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j["event"] == "setting") byKey[j["section"].get<std::string>() + " " + j["key"].get<std::string>()] = j;
  }
  const nlohmann::json& control = byKey[kPort + " TIMING_CONTROLBYTE"];
  EXPECT_EQ(control["value"], 7);  // an integer setting is a JSON number
  EXPECT_EQ(control["origin"], "medium");
  const nlohmann::json& wakeup = byKey[kPort + " TIMING_WAKEUP"];
  EXPECT_EQ(wakeup["value"], 50);  // the template store's
  EXPECT_EQ(wakeup["origin"], "port");
  const nlohmann::json& retry = byKey[kPort + " TIMING_RETRY"];
  EXPECT_EQ(retry["value"], 100);
  EXPECT_EQ(retry["origin"], "default");
  EXPECT_TRUE(byKey[kPort + " TIMING_ADAPTIVE"]["value"].is_string());  // a default told in words
  const Result get = Kv({"--json", "settings", "get", kPort, "TIMING_WAKEUP"});
  ASSERT_EQ(get.status, 0) << Show(get);
  EXPECT_EQ(nlohmann::json::parse(Lines(get.out).at(0))["value"], 50);
  // Unset makes the default hold again; unsetting what is not set says so.
  ASSERT_EQ(Kv({"settings", "unset", kMedium, "TIMING_CONTROLBYTE"}).status, 0);
  const Result again = Kv({"settings", "unset", kMedium, "TIMING_CONTROLBYTE"});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("was not set"), std::string::npos) << Show(again);
  const Result text = Kv({"settings", "list"});
  EXPECT_NE(text.out.find("  TIMING_CONTROLBYTE           = 100   (default)\n"), std::string::npos) << text.out;
  EXPECT_EQ(Kv({"settings", "unset", kPort, "NO_SUCH_KEY"}).status, 2);
}

}  // namespace
}  // namespace kvcli
