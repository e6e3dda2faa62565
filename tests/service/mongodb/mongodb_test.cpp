// Document operations against a real MongoDB-wire server (FerretDB).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "service/json/json.h"
#include "support/json_text.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
using service::json::Array;
using service::json::Object;
using service::json::Value;
namespace mongodb = service::mongodb;
using mongotest::MongoServerTest;

constexpr auto Parse = testsupport::ParseJson;

constexpr auto Text = testsupport::JsonText;

std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.AsObject()) keys.push_back(k);
  return keys;
}

class MongoOps : public MongoServerTest {
 protected:
  std::vector<Value> Raw(const Array& pipeline = {}) {
    std::vector<Value> docs;
    auto err = mongodb::FindPipelineRaw(Context::Background(), coll_, docs, pipeline);
    EXPECT_FALSE(err) << err.Text();
    return docs;
  }
  void Save(const Value& doc) {
    auto r = mongodb::SaveOne(Context::Background(), coll_, doc);
    ASSERT_FALSE(r.err) << r.err.Text();
  }
};

TEST_F(MongoOps, InsertConvertsIdAtEveryDepthAndReadsBackTheSame) {
  const Value doc = Parse(R"({"id":"a1","name":"n","users":[{"id":"u1","n":1}],"model":{"id":"m1"}})");
  auto r = mongodb::SaveOne(Context::Background(), coll_, doc);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.InsertedID, Value("a1"));

  auto raw = Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], Parse(R"({"_id":"a1","name":"n","users":[{"_id":"u1","n":1}],"model":{"_id":"m1"}})"))
      << Text(raw[0]);

  Value byId;
  ASSERT_FALSE(mongodb::FindByID(Context::Background(), coll_, byId, "a1"));
  EXPECT_EQ(byId, doc) << Text(byId);

  std::vector<Value> docs;
  ASSERT_FALSE(mongodb::FindPipeline(Context::Background(), coll_, docs, {}));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], doc);
}

TEST_F(MongoOps, InsertWithBothKeysStoresTheValueOfId) {
  Save(Parse(R"({"_id":"old","id":"a2","x":1})"));
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], Parse(R"({"_id":"a2","x":1})")) << Text(raw[0]);
}

TEST_F(MongoOps, InsertWithoutIdGetsAnObjectID) {
  auto r = mongodb::SaveOne(Context::Background(), coll_, Parse(R"({"x":1})"));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.value.InsertedID.IsObjectId());
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(*raw[0].Find("_id"), r.value.InsertedID);
  EXPECT_EQ(Keys(raw[0]).front(), "_id");
}

TEST_F(MongoOps, FindByIDMatchesTextNotObjectID) {
  const std::string hex = "65a1b2c3d4e5f60718293a4b";
  service::json::ObjectId oid;
  ASSERT_TRUE(service::json::ObjectId::FromHex(hex, oid));
  Save(Value(Object{{"id", oid}, {"kind", "oid"}}));

  Value out("untouched");
  auto err = mongodb::FindByID(Context::Background(), coll_, out, hex);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err == mongodb::NoDocuments());
  EXPECT_EQ(err.Text(), "mongo: no documents in result");
  EXPECT_EQ(out, Value("untouched"));

  // The same text as a text "_id" is found (in a collection of its own: the
  // test server refuses an ObjectID and its hex text as duplicate keys).
  auto texts = Mongo()->GetCollection(coll_.db, coll_.name + "_text");
  ASSERT_FALSE(mongodb::DeleteMany(Context::Background(), texts, Object{}).err);
  ASSERT_FALSE(mongodb::SaveOne(Context::Background(), texts, Value(Object{{"id", hex}, {"kind", "text"}})).err);
  ASSERT_FALSE(mongodb::FindByID(Context::Background(), texts, out, hex));
  EXPECT_EQ(out, Value(Object{{"id", hex}, {"kind", "text"}}));
}

