// The pipelines that the translators build, checked as documents: a recording
// runner stands where the database would be and keeps what it was asked to
// count and to run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/formatx/formatx.h"
#include "service/json/json.h"
#include "support/case_name.h"
#include "support/json_text.h"

namespace service::formatx {
namespace {

// Checks the stages that FindFilterOld and FindFilterLimitOld build from a query document, without
// a database. Each run gives a translator a RecordingRunner, which stores the stage lists it is
// asked to count or find and answers with preset results or errors. Table tests then compare the
// recorded lists, with order, against expected JSON, and check the returned count and the output
// list. Separate tests cover error texts, errors from the runner, and the changes a translator
// makes to the query document itself. Queries are parsed afresh for each call because of those
// changes.
constexpr auto J = testsupport::ParseJson;
constexpr auto Text = testsupport::JsonText;

// Compares documents with key order taken into account (Value equality
// ignores the order of object members; a "$sort" stage does not).
bool SameOrdered(const json::Value& a, const json::Value& b) {
  // Comparing types first makes the accessors below valid for both sides, and keeps a skip of "3"
  // apart from a skip of 3.
  if (a.type() != b.type()) return false;
  if (a.IsObject()) {
    const auto& am = a.AsObject().Members();
    const auto& bm = b.AsObject().Members();
    // The loop runs over the length of one side and indexes the other, so the sizes must match
    // before it starts.
    if (am.size() != bm.size()) return false;
    for (size_t i = 0; i < am.size(); ++i) {
      // Members are compared by position: {"name":1,"_id":-1} and {"_id":-1,"name":1} differ here,
      // although Value equality accepts them as the same.
      if (am[i].first != bm[i].first || !SameOrdered(am[i].second, bm[i].second)) return false;
    }
    return true;
  }
  if (a.IsArray()) {
    if (a.AsArray().size() != b.AsArray().size()) return false;
    for (size_t i = 0; i < a.AsArray().size(); ++i) {
      // Recurses instead of using Value equality, since an array of stages holds documents whose
      // key order counts.
      if (!SameOrdered(a.AsArray()[i], b.AsArray()[i])) return false;
    }
    return true;
  }
  // Only scalars and null get here; they have no members, so plain equality is enough.
  return a == b;
}

// Stands in for the database behind the PipelineRunner interface. Tests set the results or errors
// before the call and read the recorded stages after it. Both methods record first and answer
// second, so a call that is told to fail still leaves its trace.
class RecordingRunner : public PipelineRunner {
 public:
  errors::Result<int64_t> Count(const Context&, const json::Array& stages) override {
    // Appended and not overwritten, so a second count in one run would show up as an extra entry.
    counted.push_back(json::Value(stages));
    if (count_err) return {0, count_err};
    return {count_result, {}};
  }
  errors::Error Find(const Context&, std::vector<json::Value>& out, const json::Array& pipeline) override {
    found = json::Value(pipeline);
    // Returns before the output list is touched, so on failure anything in that list would have
    // come from the translator.
    if (find_err) return find_err;
    // Replaces the caller's list, so documents that were in it beforehand disappear when a
    // pipeline runs.
    out = docs;
    return {};
  }

