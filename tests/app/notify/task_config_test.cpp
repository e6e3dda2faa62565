// The task configuration read straight from the resolved value must accept,
// refuse and produce exactly what reading its JSON text does (the round trip
// every job used to make): each case is decoded both ways and compared, and
// the texts of the refusals are pinned.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/notify/notify_task.h"
#include "job/job_fakes.h"
#include "service/json/json.h"
#include "support/json_text.h"

namespace {

namespace json = service::json;
using app::entity::DingtalkHandlerConfig;
using app::entity::GeneralIDName;
using service::Context;
using namespace std::chrono_literals;

constexpr auto Parse = testsupport::ParseJson;

// Equal in kind, value and member order: stricter than Value's ==, which
// takes 3 and 3.0 as one and ignores the order of members.
::testing::AssertionResult Same(const json::Value& a, const json::Value& b, const std::string& at = "$") {
  // Kinds are compared first, so each branch below tests only a and reads b through the same
  // accessor. The number in parentheses is the kind itself, which tells two values apart even
  // where their texts look alike.
  if (a.type() != b.type()) {
    return ::testing::AssertionFailure() << at << ": " << json::Compact(a) << " (" << static_cast<int>(a.type())
                                         << ") vs " << json::Compact(b) << " (" << static_cast<int>(b.type()) << ")";
  }
  if (a.IsArray()) {
    // Lengths must agree before the loop, which uses one index for both arrays.
    if (a.AsArray().size() != b.AsArray().size()) return ::testing::AssertionFailure() << at << ": lengths differ";
    for (size_t i = 0; i < a.AsArray().size(); ++i) {
      // The path grows with each level, so a difference deep inside is reported as, say,
      // "query.filter.b[1].y". The first difference ends the comparison.
      if (auto r = Same(a.AsArray()[i], b.AsArray()[i], at + "[" + std::to_string(i) + "]"); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.IsObject()) {
    const auto& x = a.AsObject().Members();
    const auto& y = b.AsObject().Members();
    // The record mark counts as part of the value: a record and a plain object with the same
    // members are not the same here.
    if (x.size() != y.size() || a.AsObject().IsRecord() != b.AsObject().IsRecord()) {
      return ::testing::AssertionFailure() << at << ": " << json::Compact(a) << " vs " << json::Compact(b);
    }
    // Members are paired by position, not looked up by key. {"a":1,"b":2} against {"b":2,"a":1}
    // therefore fails at the first key, and a repeated key is compared at each place it occurs.
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i].first != y[i].first) return ::testing::AssertionFailure() << at << ": key " << x[i].first << " vs " << y[i].first;
      if (auto r = Same(x[i].second, y[i].second, at + "." + x[i].first); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.IsDouble()) {
    const double p = a.AsDouble(), q = b.AsDouble();
    // 0.0 == -0.0 holds, so the sign bit is needed to tell them apart. A NaN equals nothing,
    // itself included, and would be reported as a difference.
    if (p == q && std::signbit(p) == std::signbit(q)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << at << ": " << p << " vs " << q;
  }
  // What is left are kinds without members. The kinds already agree, so == can no longer take an
  // integer for a double here.
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << at << ": " << json::Compact(a) << " vs " << json::Compact(b);
}

::testing::AssertionResult SameConfig(const DingtalkHandlerConfig& a, const DingtalkHandlerConfig& b) {
  // Writes a list as one text, such as "[u1|张三][u2|李四]", so that a single comparison covers the
  // length, the order and both parts of each entry.
  auto ids = [](const std::vector<GeneralIDName>& list) {
    std::string out;
    for (const auto& e : list) out += "[" + e.ID + "|" + e.Name + "]";
    return out;
  };
  if (a.Content != b.Content || a.Title != b.Title || a.SendTo != b.SendTo || a.SelectType != b.SelectType ||
      ids(a.Users) != ids(b.Users) || ids(a.Department) != ids(b.Department) || ids(a.Role) != ids(b.Role)) {
    return ::testing::AssertionFailure() << "fields differ: " << json::Compact(json::ToValue(a)) << " vs "
                                         << json::Compact(json::ToValue(b));
  }
  // The query holds free-form JSON, so it goes through Same rather than ==, which would hide a
  // changed number kind or member order. "query" replaces "$" as the start of the reported path.
  return Same(json::Value(a.Query), json::Value(b.Query), "query");
}

// Builds an object by appending straight to its member list, for the cases that need the same key
// twice, such as title "a" followed later by title "b".
json::Object Members(std::initializer_list<json::Object::Member> members) {
  json::Object o;
  for (const auto& m : members) o.Members().push_back(m);  // as given: repeats and order kept
  return o;
}

TEST(DecodeTaskConfig, AcceptsAndRefusesWhatItsJsonTextWould) {
  // The members stand as b, then a, on purpose: if one way of decoding sorted them and the other
  // did not, Same would report the first key. The record mark has to come out alike both ways too.
  json::Object record{{"b", 1}, {"a", 2}};
  record.SetRecord(true);
  json::Value deep = Parse(R"({"a":1})");
  // Each pass wraps the value so far in one more array, giving 600 arrays around {"a":1}. The
  // count must stay above the codec's nesting limit, or the case using it would decode instead of
  // being refused.
  for (int i = 0; i < 600; ++i) deep = json::Value(json::Array{std::move(deep)});

  struct Case {
    const char* name;
    json::Value config;
    std::string want;  // the error text, empty when it decodes
  };
  // Shared start of the refusals that come from filling the fields. Those that begin with "unable
  // to marshal src" arise earlier, while the value is being encoded, and are written out in full.
  const std::string kField = "unable to unmarshal into dst: json: cannot unmarshal ";
  // Most cases start from JSON text; values that such text cannot carry, such as NaN, an ObjectId,
  // a date or broken UTF-8, are built directly. Infinity and too deep nesting are refused even in
  // a member the configuration does not know, because the round trip encodes the whole value
  // before it looks at any field. For {"query":1,"title":2} the refusal names title, so the order
  // that decides which error comes first is not that of the text.
  std::vector<Case> cases = {
      {"typical", Parse(R"({"title":"设备 锅炉-1 告警","content":"温度 97.5 度\\n请处理","sendTo":"2026:1,2,3",
                             "users":[{"id":"u1","name":"张三"},{"id":"u2","name":"李四"}]})"),
       ""},
      {"filter mode with a query", Parse(R"({"selectType":"范围筛选","query":{"z":1,"filter":{"b":[2.5,{"y":1,"x":2}],
                                            "createTime":"今天"},"a":null}})"),
       ""},
      {"empty object", Parse("{}"), ""},
      {"unknown members are ignored", Parse(R"({"title":"t","extra":{"deep":[1,"x",{"k":true}]}})"), ""},
      {"null members leave the fields", Parse(R"({"title":null,"users":null,"query":null,"users2":[null]})"), ""},
      {"null elements of a list", Parse(R"({"users":[null,{"id":"u1","name":null}]})"), ""},
      {"names matched without case", Parse(R"({"TITLE":"t","Content":"c","USERS":[{"ID":"u1","Name":"n"}]})"), ""},
      {"exact name wins over the others", Parse(R"({"Title":"a","title":"b","TITLE":"c"})"), ""},
      {"two names but for case", Parse(R"({"Title":"a","TITLE":"b"})"), ""},
      {"two names but for case in a user", Parse(R"({"users":[{"Id":"a","ID":"b"}]})"), ""},
      {"a number for a text", Parse(R"({"title":1})"), kField + "number into field title of type string"},
      {"a double for a text", Parse(R"({"content":2.5})"), kField + "number into field content of type string"},
      {"a bool for a text", Parse(R"({"sendTo":true})"), kField + "bool into field sendTo of type string"},
      {"an object for a text", Parse(R"({"selectType":{}})"), kField + "object into field selectType of type string"},
      {"a text for a list", Parse(R"({"users":"u1"})"), kField + "string into field users of type array"},
      {"an object for a list", Parse(R"({"department":{"id":"d"}})"),
       kField + "object into field department of type array"},
      {"a text in a list", Parse(R"({"role":["r1"]})"), kField + "string into field role of type object"},
      {"a number for an id", Parse(R"({"users":[{"id":7}]})"), kField + "number into field users.id of type string"},
      {"a number for a name", Parse(R"({"users":[{"id":"u","name":1.5}]})"),
       kField + "number into field users.name of type string"},
      {"a text for the query", Parse(R"({"query":"x"})"), kField + "string into field query of type object"},
      {"a list for the query", Parse(R"({"query":[]})"), kField + "array into field query of type object"},
      {"the first error in member order", Parse(R"({"query":1,"title":2})"),
       kField + "number into field title of type string"},
      {"not an object", Parse(R"("text")"), kField + "string into value of type object"},
      {"a list", Parse("[]"), kField + "array into value of type object"},
      {"a number", json::Value(3.0), kField + "number into value of type object"},
      {"not a number", json::Value(json::Object{{"sendTo", std::nan("")}}),
       "unable to marshal src: json: unsupported value: NaN"},
      {"infinity in an unknown member", json::Value(json::Object{{"x", std::numeric_limits<double>::infinity()}}),
       "unable to marshal src: json: unsupported value: +Inf"},
      {"nesting beyond the codec's limit", json::Value(json::Object{{"x", deep}}),
       "unable to marshal src: json: unsupported value: nesting too deep"},
      {"integral doubles in the query", json::Value(json::Object{{"query", json::Object{{"n", 3.0}, {"m", -0.0},
                                                                                        {"l", 1e19}, {"k", 0.0},
                                                                                        {"j", -9.2e18}}}}),
       ""},
      {"an object id for a text", json::Value(json::Object{{"title", json::ObjectId{}}}), ""},
      {"a date for an id", json::Value(json::Object{{"users", json::Array{json::Object{{"id", json::DateTime{86400000}}}}}}),
       ""},
      {"binary in the query", json::Value(json::Object{{"query", json::Object{{"b", json::Binary{0, "ab"}}}}}), ""},
      {"invalid UTF-8 in a text", json::Value(json::Object{{"title", std::string("a\xff\xc3(b")}}), ""},
      {"invalid UTF-8 in a key", json::Value(json::Object{{"query", json::Object{{std::string("k\xed\xa0\x80"), 1}}}}),
       ""},
      {"a record in the query", json::Value(json::Object{{"query", record}}), ""},
      {"a key twice", json::Value(Members({{"title", "a"}, {"content", "c"}, {"title", "b"}})), ""},
      {"a key twice in the query", json::Value(json::Object{{"query", Members({{"a", 1}, {"a", 2}})}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh targets for each case, so nothing decoded earlier can fill a field that this case
    // leaves alone, as the null members do.
    DingtalkHandlerConfig direct, round_trip;
    auto err = app::notify::DecodeTaskConfig(c.config, direct);
    // The reference: the same value written to JSON text and read back into the second target.
    auto want = json::CopyByJson(&round_trip, &c.config);
    // Both ways are held against the pinned text, not just against each other, so a change that
    // alters both alike still fails. This line failing alone points at the round trip, the next
    // one alone at the direct decoding.
    EXPECT_EQ(want.Text(), c.want);
    EXPECT_EQ(err.Text(), c.want);
    // Fields are compared only when both ways succeeded; what a refused decoding leaves in its
    // target is not checked.
    if (!err && !want) {
      EXPECT_TRUE(SameConfig(direct, round_trip));
    }
  }
}

// The configuration's refusals keep their texts as a job fails with them.
TEST(DecodeTaskConfig, PrepareFailsWithTheDecodingText) {
  // The fakes are declared before the task and so are destroyed after it, which matters if the
  // task keeps references to them.
  jobtest::FakeUserDirectory users;
  jobtest::FakeSettings settings;
  jobtest::FakeSender sender;
  app::notify::NotifyTask task(users, settings, sender);
  // The name is the number 2, so decoding fails at users.name, inside a list element, and Prepare
  // has to hand that failure on.
  auto n = task.Prepare(Context::Background().WithTimeout(10s), "p1", Parse(R"({"users":[{"id":"u1","name":2}]})"));
  ASSERT_TRUE(n.err);
  // The decoding text follows Prepare's own prefix unchanged, so both parts are pinned here.
  EXPECT_EQ(n.err.Text(),
            "转换格式错误: unable to unmarshal into dst: json: cannot unmarshal number into field users.name of type string");
  // The refusal must come before any lookup: a configuration that cannot be decoded leaves the
  // user directory unasked.
  EXPECT_TRUE(users.queries.empty());
}

}  // namespace