TEST_F(MongoOps, FindCountCountsAndIsZeroForNoMatch) {
  auto none = mongodb::FindCount(Context::Background(), coll_, {});
  ASSERT_FALSE(none.err) << none.err.Text();
  EXPECT_EQ(none.value, 0);

  for (int i = 1; i <= 3; ++i) Save(Value(Object{{"id", "c" + std::to_string(i)}, {"n", i}}));
  const Array pipeline = {Parse(R"({"$match":{"n":{"$gte":2}}})")};
  const Array copy = pipeline;
  auto two = mongodb::FindCount(Context::Background(), coll_, pipeline);
  ASSERT_FALSE(two.err) << two.err.Text();
  EXPECT_EQ(two.value, 2);
  EXPECT_EQ(Value(pipeline), Value(copy));

  auto zero = mongodb::FindCount(Context::Background(), coll_, {Parse(R"({"$match":{"n":99}})")});
  ASSERT_FALSE(zero.err) << zero.err.Text();
  EXPECT_EQ(zero.value, 0);
}

TEST_F(MongoOps, UpdateAllSetsTheKeyInEveryDocument) {
  Save(Parse(R"({"id":"a","flag":0})"));
  Save(Parse(R"({"id":"b"})"));
  Save(Parse(R"({"id":"c","flag":"x","other":true})"));
  auto r = mongodb::UpdateAll(Context::Background(), coll_, Parse(R"({"flag":1})"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.MatchedCount, 3);
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 3u);
  for (const auto& d : raw) EXPECT_EQ(*d.Find("flag"), Value(1)) << Text(d);
  EXPECT_EQ(*raw[2].Find("other"), Value(true));
}

TEST_F(MongoOps, WriteOperations) {
  const Context ctx = Context::Background();
  auto many = mongodb::InsertMany(ctx, coll_, Array{Parse(R"({"id":"w1","n":1})"), Parse(R"({"id":"w2","n":2})"),
                                                    Parse(R"({"id":"w3","n":3})")});
  ASSERT_FALSE(many.err) << many.err.Text();
  EXPECT_EQ(Value(many.value.InsertedIDs), Parse(R"(["w1","w2","w3"])"));

  auto upd = mongodb::UpdateByID(ctx, coll_, "w1", Parse(R"({"n":10,"s":"t"})"));
  ASSERT_FALSE(upd.err) << upd.err.Text();
  EXPECT_EQ(upd.value.MatchedCount, 1);
  EXPECT_EQ(upd.value.ModifiedCount, 1);
  Value w1;
  ASSERT_FALSE(mongodb::FindByID(ctx, coll_, w1, "w1"));
  EXPECT_EQ(w1, Parse(R"({"id":"w1","n":10,"s":"t"})"));

  auto rep = mongodb::ReplaceByID(ctx, coll_, "w2", Parse(R"({"only":true})"));
  ASSERT_FALSE(rep.err) << rep.err.Text();
  EXPECT_EQ(rep.value.MatchedCount, 1);
  Value w2;
  ASSERT_FALSE(mongodb::FindByID(ctx, coll_, w2, "w2"));
  EXPECT_EQ(w2, Parse(R"({"id":"w2","only":true})"));

  auto um = mongodb::UpdateMany(ctx, coll_, Parse(R"({"n":{"$gte":3}})"), Parse(R"({"$inc":{"n":1}})"));
  ASSERT_FALSE(um.err) << um.err.Text();
  EXPECT_EQ(um.value.MatchedCount, 2);  // w1 (10) and w3 (3)

  mongodb::UpdateOptions upsert;
  upsert.Upsert = true;
  auto up = mongodb::UpdateManyWithOption(ctx, coll_, Parse(R"({"_id":"w9"})"), Parse(R"({"$set":{"n":9}})"), upsert);
  ASSERT_FALSE(up.err) << up.err.Text();
  EXPECT_EQ(up.value.MatchedCount, 0);
  EXPECT_EQ(up.value.UpsertedCount, 1);
  EXPECT_EQ(up.value.UpsertedID, Value("w9"));
  auto count = mongodb::FindCount(ctx, coll_, {});
  ASSERT_FALSE(count.err);
  EXPECT_EQ(count.value, 4);

  auto del = mongodb::DeleteByID(ctx, coll_, "w9");
  ASSERT_FALSE(del.err) << del.err.Text();
  EXPECT_EQ(del.value.DeletedCount, 1);
  auto delMany = mongodb::DeleteMany(ctx, coll_, Parse(R"({"n":{"$gte":4}})"));
  ASSERT_FALSE(delMany.err) << delMany.err.Text();
  EXPECT_EQ(delMany.value.DeletedCount, 2);  // w1 (11) and w3 (4)
  auto rest = Raw();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(*rest[0].Find("_id"), Value("w2"));

  auto empty = mongodb::InsertMany(ctx, coll_, Array{});
  EXPECT_EQ(empty.err.Text(), "must provide at least one element in input slice");
}

