// A dock's configuration file: whether a cradle's portable is sought in
// every family, and how a wrong value is told.
#include <gtest/gtest.h>

#include <string>

#include "dock/config.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

struct AllFamiliesCase {
  const char* dockLines;  // the [dock] section's lines
  bool loads;
  bool allFamilies;   // when it loads
  const char* error;  // when it does not: the line after "FILE:"
};

class DockConfigAllFamilies : public ::testing::TestWithParam<AllFamiliesCase> {};

TEST_P(DockConfigAllFamilies, ReadsTheKey) {
  const AllFamiliesCase& c = GetParam();
  TempDir dir("kvdockcfg");
  const std::string file = dir.Join("dock.ini");
  ASSERT_TRUE(WriteFile(file, std::string("[dock]\nconcurrent = 2\n") + c.dockLines + "[batches]\ndefault = d.bat\n"));
  kv::DockConfig config;
  config.allFamilies = !c.allFamilies;  // what a load must overwrite
  std::string error;
  ASSERT_EQ(c.loads, kv::LoadDockConfig(file, dir.Join("reports"), &config, &error)) << error;
  if (c.loads) {
    EXPECT_EQ(c.allFamilies, config.allFamilies);
    EXPECT_EQ(dir.Join("d.bat"), config.defaultBatch);
  } else {
    EXPECT_EQ(file + ":" + c.error, error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, DockConfigAllFamilies,
    ::testing::Values(AllFamiliesCase{"", true, true, ""},  // a dock serves whatever is put in
                      AllFamiliesCase{"allfamilies = 0\n", true, false, ""},
                      AllFamiliesCase{"AllFamilies = 1\n", true, true, ""},
                      AllFamiliesCase{"allfamilies = 2\n", false, false, "3: allfamilies is not 0 or 1: 2"},
                      AllFamiliesCase{"allfamilies = yes\n", false, false, "3: allfamilies is not 0 or 1: yes"},
                      AllFamiliesCase{"allfamilies =\n", false, false, "3: [dock] allfamilies has no value"}));

}  // namespace
}  // namespace kvtest
