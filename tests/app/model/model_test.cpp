// The data-model layer against a real MongoDB-wire server (FerretDB on a
// loopback port). Each test works in a database of its own.
#include "app/model/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "service/json/json.h"
#include "support/ferretdb_fixture.h"
#include "support/json_text.h"

namespace app::model {
namespace {

// Runs DataModel through its create, check, query, update, delete and pipeline calls, and compares
// what they return with what the server then holds. The fixture opens the model on a database
// named after the running test. Seed writes through the model while Stored reads past it, so a
// test sees both shapes of a document: "_id" in the collection and "id" in what the model hands
// back. Calls that take no collection name are checked against kReportCollection. A failed query
// leaves its list unset, whereas a query that matches nothing still returns an empty list.
constexpr auto J = testsupport::ParseJson;
constexpr auto Text = testsupport::JsonText;

// Twenty-four digits is the hex form of a 12-byte ObjectID. Uppercase A to F is refused, so the
// check also fixes the letter case of generated identifiers.
bool IsLowerHex24(const std::string& s) {
  return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

class ModelTest : public testsupport::FerretDBTest {
 protected:
  void SetUp() override {
    FerretDBTest::SetUp();
    // A fatal assertion or a skip in the base SetUp returns from that function alone, so the
    // outcome has to be asked for here before Mongo() is used.
    if (IsSkipped() || HasFailure()) return;
    model_ = DataModel(Mongo(), nullptr);
    // The test name is unique within the suite and gives, for example, "m_UpdateReplaceDelete".
    // Exact counts such as Stored(...).size() rely on this, since documents of another test in the
    // same database would be counted too.
    db_ = std::string("m_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The stored documents of a collection, as stored ("_id" keys).
  std::vector<json::Value> Stored(const std::string& table) {
    std::vector<json::Value> docs;
    // Reads with the raw call so that keys arrive as they are stored, without the renaming the
    // model does on the way out. Sorting by "_id" gives a repeatable order for tests that index
    // into the result.
    auto err = mongodb::FindPipelineRaw(ctx_, mongodb::GetCollection(Mongo(), db_, table), docs,
                                        J(R"([{"$sort":{"_id":1}}])").AsArray());
    // ASSERT_* cannot be used in a function that returns a value, so a failed read is recorded
    // here and the test goes on with whatever docs holds.
    EXPECT_FALSE(err) << err.Text();
    return docs;
  }

  // Takes a JSON array and creates its documents one by one in the report collection, turning "id"
  // into the stored "_id". The array is kept in a named, mutable value because Create writes into
  // the document it is given. The ASSERT inside ends Seed but not the calling test.
  void Seed(const char* docs) {
    json::Value list = J(docs);
    for (json::Value& doc : list.AsArray()) {
      auto err = model_.Create(ctx_, db_, doc);
      ASSERT_FALSE(err) << err.Text();
    }
  }

  Context ctx_ = Context::Background();
  DataModel model_;
  std::string db_;
};

TEST_F(ModelTest, CreateWithoutIdStoresGeneratedHexText) {
  json::Value doc = J(R"({"name":"r1","n":1})");
  auto err = model_.Create(ctx_, db_, doc);
  ASSERT_FALSE(err) << err.Text();
  // The caller's document now carries the identifier.
  const json::Value* id = doc.Find("_id");
  ASSERT_TRUE(id && id->IsString()) << Text(doc);
  EXPECT_TRUE(IsLowerHex24(id->AsString())) << id->AsString();

  auto stored = Stored(kReportCollection);
  ASSERT_EQ(stored.size(), 1u);
  const json::Value* storedID = stored[0].Find("_id");
  ASSERT_TRUE(storedID && storedID->IsString()) << "stored as text, not as an ObjectID: " << Text(stored[0]);
  EXPECT_EQ(storedID->AsString(), id->AsString());

  // The same text that was put into the caller's document finds the record again, and the result
  // carries it under "id" instead of "_id".
  auto got = model_.Get(ctx_, db_, id->AsString());
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value, json::Value(json::Object{{"id", id->AsString()}, {"name", "r1"}, {"n", 1}})) << Text(got.value);
}

TEST_F(ModelTest, CreateWithIdStoresThatId) {
  // The nested "id" inside users is there on purpose: the renaming reaches objects within arrays,
  // on the way in ("_id":"u1" in the collection) and on the way back out.
  json::Value doc = J(R"({"id":"custom-1","name":"r1","users":[{"id":"u1"}]})");
  auto err = model_.CreateAny(ctx_, db_, "things", doc);
  ASSERT_FALSE(err) << err.Text();
  auto stored = Stored("things");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], J(R"({"_id":"custom-1","name":"r1","users":[{"_id":"u1"}]})")) << Text(stored[0]);
  auto got = model_.GetAny(ctx_, db_, "things", "custom-1");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value, J(R"({"id":"custom-1","name":"r1","users":[{"id":"u1"}]})"));
}

// The error keeps three things at once: the plain driver text, its identity for Is(NoDocuments()),
// and a longer Detailed() form. Callers that tell a missing record from a real failure depend on
// the identity surviving the added stack.
TEST_F(ModelTest, GetOfAMissingIdIsNoDocumentsWithStack) {
  auto got = model_.Get(ctx_, db_, "000000000000000000000000");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text(), "mongo: no documents in result");
  EXPECT_TRUE(got.err.Is(mongodb::NoDocuments()));
  EXPECT_NE(got.err.Detailed(), got.err.Text()) << "expected the call stack";
}

