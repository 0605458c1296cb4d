// CheckBatchFile: the batch interpreter reads a whole file with nothing
// done, and names every unknown statement and bad parameter with its line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvcmu/kvcmu.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

// Runs CheckBatchFile on small batch files and compares the problems it reports with the expected
// lines and messages. Check collects what the callback delivers into a vector of these records, in
// the order of delivery, and hands the return value back through a pointer. That value is the
// number of problems, 0 for a good file and -1 when there is no file to check.
struct Problem {
  int line;
  std::string statement, error;
};

std::vector<Problem> Check(const std::string& file, int* result) {
  std::vector<Problem> problems;
  *result = CheckBatchFile(
      file.c_str(), nullptr,
      [](int line, const char* statement, const char* error, void* user) {
        // The lambda captures nothing, so the vector reaches it through the user pointer.
        static_cast<std::vector<Problem>*>(user)->push_back({line, statement, error});
      },
      &problems);
  return problems;
}

TEST(BatchCheck, NamesEveryProblemWithItsLineAndDoesNothing) {
  TempDir dir("batch-check");
  const std::string file = dir.Join("shift.bat");
  WriteFile(file,
            "; the shift's end\n"
            "DIRECTION: upload\n"
            "FILE: ORDERS.DAT <> orders.dat\n"
            "FILZ: X.DAT\n"
            "DIRECTION: sideways\n"
            "FILE(OVERWRITE: Y.DAT\n"
            "FASTSPEED: maybe\n"
            "FILE: " +
                std::string(300, 'L') +
                "\n"
                "SETTIME\n"
                "FASTSPEED: yes\n"
                "DELETE: ORDERS.DAT\n");
  int result = 0;
  const std::vector<Problem> p = Check(file, &result);
  EXPECT_EQ(result, 5);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].line, 4);
  EXPECT_EQ(p[0].statement, "FILZ: X.DAT");
  EXPECT_EQ(p[0].error, "Unknown command: 'FILZ: X.DAT'");
  EXPECT_EQ(p[1].line, 5);
  EXPECT_EQ(p[1].error, "Invalid parameter: 'DIRECTION: sideways'");
  EXPECT_EQ(p[2].line, 6);
  EXPECT_EQ(p[2].error, "Unknown command: 'FILE(OVERWRITE: Y.DAT'");
  EXPECT_EQ(p[3].line, 7);
  EXPECT_EQ(p[4].line, 8);
  EXPECT_NE(p[4].error.find("Name too long in line 8"), std::string::npos) << p[4].error;
  // Nothing was fetched.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("orders.dat")));
}

TEST(BatchCheck, AGoodFileHasNoProblemsAndAMissingOneCannotBeChecked) {
  TempDir dir("batch-check");
  const std::string file = dir.Join("ok.bat");
  WriteFile(file, "DIRECTION: download\nDESTDIR: A::\\DATA\\\nFILE(OVERWRITE): prices.dat <> PRICES.DAT\nECHO: done\n");
  // Starts at a value that neither call is expected to return, so the 0 below must really have
  // been written.
  int result = -2;
  EXPECT_TRUE(Check(file, &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Check(dir.Join("none.bat"), &result).empty());
  EXPECT_EQ(result, -1);
  EXPECT_EQ(CheckBatchFile(nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace kvtest
