// JSON texts in tests, read and written with the service's codec. A text
// that does not parse fails the current test (and yields null); a value that
// cannot be written reads as the codec's error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "service/json/json.h"

namespace testsupport {

inline service::json::Value ParseJson(std::string_view text) {
  service::json::Value v;
  auto err = service::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Text() << " in " << text;
  return v;
}

inline std::string JsonText(const service::json::Value& v) {
  auto r = service::json::Marshal(v);
  return r.err ? r.err.Text() : r.value;
}

}  // namespace testsupport