TEST_F(ModelTest, QueryAnyWithoutBodyReturnsCountAndEmptyList) {
  Seed(R"([{"id":"a","k":1},{"id":"b","k":1},{"id":"c","k":2}])");
  // Two of the three seeded documents have k equal to 1, so the count is 2 although no document is
  // returned. The list is present and empty here, which keeps it distinct from the unset list of a
  // failed query.
  json::Object query = J(R"({"filter":{"k":1},"withoutBody":true})").AsObject();
  auto r = model_.QueryAny(ctx_, db_, kReportCollection, query);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 2);
  ASSERT_TRUE(r.list.has_value());
  EXPECT_TRUE(r.list->empty());
}

TEST_F(ModelTest, QueryAndQueryLimitReturnDocumentsAndCount) {
  Seed(R"([{"id":"a","k":1,"n":3},{"id":"b","k":1,"n":1},{"id":"c","k":2,"n":2}])");
  // The filter leaves a (n=3) and b (n=1), and the ascending sort on n puts b first. That is the
  // reverse of the seeding order, so an ignored sort would show up.
  json::Object query = J(R"({"filter":{"k":1},"sort":{"n":1},"withCount":true})").AsObject();
  auto r = model_.Query(ctx_, db_, query);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 2);
  ASSERT_TRUE(r.list.has_value());
  ASSERT_EQ(r.list->size(), 2u);
  EXPECT_EQ(*r.list->at(0).Find("id"), json::Value("b"));
  EXPECT_EQ(*r.list->at(1).Find("id"), json::Value("a"));

  // Without "withCount" the count stays 0 even though a document comes back, so a zero count does
  // not mean an empty result. The stored documents have no "id" field, so getting c first shows
  // that the sort key was translated to "_id".
  json::Object limited = J(R"({"sort":{"id":-1},"limit":1})").AsObject();
  auto l = model_.QueryLimit(ctx_, db_, limited);
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.count, 0);
  ASSERT_TRUE(l.list.has_value());
  ASSERT_EQ(l.list->size(), 1u);
  EXPECT_EQ(*l.list->at(0).Find("id"), json::Value("c"));

  json::Object empty = J(R"({"filter":{"k":9}})").AsObject();
  auto e = model_.QueryLimitAny(ctx_, db_, kReportCollection, empty);
  ASSERT_FALSE(e.err);
  ASSERT_TRUE(e.list.has_value()) << "an empty result is still a list";
  EXPECT_TRUE(e.list->empty());
}

TEST_F(ModelTest, QueryErrorsReturnNoListAndTheTranslatorText) {
  // A filter has to be an object; plain text is turned down with the translator's own message. The
  // list stays unset, so callers must look at err before they use it.
  json::Object query = J(R"({"filter":"k"})").AsObject();
  auto r = model_.Query(ctx_, db_, query);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "filter格式不正确");
  EXPECT_FALSE(r.list.has_value());
  EXPECT_EQ(r.count, 0);
}

