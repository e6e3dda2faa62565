// Path lookups over JSON text, path results, placeholder scanning.
#include <gtest/gtest.h>

#include "service/flow/path.h"
#include "service/flow/placeholder.h"
#include "service/json/json.h"

namespace flow = service::flow;
namespace json = service::json;
using Kind = flow::PathResult::Kind;

namespace {

const char* kDoc = R"({
  "a": 5, "f": 1.50, "e": 1e3, "neg": -12, "s": "x\"y\u00e9\ud83d\ude00", "t": true, "n": null,
  "o": {"b": [1, 2, {"c": "deep"}]}, "#project": "p1", "#$dev": {"id": "d1", "_tableName": "node"},
  "dot.key": 1, "0": "zero", "list": [10, 20, 30], "big": 12345678901234567890, "empty": "", "fl": false
})";

// `raw` is the value as it stands in the document, `text` its readable form. A stored null and a
// missing value share Kind::Null and an empty text; only `exists` and `raw` tell them apart.
struct LookupCase {
  const char* path;
  bool exists;
  Kind kind;
  const char* raw;
  const char* text;
};

// Numbers show the difference between the two texts: 1.50 stays so in raw form but reads 1.5, and
// 1e3 reads 1000. "big" keeps all its digits, which a double would round. A number in a path is an
// index in a list but a plain key in an object, so "0" finds "zero".
TEST(GetPath, FindsValuesAndKeepsTheirRawText) {
  const LookupCase cases[] = {
      {"a", true, Kind::Number, "5", "5"},
      {"f", true, Kind::Number, "1.50", "1.5"},
      {"e", true, Kind::Number, "1e3", "1000"},
      {"neg", true, Kind::Number, "-12", "-12"},
      {"big", true, Kind::Number, "12345678901234567890", "12345678901234567890"},
      {"s", true, Kind::String, R"("x\"y\u00e9\ud83d\ude00")", "x\"y\xc3\xa9\xf0\x9f\x98\x80"},
      {"t", true, Kind::True, "true", "true"},
      {"fl", true, Kind::False, "false", "false"},
      {"n", true, Kind::Null, "null", ""},
      {"empty", true, Kind::String, R"("")", ""},
      {"o.b", true, Kind::JSON, R"([1, 2, {"c": "deep"}])", R"([1, 2, {"c": "deep"}])"},
      {"o.b.2.c", true, Kind::String, R"("deep")", "deep"},
      {"o.b.1", true, Kind::Number, "2", "2"},
      {"list.2", true, Kind::Number, "30", "30"},
      {"#project", true, Kind::String, R"("p1")", "p1"},
      {"#$dev.id", true, Kind::String, R"("d1")", "d1"},
      {"0", true, Kind::String, R"("zero")", "zero"},
      // not found
      {"missing", false, Kind::Null, "", ""},
      {"o.b.3", false, Kind::Null, "", ""},
      {"list.x", false, Kind::Null, "", ""},
      {"a.b", false, Kind::Null, "", ""},
      {"dot.key", false, Kind::Null, "", ""},  // "." always separates keys
      {"", false, Kind::Null, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    flow::PathResult r = flow::GetPath(kDoc, c.path);
    EXPECT_EQ(r.Exists(), c.exists);
    EXPECT_EQ(r.kind(), c.kind);
    EXPECT_EQ(r.Raw(), c.raw);
    EXPECT_EQ(r.Text(), c.text);
  }
}

