// Translated queries run against a real MongoDB-wire server (FerretDB on a
// loopback port). FerretDB v1 has no "$lookup", so joins are covered by the
// pipeline table tests; here: $match, $sort, $skip, $limit, $project,
// $group and $count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/formatx/formatx.h"
#include "service/json/json.h"
#include "service/mongodb/client.h"
#include "service/mongodb/mongodb.h"
#include "support/ferretdb_fixture.h"
#include "support/json_text.h"

namespace service::formatx {
namespace {

// Runs the query translators FindFilterOld and FindFilterLimitOld against a live server and
// compares the documents, their order and the count with known data. The fixture fills one
// collection once for the suite and the tests only read it, so they do not depend on each other's
// order. A test parses a JSON query, passes its object together with the collection and an output
// list, and looks at the error before the results. Where both translators are covered, a loop over
// a limit flag sends the query through one and then the other.
constexpr auto J = testsupport::ParseJson;
constexpr auto Text = testsupport::JsonText;

class FormatxFerretDB : public testsupport::FerretDBTest {
 protected:
  // Hides the static function of the base class, so it has to call that one itself before it asks
  // whether a server started.
  static void SetUpTestSuite() {
    FerretDBTest::SetUpTestSuite();
    // Without a server there is no collection to fill, so set-up ends here without reporting a
    // failure of its own.
    if (!Started()) return;
    auto coll = Coll();
    // The expected values below come from these rows: type x has n of 1, 3 and 5, type y has 2 and
    // 4, and a1 and a3 share model m1. A changed row shifts the id lists, sums and counts of
    // several tests.
    auto inserted = mongodb::InsertMany(Context::Background(), coll, J(R"([
      {"id":"a1","name":"alpha","type":"x","n":1,"model":{"id":"m1"},"requestId":"r1"},
      {"id":"a2","name":"beta","type":"y","n":2,"model":{"id":"m2"},"requestId":"r2"},
      {"id":"a3","name":"gamma","type":"x","n":3,"model":{"id":"m1"},"requestId":"r3"},
      {"id":"a4","name":"delta","type":"y","n":4,"model":{"id":"m2"},"requestId":"r4"},
      {"id":"a5","name":"eps","type":"x","n":5,"model":{"id":"m3"},"requestId":"r5"}
    ])").AsArray());
    ASSERT_FALSE(inserted.err) << inserted.err.Text();
  }

  static mongodb::Collection Coll() { return mongodb::GetCollection(Mongo(), "formatx_test", "items"); }

  static std::vector<std::string> Ids(const std::vector<json::Value>& docs) {
    std::vector<std::string> ids;
    for (const auto& d : docs) {
      const json::Value* id = d.Find("id");
      // A document without a string id contributes its whole JSON text, so the list keeps its
      // length and a failed comparison shows the odd document.
      ids.push_back(id && id->IsString() ? id->AsString() : Text(d));
    }
    return ids;
  }
};

// The ids stand in the expected result order. The count is 0 unless the query sets withCount; then
// it is the number of matches before skip and limit.
struct RunCase {
  const char* name;
  const char* query;
  std::vector<std::string> ids;
  int64_t count;
};

TEST_F(FormatxFerretDB, TranslatedQueriesReturnTheRightDocuments) {
  // In the paging case, type x sorted by n descending gives a5, a3, a1; skip 1 passes over a5 and
  // limit 1 keeps a3, while the count stays 3.
  const RunCase cases[] = {
      {"empty query: all, by _id", R"({})", {"a1", "a2", "a3", "a4", "a5"}, 0},
      {"id", R"({"filter":{"id":"a2"}})", {"a2"}, 0},
      {"modelId as a reference", R"({"filter":{"modelId":"m1"}})", {"a1", "a3"}, 0},
      {"requestId kept as a field", R"({"filter":{"requestId":"r4"}})", {"a4"}, 0},
      {"operator conditions, each its own stage", R"({"filter":{"type":"x","n":{"$gte":3}}})", {"a3", "a5"}, 0},
      {"empty $in at the top matches nothing", R"({"filter":{"type":{"$in":[]}},"withCount":true})", {}, 0},
      {"$or of empty alternatives is no condition", R"({"filter":{"$or":[{"type":{"$in":[]}}]},"withCount":true})",
       {"a1", "a2", "a3", "a4", "a5"}, 5},
      {"empty-document condition dropped", R"({"filter":{"name":{},"type":"y"}})", {"a2", "a4"}, 0},
      {"$in inside $or", R"({"filter":{"$or":[{"id":{"$in":["a1","a5"]}},{"n":{"$in":[]}}]}})", {"a1", "a5"}, 0},
      {"sort, skip, limit; count before the page",
       R"({"filter":{"type":"x"},"sort":{"n":-1},"skip":1,"limit":1,"withCount":true})", {"a3"}, 3},
      {"sort by id descending", R"({"sort":{"id":-1},"limit":2})", {"a5", "a4"}, 0},
      {"empty sort: no sort stage, still all", R"({"filter":{"type":"y"},"sort":{},"withCount":true})",
       {"a2", "a4"}, 2},
  };
  for (bool limit : {false, true}) {
    for (const RunCase& c : cases) {
      SCOPED_TRACE(std::string(limit ? "FindFilterLimitOld: " : "FindFilterOld: ") + c.name);
      // Parsed again for each run, because the translators rewrite the query document they are
      // given.
      json::Value query = J(c.query);
      std::vector<json::Value> out;
      auto r = limit ? FindFilterLimitOld(Context::Background(), Coll(), out, query.AsObject())
                     : FindFilterOld(Context::Background(), Coll(), out, query.AsObject());
      ASSERT_FALSE(r.err) << r.err.Text();
      auto ids = Ids(out);
      // An empty sort document yields no $sort stage, so the server may answer in any order and
      // the ids are sorted before the comparison. The case is recognised by the start of its name,
      // so renaming it switches this step off.
      if (std::string(c.name).rfind("empty sort", 0) == 0) std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.ids);
      EXPECT_EQ(r.value, c.count);
    }
  }
}

TEST_F(FormatxFerretDB, DocumentsComeBackInApplicationForm) {
  json::Value query = J(R"({"filter":{"id":"a1"}})");
  std::vector<json::Value> out;
  auto r = FindFilterOld(Context::Background(), Coll(), out, query.AsObject());
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(out.size(), 1u);
  // Value equality ignores the order of members, so the order in which the server returns the
  // fields does not matter here.
  EXPECT_EQ(out[0], J(R"({"id":"a1","name":"alpha","type":"x","n":1,"model":{"id":"m1"},"requestId":"r1"})"))
      << Text(out[0]);
}

TEST_F(FormatxFerretDB, WithoutBodyCountsAndRunsNothing) {
  for (bool limit : {false, true}) {
    json::Value query = J(R"({"filter":{"type":"x"},"withoutBody":true,"withCount":true,"limit":1})");
    // The list starts with one document to show that a count-only call neither clears nor extends
    // it.
    std::vector<json::Value> out{J(R"({"id":"kept"})")};
    auto r = limit ? FindFilterLimitOld(Context::Background(), Coll(), out, query.AsObject())
                   : FindFilterOld(Context::Background(), Coll(), out, query.AsObject());
    ASSERT_FALSE(r.err) << r.err.Text();
    // Three documents have type x; the limit of 1 in the query does not cut the count.
    EXPECT_EQ(r.value, 3);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], J(R"({"id":"kept"})"));
  }
}