  // Differs from 0, the value expected when nothing was counted, so a test can tell a count that
  // was passed on from one that never ran.
  int64_t count_result = 42;
  errors::Error count_err;
  errors::Error find_err;
  std::vector<json::Value> docs{J(R"({"id":"d1"})")};
  std::vector<json::Value> counted;
  // Empty until Find is called. This separates "no pipeline ran" from a run with no stages, which
  // happens for a query whose only key is a sort that is not a document.
  std::optional<json::Value> found;
};

// Tells which translator a case holds for. They part mainly over $lookups: FindFilterOld puts
// joins listed before a $group entry ahead of the match and later ones after the group, while
// FindFilterLimitOld puts joins after the page and, when it groups, also right after the group.
// With withoutBody, FindFilterOld counts after grouping and FindFilterLimitOld before it.
enum class Translator { kOld, kLimit, kBoth };

// The expected pipeline and the expected counts are independent: withoutBody gives a count and no
// pipeline, a plain query a pipeline and no count, and withCount gives both. The counted text is a
// list of stage lists, hence the double brackets around a single count.
struct Case {
  const char* name;
  Translator translator;
  const char* query;
  const char* pipeline;  // expected pipeline run; nullptr: none runs
  const char* counted;   // expected list of counted stage lists; nullptr: none
  int64_t count;         // expected count result
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The `limit` argument of Translate for each translator a case is for.
std::vector<bool> LimitArguments(Translator t) {
  // kBoth leaves the switch for the shared return below, which runs FindFilterOld first and
  // FindFilterLimitOld second.
  switch (t) {
    case Translator::kOld: return {false};
    case Translator::kLimit: return {true};
    case Translator::kBoth: break;
  }
  return {false, true};
}

// Lets a test choose the translator by a flag: false is FindFilterOld, true is FindFilterLimitOld.
// The query is not const because both may change it.
errors::Result<int64_t> Translate(bool limit, RecordingRunner& runner, std::vector<json::Value>& out,
                                  json::Object& query) {
  auto ctx = Context::Background();
  return limit ? FindFilterLimitOld(ctx, runner, out, query) : FindFilterOld(ctx, runner, out, query);
}

// One key can be translated in several ways. A modelId condition becomes model._id, but plain
// model when FindFilterOld groups with groupBy. A requestId condition keeps its name, although
// userId and nodeId are renamed. An empty $in directly under a filter key becomes a comparison
// with the marker text, so the stage stays, whereas inside $or only that alternative is dropped;
// an $or left with no alternatives gives no stage. With groupFields, each field name is added to
// the projection: project {"t":1} and field n end as {"t":1,"n":1}.
const Case kCases[] = {
    {"empty query sorts by _id", Translator::kBoth, R"({})", R"([{"$sort":{"_id":1}}])", nullptr, 0},
    {"identifier keys renamed", Translator::kBoth,
     R"({"filter":{"id":"a1","modelId":"m1","requestId":"r1","value.bpmnProcessId":"p1","a.parentId":"x","nodeId":"n1","name":"n"}})",
     R"([{"$match":{"_id":"a1"}},{"$match":{"model._id":"m1"}},{"$match":{"requestId":"r1"}},
         {"$match":{"value.bpmnProcessId":"p1"}},{"$match":{"a.parent._id":"x"}},{"$match":{"node._id":"n1"}},
         {"$match":{"name":"n"}},{"$sort":{"_id":1}}])",
     nullptr, 0},
    {"empty-document condition yields no stage", Translator::kBoth, R"({"filter":{"name":{},"x":1}})",
     R"([{"$match":{"x":1}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"$or of empty $in alternatives yields no stage", Translator::kBoth,
     R"({"filter":{"$or":[{"a":{"$in":[]}},{"b":{"$in":null}}],"x":1}})",
     R"([{"$match":{"x":1}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"$and/$nor of empty alternatives yield no stage", Translator::kBoth,
     R"({"filter":{"$and":[{"a":{"$in":[]}}],"$nor":[{}]}})", R"([{"$sort":{"_id":1}}])", nullptr, 0},
    {"$or keeps the alternatives that remain", Translator::kBoth,
     R"({"filter":{"$or":[{"a":{"$in":[]}},{"userId":"u1"},{}]}})",
     R"([{"$match":{"$or":[{"user._id":"u1"}]}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"top-level empty $in becomes the drop marker", Translator::kBoth, R"({"filter":{"status":{"$in":[]}}})",
     R"([{"$match":{"status":"dropBadValueEmptyArray"}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"null $in becomes the drop marker", Translator::kBoth, R"({"filter":{"status":{"$in":null}}})",
     R"([{"$match":{"status":"dropBadValueEmptyArray"}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"non-empty $in is left unchanged", Translator::kBoth, R"({"filter":{"deviceId":{"$in":[{"id":1}]}}})",
     R"([{"$match":{"device._id":{"$in":[{"id":1}]}}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"empty sort document: no sort stage", Translator::kBoth, R"({"sort":{},"skip":5,"limit":2})",
     R"([{"$skip":5},{"$limit":2}])", nullptr, 0},
    {"sort that is not a document: no sort stage", Translator::kBoth, R"({"sort":"name"})", R"([])", nullptr, 0},
    {"sort id renamed, order kept", Translator::kBoth, R"({"sort":{"name":1,"id":-1,"age":1}})",
     R"([{"$sort":{"name":1,"_id":-1,"age":1}}])", nullptr, 0},
    {"skip and limit passed unchanged", Translator::kBoth, R"({"skip":"3","limit":1.5})",
     R"([{"$sort":{"_id":1}},{"$skip":"3"},{"$limit":1.5}])", nullptr, 0},
    {"withoutBody before withCount, nothing runs", Translator::kBoth,
     R"({"filter":{"a":1},"withoutBody":true,"withCount":true,"limit":3})", nullptr, R"([[{"$match":{"a":1}}]])",
     42},
    {"withoutBody false, withCount true counts before the page", Translator::kBoth,
     R"({"filter":{"a":1},"withoutBody":false,"withCount":true,"skip":1,"limit":3})",
     R"([{"$match":{"a":1}},{"$sort":{"_id":1}},{"$skip":1},{"$limit":3}])", R"([[{"$match":{"a":1}}]])", 42},
    {"withCount false counts nothing", Translator::kBoth, R"({"withCount":false})", R"([{"$sort":{"_id":1}}])",
     nullptr, 0},
    {"groupFields without groupBy: one group, projected", Translator::kBoth,
     R"({"filter":{"status":"ok"},"groupFields":{"total":{"$sum":1}}})",
     R"([{"$match":{"status":"ok"}},{"$group":{"_id":null,"total":{"$sum":1}}},{"$sort":{"_id":1}},
         {"$project":{"total":1}}])",
     nullptr, 0},
    {"grouping keys ignored without a filter", Translator::kBoth,
     R"({"groupFields":{"total":{"$sum":1}},"groupBy":{"t":"$type"}})", R"([{"$sort":{"_id":1}}])", nullptr, 0},
    {"groupBy becomes the group _id; project merged", Translator::kOld,
     R"({"filter":{"modelId":"m1"},"groupBy":{"t":"$type"},"groupFields":{"n":{"$sum":1}},"project":{"t":1}})",
     R"([{"$match":{"model":"m1"}},{"$group":{"_id":{"t":"$type"},"n":{"$sum":1}}},{"$sort":{"_id":1}},
         {"$project":{"t":1,"n":1}}])",
     nullptr, 0},
    {"modelId rule only in FindFilterOld", Translator::kLimit,
     R"({"filter":{"modelId":"m1"},"groupBy":{"t":"$type"},"groupFields":{"n":{"$sum":1}}})",
     R"([{"$match":{"model._id":"m1"}},{"$group":{"_id":{"t":"$type"},"n":{"$sum":1}}},{"$sort":{"_id":1}},
         {"$project":{"n":1}}])",
     nullptr, 0},
    {"group given directly loses its id", Translator::kOld,
     R"({"filter":{},"group":{"id":"x","_id":"$kind","c":{"$sum":1}}})",
     R"([{"$group":{"_id":"$kind","c":{"$sum":1}}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"FindFilterOld: joins before the match, $group entry, later joins after it", Translator::kOld,
     R"({"filter":{"a":1,"$lookups":[{"from":"u","localField":"uid","foreignField":"_id","as":"user"},
         {"$group":{"_id":"$type"}},{"from":"m","as":"m"},{"from":"n","as":"n"}]},"limit":10})",
     R"([{"$lookup":{"from":"u","localField":"uid","foreignField":"_id","as":"user"}},{"$match":{"a":1}},
         {"$group":{"_id":"$type"}},{"$lookup":{"from":"m","as":"m"}},{"$lookup":{"from":"n","as":"n"}},
         {"$sort":{"_id":1}},{"$limit":10}])",
     nullptr, 0},
    {"FindFilterLimitOld: joins after the group and again after the page", Translator::kLimit,
     R"({"filter":{"a":1,"$lookups":[{"$group":{"_id":"$type"}},{"from":"m","as":"m"},{"from":"n","as":"n"}]},
         "limit":10})",
     R"([{"$match":{"a":1}},{"$group":{"_id":"$type"}},{"$lookup":{"from":"m","as":"m"}},
         {"$lookup":{"from":"n","as":"n"}},{"$sort":{"_id":1}},{"$limit":10},{"$lookup":{"from":"m","as":"m"}},
         {"$lookup":{"from":"n","as":"n"}}])",
     nullptr, 0},
    {"FindFilterLimitOld: joins only after the page without grouping", Translator::kLimit,
     R"({"filter":{"$lookups":[{"$project":{"a":1}},{"from":"m","as":"m"}],"a":1},"skip":2})",
     R"([{"$match":{"a":1}},{"$sort":{"_id":1}},{"$skip":2},{"$lookup":{"from":"m","as":"m"}},
         {"$project":{"a":1}}])",
     nullptr, 0},
    {"FindFilterOld: $project entry becomes the projection", Translator::kOld,
     R"({"filter":{"$lookups":[{"$project":{"a":1}},{"from":"m","as":"m"}]}})",
     R"([{"$lookup":{"from":"m","as":"m"}},{"$sort":{"_id":1}},{"$project":{"a":1}}])", nullptr, 0},
    {"FindFilterLimitOld: withoutBody counts before grouping", Translator::kLimit,
     R"({"filter":{"a":1,"$lookups":[{"$group":{"_id":"$type"}},{"from":"m","as":"m"}]},"withoutBody":true})",
     nullptr, R"([[{"$match":{"a":1}}]])", 42},
    {"FindFilterOld: withoutBody counts after grouping", Translator::kOld,
     R"({"filter":{"a":1,"$lookups":[{"$group":{"_id":"$type"}},{"from":"m","as":"m"}]},"withoutBody":true})",
     nullptr, R"([[{"$match":{"a":1}},{"$group":{"_id":"$type"}},{"$lookup":{"from":"m","as":"m"}}]])", 42},
    {"FindFilterLimitOld: withCount counts after grouping", Translator::kLimit,
     R"({"filter":{"a":1,"$lookups":[{"$group":{"_id":"$type"}}]},"withCount":true,"limit":1})",
     R"([{"$match":{"a":1}},{"$group":{"_id":"$type"}},{"$sort":{"_id":1}},{"$limit":1}])",
     R"([[{"$match":{"a":1}},{"$group":{"_id":"$type"}}]])", 42},
    {"grouping with a $lookups list that starts with $project", Translator::kOld,
     R"({"filter":{"$lookups":[{"$project":{"x":1}},{"from":"m","as":"m"}]},"groupFields":{"n":{"$sum":1}}})",
     R"([{"$group":{"_id":null,"n":{"$sum":1}}},{"$lookup":{"from":"m","as":"m"}},{"$sort":{"_id":1}},
         {"$project":{"x":1,"n":1}}])",
     nullptr, 0},
    {"grouping keeps a first join entry before the group", Translator::kOld,
     R"({"filter":{"$lookups":[{"from":"u","as":"u"},{"from":"m","as":"m"}]},"groupFields":{"n":{"$sum":1}}})",
     R"([{"$lookup":{"from":"u","as":"u"}},{"$group":{"_id":null,"n":{"$sum":1}}},{"$lookup":{"from":"m","as":"m"}},
         {"$sort":{"_id":1}},{"$project":{"n":1}}])",
     nullptr, 0},
    {"grouping replaces a first $group entry", Translator::kOld,
     R"({"filter":{"$lookups":[{"$group":{"_id":"$old"}},{"from":"m","as":"m"}]},"groupBy":{"k":"$k"},
         "groupFields":{"n":{"$sum":1}}})",
     R"([{"$group":{"_id":{"k":"$k"},"n":{"$sum":1}}},{"$lookup":{"from":"m","as":"m"}},{"$sort":{"_id":1}},
         {"$project":{"n":1}}])",
     nullptr, 0},
    {"grouping with an empty $lookups list", Translator::kOld,
     R"({"filter":{"$lookups":[]},"groupFields":{"n":{"$sum":1}}})",
     R"([{"$group":{"_id":null,"n":{"$sum":1}}},{"$sort":{"_id":1}},{"$project":{"n":1}}])", nullptr, 0},
    {"filter $lookup emitted in document order", Translator::kBoth,
     R"({"filter":{"a":1,"$lookup":{"from":"u","as":"u"},"b":2}})",
     R"([{"$match":{"a":1}},{"$lookup":{"from":"u","as":"u"}},{"$match":{"b":2}},{"$sort":{"_id":1}}])", nullptr,
     0},
    {"foreign-key joins before the filter", Translator::kLimit,
     R"({"filter":{"a":1},"hasForeignKey":true,"queryLookupList":[{"from":"f","as":"f"}]})",
     R"([{"$lookup":{"from":"f","as":"f"}},{"$match":{"a":1}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"foreign-key joins after the filter with sortFirst", Translator::kLimit,
     R"({"filter":{"a":1},"hasForeignKey":true,"sortFirst":true,"queryLookupList":[{"from":"f","as":"f"}],
         "withoutBody":true})",
     nullptr, R"([[{"$match":{"a":1}},{"$lookup":{"from":"f","as":"f"}}]])", 42},
    {"hasForeignKey not the boolean true: no joins", Translator::kLimit,
     R"({"filter":{"a":1},"hasForeignKey":"true","queryLookupList":[{"from":"f","as":"f"}]})",
     R"([{"$match":{"a":1}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"queryLookupList not an array counts as empty", Translator::kLimit,
     R"({"filter":{"a":1},"hasForeignKey":true,"queryLookupList":{"from":"f"}})",
     R"([{"$match":{"a":1}},{"$sort":{"_id":1}}])", nullptr, 0},
    {"FindFilterOld ignores the foreign-key keys", Translator::kOld,
     R"({"hasForeignKey":true,"queryLookupList":[{"from":"f","as":"f"}]})", R"([{"$sort":{"_id":1}}])", nullptr,
     0},
    {"project without projectMap", Translator::kBoth, R"({"project":{"a":1,"b":0}})",
     R"([{"$sort":{"_id":1}},{"$project":{"a":1,"b":0}}])", nullptr, 0},
    {"a condition compared with the drop marker text stays", Translator::kBoth,
     R"({"filter":{"a":{"b":"dropBadValueEmptyArray"}}})",
     R"([{"$match":{"a":{"b":"dropBadValueEmptyArray"}}},{"$sort":{"_id":1}}])", nullptr, 0},
};