TEST_F(MongoOps, InsertManyRawKeepsTheKeysAsGiven) {
  auto r = mongodb::InsertManyRaw(Context::Background(), coll_,
                                  Array{Parse(R"({"_id":"g1","id":"kept","sub":{"id":"s"}})"), Parse(R"({"n":2})")});
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.InsertedIDs.size(), 2u);
  EXPECT_EQ(r.value.InsertedIDs[0], Value("g1"));
  EXPECT_TRUE(r.value.InsertedIDs[1].IsObjectId());
  auto raw = Raw({Parse(R"({"$sort":{"n":1}})")});
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], Parse(R"({"_id":"g1","id":"kept","sub":{"id":"s"}})")) << Text(raw[0]);
  EXPECT_EQ(*raw[1].Find("_id"), r.value.InsertedIDs[1]);
}

TEST_F(MongoOps, DriverErrorsComeBackUnchanged) {
  Save(Parse(R"({"id":"dup"})"));
  auto again = mongodb::SaveOne(Context::Background(), coll_, Parse(R"({"id":"dup"})"));
  ASSERT_TRUE(again.err);
  EXPECT_NE(again.err.Text().find("duplicate key"), std::string::npos) << again.err.Text();

  std::vector<Value> docs = {Value("kept")};
  auto err = mongodb::FindPipeline(Context::Background(), coll_, docs, {Parse(R"({"$nosuchstage":{}})")});
  ASSERT_TRUE(err);
  EXPECT_EQ(docs, std::vector<Value>{Value("kept")});
}

TEST_F(MongoOps, KeyOrderIsKeptAndDrivesMultiKeySorts) {
  Value doc(Object{});
  auto& o = doc.AsObject();
  o.Set("id", "k");
  o.Set("z", 1);
  o.Set("a", 2);
  o.Set("m", Object{{"y", 1}, {"b", 2}});
  Save(doc);
  auto raw = Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(Keys(raw[0]), (std::vector<std::string>{"_id", "z", "a", "m"}));
  EXPECT_EQ(Keys(*raw[0].Find("m")), (std::vector<std::string>{"y", "b"}));
  ASSERT_FALSE(mongodb::DeleteMany(Context::Background(), coll_, Object{}).err);

  Save(Parse(R"({"id":"p","a":1,"b":2})"));
  Save(Parse(R"({"id":"q","a":1,"b":1})"));
  Save(Parse(R"({"id":"r","a":2,"b":0})"));
  auto ids = [&](Object sort) {
    std::vector<Value> docs;
    EXPECT_FALSE(mongodb::FindPipeline(Context::Background(), coll_, docs, {Value(Object{{"$sort", std::move(sort)}})}));
    std::string s;
    for (const auto& d : docs) s += d.Find("id")->AsString();
    return s;
  };
  EXPECT_EQ(ids(Object{{"a", 1}, {"b", 1}}), "qpr");
  EXPECT_EQ(ids(Object{{"b", 1}, {"a", 1}}), "rqp");
}

