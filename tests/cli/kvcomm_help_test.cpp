// The program's help for people who mistype: a suggestion for a command
// that nearly matches, and a bash completion that needs bash alone.
#include "kvcomm_fixture.h"

namespace kvcli {
namespace {

TEST_F(KvcommTest, AMistypedCommandGetsASuggestion) {
  const struct {
    const char* typed;
    const char* hint;
  } cases[] = {
      {"dwnload", "kvcomm: did you mean 'kvcomm download'?\n"},
      {"uplaod", "kvcomm: did you mean 'kvcomm upload'?\n"},
      {"dri", "kvcomm: did you mean 'kvcomm dir'?\n"},
      {"settngs", "kvcomm: did you mean 'kvcomm settings'?\n"},
      {"sett", "kvcomm: did you mean one of these? settime, settings\n"},
      {"frobnicate", "kvcomm: try 'kvcomm --help'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const Result r = Kv({c.typed});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("kvcomm: unknown command ") + c.typed + "\n" + c.hint);
  }
}

// What the completion offers for the words typed so far (the last one is
// the word under the cursor), in a bash started without any start files
// and so without the bash-completion package.
std::string Complete(const std::string& script, const std::string& folder, const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  const std::string command = "cd '" + folder + "' && bash --norc --noprofile -c \"source '" + script +
                              "'; COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                              "; _kvcomm; printf '%s ' \\\"\\${COMPREPLY[@]}\\\"\"";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(KvcommTest, BashCompletionWorksWithBashAlone) {
  const std::string script = std::string(KVCOMM_SOURCE_DIR) + "/kvcomm.bash-completion";
  const std::string folder = dir_.Join("work");
  fs::create_directories(folder + "/homes/one");
  const struct {
    std::vector<std::string> words;
    std::string offered;
  } cases[] = {
      {{"kvcomm", "us"}, "usb "},
      {{"kvcomm", "bat"}, "batch "},
      {{"kvcomm", "usb", ""}, "list watch "},
      {{"kvcomm", "-q", "settings", "un"}, "unset "},
      {{"kvcomm", "--ho"}, "--home= "},
      {{"kvcomm", "--home=homes/o"}, "--home=homes/one "},
      {{"kvcomm", "--home", "=", "homes/o"}, "homes/one "},  // bash split the word at "="
      {{"kvcomm", "--home", "homes/o"}, "homes/one "},
      {{"kvcomm", "--home=homes/one", "dow"}, "download "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(Complete(script, folder, c.words), c.offered);
  }
}

}  // namespace
}  // namespace kvcli