// The $count stage emits no document at all for empty input, so a count of zero is a case of its
// own and must not turn into an error.
TEST_F(FormatxFerretDB, CountOfNothingIsZero) {
  json::Value query = J(R"({"filter":{"type":"none"},"withoutBody":true})");
  std::vector<json::Value> out;
  auto r = FindFilterOld(Context::Background(), Coll(), out, query.AsObject());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, 0);
}

TEST_F(FormatxFerretDB, GroupFieldsWithoutGroupByMakeOneGroup) {
  for (bool limit : {false, true}) {
    json::Value query = J(R"({"filter":{"type":"x"},"groupFields":{"total":{"$sum":"$n"}},"withCount":true})");
    std::vector<json::Value> out;
    auto r = limit ? FindFilterLimitOld(Context::Background(), Coll(), out, query.AsObject())
                   : FindFilterOld(Context::Background(), Coll(), out, query.AsObject());
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(out.size(), 1u);
    // The three documents of type x add up to 1 + 3 + 5 = 9.
    EXPECT_EQ(*out[0].Find("total"), json::Value(9)) << Text(out[0]);
    EXPECT_EQ(r.value, 1) << "the count covers the grouping";
  }
}

TEST_F(FormatxFerretDB, GroupByGroupsAndWithoutBodyCountsPerTranslator) {
  // FindFilterOld counts the groups, FindFilterLimitOld the documents before grouping.
  for (bool limit : {false, true}) {
    json::Value query =
        J(R"({"filter":{"n":{"$gte":2}},"groupBy":{"t":"$type"},"groupFields":{"c":{"$sum":1}},"withoutBody":true})");
    std::vector<json::Value> out;
    auto r = limit ? FindFilterLimitOld(Context::Background(), Coll(), out, query.AsObject())
                   : FindFilterOld(Context::Background(), Coll(), out, query.AsObject());
    ASSERT_FALSE(r.err) << r.err.Text();
    // The filter keeps a2 to a5: four documents before grouping, two groups (x and y) after it.
    EXPECT_EQ(r.value, limit ? 4 : 2);
  }
  json::Value query = J(R"({"filter":{"n":{"$gte":2}},"groupBy":{"t":"$type"},"groupFields":{"c":{"$sum":1}}})");
  std::vector<json::Value> out;
  auto r = FindFilterOld(Context::Background(), Coll(), out, query.AsObject());
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(out.size(), 2u);
  // Without a sort in the query the groups are ordered by _id, so x comes before y. The group's
  // _id comes back as id.
  EXPECT_EQ(out[0], J(R"({"id":{"t":"x"},"c":2})")) << Text(out[0]);
  EXPECT_EQ(out[1], J(R"({"id":{"t":"y"},"c":2})")) << Text(out[1]);
}

TEST_F(FormatxFerretDB, ProjectionKeepsTheNamedFields) {
  json::Value query = J(R"({"filter":{"id":"a2"},"project":{"name":1}})");
  std::vector<json::Value> out;
  auto r = FindFilterLimitOld(Context::Background(), Coll(), out, query.AsObject());
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(out.size(), 1u);
  // The projection names only name; MongoDB keeps _id in an inclusive projection unless it is
  // excluded, hence the id.
  EXPECT_EQ(out[0], J(R"({"id":"a2","name":"beta"})")) << Text(out[0]);
}

TEST_F(FormatxFerretDB, ServerErrorsComeBackWithCountZero) {
  // The translator passes the limit on unchanged and leaves it to the server to refuse the text.
  // The count runs earlier, on stages without the limit, and its result must not be reported once
  // the query itself fails.
  json::Value query = J(R"({"limit":"ten","withCount":true})");
  std::vector<json::Value> out;
  auto r = FindFilterOld(Context::Background(), Coll(), out, query.AsObject());
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace service::formatx