TEST_F(MongoOps, StoredTypesSurvive) {
  service::json::ObjectId oid = service::json::ObjectId::Generate();
  Value doc(Object{{"id", "t"},
                   {"i32", 42},
                   {"i64", int64_t{1} << 50},
                   {"neg", -7},
                   {"dbl", 0.5},
                   {"whole", 2.0},
                   {"b", false},
                   {"nil", nullptr},
                   {"when", service::json::DateTime{1700000000123}},
                   {"ref", oid},
                   {"bin", service::json::Binary{0, "\x01\x02"}},
                   {"nested", Array{1, "x", Object{{"k", Array{}}}}}});  // no arrays in arrays: the test server refuses them
  Save(doc);
  Value back;
  ASSERT_FALSE(mongodb::FindByID(Context::Background(), coll_, back, "t"));
  EXPECT_EQ(back, doc) << Text(back);
  EXPECT_TRUE(back.Find("whole")->IsDouble());
  EXPECT_TRUE(back.Find("i64")->IsInt());
  EXPECT_TRUE(back.Find("when")->IsDateTime());
  EXPECT_TRUE(back.Find("ref")->IsObjectId());
}

struct Rec {
  std::string ID;
  int64_t N = 0;
  template <class V>
  void Fields(V& v) {
    v("_id", ID);
    v("n", N);
  }
};

TEST_F(MongoOps, TypedRecordsDecodeTheStoredForm) {
  Save(Parse(R"({"id":"r1","n":5})"));
  std::vector<Rec> recs;
  ASSERT_FALSE(mongodb::FindPipeline(Context::Background(), coll_, recs, {}));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ID, "r1");
  EXPECT_EQ(recs[0].N, 5);
  Rec one;
  ASSERT_FALSE(mongodb::FindByID(Context::Background(), coll_, one, "r1"));
  EXPECT_EQ(one.ID, "r1");
}

TEST_F(MongoOps, DoneContextFailsAtOnce) {
  Save(Parse(R"({"id":"x"})"));
  auto expired = Context::Background().WithTimeout(0ms);
  std::vector<Value> docs;
  EXPECT_TRUE(mongodb::FindPipeline(expired, coll_, docs, {}) == service::DeadlineExceeded());
  EXPECT_TRUE(docs.empty());
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  Value out;
  EXPECT_TRUE(mongodb::FindByID(cancelled, coll_, out, "x") == service::Canceled());
  EXPECT_TRUE(mongodb::SaveOne(cancelled, coll_, Parse(R"({"id":"y"})")).err == service::Canceled());
  EXPECT_EQ(mongodb::FindCount(Context::Background(), coll_, {}).value, 1);
}

TEST_F(MongoOps, DeadlineEndsAnOperationOnAServerThatStopsAnswering) {
  Save(Parse(R"({"id":"x"})"));
  MongoServer().Pause();
  auto ctx = Context::Background().WithTimeout(300ms);
  std::vector<Value> docs;
  auto err = mongodb::FindPipeline(ctx, coll_, docs, {});
  MongoServer().Resume();
  EXPECT_TRUE(err == service::DeadlineExceeded()) << err.Text();
  // The client keeps working once the server answers again.
  auto count = mongodb::FindCount(Context::Background().WithTimeout(10s), coll_, {});
  ASSERT_FALSE(count.err) << count.err.Text();
  EXPECT_EQ(count.value, 1);
}

TEST_F(MongoOps, ConcurrentUseOfOneClient) {
  constexpr int kThreads = 6, kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        auto ctx = Context::Background().WithTimeout(10s);
        if (mongodb::SaveOne(ctx, coll_, Value(Object{{"id", id}, {"t", t}})).err) ++failures;
        Value out;
        if (mongodb::FindByID(ctx, coll_, out, id) || *out.Find("id") != Value(id)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mongodb::FindCount(Context::Background(), coll_, {}).value, kThreads * kEach);
}

}  // namespace