// Carries no state of its own; it only ties the Case parameter to the test.
class PipelineTest : public ::testing::TestWithParam<Case> {};

TEST_P(PipelineTest, BuildsThePipeline) {
  const Case& c = GetParam();
  for (bool limit : LimitArguments(c.translator)) {
    // Adds the translator to failure messages, since a case marked kBoth runs twice under one test
    // name.
    SCOPED_TRACE(limit ? "FindFilterLimitOld" : "FindFilterOld");
    json::Value query = J(c.query);
    RecordingRunner runner;
    // A placeholder document, by which the checks below can tell whether the list was replaced or
    // left alone.
    std::vector<json::Value> out{J(R"({"id":"before"})")};
    auto r = Translate(limit, runner, out, query.AsObject());
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.count);
    if (c.pipeline) {
      // Has to stop the test here on failure, because the next check dereferences the recorded
      // pipeline.
      ASSERT_TRUE(runner.found.has_value()) << "no pipeline ran";
      EXPECT_TRUE(SameOrdered(*runner.found, J(c.pipeline)))
          << "got      " << Text(*runner.found) << "\nexpected " << Text(J(c.pipeline));
      ASSERT_EQ(out.size(), 1u);
      // The placeholder is gone and the runner's own document is there, so the result of the run
      // reached the caller.
      EXPECT_EQ(out[0], J(R"({"id":"d1"})"));
    } else {
      // The message may dereference the pipeline: GoogleTest evaluates it only when the check
      // fails, which is exactly when a pipeline was recorded.
      EXPECT_FALSE(runner.found.has_value()) << "ran " << Text(*runner.found);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], J(R"({"id":"before"})")) << "the result list must be left as it was";
    }
    // A case without expected counts is compared with an empty list, so an unexpected count fails
    // the test as well.
    json::Value counted = c.counted ? J(c.counted) : json::Value(json::Array{});
    EXPECT_TRUE(SameOrdered(json::Value(runner.counted), counted))
        << "counted  " << Text(json::Value(runner.counted)) << "\nexpected " << Text(counted);
  }
}

