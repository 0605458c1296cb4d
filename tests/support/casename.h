// Names of parameterised test cases from the `title` of their case struct:
//   INSTANTIATE_TEST_SUITE_P(Rows, MyTest, ::testing::ValuesIn(kRows), kvtest::CaseTitle());
#pragma once

#include <cctype>
#include <string>

namespace kvtest {

struct CaseTitle {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string name;
    for (const char* p = info.param.title; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
  }
};

}  // namespace kvtest
