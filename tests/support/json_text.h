// JSON texts in tests, read with the service's codec. A text that does not
// parse fails the current test (and yields null).
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "service/json/json.h"

namespace testsupport {

inline service::json::Value ParseJson(std::string_view text) {
  service::json::Value v;
  auto err = service::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Text() << " in " << text;
  return v;
}

}  // namespace testsupport