// Broken text gives no error of its own: the caller only sees that nothing exists, as with a
// missing key.
TEST(GetPath, MalformedDocumentsFindNothing) {
  for (const char* doc : {"", "{", R"({"a": )", R"({"a" 1})", R"({"a": tru})", "[1, 2", "nonsense"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(flow::GetPath(doc, "a").Exists());
    EXPECT_FALSE(flow::GetPath(doc, "2").Exists());
  }
}

// An index answers exactly as GetPath does, whatever the document and the
// order of lookups: found or not, kind, raw text (numbers as written) and text.
TEST(PathIndex, AnswersAsGetPathDoes) {
  const std::vector<std::string> docs = {
      kDoc,
      "",
      "  ",
      "{",
      R"({"a": )",
      R"({"a" 1})",
      R"({"a": tru})",
      "[1, 2",
      "nonsense",
      "5",
      R"("text")",
      R"({"a": 1, "a": 2, "b": {"a": 3, "a": 4}})",                  // first of duplicate names
      R"({"a": 1, "b": [1, 2, 3], "c": tru, "d": 4})",               // malformed past some point
      R"({"a": [1, {"b": 2}, [3, [4, 5]]], "c": {"d": {"e": "f"}}} trailing)",
      R"({"a":{"b":1},"c":[],"d":{},"e":[[]],"f":"A
","g"h":1,"i":-0.5e-3,"j":1E2})",
      R"([{"a": 1}, [2, 3], "x", null, true, 1.25, {"a": [ ]}])",
      R"({ "a" : { "b" : [ 1 , 2 ] } , "c" : "}" , "d" : "]" , "e" : ""{" , "f" : 9 })",
      R"({"a": 1, "b": [1, 2)",
      R"({"a": {"b": 1}, "a": {"c": 2}})",
      R"({"a": 1,})",
      R"({"a": [1,]})",
      R"({"000": 1, "1": [7, 8], "18": 2})",
  };
  // Every path is tried on every document, so answers of "not found" are compared as well. The odd
  // ones probe how a list index is read: leading zeros, a sign, an exponent, and a row of nines
  // beyond the largest int64_t. Others have empty parts before, between or after the dots.
  const std::vector<std::string> paths = {
      "a", "b", "c", "d", "e", "f", "g\"h", "i", "j", "a.b", "a.c", "a.0", "a.1.b", "a.2.1.0", "a.2.1.1", "a.2.1.2",
      "b.0", "b.2", "b.3", "c.d.e", "c.d", "c.0", "e.0", "e.0.0", "0", "0.a", "1.1", "2", "3", "4", "5", "6.a", "7",
      "000", "1.0", "1.1", "18", "01", "o.b.2.c", "list.2", "big", "s", "#$dev.id", "dot.key", "", ".", "a.", ".a",
      "999999999999999999", "9999999999999999999", "-1", "1e0", "a..b",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    // One index serves both rounds of a document, so later lookups meet containers that earlier
    // ones have already read.
    flow::PathIndex index(doc);
    for (int round = 0; round < 2; ++round) {  // the second round answers from what the first one read
      for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // GetPath supplies the expected answer, so this test shows agreement only; the values
        // themselves are pinned by the GetPath tests above.
        flow::PathResult want = flow::GetPath(doc, path);
        flow::PathResult got = index.Get(path);
        EXPECT_EQ(got.Exists(), want.Exists());
        EXPECT_EQ(got.kind(), want.kind());
        EXPECT_EQ(got.Raw(), want.Raw());
        EXPECT_EQ(got.Text(), want.Text());
      }
    }
  }
}

// Each object or list is read once, however many lookups go through it.
TEST(PathIndex, ReadsEachContainerOnce) {
  // The long padding stands in front of the other members, so every lookup that started again from
  // the beginning would have to pass 100000 characters.
  std::string doc = R"({"pad": ")" + std::string(100000, 'x') + R"(", "o": {"l": [1, 2, {"k": "v"}]}, "n": 5)";
  for (int i = 0; i < 1000; ++i) doc += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  doc += "}";
  flow::PathIndex index(doc);
  // Building the index reads nothing; the first lookup does.
  EXPECT_EQ(index.Scans(), 0u);
  for (int round = 0; round < 100; ++round) {
    EXPECT_EQ(index.Get("n").Raw(), "5");
    // The largest key asked for is k693, within the 1000 written above.
    EXPECT_EQ(index.Get("k" + std::to_string(round * 7)).Raw(), std::to_string(round * 7));
    // A missing name must be answered from what was already read, without another scan.
    EXPECT_FALSE(index.Get("missing").Exists());
  }
  EXPECT_EQ(index.Scans(), 1u);  // the document itself, once
  // The path goes through "o", then "l", then the object at index 2, which adds three scans to the
  // first one. "o.l.1" needs nothing new because its list has been read by then.
  for (int round = 0; round < 100; ++round) {
    EXPECT_EQ(index.Get("o.l.2.k").Text(), "v");
    EXPECT_EQ(index.Get("o.l.1").Raw(), "2");
  }
  EXPECT_EQ(index.Scans(), 4u);  // and the three containers on the way to "k"
}