INSTANTIATE_TEST_SUITE_P(Translators, PipelineTest, ::testing::ValuesIn(kCases), testsupport::CaseName());

// The text is the complete error message and is compared exactly, so a change of wording in the
// translators has to be repeated here.
struct ErrorCase {
  const char* name;
  Translator translator;
  const char* query;
  const char* text;
};

// The switches withoutBody and withCount accept only JSON booleans; 1 or "true" is an error. This
// is stricter than hasForeignKey, where a value other than true just means no joins. For $lookups,
// one wrong entry is enough: "x" after a valid join still fails the whole query.
const ErrorCase kErrorCases[] = {
    {"filter not a document", Translator::kBoth, R"({"filter":[{"a":1}]})", "filter格式不正确"},
    {"$lookups not an array", Translator::kBoth, R"({"filter":{"$lookups":{"from":"u"}}})",
     "$lookups的值数据格式不正确"},
    {"$lookups entry not a document", Translator::kBoth, R"({"filter":{"$lookups":[{"from":"u","as":"u"},"x"]}})",
     "$lookups的值数据格式不正确"},
    {"first $lookups entry not a document while grouping", Translator::kBoth,
     R"({"filter":{"$lookups":[1]},"groupFields":{"n":{"$sum":1}}})", "$lookups的值数据格式不正确"},
    {"$project entry not a document", Translator::kBoth, R"({"filter":{"$lookups":[{"$project":"a"}]}})",
     "$lookups的关联查询时内部project格式错误，不是bson.M"},
    {"withoutBody not a boolean", Translator::kBoth, R"({"withoutBody":"true"})", "withoutBody格式不正确"},
    {"withCount not a boolean", Translator::kBoth, R"({"withCount":1})", "withCount格式不正确"},
    {"FindFilterLimitOld checks $lookups after withoutBody counted", Translator::kLimit,
     R"({"filter":{"$lookups":"x"},"withoutBody":false,"withCount":true})", "$lookups的值数据格式不正确"},
};

