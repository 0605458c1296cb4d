// Model catalogue: names, IDs, families, AutoSeek report codes, title lists
// and title identification against the settings store.
#include "base/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvcmu/kvcmu.h"
#include "support/library_env.h"

namespace {

// Ties each ID to its name, its family and the four family predicates. The flags are not just
// copies of the family number: 190 is in family 100 and also WCE810, while 800 has family 0 and is
// still WCE810.
TEST(ModelCatalogueTest, NamesAndFamilies) {
  struct Row {
    int id;
    const char* name;
    int fam;
    bool kv510, kv715, qb250, wce810;
  };
  // The last rows are IDs without a name. 100 and 200 still count as members of their own family,
  // but 300 gets family 0. 151 + 65536 has the same low 16 bits as 151, so an ID cut to 16 bits
  // would wrongly come out as KV-510.
  const Row rows[] = {
      {131, "KV-310", 100, true, false, false, false},       {138, "LX-380", 100, true, false, false, false},
      {141, "KV-410", 100, true, false, false, false},       {143, "KV-430", 100, true, false, false, false},
      {146, "LX-430", 100, true, false, false, false},       {151, "KV-510", 100, true, false, false, false},
      {152, "Power KV-510", 100, true, false, false, false}, {161, "KV-610", 100, true, false, false, false},
      {190, "WinCE", 100, true, false, false, true},         {207, "KV-705", 200, false, true, false, false},
      {208, "KV-715", 200, false, true, false, false},       {250, "NM-250", 300, false, false, true, false},
      {830, "XRM-3300", 100, true, false, false, false},     {831, "XRM-3300G", 100, true, false, false, false},
      {100, "Unknown", 100, true, false, false, false},      {200, "Unknown", 200, false, true, false, false},
      {800, "Unknown", 0, false, false, false, true},        {300, "Unknown", 0, false, false, false, false},
      {0, "Unknown", 0, false, false, false, false},         {203, "Unknown", 0, false, false, false, false},
      {-151, "Unknown", 0, false, false, false, false},      {151 + 65536, "Unknown", 0, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    // The name lookup takes an unsigned ID, so -151 arrives as 4294967145 and must give "Unknown"
    // instead of indexing anything.
    EXPECT_STREQ(GetPortableModelName(static_cast<unsigned>(r.id)), r.name);
    EXPECT_EQ(GetPortableModelFam(r.id), r.fam);
    EXPECT_EQ(IsKV510fam(r.id), r.kv510);
    EXPECT_EQ(IsKV715fam(r.id), r.kv715);
    EXPECT_EQ(IsQB250fam(r.id), r.qb250);
    EXPECT_EQ(IsWCE810fam(r.id), r.wce810);
  }
}

// What the codec, the rules and the hosts read of a model instead of asking
// its family: the framing, the traits, whether a folder is refused before
// anything is sent, and the words of its name rule.
TEST(ModelCatalogueTest, FactsOfModels) {
  constexpr unsigned P = KV_TRAIT_PACKETS, RR = KV_TRAIT_RAM_ROM, F = KV_TRAIT_FOLDERS, DR = KV_TRAIT_DISK_ROOT,
                     FS = KV_TRAIT_FORM_STREAM, X = KV_TRAIT_XMODEM, ND = KV_TRAIT_NO_DIR_COMMAND;
  struct Row {
    int id;
    KvFraming framing;
    unsigned traits;
    bool shortSeek, refusesFolders, pathNames;
  };
  const KvFraming S = KvFraming::kStandard, K = KvFraming::kKV715, N = KvFraming::kNone;
  // Neighbouring rows differ on purpose. 161 alone has the disk root trait, and 208 differs from
  // 207 only by XMODEM. 0 and 203 have neither framing nor traits, yet only 203 refuses folders,
  // so refusal cannot be derived from the traits alone.
  const Row rows[] = {
      {131, S, P | RR, false, true, false},
      {138, S, P | RR, false, true, false},
      {141, S, P | RR, false, true, false},
      {143, S, P | RR, false, true, false},
      {146, S, P | RR, false, true, false},
      {151, S, P | RR, false, true, false},
      {152, S, P | RR, false, true, false},
      {161, S, P | F | DR, false, false, false},
      {190, S, P | F, true, false, true},
      {207, K, FS | ND, false, false, false},
      {208, K, FS | X | ND, false, false, false},
      {250, S, P | RR, false, true, false},
      {830, S, P | RR, false, true, false},
      {831, S, P | RR, false, true, false},
      {100, S, P | RR, false, true, false},
      {200, K, FS | ND, false, false, false},
      {300, S, P, false, true, false},
      {800, S, P | F, true, false, true},
      {0, N, 0, false, false, false},
      {203, N, 0, false, true, false},
      {-151, N, 0, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(ModelFraming(r.id), r.framing);
    // The whole mask is compared, so a trait too many fails as well as a missing one.
    EXPECT_EQ(GetPortableTraits(r.id), r.traits);
    // The short-seek bit is read through ModelTraits because the masks expected from
    // GetPortableTraits for 190 and 800 do not list it.
    EXPECT_EQ((ModelTraits(r.id) & kShortSeekTrait) != 0, r.shortSeek);
    EXPECT_EQ(PortableHasFolders(r.id), (r.traits & F) ? 1 : 0);
    EXPECT_EQ(PortableRefusesFolders(r.id), r.refusesFolders ? 1 : 0);
    // This must stop the test: building a std::string from a null pointer in the next check is
    // undefined.
    ASSERT_NE(GetPortableNameRule(r.id), nullptr);
    // rfind with position 0 can match only at the start, so this asks whether the rule begins with
    // "a path". 161 has folders and still does not use that wording.
    EXPECT_EQ(std::string(GetPortableNameRule(r.id)).rfind("a path", 0) == 0, r.pathNames);
  }
}

// Names match exactly: case, hyphen and surrounding blanks all count. "Unknown" gives 0, so the
// name returned for ID 100 or 200 does not lead back to that ID.
TEST(ModelCatalogueTest, IdsOfNames) {
  const std::pair<const char*, int> rows[] = {
      {"KV-310", 131},       {"LX-380", 138},    {"KV-410", 141}, {"KV-430", 143}, {"LX-430", 146}, {"KV-510", 151},
      {"Power KV-510", 152}, {"KV-610", 161},    {"KV-705", 207}, {"KV-715", 208}, {"WinCE", 190},  {"NM-250", 250},
      {"XRM-3300", 830},     {"XRM-3300G", 831}, {"kv-510", 0},   {"KV-510 ", 0},  {" KV-510", 0},  {"KV510", 0},
      {"POWER KV-510", 0},   {"Unknown", 0},     {"", 0},         {nullptr, 0},
  };
  for (const auto& [name, id] : rows) EXPECT_EQ(GetPortableModelID(name), id) << (name ? name : "(null)");
}

// 9, 33 and 34 are translated to other IDs; the remaining codes come back as they are, including
// 255, which is not turned into 0. 0x97 is 151 in hexadecimal, so those two rows ask the same
// thing.
TEST(ModelCatalogueTest, SeekReportCodes) {
  const std::pair<int, int> rows[] = {{9, 190},   {43, 143},   {46, 146},  {33, 830}, {34, 831},
                                      {151, 151}, {0x97, 151}, {161, 161}, {0, 0},    {255, 255}};
  for (const auto& [report, model] : rows) EXPECT_EQ(TranslateSeekReport(report), model) << report;
}

// The result is the zero-based index of the first TAB-separated fragment that occurs in the title.
// For "KV-510 V3.2" and "KV-410 \tKV-510 \t", fragment 0 is not found and fragment 1 is, giving 1.
// The TAB at the end closes a fragment and does not open an empty one.
TEST(ModelCatalogueTest, TitleListMatching) {
  struct Row {
    const char* title;
    const char* list;
    int index;
  };
  // An empty fragment occurs in every title, even an empty one, so a stray TAB turns a list into a
  // catch-all. An empty list has no fragment and matches nothing; null on either side gives -1.
  const Row rows[] = {
      {"KV-510 V3.2", "KV-410 \tKV-510 \t", 1},
      {"KV-510 V3.2", "KV-510 \tKV-510", 0},
      {"MY KV510 V1", "KV-510 \tKV510 ", 1},  // last fragment without a TAB
      {"KV-5100", "KV-510 \tKV510 \t", -1},   // fragments keep their space
      {"kv-510 v1", "KV-510 \t", -1},         // case-sensitive
      {"anything", "", -1},                   // no fragments
      {"anything", "\tKV-510 \t", 0},         // leading empty fragment
      {"anything", "KV-510 \t\t", 1},         // empty fragment between TABs
      {"", "A\t", -1},
      {"", "\t", 0},
      {nullptr, "A\t", -1},
      {"A", nullptr, -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(MatchTitleList(r.title, r.list), r.index)
        << (r.title ? r.title : "(null)") << " / " << (r.list ? r.list : "(null)");
  }
}

// A version is the number behind a V or v that follows a blank, and the first such number wins.
// "KV-510V2.0" has no blank before its V and gives 0, the same value as a title without a version.
TEST(ModelCatalogueTest, TitleVersions) {
  const std::pair<const char*, float> rows[] = {
      {"KV-510 V2.10", 2.1f}, {"POWER KV-510 v1.05 beta", 1.05f},
      {"KV-610 V3", 3.0f},    {"KV-510", 0.0f},
      {"KV-510 Vx", 0.0f},    {"KV-510V2.0", 0.0f},
      {"A V1.5 V2.5", 1.5f},  {"", 0.0f},
      {" v.5", 0.5f},         {nullptr, 0.0f},
  };
  // Values such as 1.05 have no exact float form, so the comparison allows for rounding.
  for (const auto& [title, version] : rows)
    EXPECT_FLOAT_EQ(ParseTitleVersion(title), version) << (title ? title : "(null)");
}

// Identification reads the title lists of the settings store.
class TitleIdentifyTest : public kvtest::LibraryTest {};

// "POWER KV-510 V1.0" also contains "KV-510 ", so 152 has to be tried before 151. Each function
// knows only its own titles: a KV-715 title gives 0 in the first table, and a KV-510 title gives 0
// in the second.
TEST_F(TitleIdentifyTest, DefaultLists) {
  const std::pair<const char*, int> kv510[] = {
      {"POWER KV-510 V1.0", 152}, {"KV-510 V3.2", 151}, {"KV510 V3.2", 151},     {"KV-5100", 0},
      {"KV-410 V1", 141},         {"KV-610 V2", 161},   {"KV-310 V1", 131},      {"LX380 V1", 138},
      {"Form Caching V2", 138},   {"NM-250 V1", 250},   {"_Vantrel KV-715_", 0}, {"", 0},
  };
  for (const auto& [title, model] : kv510) EXPECT_EQ(IdentifyKV510Title(title), model) << title;
  const std::pair<const char*, int> kv715[] = {
      {"_Vantrel KV-715_ V2", 208}, {"_Vantrel KV-705_", 207}, {"KV-715", 0}, {"KV-510 V3.2", 0}};
  for (const auto& [title, model] : kv715) EXPECT_EQ(IdentifyKV715Title(title), model) << title;
}

TEST_F(TitleIdentifyTest, StoredListsReplaceTheDefaults) {
  ASSERT_NE(theReg, nullptr);
  theReg->WriteString("AutoSeek", "MODELTITLES_KV-510", "TERMINAL X\t");
  EXPECT_EQ(IdentifyKV510Title("TERMINAL X V1"), 151);
  // The stored list is not added to the default one: the usual title now fits no list and gives 0.
  EXPECT_EQ(IdentifyKV510Title("KV-510 V3.2"), 0);
  // A list beginning with a TAB matches every title, in list order.
  theReg->WriteString("AutoSeek", "MODELTITLES_KV-610", "\tKV-610 ");
  // The list of 152 comes before that of 161, so this title is taken before the catch-all is
  // reached.
  EXPECT_EQ(IdentifyKV510Title("POWER KV-510 V1"), 152);
  EXPECT_EQ(IdentifyKV510Title("SOMETHING"), 161);
  theReg->WriteString("AutoSeek", "MODELTITLES_KV-705", "CUSTOM 705\t");
  EXPECT_EQ(IdentifyKV715Title("CUSTOM 705"), 207);
}

// The selected title is tried before the model lists and by both functions, so IdentifyKV715Title
// can return 161 or 830 here. When it does not apply, the KV510 side falls back to its lists and
// the KV715 side finds nothing.
TEST_F(TitleIdentifyTest, SelectedPortableTitle) {
  ASSERT_NE(theReg, nullptr);
  struct Case {
    const char* what;
    const char* list;
    const char* model;
    const char* title;
    int kv510;
    int kv715;
  };
  const Case cases[] = {
      {"matches", "ACME TERM\t", "KV-610", "ACME TERM V1", 161, 161},
      {"wins over the lists", "KV-510 \t", "XRM-3300", "KV-510 V3.2", 830, 830},
      {"model not in the catalogue", "KV-510 \t", "Unknown", "KV-510 V3.2", 151, 0},
      {"model empty", "ACME\t", "", "ACME KV-410 V1", 141, 0},
      {"empty list never matches", "", "KV-610", "KV-510 V3.2", 151, 0},
      {"no match", "ACME\t", "KV-610", "KV-510 V3.2", 151, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both values are rewritten for each case, so none is left over from the case before.
    theReg->WriteString("Settings", "SELECTPORTABLE_TITLE", c.list);
    theReg->WriteString("Settings", "SELECTPORTABLE_TITLEMODEL", c.model);
    EXPECT_EQ(IdentifyKV510Title(c.title), c.kv510);
    EXPECT_EQ(IdentifyKV715Title(c.title), c.kv715);
  }
}

}  // namespace