TEST(PathResult, TypedForm) {
  EXPECT_TRUE(flow::GetPath(kDoc, "n").Typed().IsNull());
  // Typed gives null for a missing value as well as for a stored one, so a caller who needs to
  // know the difference must ask Exists.
  EXPECT_TRUE(flow::GetPath(kDoc, "missing").Typed().IsNull());
  json::Value five = flow::GetPath(kDoc, "a").Typed();
  ASSERT_TRUE(five.IsDouble());  // numbers are doubles, also integral ones
  EXPECT_EQ(five.AsDouble(), 5.0);
  EXPECT_EQ(flow::GetPath(kDoc, "t").Typed(), json::Value(true));
  EXPECT_EQ(flow::GetPath(kDoc, "fl").Typed(), json::Value(false));
  EXPECT_EQ(flow::GetPath(kDoc, "#project").Typed(), json::Value("p1"));
  json::Value o = flow::GetPath(kDoc, "o").Typed();
  ASSERT_TRUE(o.IsObject());
  const json::Value* b = o.Find("b");
  ASSERT_TRUE(b && b->IsArray());
  ASSERT_EQ(b->AsArray().size(), 3u);
  // The conversion goes all the way down, so numbers inside lists become doubles too.
  EXPECT_TRUE(b->AsArray()[0].IsDouble());
  EXPECT_EQ(b->AsArray()[2].Find("c")->AsString(), "deep");
}

// An integer a double cannot hold (an id, a code) keeps every digit, at the
// top and inside objects and lists; one a double holds exactly is a double,
// as every other number.
TEST(PathResult, TypedFormKeepsIntegersADoubleWouldRound) {
  const char* doc = R"({"big": 9007199254740993, "edge": 9007199254740992, "min": -9223372036854775807,
    "pow": 4611686018427387904, "huge": 12345678901234567890,
    "o": {"ids": [9007199254740993, 2, -9007199254740993], "k": {"v": 9223372036854775807}}})";
  struct Case {
    const char* path;
    json::Value want;
  };
  // Size alone does not decide. 2^62 in "pow" is far larger than "big" but a double holds it
  // exactly, while "big" is 2^53 + 1 and would be rounded to the value of "edge".
  const Case cases[] = {
      {"big", json::Value(int64_t{9007199254740993})},
      {"edge", json::Value(9007199254740992.0)},
      {"min", json::Value(int64_t{-9223372036854775807})},
      {"pow", json::Value(4611686018427387904.0)},  // 2^62: exact as a double
      {"huge", json::Value(12345678901234567890.0)},  // beyond 64 bits: a double, as before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    json::Value v = flow::GetPath(doc, c.path).Typed();
    // The kind is checked separately, since it is what this test is about.
    EXPECT_EQ(v.type(), c.want.type());
    EXPECT_EQ(v, c.want);
  }
  json::Value o = flow::GetPath(doc, "o").Typed();
  // Refers to the list inside `o`, so `o` has to outlive it.
  const auto& ids = o.Find("ids")->AsArray();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids[0].IsInt());
  EXPECT_EQ(ids[0].AsInt(), 9007199254740993);
  EXPECT_TRUE(ids[1].IsDouble());
  EXPECT_EQ(ids[2].AsInt(), -9007199254740993);
  EXPECT_EQ(o.Find("k")->Find("v")->AsInt(), 9223372036854775807);
}