// One row of the table below. The document is kept as JSON text and parsed afresh for its row, and
// name is what SCOPED_TRACE prints when the row fails.
struct CheckCase {
  const char* name;
  bool check_name;   // CheckName, else CheckID
  const char* doc;   // the document being saved
  const char* id;    // the record being edited ("" while creating)
  const char* text;  // expected error text; "" for none
};

TEST_F(ModelTest, CheckNameAndCheckID) {
  // The third record has the number 7 as its id. It exists for the two rows where a match is found
  // but its id is not text and so cannot be compared with the id being edited.
  Seed(R"([{"id":"r1","name":"alpha"},{"id":"r2","name":"beta"},{"id":7,"name":"seven"}])");
  // A match counts as a conflict unless its id equals the id being edited: "alpha" belongs to r1,
  // so editing r1 passes and editing r2 fails. The operator rows guard against a value being run
  // as a query. As an operator, {"$ne":null} would match seeded records and report a conflict;
  // taken as a literal value it matches none.
  const CheckCase cases[] = {
      {"name: creating with a used name", true, R"({"name":"alpha"})", "", "名称alpha已被占用"},
      {"name: editing the record that holds it", true, R"({"name":"alpha"})", "r1", ""},
      {"name: editing another record", true, R"({"name":"alpha"})", "r2", "钉钉名称alpha已被占用"},
      {"name: a free name", true, R"({"name":"omega"})", "", ""},
      {"name: no name in the document", true, R"({"title":"alpha"})", "", ""},
      {"name: the record found has no text id", true, R"({"name":"seven"})", "r1", "查询到相关钉钉.id格式类型不正确"},
      {"name: an operator document is matched as a value", true, R"({"name":{"$ne":null}})", "", ""},
      {"name: $in as a name is matched as a value", true, R"({"name":{"$in":["alpha","beta"]}})", "", ""},
      {"id: creating with a used id", false, R"({"id":"r1"})", "", "编号r1已被占用"},
      {"id: editing that same record", false, R"({"id":"r1","name":"alpha"})", "r1", ""},
      {"id: editing another record given a used id", false, R"({"id":"r1"})", "r2", "编号r1已被占用"},
      {"id: a free id", false, R"({"id":"r9"})", "", ""},
      {"id: no id in the document", false, R"({"name":"alpha"})", "", ""},
      {"id: an operator document is matched as a value", false, R"({"id":{"$ne":null}})", "", ""},
      {"id: the record found has no text id", false, R"({"id":7})", "r1", "查询到相关钉钉.id格式类型不正确"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = J(c.doc);
    auto err = c.check_name ? model_.CheckName(ctx_, db_, doc, c.id) : model_.CheckID(ctx_, db_, doc, c.id);
    // A check that passes yields an error object with empty text, so one comparison covers the
    // rows that expect a failure and those that do not.
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST_F(ModelTest, UpdateReplaceDelete) {
  // The steps below build on each other's results, so their order matters: which documents still
  // have "k" or "all" decides what the later filters match.
  Seed(R"([{"id":"a","k":1},{"id":"b","k":2},{"id":"c","k":3}])");
  ASSERT_FALSE(model_.Update(ctx_, db_, "a", J(R"({"k":10,"x":"y"})")));
  auto got = model_.Get(ctx_, db_, "a");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, J(R"({"id":"a","k":10,"x":"y"})"));

  // Replace drops the fields that are not in the new document. From here on b has no "k", so the
  // "$gte" filter further down no longer reaches it.
  ASSERT_FALSE(model_.Replace(ctx_, db_, "b", J(R"({"_id":"b","only":true})")));
  got = model_.Get(ctx_, db_, "b");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, J(R"({"id":"b","only":true})"));

  // Takes plain fields and merges them into the documents: c keeps its k of 3, which the next step
  // needs. UpdateMany, in contrast, is given its "$set" written out.
  ASSERT_FALSE(model_.UpdateAllAny(ctx_, db_, kReportCollection, J(R"({"all":1})")));
  for (const auto& d : Stored(kReportCollection)) EXPECT_EQ(*d.Find("all"), json::Value(1)) << Text(d);

  ASSERT_FALSE(model_.UpdateMany(ctx_, db_, kReportCollection, J(R"({"k":{"$gte":3}})"), J(R"({"$set":{"big":true}})")));
  got = model_.Get(ctx_, db_, "c");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(*got.value.Find("big"), json::Value(true));

  // No document has the id "z", so the upsert inserts one made of the filter's "_id" and the
  // "$set" fields. It comes after UpdateAllAny and therefore lacks the "all" field.
  mongodb::UpdateOptions upsert;
  upsert.Upsert = true;
  ASSERT_FALSE(model_.UpdateManyWithOption(ctx_, db_, kReportCollection, J(R"({"_id":"z"})"),
                                           J(R"({"$set":{"k":26}})"), upsert));
  got = model_.Get(ctx_, db_, "z");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value, J(R"({"id":"z","k":26})"));

  ASSERT_FALSE(model_.Delete(ctx_, db_, "a"));
  EXPECT_TRUE(model_.Get(ctx_, db_, "a").err.Is(mongodb::NoDocuments()));
  // Matches b and c, which got "all" earlier; a is already deleted and z never had the field. That
  // leaves exactly one document.
  ASSERT_FALSE(model_.DeleteMany(ctx_, db_, J(R"({"all":1})")));
  EXPECT_EQ(Stored(kReportCollection).size(), 1u) << "only the upserted document is left";
  ASSERT_FALSE(model_.DeleteAny(ctx_, db_, kReportCollection, "z"));
  EXPECT_TRUE(Stored(kReportCollection).empty());

  // Unlike Get, which reports a missing id as NoDocuments, an update that matches nothing
  // succeeds. A caller cannot learn from it whether the record exists.
  ASSERT_FALSE(model_.UpdateAny(ctx_, db_, "other", "nothing", J(R"({"k":1})"))) << "no match is no error";
}

