// Names of parameterised test cases from the `title` of their case struct:
//   INSTANTIATE_TEST_SUITE_P(Rows, MyTest, ::testing::ValuesIn(kRows), kvtest::CaseTitle());
// or from the way the parameter prints (its PrintTo), for cases whose printed
// form already tells them apart:
//   INSTANTIATE_TEST_SUITE_P(Rates, MyTest, ::testing::Values(9600, 19200), kvtest::PrintedName());
#pragma once

#include <gtest/gtest.h>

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

// The printed parameter with every run of other characters than letters and
// digits turned into one '_' ("500 ms, from" -> "500_ms_from").
struct PrintedName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string name;
    for (char c : ::testing::PrintToString(info.param)) {
      if (std::isalnum(static_cast<unsigned char>(c)))
        name += c;
      else if (!name.empty() && name.back() != '_')
        name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
  }
};

}  // namespace kvtest
