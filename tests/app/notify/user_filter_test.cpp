/*
 * Checks how a task's query becomes the filter that selects users: the "@#$" prefix turns into
 * "$", and time words, dates and times under createTime turn into ranges or bounds. A query
 * usually starts as JSON text, is parsed by Obj, passes through BuildUserFilter inside Build, and
 * is compared with a value written out by hand. The results depend on two pieces of shared state,
 * the local time zone and the replaceable clock, so tests that use time words need the fixture,
 * which sets the clock before each test and takes it out afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "app/notify/notify_task.h"
#include "service/json/json.h"
#include "service/timex/timex.h"
#include "support/time_zone.h"

namespace {

namespace json = service::json;
namespace tx = service::timex;

// Stands at namespace scope so that the zone is set before the tests run. The "+08:00" in the
// expected texts and the place of each local midnight rest on it.
const testsupport::ScopedTimeZone kZone("Asia/Shanghai");
using testsupport::LocalTime;

// A half-open range: the start belongs to it, the end does not. Neighbouring days therefore meet
// without overlapping; today ends at 2021-05-13T00:00:00+08:00, exactly where tomorrow begins.
json::Value Range(const char* start, const char* end) { return json::Object{{"$gte", start}, {"$lt", end}}; }

json::Object Obj(const char* text) {
  json::Value v;
  auto err = json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Text();
  // A text that does not parse to an object yields an empty one, so AsObject is not called on
  // another kind. The failed expectation above still marks the test, which a helper returning a
  // value cannot abort with ASSERT.
  return v.IsObject() ? v.AsObject() : json::Object{};
}

class FilterTest : public ::testing::Test {
 protected:
  // Wednesday 2021-05-12 15:30 local.
  void SetUp() override {
    // The moment lies inside both a day and a week, not on an edge, so "今天" has to go back to
    // 00:00 and "本周" back to Monday the 10th.
    tx::SetNow([] { return LocalTime(2021, 5, 12, 15, 30); });
  }
  // Keeps the fake clock from reaching later tests. One test installs a clock that refers to its
  // own local counter, which no longer exists once its body has ended.
  void TearDown() override { tx::SetNow(nullptr); }

  json::Value Build(const char* query) {
    auto r = app::notify::BuildUserFilter(Obj(query));
    EXPECT_FALSE(r.err) << r.err.Text();
    return json::Value(r.value);
  }
};

TEST_F(FilterTest, OperatorPrefixRestoredAndWordsInOrElementsConverted) {
  // "limit" stands beside "filter" and is missing from the expected value: when "filter" is an
  // object, its members alone make up the result.
  json::Value got = Build(R"({"filter": {"@#$or": [{"createTime": "今天"}, {"name": "张三"}]}, "limit": 5})");
  json::Value want = json::Object{
      {"$or", json::Array{json::Object{{"createTime", Range("2021-05-12T00:00:00+08:00", "2021-05-13T00:00:00+08:00")}},
                          json::Object{{"name", "张三"}}}}};
  EXPECT_EQ(got, want);
}

TEST_F(FilterTest, FilterMemberOrTheWholeQuery) {
  // No "filter" member: the whole query is the filter, and its words convert.
  EXPECT_EQ(Build(R"({"createTime": "昨天", "@#$and": [{"a": 1}]})"),
            json::Value(json::Object{{"createTime", Range("2021-05-11T00:00:00+08:00", "2021-05-12T00:00:00+08:00")},
                                     {"$and", json::Array{json::Object{{"a", 1}}}}}));
  // "filter" that is not an object: the whole query again.
  EXPECT_EQ(Build(R"({"filter": "x", "createTime": "明天"})"),
            json::Value(json::Object{{"filter", "x"},
                                     {"createTime", Range("2021-05-13T00:00:00+08:00", "2021-05-14T00:00:00+08:00")}}));
  // A null "filter" is not read as an empty filter; it stays in the result as an ordinary member,
  // next to b.
  EXPECT_EQ(Build(R"({"filter": null, "b": 2})"), json::Value(json::Object{{"filter", nullptr}, {"b", 2}}));
  EXPECT_EQ(Build(R"({})"), json::Value(json::Object{}));
}

TEST_F(FilterTest, PrefixReplacedInValuesToo) {
  // The prefix is replaced wherever it occurs, not just at the start of a key: "a@#$b@#$" becomes
  // "a$b$", and a value that is nothing but the prefix becomes "$".
  EXPECT_EQ(Build(R"({"filter": {"name": "a@#$b@#$", "@#$nor": [{"x": {"@#$in": ["@#$"]}}]}})"),
            json::Value(json::Object{{"name", "a$b$"},
                                     {"$nor", json::Array{json::Object{{"x", json::Object{{"$in", json::Array{"$"}}}}}}}}));
}

TEST_F(FilterTest, EveryWordAtTheTopLevel) {
  struct Case {
    const char* word;
    const char* start;
    const char* end;
  } cases[] = {
      {"今天", "2021-05-12T00:00:00+08:00", "2021-05-13T00:00:00+08:00"},
      {"昨天", "2021-05-11T00:00:00+08:00", "2021-05-12T00:00:00+08:00"},
      {"明天", "2021-05-13T00:00:00+08:00", "2021-05-14T00:00:00+08:00"},
      {"本周", "2021-05-10T00:00:00+08:00", "2021-05-17T00:00:00+08:00"},
      {"上周", "2021-05-03T00:00:00+08:00", "2021-05-10T00:00:00+08:00"},
      {"今年", "2021-01-01T00:00:00+08:00", "2022-01-01T00:00:00+08:00"},
      {"去年", "2020-01-01T00:00:00+08:00", "2021-01-01T00:00:00+08:00"},
      {"明年", "2022-01-01T00:00:00+08:00", "2023-01-01T00:00:00+08:00"},
  };
  for (const auto& c : cases) {
    // The status member must come through untouched beside the converted createTime.
    json::Object q{{"filter", json::Object{{"createTime", c.word}, {"status", true}}}};
    auto r = app::notify::BuildUserFilter(q);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(json::Value(r.value), json::Value(json::Object{{"createTime", Range(c.start, c.end)}, {"status", true}}))
        << c.word;
  }
}

TEST_F(FilterTest, DeeperLevelsAndOtherShapesPassUnchanged) {
  // Words convert in createTime at the top level or directly in an element of a top-level "$or".
  // Elsewhere they stay: under "$and", in an "$or" within another, in an "$or" that is no array,
  // or under another name. A word must match exactly, so a trailing space is enough to leave it
  // alone. Numbers, lists, "$in", "$eq" and an unreadable "$gte" stay as well.
  const char* unchanged[] = {
      R"({"$and": [{"createTime": "今天"}]})",
      R"({"$and": [{"$or": [{"createTime": "今天"}]}]})",
      R"({"$or": [{"$or": [{"createTime": "今天"}]}, "今天", 5]})",
      R"({"$or": {"createTime": "今天"}})",
      R"({"updateTime": "今天"})",
      R"({"createTime": "今天 "})",
      R"({"createTime": "指定时间"})",
      R"({"createTime": 1620000000})",
      R"({"createTime": ["今天"]})",
      R"({"createTime": {"$in": ["今天"], "$eq": "今天", "$gte": "someday"}})",
  };
  // The query itself is the expected value, so a change to any part of it fails.
  for (const char* q : unchanged) EXPECT_EQ(Build(q), json::Value(Obj(q))) << q;
}

TEST_F(FilterTest, TimeTextsBecomeTheirDayOrPoint) {
  struct Case {
    const char* query;
    json::Value want;
  } cases[] = {
      // A date: that whole local day.
      {R"({"createTime": "2021-05-01"})",
       json::Object{{"createTime", Range("2021-05-01T00:00:00+08:00", "2021-05-02T00:00:00+08:00")}}},
      {R"({"$or": [{"createTime": "2020-12-31"}]})",
       json::Object{{"$or", json::Array{json::Object{
                                {"createTime", Range("2020-12-31T00:00:00+08:00", "2021-01-01T00:00:00+08:00")}}}}}},
      // A date with a time: that point in time, read as local wall-clock time.
      {R"({"createTime": "2021-05-01 08:30:00"})", json::Object{{"createTime", "2021-05-01T08:30:00+08:00"}}},
      {R"({"createTime": "2021-05-01T08:30:00.250Z"})", json::Object{{"createTime", "2021-05-01T08:30:00+08:00"}}},
      // Not a time: as it came.
      {R"({"createTime": "2021-02-30"})", json::Object{{"createTime", "2021-02-30"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.query), c.want) << c.query;
}

TEST_F(FilterTest, OperatorObjectsGetTheirBounds) {
  struct Case {
    const char* query;
    // A day or longer period has two edges, and the operator picks one. "$gte" and "$lt" take its
    // start, while "$gt" and "$lte" take its end and become "$gte" and "$lt", because that end is
    // already outside the period. So "$lte" 2021-05-31 turns into "$lt" 2021-06-01T00:00:00, which
    // keeps the whole last day. In the last case, renaming "$gt" would give the object two "$gte"
    // members, so only its value changes.
    json::Value want;
  } cases[] = {
      {R"({"createTime": {"@#$gte": "今天"}})", json::Object{{"createTime", json::Object{{"$gte", "2021-05-12T00:00:00+08:00"}}}}},
      {R"({"createTime": {"$lt": "今天"}})", json::Object{{"createTime", json::Object{{"$lt", "2021-05-12T00:00:00+08:00"}}}}},
      // After a period: from its end; up to and including it: before its end.
      {R"({"createTime": {"$gt": "今天"}})", json::Object{{"createTime", json::Object{{"$gte", "2021-05-13T00:00:00+08:00"}}}}},
      {R"({"createTime": {"$gte": "上周", "$lte": "本周"}})",
       json::Object{{"createTime", Range("2021-05-03T00:00:00+08:00", "2021-05-17T00:00:00+08:00")}}},
      {R"({"createTime": {"$gte": "2021-05-01", "$lte": "2021-05-31"}})",
       json::Object{{"createTime", Range("2021-05-01T00:00:00+08:00", "2021-06-01T00:00:00+08:00")}}},
      // Points keep their operator.
      {R"({"createTime": {"$gt": "2021-05-01 10:00:00", "$lte": "2021-05-02T10:00:00Z"}})",
       json::Object{{"createTime", json::Object{{"$gt", "2021-05-01T10:00:00+08:00"}, {"$lte", "2021-05-02T10:00:00+08:00"}}}}},
      // Mixed: unreadable texts and other operators stay.
      {R"({"$or": [{"createTime": {"$gte": "去年", "$ne": "今天", "$lt": "whenever"}}]})",
       json::Object{{"$or", json::Array{json::Object{{"createTime", json::Object{{"$gte", "2020-01-01T00:00:00+08:00"},
                                                                                {"$ne", "今天"},
                                                                                {"$lt", "whenever"}}}}}}}},
      // "$gt" next to an existing "$gte" keeps its own name.
      {R"({"createTime": {"$gte": "2021-01-01", "$gt": "昨天"}})",
       json::Object{{"createTime", json::Object{{"$gte", "2021-01-01T00:00:00+08:00"}, {"$gt", "2021-05-12T00:00:00+08:00"}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.query), c.want) << c.query;
}

// Every word of one filter is read against the same instant: a filter made
// as midnight passes asks for today and yesterday of one day, never for two
// "todays" (the clock here moves past midnight each time it is read).
TEST_F(FilterTest, OneInstantForEveryWordOfAFilter) {
  // Counts the clock reads. It is captured by reference and must outlive the call to Build below.
  std::atomic<int> reads{0};
  tx::SetNow([&reads] {
    // The counter goes up before either branch is worked out. The first read gives 12 May
    // 23:59:59.999; a second would find reads at 2 and give midnight of 14 May, and each further
    // read one day more. A filter that read the clock again would thus show visibly wrong days.
    return reads++ == 0 ? LocalTime(2021, 5, 12, 23, 59, 59) + std::chrono::milliseconds(999)
                        : LocalTime(2021, 5, 13, 0, 0, 0) + std::chrono::hours(24) * (reads - 1);
  });
  // Five words spread over operator objects, the top level and "$or" elements, so that each of
  // these places has to share the one instant.
  json::Value got = Build(R"({"filter": {"createTime": {"@#$gte": "昨天", "@#$lte": "今天"},
                                         "@#$or": [{"createTime": "今天"}, {"createTime": "明天"},
                                                   {"createTime": {"$gt": "今天"}}]}})");
  // Checks the rule directly, since dates alone could match by chance if a further read went
  // unused.
  EXPECT_EQ(reads, 1);
  // Each bound is counted from 12 May, the day of the first read: yesterday starts on the 11th,
  // and both the end of today and the start of tomorrow are midnight of the 13th.
  json::Value want = json::Object{
      {"createTime", Range("2021-05-11T00:00:00+08:00", "2021-05-13T00:00:00+08:00")},
      {"$or", json::Array{json::Object{{"createTime", Range("2021-05-12T00:00:00+08:00", "2021-05-13T00:00:00+08:00")}},
                          json::Object{{"createTime", Range("2021-05-13T00:00:00+08:00", "2021-05-14T00:00:00+08:00")}},
                          json::Object{{"createTime", json::Object{{"$gte", "2021-05-13T00:00:00+08:00"}}}}}}};
  EXPECT_EQ(got, want);
}

TEST_F(FilterTest, EncodingFailureIsReturned) {
  // JSON has no way to write NaN, so encoding this query must fail. The object is built directly
  // because no JSON text could produce it.
  json::Object q{{"filter", json::Object{{"x", std::numeric_limits<double>::quiet_NaN()}}}};
  auto r = app::notify::BuildUserFilter(q);
  ASSERT_TRUE(r.err);
  // Encoding the same query directly supplies the expected text, so the test requires
  // BuildUserFilter to pass the encoder's error on without adding to it.
  auto direct = json::Marshal(json::Value(q));
  ASSERT_TRUE(direct.err);
  EXPECT_EQ(r.err.Text(), direct.err.Text());
}

}  // namespace
