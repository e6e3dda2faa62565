// The name gtest gives a case of a parameterised suite whose cases carry a
// `name` text: that text with every character other than an ASCII letter or
// digit written as '_'.
//   INSTANTIATE_TEST_SUITE_P(Values, SomeTest, ::testing::ValuesIn(kCases), testsupport::CaseName());
//
// Header only.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testsupport {

struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) {
      name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
  }
};

}  // namespace testsupport
