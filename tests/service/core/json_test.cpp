/*
 * Pins down the JSON library in both directions: Values written as text, text read into Values,
 * structs filled and written, and object identifiers. M and U wrap Marshal and Unmarshal so that a
 * case fits in one expression, and they record a test failure when an error comes back. Structs
 * take part through a Fields member template that names their members to a visitor; Inner and
 * Outer serve the record, lenient and copy tests. Expected texts are compared byte for byte, so a
 * change in key order, escaping or number form shows up here. The tests share types and helpers
 * but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "service/json/json.h"

namespace json = service::json;
using json::Value;

namespace {

// EXPECT is used because gtest's ASSERT macros return without a value and so don't compile in a
// function that returns one. After an error the caller therefore still gets r.value, and its own
// comparison will usually fail as well.
std::string M(const Value& v) {
  auto r = json::Marshal(v);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}

// As with M, a failed parse is recorded and the test goes on, here with whatever v holds. The
// input is put into the message because the failure is reported at this line and not at the
// caller's.
Value U(std::string_view text) {
  Value v;
  auto err = json::Unmarshal(text, v);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return v;
}

TEST(JsonEncode, MapKeysInAscendingByteOrderRecordsInDeclarationOrder) {
  json::Object o;
  o.Set("b", 1);
  o.Set("a", 2);
  o.Set("#project", "p1");
  // Byte order puts "#" (0x23) before "a" (0x61), so "#project" leads although it was set last.
  EXPECT_EQ(M(Value(o)), R"({"#project":"p1","a":2,"b":1})");
  o.SetRecord(true);
  EXPECT_EQ(M(Value(o)), R"({"b":1,"a":2,"#project":"p1"})");
}

TEST(JsonEncode, HtmlCharactersAndControlCharactersEscaped) {
  EXPECT_EQ(M(Value("a<b>&c")), R"("a\u003cb\u003e\u0026c")");
  EXPECT_EQ(M(Value(std::string("q\"\\\n\t\x01", 6))), R"("q\"\\\n\t\u0001")");
  EXPECT_EQ(M(Value("温度")), "\"温度\"");
  // These bytes are valid UTF-8 for U+2028, the line separator. It is escaped all the same, unlike
  // the Chinese text above, which passes through as it is.
  EXPECT_EQ(M(Value("\xe2\x80\xa8")), R"("\u2028")");
  EXPECT_EQ(M(Value("\xff")), R"("\ufffd")");
}

// Three-byte sequences are checked in full wherever the lead byte alone does
// not make them valid, and at the end of the text.
TEST(JsonEncode, MultiByteSequencesValidOrReplacedByteForByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},    // CJK
      {"\xe1\x80\x80\xec\xbf\xbf", "\"\xe1\x80\x80\xec\xbf\xbf\""},    // first and last of the fast leads
      {"\xe0\xa0\x80\xef\xbf\xbf", "\"\xe0\xa0\x80\xef\xbf\xbf\""},    // other leads, valid
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                  // a surrogate
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                            // cut at the end
      {"a\xe4\xb8", R"("a\ufffd\ufffd")"},
      {"\xe4\x41\x42", R"("\ufffdAB")"},                            // continuation missing
      {"\xe4\xb8\x41", R"("\ufffd\ufffdA")"},
      {"\xe2\x80\xa9x\xe2\x80\xaa", "\"\\u2029x\xe2\x80\xaa\""},
      {"\x7f<", "\"\x7f\\u003c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(M(Value(c.in)), c.want);
  }
}

// Plain objects are written sorted, stably: of members with one key (only
// possible when built member by member) the first written comes first;
// small and large objects alike.
TEST(JsonEncode, PlainObjectsSortedStablyWhateverTheirSize) {
  for (size_t n : {2u, 3u, 16u, 17u, 40u}) {
    SCOPED_TRACE(n);
    json::Object o;
    // std::map orders its keys by bytes too, so "k10" comes before "k2" here just as in the
    // expected output.
    std::map<std::string, int> sorted;
    for (size_t i = 0; i < n; ++i) {
      // 7919 is prime and divides none of the sizes, so the keys are a shuffled but complete set.
      // For n = 3 the order is k0, k2, k1. Since i = 0 gives k0 at every size, k0 is always the
      // first member written.
      std::string key = "k" + std::to_string((i * 7919) % n);
      // Appending to Members() directly is what lets the second "k0" below stand beside the first
      // one.
      o.Members().emplace_back(key, static_cast<int>(i));
      sorted.emplace(key, static_cast<int>(i));
    }
    o.Members().emplace_back("k0", -1);  // the same key again, last
    std::string want = "{";
    for (const auto& [k, v] : sorted) {
      if (want.size() > 1) want += ",";
      want += "\"" + k + "\":" + std::to_string(v);
      // The repeated key was added last but must appear right behind the first "k0", with 0 before
      // -1. An unstable sort could swap the two.
      if (k == "k0") want += ",\"k0\":-1";
    }
    want += "}";
    EXPECT_EQ(M(Value(o)), want);
    // As a record the same object keeps its insertion order, so the two "k0" members now stand at
    // opposite ends.
    o.SetRecord(true);
    EXPECT_TRUE(M(Value(o)).starts_with("{\"k0\":0,"));
    EXPECT_TRUE(M(Value(o)).ends_with(",\"k0\":-1}"));
  }
}

TEST(JsonEncode, NumbersInShortestFormWithExponentOnlyAtTheEdges) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {1e21, "1e+21"},       {123456789, "123456789"}, {1.5, "1.5"},      {0.1, "0.1"},
      {1e20, "100000000000000000000"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {-2.5e-9, "-2.5e-9"},
      {0, "0"},              {1.0 / 3, "0.3333333333333333"}, {1.23e25, "1.23e+25"},
  };
  // The cases sit on both sides of each switch to exponents: 1e20 is written out and 1e21 is not,
  // 1e-6 is written out and 1e-7 is not.
  for (const auto& c : cases) EXPECT_EQ(M(Value(c.d)), c.want) << c.d;
  // This is 2^53 + 1, which no double can hold. A detour through double would print ...992.
  EXPECT_EQ(M(Value(int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(M(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

TEST(JsonEncode, NotANumberAndInfinitiesRefused) {
  // INFINITY is a float, so the casts give all the list elements one type; without them the list's
  // type could not be deduced.
  for (double d : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    // The number sits in a list inside an object, so the error has to travel up through both
    // containers to reach the caller.
    json::Object o{{"x", Value(json::Array{Value(d)})}};
    auto r = json::Marshal(Value(o));
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find("json: unsupported value"), std::string::npos);
  }
}

TEST(JsonEncode, IndentedForm) {
  json::Object inner{{"k", 1}};
  json::Object o{{"b", Value(json::Array{1, 2})}, {"a", Value(inner)}, {"e", Value(json::Array{})}, {"o", Value(json::Object{})}};
  auto r = json::MarshalIndent(Value(o), "", " ");
  ASSERT_FALSE(r.err);
  // Keys are sorted here too, each level adds one space, and empty lists and objects stay on one
  // line as [] and {}.
  EXPECT_EQ(r.value, "{\n \"a\": {\n  \"k\": 1\n },\n \"b\": [\n  1,\n  2\n ],\n \"e\": [],\n \"o\": {}\n}");
}

TEST(JsonDecode, IntegersExactOtherNumbersDouble) {
  Value v = U(R"({"big":9007199254740993,"neg":-12,"f":1.50,"e":1e3,"huge":123456789012345678901234567890})");
  EXPECT_TRUE(v.Find("big")->IsInt());
  EXPECT_EQ(v.Find("big")->AsInt(), 9007199254740993);
  EXPECT_EQ(v.Find("neg")->AsInt(), -12);
  EXPECT_TRUE(v.Find("f")->IsDouble());
  // The notation decides the kind, not the value: 1e3 is a whole number but has an exponent, so it
  // is read as a double.
  EXPECT_TRUE(v.Find("e")->IsDouble());
  EXPECT_EQ(v.Find("e")->AsDouble(), 1000);
  EXPECT_TRUE(v.Find("huge")->IsDouble());
  // Round trip keeps the big integer exactly.
  EXPECT_EQ(M(v), R"({"big":9007199254740993,"e":1000,"f":1.5,"huge":1.2345678901234568e+29,"neg":-12})");
}

// Number literals against the rules of 64-bit floats: integers that fit
// int64 stay exact, everything else is the nearest double (ties to even);
// below the smallest subnormal a number reads as zero with its sign, above
// the largest double it is an error. The written form reads back the same.
TEST(JsonDecode, NumbersFollowTheFloatRules) {
  const double kMin = std::numeric_limits<double>::denorm_min();
  const double kMax = std::numeric_limits<double>::max();
  enum Kind { Int, Double, Error };
  // Above 2^53 = 9007199254740992 doubles are 2 apart, which explains the long mantissas.
  // 9007199254740993.0 lies exactly halfway and goes to the even neighbour ...992, and ...995.0
  // goes to ...996 by the same rule. A single 1 far behind the point breaks the tie and lifts
  // ...993 to ...994, so no digit may be dropped before rounding.
  struct Case {
    const char* text;
    Kind kind;
    double want;        // Double: the exact double; Int: ignored (see `i`)
    int64_t i;          // Int: the exact integer
    const char* back;   // the written form (Error: nullptr)
  } cases[] = {
      {"0", Int, 0, 0, "0"},
      {"-1", Int, 0, -1, "-1"},
      {"9223372036854775807", Int, 0, INT64_MAX, "9223372036854775807"},
      {"-9223372036854775808", Int, 0, INT64_MIN, "-9223372036854775808"},
      {"9223372036854775808", Double, 9223372036854775808.0, 0, "9223372036854775808"},
      {"-9223372036854775809", Double, -9223372036854775808.0, 0, "-9223372036854775808"},
      {"-0", Double, -0.0, 0, "-0"},
      {"-0.0", Double, -0.0, 0, "-0"},
      {"-0e5", Double, -0.0, 0, "-0"},
      {"0.0", Double, 0.0, 0, "0"},
      {"0e-999999999999", Double, 0.0, 0, "0"},
      {"1E2", Double, 100, 0, "100"},
      {"1e+2", Double, 100, 0, "100"},
      {"2.5e-3", Double, 0.0025, 0, "0.0025"},
      {"1e-400", Double, 0.0, 0, "0"},
      {"-1e-400", Double, -0.0, 0, "-0"},
      {"123456789e-340", Double, 0.0, 0, "0"},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000001",
       Double, 0.0, 0, "0"},
      {"1e-99999999999999999999", Double, 0.0, 0, "0"},
      {"4.9406564584124654e-324", Double, kMin, 0, "5e-324"},
      {"2.4703282292062328e-324", Double, kMin, 0, "5e-324"},  // just above half the smallest: rounds up
      {"2.4703282292062327e-324", Double, 0.0, 0, "0"},        // just below: rounds to zero
      {"2.2250738585072011e-308", Double, 2.225073858507201e-308, 0, "2.225073858507201e-308"},  // largest subnormal
      {"2.2250738585072014e-308", Double, std::numeric_limits<double>::min(), 0, "2.2250738585072014e-308"},
      {"1.7976931348623157e308", Double, kMax, 0, "1.7976931348623157e+308"},
      {"1.7976931348623158e308", Double, kMax, 0, "1.7976931348623157e+308"},  // still rounds down to the largest
      {"1.7976931348623159e308", Error, 0, 0, nullptr},
      {"1e400", Error, 0, 0, nullptr},
      {"-1e400", Error, 0, 0, nullptr},
      {"1e99999999999999999999", Error, 0, 0, nullptr},
      {"123456789012345678901234567890e-400", Double, 0.0, 0, "0"},
      // Long mantissas round correctly, ties to even.
      {"9007199254740993.0", Double, 9007199254740992.0, 0, "9007199254740992"},
      {"9007199254740995.0", Double, 9007199254740996.0, 0, "9007199254740996"},
      {"9007199254740993.00000000000000000000000000000000001", Double, 9007199254740994.0, 0, "9007199254740994"},
      {"0.1000000000000000055511151231257827021181583404541015625", Double, 0.1, 0, "0.1"},
      {"3.14159265358979323846264338327950288419716939937510582097494459", Double, 3.141592653589793, 0,
       "3.141592653589793"},
  };
  for (const auto& c : cases) {
    // Texts read as numbers (lenient decoding) follow the same rules.
    double text_value = 1;
    // ParseDoubleText must fail for exactly the Error rows. The start value of 1 shows whether a
    // result of zero was really stored.
    EXPECT_EQ(json::detail::ParseDoubleText(c.text, text_value), c.kind != Error) << c.text;
    if (c.kind == Double) {
      EXPECT_EQ(text_value, c.want) << c.text;
      // -0.0 == 0.0 holds, so the comparison above can't see a lost sign; "-1e-400" must give
      // minus zero.
      EXPECT_EQ(std::signbit(text_value), std::signbit(c.want)) << c.text;
    }
    Value v;
    auto err = json::Unmarshal(c.text, v);
    if (c.kind == Error) {
      EXPECT_EQ(err.Text(), std::string("json: cannot unmarshal number ") + c.text + " into Go value of type float64");
      // Error rows have a null `back`, so they must not reach the round trip below.
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    if (c.kind == Int) {
      // A wrong kind ends the whole test here, so the rows after it are not run.
      ASSERT_TRUE(v.IsInt()) << c.text;
      EXPECT_EQ(v.AsInt(), c.i) << c.text;
    } else {
      ASSERT_TRUE(v.IsDouble()) << c.text;
      EXPECT_EQ(v.AsDouble(), c.want) << c.text;
      EXPECT_EQ(std::signbit(v.AsDouble()), std::signbit(c.want)) << c.text;
    }
    EXPECT_EQ(M(v), c.back) << c.text;
    Value again = U(c.back);
    // Both sides are compared as doubles because the kind may change on the way. "1E2" is a double
    // written as 100, which reads back as an integer, and "-9223372036854775809" comes back as the
    // smallest int64_t.
    EXPECT_EQ(std::signbit(again.AsDouble()), std::signbit(v.AsDouble())) << c.back;
    EXPECT_EQ(again.AsDouble(), v.AsDouble()) << c.back;
  }
}

TEST(JsonDecode, KeysKeepDocumentOrderAndTheLastRepeatWins) {
  Value v = U(R"({"z":1,"a":2,"z":3})");
  // The repeated "z" overwrites the value in place: it stays first, where it was first seen, but
  // holds 3.
  ASSERT_EQ(v.AsObject().size(), 2u);
  EXPECT_EQ(v.AsObject().Members()[0].first, "z");
  EXPECT_EQ(v.Find("z")->AsInt(), 3);
}

TEST(JsonDecode, EscapesAndUtf8) {
  EXPECT_EQ(U(R"("\u6e29\u5ea6 \ud83d\ude00 \/")").AsString(), "温度 \xf0\x9f\x98\x80 /");
  EXPECT_EQ(U(R"("\ud800x")").AsString(), "\xef\xbf\xbdx");  // lone surrogate
  EXPECT_EQ(U("\"a\xff\"").AsString(), "a\xef\xbf\xbd");     // invalid byte
}

TEST(JsonDecode, ErrorsAreReportedAndLeaveTheDestinationAlone) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "tru", "01", "1.", "-", "\"abc", "{\"a\":1}x", "nul", "[1 2]",
                       "\"\x01\"", "{1:2}", "1e", "\"\\x\""};
  for (const char* text : bad) {
    // The destination starts with a recognisable value, so a decoder that stored what it had read
    // before the error, such as the 1 in "[1,]", would be noticed.
    Value v = "unchanged";
    auto err = json::Unmarshal(text, v);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(v, Value("unchanged")) << text;
  }
  Value v;
  EXPECT_EQ(json::Unmarshal("", v).Text(), "unexpected end of JSON input");
  EXPECT_EQ(json::Unmarshal("x", v).Text(), "invalid character 'x' looking for beginning of value");
}

TEST(JsonDecode, DeepNestingIsRefusedNotACrash) {
  // The brackets are never closed, so some error is due in any case. What matters is that the call
  // returns instead of using up the stack on 100000 levels.
  std::string deep(100000, '[');
  Value v;
  EXPECT_TRUE(json::Unmarshal(deep, v));
}

// Must stay an aggregate with its members in this order, since tests build it as {"t", 2, 0.5}.
struct Inner {
  std::string Title;
  int64_t Count = 0;
  double Ratio = 0;
  // Calls the visitor once for each member with its JSON name and the member itself. The order of
  // the calls is the order in which a record is written, and the names appear in decoding errors.
  template <class V>
  void Fields(V& v) {
    v("title", Title);
    v("count", Count);
    v("ratio", Ratio);
  }
};

// Brings together the member shapes that behave differently: a list of records, an optional list,
// a map, an optional number and a free Value. Tags and Limit are both optional, but only Limit has
// OmitEmpty, so an unset Tags is written as null while an unset Limit disappears.
struct Outer {
  std::string Name;
  bool On = false;
  std::vector<Inner> Items;
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, int> Scores;
  std::optional<int64_t> Limit;
  Value Any;
  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("on", On);
    v("items", Items);
    v("tags", Tags);
    v("scores", Scores, json::OmitEmpty);
    v("limit", Limit, json::OmitEmpty);
    v("any", Any);
  }
};

TEST(JsonRecord, WrittenInDeclarationOrderWithOmitEmpty) {
  Outer o;
  o.Name = "n";
  o.Items.push_back({"t", 2, 0.5});
  EXPECT_EQ(M(json::ToValue(o)),
            R"({"name":"n","on":false,"items":[{"title":"t","count":2,"ratio":0.5}],"tags":null,"any":null})");
  // Empty means unset for an optional, not zero: Limit = 0 is now written although it has
  // OmitEmpty. In the same way a set but empty Tags changes from null to [].
  o.Limit = 0;
  o.Tags = std::vector<std::string>{};
  EXPECT_EQ(M(json::ToValue(o)),
            R"({"name":"n","on":false,"items":[{"title":"t","count":2,"ratio":0.5}],"tags":[],"limit":0,"any":null})");
}

TEST(JsonRecord, DecodingMatchesKeysWithoutCaseAndIgnoresUnknownMembers) {
  Outer o;
  auto err = json::Unmarshal(
      R"({"NAME":"x","on":true,"items":[{"Title":"a","count":3,"ratio":7}],"extra":1,"limit":5,"any":{"k":[1]}})", o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(o.Name, "x");
  EXPECT_TRUE(o.On);
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Title, "a");
  EXPECT_EQ(o.Items[0].Ratio, 7.0);  // a double field reads an integer literal
  // Comparing the optional with 5 also fails when it is unset, so no separate check is needed.
  EXPECT_EQ(o.Limit, 5);
  EXPECT_EQ(M(o.Any), R"({"k":[1]})");
}

TEST(JsonRecord, WrongKindsAreErrorsNamingTheField) {
  // The path in a message joins nested names with dots and gives no list index, hence
  // "items.count". When the top value itself is of the wrong kind there is no field to name, and
  // the message says "into value".
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"items":[{"count":1.5}]})", "json: cannot unmarshal number into field items.count of type int"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into field on of type bool"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type array"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    EXPECT_EQ(json::Unmarshal(c.text, o).Text(), c.want) << c.text;
  }
}

TEST(JsonRecord, LenientConversionsOnlyWhenAsked) {
  Value v = U(R"({"count":"20","ratio":true,"title":"t"})");
  Inner strict;
  EXPECT_TRUE(json::FromValue(v, strict));
  Inner weak;
  // With weak set, the text "20" becomes 20 and true becomes 1.0, which strict decoding of the
  // same value refuses above.
  ASSERT_FALSE(json::FromValue(v, weak, json::DecodeOptions{.weak = true}));
  EXPECT_EQ(weak.Count, 20);
  EXPECT_EQ(weak.Ratio, 1.0);
  Outer list;
  // A plain text given for a list is split at its commas, so "a,b" gives two elements.
  ASSERT_FALSE(json::FromValue(U(R"({"tags":"a,b"})"), list, json::DecodeOptions{.weak = true}));
  EXPECT_EQ(list.Tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonCopyByJson, FillsMatchingFieldsAndReportsAbsentArguments) {
  Value src = U(R"({"title":"t","unknown":1})");
  Inner dst;
  ASSERT_FALSE(json::CopyByJson(&dst, &src));
  EXPECT_EQ(dst.Title, "t");

  Inner untouched{"keep", 1, 0};
  // The casts give the null pointers their types. An absent source is reported before anything is
  // written, so the target keeps its title.
  EXPECT_EQ(json::CopyByJson(&untouched, static_cast<const Value*>(nullptr)).Text(), "src cannot be nil");
  EXPECT_EQ(untouched.Title, "keep");
  EXPECT_EQ(json::CopyByJson(static_cast<Inner*>(nullptr), &src).Text(), "dst cannot be nil");

  // The prefix tells which step failed. The source is marshalled first, where NaN already stops
  // it; a title of the wrong kind passes that step and fails only when the text is read into dst.
  Value bad = U(R"({"title":1})");
  EXPECT_EQ(json::CopyByJson(&dst, &bad).Text(),
            "unable to unmarshal into dst: json: cannot unmarshal number into field title of type string");
  Value nan(std::nan(""));
  EXPECT_EQ(json::CopyByJson(&dst, &nan).Text(), "unable to marshal src: json: unsupported value: NaN");
}

TEST(JsonValue, ObjectRenameAndEraseKeepOrder) {
  json::Object o{{"a", 1}, {"_id", 2}, {"id", 3}, {"c", 4}};
  // The renamed member keeps its place and its value 2, and the "id" that was there before, with
  // value 3, is dropped. That is why four members become three.
  o.Rename("_id", "id");
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.Members()[0].first, "a");
  EXPECT_EQ(o.Members()[1].first, "id");
  EXPECT_EQ(o.Find("id")->AsInt(), 2);
  EXPECT_EQ(o.Members()[2].first, "c");
  EXPECT_TRUE(o.Erase("a"));
  // Erase reports whether there was a member to remove, so a second call returns false.
  EXPECT_FALSE(o.Erase("a"));
}

TEST(JsonValue, ObjectIdHexRoundTrip) {
  auto a = json::ObjectId::Generate();
  auto b = json::ObjectId::Generate();
  EXPECT_NE(a, b);
  std::string hex = a.Hex();
  // Two lower-case hex digits for each byte, so an identifier has 12 bytes.
  ASSERT_EQ(hex.size(), 24u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  json::ObjectId back;
  ASSERT_TRUE(json::ObjectId::FromHex(hex, back));
  EXPECT_EQ(back, a);
  EXPECT_FALSE(json::ObjectId::FromHex("zz", back));
}

}  // namespace