// Unlike the JSON writer, which turns to 1e+21 and 1e-7 at these sizes, this form writes out all
// the zeros.
TEST(PlainDecimal, ShortestFormWithoutExponent) {
  EXPECT_EQ(flow::PlainDecimal(1.5), "1.5");
  EXPECT_EQ(flow::PlainDecimal(1000), "1000");
  EXPECT_EQ(flow::PlainDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(flow::PlainDecimal(1e-7), "0.0000001");
  EXPECT_EQ(flow::PlainDecimal(-0.25), "-0.25");
  EXPECT_EQ(flow::PlainDecimal(0.1), "0.1");
}

struct ScanCase {
  const char* text;
  std::vector<std::string> matches;
};

// A match starts at the leftmost "${", takes at least one character and ends at the next "}". In
// "${}}" the first brace is therefore the content and the second one closes. In "${${a}" the inner
// "${" is content too. A line feed ends the attempt and the search goes on behind it, but a
// carriage return is an ordinary character.
TEST(FindPlaceholders, MatchesLikeTheShortestPatternOnOneLine) {
  const ScanCase cases[] = {
      {"plain words", {}},
      {"${a}", {"${a}"}},
      {"${a}+${b}", {"${a}", "${b}"}},
      {"${a} and ${a}", {"${a}", "${a}"}},
      {"${}", {}},                      // at least one character
      {"${}}", {"${}}"}},               // ... which may be "}"
      {"${${a}", {"${${a}"}},           // shortest from the leftmost start
      {"${a\nb} ${c}", {"${c}"}},       // no line breaks inside
      {"${\n${x}", {"${x}"}},
      {"$ {a} ${", {}},
      {"${a.b.#$c}x", {"${a.b.#$c}"}},
      {"温度 ${t} 度", {"${t}"}},
      {"${a}${b}", {"${a}", "${b}"}},
      {"${a\r}", {"${a\r}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (auto m : flow::FindPlaceholders(c.text)) got.emplace_back(m);
    EXPECT_EQ(got, c.matches);
  }
}

TEST(FindPlaceholders, LongUnterminatedTextIsLinear) {
  std::string text;
  // There are 200000 possible starts and no end. Searching to the end of the text from each of
  // them would take some 40 billion steps.
  for (int i = 0; i < 200000; ++i) text += "${";
  EXPECT_TRUE(flow::FindPlaceholders(text).empty());
  // One closing brace turns the whole text into a single match, since the leftmost start wins:
  // 400001 characters.
  text += "}";
  auto m = flow::FindPlaceholders(text);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].size(), text.size());
}

// Characters are removed as sets and not as a fixed prefix and suffix: any run of "$" and "{" in
// front, any run of "}" behind. So "${${a}" gives "a", and "${a$}" keeps its "$" because that is
// only removed in front.
TEST(TrimSymbol, RemovesCharacterSetsAtTheEnds) {
  EXPECT_EQ(flow::TrimSymbol("${a}"), "a");
  EXPECT_EQ(flow::TrimSymbol("${${a}"), "a");
  EXPECT_EQ(flow::TrimSymbol("${$a}"), "a");
  EXPECT_EQ(flow::TrimSymbol("${#$time,date}"), "#$time,date");
  EXPECT_EQ(flow::TrimSymbol("${a}}}"), "a");
  EXPECT_EQ(flow::TrimSymbol("${}}"), "");
  EXPECT_EQ(flow::TrimSymbol("${a$}"), "a$");
}

TEST(ReplaceAll, DoesNotRescanReplacements) {
  // A replacement that contains its own placeholder is not expanded again, so such a value can't
  // cause an endless loop.
  EXPECT_EQ(flow::ReplaceAll("${a} ${a}", "${a}", "x${a}"), "x${a} x${a}");
  EXPECT_EQ(flow::ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(flow::ReplaceAll("abc", "z", "y"), "abc");
}

}  // namespace