TEST_F(ModelTest, StorageErrorsCarryTheStack) {
  auto err = model_.Update(ctx_, db_, "a", J(R"("not a document")"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Detailed(), err.Text());
  // WithCancel gives a derived context and the function that cancels it. Cancelling before the
  // call makes Create fail without depending on timing, and ctx_ itself is untouched.
  auto canceled = ctx_.WithCancel();
  canceled.second();
  json::Value doc = J(R"({"name":"x"})");
  err = model_.Create(canceled.first, db_, doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "context canceled");
}

TEST_F(ModelTest, FindPipelineAndCount) {
  Seed(R"([{"id":"a","k":1},{"id":"b","k":1},{"id":"c","k":2}])");
  // The stages name the stored key "_id", while the documents returned carry "id". Here the count
  // is the number of documents the pipeline yields: a and b match, and the descending sort puts b
  // first.
  auto r = model_.FindPipeline(ctx_, db_, J(R"([{"$match":{"k":1}},{"$sort":{"_id":-1}}])").AsArray());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 2);
  ASSERT_TRUE(r.list.has_value());
  ASSERT_EQ(r.list->size(), 2u);
  EXPECT_EQ(r.list->at(0), J(R"({"id":"b","k":1})"));

  // Nothing was ever written to this collection. Reading it is no error and gives a list that is
  // present, with a count of 0.
  auto none = model_.FindPipelineAny(ctx_, db_, "empty", J(R"([{"$match":{"k":1}}])").AsArray());
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.count, 0);
  ASSERT_TRUE(none.list.has_value());

  auto count = model_.FindCount(ctx_, mongodb::GetCollection(Mongo(), db_, kReportCollection),
                                J(R"([{"$match":{"k":1}}])").AsArray());
  ASSERT_FALSE(count.err) << count.err.Text();
  EXPECT_EQ(count.value, 2);

  auto bad = model_.FindPipeline(ctx_, db_, J(R"([{"$nosuchstage":{}}])").AsArray());
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(bad.list.has_value());
}