// A separate overload is needed because the parameter type differs from Case; without it
// GoogleTest would print raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class PipelineErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PipelineErrorTest, FailsWithTheText) {
  const ErrorCase& c = GetParam();
  for (bool limit : LimitArguments(c.translator)) {
    SCOPED_TRACE(limit ? "FindFilterLimitOld" : "FindFilterOld");
    json::Value query = J(c.query);
    RecordingRunner runner;
    std::vector<json::Value> out;
    auto r = Translate(limit, runner, out, query.AsObject());
    // The remaining checks describe a failed call, so the test stops here if the translator
    // accepted the query.
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.text);
    EXPECT_EQ(r.value, 0);
    // A malformed query must be refused before any pipeline runs, and the output list must stay
    // empty.
    EXPECT_FALSE(runner.found.has_value());
    EXPECT_TRUE(out.empty());
  }
}

// Reusing the prefix Translators is fine, because GoogleTest combines it with the fixture name,
// which differs from the one above.
INSTANTIATE_TEST_SUITE_P(Translators, PipelineErrorTest, ::testing::ValuesIn(kErrorCases), testsupport::CaseName());

// An error without a recorded stack has the same detailed and short text, so comparing the two
// shows which kind a translator returned. Only FindFilterOld is used here.
TEST(PipelineErrors, FormatErrorsCarryAStackAndTheProjectErrorDoesNot) {
  for (const char* q : {R"({"filter":1})", R"({"filter":{"$lookups":1}})", R"({"withoutBody":1})",
                        R"({"withCount":"x"})"}) {
    json::Value query = J(q);
    RecordingRunner runner;
    std::vector<json::Value> out;
    auto r = FindFilterOld(Context::Background(), runner, out, query.AsObject());
    ASSERT_TRUE(r.err) << q;
    // Checks only that the detailed text says more than the short one, as the stack itself changes
    // with the code.
    EXPECT_NE(r.err.Detailed(), r.err.Text()) << q << ": expected a recorded stack";
  }
  // The list and its entry have the right form here; only the value of $project is wrong, which
  // leads to the error without a stack.
  json::Value query = J(R"({"filter":{"$lookups":[{"$project":1}]}})");
  RecordingRunner runner;
  std::vector<json::Value> out;
  auto r = FindFilterOld(Context::Background(), runner, out, query.AsObject());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Detailed(), r.err.Text());
}

