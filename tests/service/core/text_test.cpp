// The shared text helpers: ReplaceAll; json::Compact.
#include "service/core/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "service/json/json.h"

namespace {

namespace text = service::text;
namespace json = service::json;

TEST(ReplaceAll, LeftToRightWithoutRescanning) {
  struct Case {
    const char* s;
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"a\\nb\\n", "\\n", "<br>", "a<br>b<br>"},
      {"aaa", "aa", "b", "ba"},
      {"${a} ${a}", "${a}", "x${a}", "x${a} x${a}"},
      {"abc", "z", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"", "a", "b", ""},
      {"line\nline", "\n", "\n  ", "line\n  line"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::ReplaceAll(c.s, c.from, c.to), c.want) << c.s << " / " << c.from;
}

TEST(JsonCompact, TheJSONTextOrTheKindWhenThereIsNone) {
  EXPECT_EQ(json::Compact(json::Value(json::Object{{"b", 1}, {"a", "x"}})), R"({"a":"x","b":1})");
  EXPECT_EQ(json::Compact(json::Value("<t>")), R"("\u003ct\u003e")");
  EXPECT_EQ(json::Compact(json::Value(std::numeric_limits<double>::quiet_NaN())), "<number>");
  EXPECT_EQ(json::Compact(json::Value(json::Array{json::Value(std::numeric_limits<double>::infinity())})), "<array>");
}

}  // namespace