TEST_F(ModelTest, FindPipelineHandlerReadsTypedRecords) {
  auto coll = mongodb::GetCollection(Mongo(), db_, "eventHandler");
  auto saved = mongodb::SaveOne(
      ctx_, coll, J(R"({"id":"h1","handlerName":"notify","event":"create","settings":{"a":1},"type":"dingtalk"})"));
  ASSERT_FALSE(saved.err) << saved.err.Text();
  auto r = model_.FindPipelineHandler(ctx_, db_, "eventHandler", J(R"([{"$match":{"event":"create"}}])").AsArray());
  ASSERT_FALSE(r.err) << r.err.Text();
  // The typed variant leaves the count at 0 although one record is returned, so the size of the
  // list is what tells how many there are.
  EXPECT_EQ(r.count, 0);
  ASSERT_TRUE(r.list.has_value());
  ASSERT_EQ(r.list->size(), 1u);
  const EventHandlerMongo& h = r.list->front();
  EXPECT_EQ(h.ID, "h1");
  EXPECT_EQ(h.HandlerName, "notify");
  EXPECT_EQ(h.Event, "create");
  EXPECT_EQ(h.Settings, (json::Object{{"a", 1}}));
  EXPECT_EQ(h.Type, "dingtalk");
  // Compares the marshalled text and not parsed values, which fixes the order of the keys as well
  // as their names.
  auto text = json::Marshal(ToJSON(h));
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value, R"({"id":"h1","handlerName":"notify","event":"create","settings":{"a":1},"type":"dingtalk"})");
}

TEST_F(ModelTest, SaveManyWithoutConvertInsertsAsGiven) {
  // The first document has both "_id" and "id", and a nested "id"; all three must stay as they
  // are. The second has no "_id", so it gets a real ObjectID, unlike Create, which stores a
  // generated identifier as hex text.
  std::vector<json::Value> docs{J(R"({"_id":"s1","id":"keep","nested":{"id":"n"}})"), J(R"({"id":"x2","v":2})")};
  auto r = model_.SaveManyWithoutConvert(ctx_, db_, "raw", docs);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.InsertedIDs.size(), 2u);
  EXPECT_EQ(r.value.InsertedIDs[0], json::Value("s1"));
  EXPECT_TRUE(r.value.InsertedIDs[1].IsObjectId());

  auto stored = Stored("raw");
  ASSERT_EQ(stored.size(), 2u);
  // Key order of the sort: ObjectID values sort before texts.
  const json::Value& generated = stored[0].Find("_id")->IsObjectId() ? stored[0] : stored[1];
  // The two documents are told apart by the type of their "_id", so the checks hold whichever of
  // them the sort puts first.
  const json::Value& given = stored[0].Find("_id")->IsObjectId() ? stored[1] : stored[0];
  EXPECT_EQ(given, J(R"({"_id":"s1","id":"keep","nested":{"id":"n"}})")) << Text(given);
  EXPECT_EQ(*generated.Find("id"), json::Value("x2")) << "no id -> _id conversion";
  EXPECT_EQ(*generated.Find("_id"), r.value.InsertedIDs[1]);

  // An empty batch is an error and not a silent success, so callers have to leave out the call
  // when there is nothing to save.
  auto empty = model_.SaveManyWithoutConvert(ctx_, db_, "raw", {});
  EXPECT_TRUE(empty.err);
}

TEST_F(ModelTest, OneObjectServesConcurrentCallers) {
  // As the job handlers do: four threads share one object and one client,
  // each with documents and query documents of its own.
  constexpr int kThreads = 4;
  constexpr int kDocs = 5;
  // One slot per thread, allocated before any thread starts. The threads write to different
  // elements and the vector never grows, so no lock is needed, and the main thread reads it after
  // the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before those objects go
    // away.
    threads.emplace_back([&, t] {
      const std::string kind = "kind" + std::to_string(t);
      for (int i = 0; i < kDocs; ++i) {
        // A new document for each round, since Create writes the generated "_id" into it. The
        // names, such as "kind2-4", are unique over all threads, so CheckName has no reason to
        // report a conflict.
        json::Value doc{json::Object{{"kind", kind}, {"name", kind + "-" + std::to_string(i)}}};
        if (auto err = model_.CheckName(ctx_, db_, doc, "")) failures[t] += "check: " + err.Text() + "\n";
        if (auto err = model_.Create(ctx_, db_, doc)) failures[t] += "create: " + err.Text() + "\n";
      }
      json::Object query{{"filter", json::Object{{"kind", kind}}}, {"withCount", true}};
      auto r = model_.Query(ctx_, db_, query);
      if (r.err) failures[t] += "query: " + r.err.Text() + "\n";
      else if (r.count != kDocs || !r.list || r.list->size() != kDocs) failures[t] += "wrong count\n";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // Four threads with five documents each give 20. A lower number would mean that a write was lost
  // even though its thread saw no error.
  EXPECT_EQ(Stored(kReportCollection).size(), static_cast<size_t>(kThreads * kDocs));
}

}  // namespace
}  // namespace app::model