TEST(PipelineErrors, RunnerErrorsPassThroughWithCountZero) {
  for (bool limit : {false, true}) {
    {
      json::Value query = J(R"({"withCount":true})");
      RecordingRunner runner;
      // The count comes before the run, so this failure must also keep Find from being called.
      runner.count_err = errors::Plain("count failed");
      std::vector<json::Value> out;
      auto r = Translate(limit, runner, out, query.AsObject());
      // Compares with the very error the runner was given, so a translator that wrapped or
      // replaced it would be noticed.
      EXPECT_TRUE(r.err == runner.count_err);
      EXPECT_EQ(r.value, 0);
      EXPECT_FALSE(runner.found.has_value());
    }
    {
      json::Value query = J(R"({"withCount":true})");
      RecordingRunner runner;
      // Only the run fails here. The count before it succeeds with 42, and the translator has to
      // discard that number.
      runner.find_err = errors::Plain("find failed");
      std::vector<json::Value> out;
      auto r = Translate(limit, runner, out, query.AsObject());
      EXPECT_TRUE(r.err == runner.find_err);
      EXPECT_EQ(r.value, 0) << "a failed run reports no count";
      EXPECT_TRUE(out.empty());
    }
  }
}

// Records what a caller finds in its query document after a call. Grouping keys are turned into
// $lookups entries, conditions are cleaned and renamed, and the projection grows. Passing the same
// document again would therefore start from the rewritten form and not from the original query.
TEST(PipelineQueryDocument, IsChangedInPlace) {
  // Each condition takes a different path: a is an empty document and is removed, b has userId
  // renamed and loses x because of the empty $in, and c needs no change.
  json::Value query = J(R"({"filter":{"a":{},"b":{"userId":"u1","x":{"$in":[]}},"c":1},
      "groupFields":{"n":{"$sum":1}},"groupBy":{"k":"$k"},"sort":{"id":1},"project":{"p":1}})");
  RecordingRunner runner;
  std::vector<json::Value> out;
  auto r = FindFilterOld(Context::Background(), runner, out, query.AsObject());
  ASSERT_FALSE(r.err) << r.err.Text();
  const json::Object& q = query.AsObject();
  EXPECT_FALSE(q.Contains("groupFields"));
  EXPECT_FALSE(q.Contains("groupBy"));
  // The query had no group key to begin with, and none may be left behind by the grouping.
  EXPECT_FALSE(q.Contains("group"));
  EXPECT_TRUE(SameOrdered(*q.Find("sort"), J(R"({"_id":1})")));
  // The caller's own p stays and the group field n is added, so the grouped value survives the
  // projection.
  EXPECT_EQ(*q.Find("project"), J(R"({"p":1,"n":1})"));
  const json::Value& filter = *q.Find("filter");
  EXPECT_FALSE(filter.AsObject().Contains("a")) << Text(filter);
  EXPECT_EQ(*filter.Find("b"), J(R"({"user._id":"u1"})")) << Text(filter);
  // The filter had no $lookups before. The generated list holds the projection of the group fields
  // first and the $group entry second, with groupBy as its _id.
  EXPECT_EQ(*filter.Find("$lookups"),
            J(R"([{"$project":{"n":1}},{"$group":{"_id":{"k":"$k"},"n":{"$sum":1}}}])"));
}

}  // namespace
}  // namespace service::formatx
