// The support functions: number texts, search, containers, name splitting,
// statement parameters, name tests, error texts and file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/support.h"
#include "support/tempdir.h"

namespace {

// The tables put the failing input in the message, so a wrong row can be found without a debugger.
TEST(SupportText, NumbersAndSearch) {
  struct {
    long long n;
    const char* text;
  } numbers[] = {{0, "0"},
                 {999, "999"},
                 {1000, "1,000"},
                 {65536, "65,536"},
                 {1048576, "1,048,576"},
                 {-1234567, "-1,234,567"},
                 {-999, "-999"},
                 {123456789012LL, "123,456,789,012"},
                 {LLONG_MIN, "-9,223,372,036,854,775,808"}};
  // LLONG_MIN is the hard row: its magnitude, 9,223,372,036,854,775,808, does not fit in a long
  // long, so plain negation before grouping the digits would overflow.
  for (const auto& c : numbers) EXPECT_EQ(fns(c.n), c.text) << c.n;

  // A whole of 0 gives 0 instead of a division by zero. Fractions are cut, not rounded (2 of 3 is
  // 66), and shares above 100 are kept (15 of 10 is 150). The two rows with the largest 64-bit
  // value rule out a plain part * 100, which would wrap; a result too big for an int stops at
  // INT_MAX.
  struct {
    unsigned long long part, whole;
    int percent;
  } shares[] = {{0, 0, 0},
                {5, 0, 0},
                {0, 10, 0},
                {1, 3, 33},
                {2, 3, 66},
                {10, 10, 100},
                {15, 10, 150},
                {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 100},
                {0xFFFFFFFFFFFFFFFFull, 1, INT_MAX}};
  for (const auto& c : shares) EXPECT_EQ(percentage(c.part, c.whole), c.percent) << c.part << "/" << c.whole;

  const char* options = "Formix (Protocol On), overwrite";
  // These checks compare addresses, not text: the result has to point into the searched string
  // itself. "overwrite" starts at offset 22, after the 20 characters of "Formix (Protocol On)",
  // the comma and the blank.
  EXPECT_EQ(_stristr(options, "formix (protocol on)"), options);
  EXPECT_EQ(_stristr(options, "OVERWRITE"), options + 22);
  EXPECT_EQ(_stristr(options, "Xmodem"), nullptr);
  // An empty search text matches at the start, while a null on either side gives null.
  EXPECT_EQ(_stristr(options, ""), options);
  EXPECT_EQ(_stristr("", "x"), nullptr);
  EXPECT_EQ(_stristr(nullptr, "x"), nullptr);
  EXPECT_EQ(_stristr("abc", nullptr), nullptr);
}

TEST(SupportContainers, SortedArrayAndStacks) {
  CSortStringArray sorted;
  // The order ignores case, and names that differ only in case are both kept. "A.TXT" was added
  // before "a.txt" and stands in front of it; both precede "APP.EXE" because '.' sorts below 'P'.
  for (const char* s : {"ORDERS.DAT", "b.txt", "A.TXT", "a.txt", "Z", "APP.EXE"}) sorted.Add(s);
  std::vector<std::string> order;
  for (int i = 0; i < sorted.GetSize(); ++i) order.push_back(sorted[i]);
  EXPECT_EQ(order, (std::vector<std::string>{"A.TXT", "a.txt", "APP.EXE", "b.txt", "ORDERS.DAT", "Z"}));
  // Add returns the index where the text went in. "B" is a prefix of "b.txt", so it takes that
  // entry's place at 3, behind the three names that start with A.
  EXPECT_EQ(sorted.Add("B"), 3);
  sorted.RemoveAll();
  EXPECT_EQ(sorted.GetSize(), 0);

  // Only the addresses of these variables are used, so they need no values.
  int a, b, c;
  CPtrStack stack;
  EXPECT_EQ(stack.pop(), nullptr);
  stack.push(&a);
  stack.push(&b);
  stack.pushtail(&c);  // behind everything else
  stack.push(&b);
  EXPECT_TRUE(stack.contains(&c));
  // From the top the stack now holds b, b, a, c. One remove takes out both entries for b, which
  // leaves the size at 2 and a as the next to pop.
  stack.remove(&b);
  EXPECT_EQ(stack.size(), 2);
  EXPECT_EQ(stack.pop(), &a);
  EXPECT_EQ(stack.pop(), &c);
  EXPECT_EQ(stack.pop(), nullptr);
  // pushtail alone makes a queue: first in, first out.
  stack.pushtail(&a);
  stack.pushtail(&b);
  EXPECT_EQ(stack.pop(), &a);
  // One entry, b, is still queued here, so the null from the next pop shows that clear dropped it.
  stack.clear();
  EXPECT_EQ(stack.pop(), nullptr);

  CDWordStack words;
  words.push(1);
  words.push(0xFFFFFFFFu);
  EXPECT_EQ(words.pop(), 0xFFFFFFFFu);
  EXPECT_EQ(words.pop(), 1u);
  // An empty stack pops 0, the same as a pushed 0 would give, so a caller that stores zeros cannot
  // use pop's result to detect the end.
  EXPECT_EQ(words.pop(), 0u);
}

TEST(SupportNames, SplittingAtSeparators) {
  struct {
    const char* path;
    char separator;
    const char* title;
    const char* folder;
  } cases[] = {
      {"A::\\DATA\\ORDERS.DAT", '\\', "ORDERS.DAT", "A::\\DATA"},
      {"A::\\", '\\', "", "A::"},
      {"ORDERS.DAT", '\\', "ORDERS.DAT", ""},
      {"/home/me/orders.dat", '\\', "orders.dat", "/home/me"},  // PC paths split at '/'
      {"/orders.dat", '/', "orders.dat", ""},
      {"a,b,c", ',', "c", "a,b"},
      {"a\\b,c", ',', "c", "a\\b"},  // another separator counts alone
      {"", '\\', "", ""},
  };
  for (const auto& c : cases) {
    char buf[260];
    // Both calls share buf, which works because each result is compared before the next call
    // overwrites it. The separator at the split belongs to neither half: "A::\\" gives an empty
    // title and the folder "A::".
    EXPECT_STREQ(GetTitleOfName(c.path, buf, c.separator), c.title) << c.path;
    EXPECT_STREQ(GetPathOfName(c.path, buf, c.separator), c.folder) << c.path;
  }
  // The old text in buf shows that a null name gives an empty string and not what was left there.
  char buf[260] = "junk";
  EXPECT_STREQ(GetTitleOfName(nullptr, buf, '\\'), "");
  EXPECT_EQ(GetTitleOfName("x", nullptr, '\\'), nullptr);

  // Only a dot in the last part of the path counts, with '\\' or '/' ending a folder:
  // "A::\\DIR.1\\X" has no extension. Of several dots the last one decides.
  struct {
    const char* name;
    const char* ext;
  } extensions[] = {{"ORDERS.DAT", "DAT"},    {"A::\\DATA\\X.TXT", "TXT"}, {"A::\\DIR.1\\X", ""}, {"NOEXT", ""},
                    {"archive.tar.gz", "gz"}, {"trailing.", ""},           {"/home/a.b/c", ""},   {"", ""}};
  for (const auto& c : extensions) EXPECT_STREQ(GetExtentionName(c.name, buf), c.ext) << c.name;

  // Fields count from 0, and an empty field between two separators is found, unlike an index past
  // the end. The size includes the NUL, so size 4 cuts "abcdef" to "abc".
  struct {
    const char* text;
    int index;
    int size;
    const char* field;  // null: no such field
  } fields[] = {{"a\tb\tc", 0, 260, "a"},     {"a\tb\tc", 2, 260, "c"}, {"a\t\tc", 1, 260, ""},
                {"a\tb\tc", 3, 260, nullptr}, {"abcdef", 0, 4, "abc"},  {"a\tb", -1, 260, nullptr}};
  for (const auto& c : fields) {
    char* got = GetSubString(c.text, c.index, buf, c.size, '\t');
    if (!c.field) {
      EXPECT_EQ(got, nullptr) << c.text << " " << c.index;
      // A missing field also empties the buffer, so a caller that ignores the null result does not
      // read the previous field.
      EXPECT_STREQ(buf, "");
    } else {
      EXPECT_STREQ(got, c.field) << c.text << " " << c.index;
    }
  }
}

TEST(SupportParams, StatementParameters) {
  // The consumed count covers leading blanks and quotes as well as the text: one blank, two quotes
  // and the 11 characters of "my file.txt" make 14. A slash ends an unquoted name, except in a
  // name that begins with one, which runs to the next blank. Negative results tell a missing
  // parameter (-1) from one that does not fit (-2).
  struct Case {
    const char* text;
    int size;
    int consumed;  // -1: no parameter
    const char* param;
  } cases[] = {
      {" a.txt <> b.txt", 260, 6, "a.txt"},
      {"\ta.txt\r\n", 260, 6, "a.txt"},
      {"a.txt<>b.txt", 260, 5, "a.txt"},
      {"X.DAT/HTLI=3", 260, 5, "X.DAT"},
      {"X.DAT /htli=3", 260, 5, "X.DAT"},
      {"/home/me/a.txt /HTLI=1", 260, 14, "/home/me/a.txt"},  // PC paths keep their slashes
      {" \"my file.txt\" <> x", 260, 14, "my file.txt"},
      {"\"\"", 260, 2, ""},  // an empty parameter in quotes
      {"yes", 260, 3, "yes"},
      {"", 260, -1, ""},
      {"   \t ", 260, -1, ""},
      {"\r\n", 260, -1, ""},
      {"<> b.txt", 260, -1, ""},
      {"\"unterminated", 260, -1, ""},
      {"\"line\nbreak\"", 260, -1, ""},
      {"abcd", 5, 4, "abcd"},         // fits with its NUL
      {"abcde", 5, -2, ""},           // too long: refused, not cut, and not "no parameter"
      {" \"a b c d\" x", 5, -2, ""},  // a quoted one as well
  };
  for (const Case& c : cases) {
    // One byte more than the largest size in the table, so that buf[c.size] is a valid guard byte
    // even for 260.
    char buf[261];
    // The fill makes both later checks meaningful: a NUL inside the size must come from the call,
    // and a guard that is no longer 'Z' was overwritten by it.
    memset(buf, 'Z', sizeof buf);
    int consumed = GetParamString(c.text, buf, c.size);
    EXPECT_EQ(consumed, c.consumed) << "[" << c.text << "]";
    if (c.consumed >= 0) {
      EXPECT_STREQ(buf, c.param) << "[" << c.text << "]";
    }
    // Checked for the failing rows too: the buffer has to hold a terminated string even when no
    // parameter was returned.
    EXPECT_NE(memchr(buf, '\0', static_cast<size_t>(c.size)), nullptr) << "[" << c.text << "]";
    EXPECT_EQ(buf[c.size], 'Z') << "written past the buffer for [" << c.text << "]";
  }
  char buf[8];
  EXPECT_EQ(GetParamString(nullptr, buf, 8), -1);
  EXPECT_EQ(GetParamString("a", nullptr, 8), -1);
  EXPECT_EQ(GetParamString("a", buf, 0), -1);
  // The rest of a statement is read from where the first parameter ended.
  const char* line = "a.txt <> \"b c.txt\" /HTLI=7";
  char first[260], second[260];
  int n = GetParamString(line, first, 260);
  // The assertion must stop the test here, because a negative n would make line + n point before
  // the statement.
  ASSERT_GT(n, 0);
  const char* arrow = strstr(line + n, "<>");
  ASSERT_NE(arrow, nullptr);
  // Adding 2 steps over "<>"; the blank that follows is skipped by GetParamString itself.
  ASSERT_GT(GetParamString(arrow + 2, second, 260), 0);
  EXPECT_STREQ(first, "a.txt");
  EXPECT_STREQ(second, "b c.txt");
}

TEST(SupportNames, NameTests) {
  // Each name runs through six tests, one column each. A name can pass several:
  // "\\DATA\\ORDERS.DAT" is good as a DOS, KV and WinCE name. Allowing wildcards only adds names
  // to the DOS column, and the kv column agrees with the DOS column without wildcards in each row.
  struct Case {
    const char* name;
    int folder, dos, dosWild, kv, wce, win;
  } cases[] = {
      // name                        folder dos wild kv  wce win
      {"ORDERS.DAT", 0, 1, 1, 1, 0, 0},
      {"orders.dat", 0, 1, 1, 1, 0, 0},
      {"A", 0, 1, 1, 1, 0, 0},
      {"12345678.123", 0, 1, 1, 1, 0, 0},
      {"123456789.TXT", 0, 0, 0, 0, 0, 0},  // base too long
      {"ORDERS.DATA", 0, 0, 0, 0, 0, 0},    // extension too long
      {"TRAILING.", 0, 0, 0, 0, 0, 0},
      {".PROFILE", 0, 0, 0, 0, 0, 0},
      {"A.B.C", 0, 0, 0, 0, 0, 0},
      {"MY FILE.TXT", 0, 0, 0, 0, 0, 0},
      {"$KV~1!.(X)", 0, 1, 1, 1, 0, 0},
      {"*.DAT", 0, 0, 1, 0, 0, 0},
      {"ORD?RS.DAT", 0, 0, 1, 0, 0, 0},
      {"\\DATA\\ORDERS.DAT", 0, 1, 1, 1, 1, 0},  // the KV-610's path form
      {"DATA\\ORDERS.DAT", 0, 1, 1, 1, 0, 0},
      {"\\DATA\\", 1, 0, 0, 0, 0, 0},
      {"\\DATA\\\\X.DAT", 0, 0, 0, 0, 0, 0},
      {"\\..\\X.DAT", 0, 0, 0, 0, 0, 0},
      {"A:X.DAT", 0, 0, 0, 0, 0, 0},
      {"A::\\", 1, 0, 0, 0, 0, 0},
      {"\\Program Files\\data file.txt", 0, 0, 0, 0, 1, 0},
      {"\\My Documents\\report.longext", 0, 0, 0, 0, 1, 0},
      {"Program Files\\x.txt", 0, 0, 0, 0, 0, 0},  // not rooted
      {"\\dir\\a:b", 0, 0, 0, 0, 0, 0},
      {"\\dir\\a|b", 0, 0, 0, 0, 0, 0},
      {"\\dir\\..\\x", 0, 0, 0, 0, 0, 0},
      {"\\dir\\x.", 0, 0, 0, 0, 0, 0},
      {"\\dir\\tab\there", 0, 0, 0, 0, 0, 0},
      {"/home/me/orders.dat", 0, 0, 0, 0, 0, 1},
      {"/home/me/in/", 1, 0, 0, 0, 0, 1},
      {"/", 1, 0, 0, 0, 0, 1},
      {"relative/orders.dat", 0, 0, 0, 0, 0, 0},
      {"C:\\IN\\ORDERS.DAT", 0, 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The double negation turns a nonzero result into 1, so the check does not depend on which
    // true value a function returns.
    EXPECT_EQ(!!IsFolderName(c.name), !!c.folder) << c.name;
    EXPECT_EQ(!!IsDOSFileName(c.name, false), !!c.dos) << c.name;
    EXPECT_EQ(!!IsDOSFileName(c.name, true), !!c.dosWild) << c.name;
    EXPECT_EQ(!!IsKVFileName(c.name), !!c.kv) << c.name;
    EXPECT_EQ(!!IsWinCEPathName(c.name), !!c.wce) << c.name;
    EXPECT_EQ(!!IsWindowsPathName(c.name), !!c.win) << c.name;
  }
  // The results are joined with ||, so a single function that accepts null fails the check.
  EXPECT_FALSE(IsFolderName(nullptr) || IsDOSFileName(nullptr, true) || IsKVFileName(nullptr) ||
               IsWinCEPathName(nullptr) || IsWindowsPathName(nullptr));
  // Length limits.
  std::string deep = "\\DIR";
  while (deep.size() < 300) deep += "\\DIR";
  // The loop adds four characters at a time and stops at 300, so the name has 306. Its parts are
  // short and valid by themselves, which leaves the total length as the reason for the refusal.
  EXPECT_FALSE(IsDOSFileName((deep + "\\X.DAT").c_str(), false));
  std::string longPart(256, 'a');
  EXPECT_FALSE(IsWinCEPathName(("\\" + longPart).c_str()));
  // The limit is on the part between backslashes: 255 characters pass and 256 do not.
  EXPECT_TRUE(IsWinCEPathName(("\\" + longPart.substr(0, 255)).c_str()));
}

TEST(SupportErrors, ErrorTexts) {
  // The odd start value makes it visible that the call stored the code it used.
  DWORD used = 12345;
  EXPECT_EQ(GetLastErrorString(ENOENT, &used), strerror(ENOENT));
  EXPECT_EQ(used, static_cast<DWORD>(ENOENT));
  // Code 0 means "take errno", so errno is set directly before the call; another library call in
  // between could change it.
  errno = EACCES;
  EXPECT_EQ(GetLastErrorString(0, &used), strerror(EACCES));
  EXPECT_EQ(used, static_cast<DWORD>(EACCES));
  errno = EIO;
  EXPECT_EQ(GetLastErrorString(0, nullptr), strerror(EIO));
}

// The test framework builds a new fixture object for each test, so each one works with its own
// TempDir.
class SupportFiles : public ::testing::Test {
 protected:
  kvtest::TempDir dir_{"kvfiles"};
};

TEST_F(SupportFiles, AppendFile) {
  std::string src = dir_.Join("src"), dst = dir_.Join("dst");
  std::string data(200000, '\0');
  // Because 7 and 256 have no common factor, the pattern runs through all 256 byte values, NUL
  // included, before it repeats. A copy that stops at a NUL or converts line ends would be caught.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(kvtest::WriteFile(src, data));
  ASSERT_TRUE(kvtest::WriteFile(dst, "head:"));
  EXPECT_TRUE(AppendFile(src.c_str(), dst.c_str()));
  EXPECT_EQ(kvtest::ReadFile(dst), "head:" + data);

  std::string created = dir_.Join("created");
  // A target that does not exist is created, but a missing folder on its path is not, as the
  // failing call further down shows.
  EXPECT_TRUE(AppendFile(src.c_str(), created.c_str()));
  EXPECT_EQ(kvtest::ReadFile(created), data);

  // A file appended to itself doubles once (and does not run forever).
  ASSERT_TRUE(kvtest::WriteFile(src, "abc"));
  EXPECT_TRUE(AppendFile(src.c_str(), src.c_str()));
  EXPECT_EQ(kvtest::ReadFile(src), "abcabc");

  EXPECT_FALSE(AppendFile(dir_.Join("missing").c_str(), dst.c_str()));
  EXPECT_FALSE(AppendFile(dir_.path().c_str(), dst.c_str()));  // a folder is no source
  EXPECT_FALSE(AppendFile(src.c_str(), dir_.Join("no/such/dir").c_str()));
  // The refused sources must leave the target as the first append made it.
  EXPECT_EQ(kvtest::ReadFile(dst), "head:" + data);
}

TEST_F(SupportFiles, ProductFilesAndDeletion) {
  // Neither folder level exists yet, so the product folder can only appear if its parent is made
  // too.
  std::string state = dir_.Join("Home/State");
  const char* old = getenv("KVCOMM_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. That pointer is
  // still tested for null later, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("KVCOMM_HOME", state.c_str(), 1);
  // The variable is put back right after this call, before the checks, so a failure does not leave
  // the test folder set for later tests.
  CString name = GetKVCFileName("$kvcomm.log");
  if (old)
    setenv("KVCOMM_HOME", saved.c_str(), 1);
  else
    unsetenv("KVCOMM_HOME");
  EXPECT_EQ(name, state + "/$kvcomm.log");
  struct stat st;
  EXPECT_EQ(stat(state.c_str(), &st), 0) << "the product folder is created";

  std::string victim = dir_.Join("batch.txt");
  ASSERT_TRUE(kvtest::WriteFile(victim, "x"));
  EXPECT_TRUE(_DeleteFile(victim.c_str(), "KVComm Manager"));
  // stat has to fail now, which proves the file is gone and that the result was not just a claim.
  // A second deletion of the same name then reports failure.
  EXPECT_NE(stat(victim.c_str(), &st), 0);
  EXPECT_FALSE(_DeleteFile(victim.c_str(), "KVComm Manager"));
  EXPECT_FALSE(_DeleteFile(nullptr, nullptr));
}

}  // namespace
