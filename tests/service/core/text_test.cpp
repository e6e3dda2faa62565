// The shared text helpers: Go's %q quoting, ReplaceAll and EqualFold; json::Compact.
#include "service/core/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "service/json/json.h"

namespace {

namespace text = service::text;
namespace json = service::json;

TEST(GoQuoted, EscapesAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"config", R"("config")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0\x1f\x7f", 6), R"("nul\x00\x1f\x7f")"},
      {"中文 é", "\"中文 é\""},  // printable non-ASCII stays
      {"bad\xff", R"("bad\xff")"},                // not UTF-8
      {"\xe4\xb8", R"("\xe4\xb8")"},              // a cut sequence, byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},              // over-long form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // a surrogate
      {"c1\xc2\x85", R"("c1\u0085")"},            // C1 control
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},       // first printable after C1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::GoQuoted(c.in), c.want) << c.in;
    // The appending form must keep what the target already holds.
    std::string appended = "x=";
    text::AppendGoQuoted(appended, c.in);
    EXPECT_EQ(appended, "x=" + c.want) << c.in;
  }
}

// In "aaa" the match at 0 uses up two characters and the search goes on at 2, which gives "ba". An
// empty `from` matches nothing and leaves the text alone.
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

// In UTF-8 the two umlauts are C3 84 and C3 A4, which differ by 0x20 just as ASCII cases do, so
// folding must check for a letter first.
TEST(EqualFold, IgnoresTheCaseOfASCIILettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"CLUSTER", "cluster", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"Ä", "ä", false},  // not ASCII: compared as bytes
      {"a-b", "a_b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(JsonCompact, TheJSONTextOrTheKindWhenThereIsNone) {
  EXPECT_EQ(json::Compact(json::Value(json::Object{{"b", 1}, {"a", "x"}})), R"({"a":"x","b":1})");
  EXPECT_EQ(json::Compact(json::Value("<t>")), R"("\u003ct\u003e")");
  EXPECT_EQ(json::Compact(json::Value(std::numeric_limits<double>::quiet_NaN())), "<number>");
  // The kind named is that of the whole value, so an infinity inside a list gives "<array>".
  EXPECT_EQ(json::Compact(json::Value(json::Array{json::Value(std::numeric_limits<double>::infinity())})), "<array>");
}

}  // namespace
