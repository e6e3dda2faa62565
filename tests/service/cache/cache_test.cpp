// The settings cache against a real redis-server (and a real Redis cluster)
// and a real MongoDB-wire server (FerretDB).
#include "service/cache/cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <thread>

#include "service/json/json.h"
#include "service/mongodb/mongodb.h"
#include "service/redisdb/redisdb.h"
#include "support/ferretdb_fixture.h"
#include "support/redis_server.h"
#include "support/json_text.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
using service::json::Object;
using service::json::Value;
namespace cache = service::cache;
namespace mongodb = service::mongodb;
namespace redisdb = service::redisdb;

constexpr auto Parse = testsupport::ParseJson;

// "field\nvalue\n..." as printed by redis-cli HGETALL.
std::map<std::string, std::string> HashOf(const std::string& out) {
  std::map<std::string, std::string> m;
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on newlines. Empty lines in the middle stay as entries, so an empty value does not
  // shift the pairs after it. A last line without a newline is kept too, because nl is clamped to
  // the end of the text.
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  // Even lines are fields, odd lines are values: "r\n0" gives {"r": "0"}. An unpaired last line is
  // dropped and empty output gives an empty map. A value holding a newline would shift every later
  // pair, so records read this way must be single-line JSON.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) m[lines[i]] = lines[i + 1];
  return m;
}

// FerretDB from the shared fixture, plus one redis-server for the suite.
class SettingsCache : public testsupport::FerretDBTest {
 protected:
  // Hides the static method of the base, which therefore has to be called by name. A Redis failure
  // is only stored in redis_error_ here, and SetUp then fails each test with that text.
  static void SetUpTestSuite() {
    FerretDBTest::SetUpTestSuite();
    if (!Started()) return;
    auto r = testsupport::RedisServer::Start();
    if (r.err) {
      redis_error_ = "redis-server: " + r.err.Text();
      return;
    }
    redis_server_ = std::move(r.value);
    redis_ = redisdb::NewRedisDB(redis_server_->ClientConfig());
    if (redis_.err) redis_error_ = redis_.err.Text();
  }
  static void TearDownTestSuite() {
    // The client is closed before its server goes away. cleanup is empty when the suite set-up
    // returned early, hence the check. The statics are emptied so that nothing outlives the suite.
    if (redis_.cleanup) redis_.cleanup();
    redis_ = {};
    redis_server_.reset();
    redis_error_.clear();
    FerretDBTest::TearDownTestSuite();
  }
  void SetUp() override {
    FerretDBTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that method, so it has to be
    // looked for here before the servers are used.
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(redis_.client) << redis_error_;
    // One project (database, key prefix) per test.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // Keeps letters and digits only, since the name becomes both a database name and a key prefix.
    // The cast matters because isalnum is undefined for negative char values.
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
               name.end());
    // At most 52 characters in all. HitWithTwoRecordsIsTheirUnion fits whole, while the
    // 53-character name of the NUL test is cut after "AnyLoo". Two tests that agree in their first
    // 50 letters and digits would share one project.
    project_ = "p_" + name.substr(0, 50);
    settings_ = mongodb::GetCollection(Mongo(), project_, "setting");
    // Both stores are emptied, as a record left in Redis would turn an intended miss into a hit.
    ASSERT_FALSE(mongodb::DeleteMany(Context::Background(), settings_, Object{}).err);
    ASSERT_FALSE(Cli({"DEL", DataKey(), LockKey()}).err);
  }

  // Valid only after SetUp has asserted that the client exists.
  static redisdb::Client& Redis() { return *redis_.client; }
  static service::errors::Result<std::string> Cli(const std::vector<std::string>& args) {
    return redis_server_->Cli(args);
  }
  std::string DataKey() const { return project_ + "/setting"; }
  // The lock hash has one field per cached record id, with the value "0". Both key names have to
  // match what the cache builds itself, because the tests seed and inspect Redis directly.
  std::string LockKey() const { return project_ + "/setting/lock"; }
  std::map<std::string, std::string> Hash(const std::string& key) {
    auto out = Cli({"HGETALL", key});
    EXPECT_FALSE(out.err) << out.err.Text();
    return HashOf(out.value);
  }
  // The assertion returns from this helper only, so after a failed insert the test body still runs
  // on, already marked as failed.
  void Insert(const Value& doc) {
    auto r = mongodb::SaveOne(Context::Background(), settings_, doc);
    ASSERT_FALSE(r.err) << r.err.Text();
  }
  // Each call starts a new 10 second deadline, so a server that hangs fails one operation instead
  // of blocking the run.
  Context Ctx() const { return Context::Background().WithTimeout(10s); }

  static inline std::unique_ptr<testsupport::RedisServer> redis_server_;
  static inline redisdb::RedisDB redis_;
  static inline std::string redis_error_;
  std::string project_;
  mongodb::Collection settings_;
};

TEST_F(SettingsCache, HitWithOneRecordFillsTheDingtalkSubRecord) {
  // Only the data hash is seeded, with no lock field: a hit needs nothing but the data.
  ASSERT_FALSE(Cli({"HSET", DataKey(), "r1", R"({"dingtalk":{"agentid":"123","appKey":"k","appSecret":"s"}})"}).err);
  Insert(Parse(R"({"id":"m1","dingtalk":{"agentid":"from-mongo"}})"));  // not read on a hit

  cache::entity::Setting s;
  auto err = cache::Get(Ctx(), Redis(), Mongo(), project_, s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Dingtalk.AgentID, "123");
  EXPECT_EQ(s.Dingtalk.AppKey, "k");
  EXPECT_EQ(s.Dingtalk.AppSecret, "s");
  // A default Setting with just the Dingtalk part copied in. Equal JSON proves that the read left
  // every other written field at its default.
  cache::entity::Setting expected;
  expected.Dingtalk = s.Dingtalk;
  EXPECT_EQ(service::json::Marshal(s).value, service::json::Marshal(expected).value);
}

TEST_F(SettingsCache, HitWithTwoRecordsIsTheirUnion) {
  // Field b is in both records with different values. The union has the three keys a, b and c, and
  // either value of b is accepted, as no order between the records is promised.
  ASSERT_FALSE(Cli({"HSET", DataKey(), "r1", R"({"a":1,"b":2})", "r2", R"({"b":3,"c":4})"}).err);
  auto text = cache::GetByDBAllToOne(Ctx(), Redis(), Mongo(), project_, "setting");
  ASSERT_FALSE(text.err) << text.err.Text();
  Value v = Parse(text.value);
  EXPECT_EQ(v.AsObject().size(), 3u) << text.value;
  EXPECT_EQ(*v.Find("a"), Value(1));
  EXPECT_EQ(*v.Find("c"), Value(4));
  EXPECT_TRUE(*v.Find("b") == Value(2) || *v.Find("b") == Value(3)) << text.value;

  // The same merged read, decoded into a Value instead of returned as text. The comparison also
  // needs both reads to settle b the same way.
  Value same;
  ASSERT_FALSE(cache::GetAllToOne(Ctx(), Redis(), Mongo(), project_, "setting", same));
  EXPECT_EQ(same, v);
}

TEST_F(SettingsCache, MissReadsTheFirstDocumentAndCachesEveryDocument) {
  Insert(Parse(R"({"id":"s1","name":"first","dingtalk":{"agentid":"1","appKey":"k1","appSecret":"x1"}})"));
  Insert(Parse(R"({"id":"s2","name":"second"})"));

  auto text = cache::GetByDBAllToOne(Ctx(), Redis(), Mongo(), project_, "setting");
  ASSERT_FALSE(text.err) << text.err.Text();
  EXPECT_EQ(Parse(text.value), Parse(R"({"id":"s1","name":"first","dingtalk":{"agentid":"1","appKey":"k1","appSecret":"x1"}})"));

  // The caller gets s1 alone, but the write-back stores one hash field per document, keyed by its
  // id.
  auto data = Hash(DataKey());
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(Parse(data["s1"]), Parse(text.value));
  EXPECT_EQ(Parse(data["s2"]), Parse(R"({"id":"s2","name":"second"})"));
  // The lock fields stay after a successful write, which is how a later Set knows that the record
  // is already there.
  EXPECT_EQ(Hash(LockKey()), (std::map<std::string, std::string>{{"s1", "0"}, {"s2", "0"}}));

  // The next read is served by the cache even when the database changed.
  ASSERT_FALSE(mongodb::DeleteMany(Context::Background(), settings_, Object{}).err);
  cache::entity::Setting s;
  ASSERT_FALSE(cache::Get(Ctx(), Redis(), Mongo(), project_, s));
  EXPECT_EQ(s.Dingtalk.AppKey, "k1");
}

TEST_F(SettingsCache, EmptyCollectionGivesAnEmptyObjectAndLeavesRedisAlone) {
  auto text = cache::GetByDBAllToOne(Ctx(), Redis(), Mongo(), project_, "setting");
  ASSERT_FALSE(text.err) << text.err.Text();
  EXPECT_EQ(text.value, "{}");
  // EXISTS prints how many of the given keys exist, so "0" means that neither the data hash nor
  // the lock hash was created.
  EXPECT_EQ(Cli({"EXISTS", DataKey(), LockKey()}).value, "0");
  cache::entity::Setting s;
  ASSERT_FALSE(cache::Get(Ctx(), Redis(), Mongo(), project_, s));
  EXPECT_EQ(s.Dingtalk.AppKey, "");
}

TEST_F(SettingsCache, DocumentWithoutTextIdIsReturnedButNotCached) {
  // This id is an ObjectId, not a string, so it gives no hash field name. The document is inserted
  // first to show that it is still the one returned, while only t2 reaches the cache.
  Insert(Value(Object{{"id", service::json::ObjectId::Generate()}, {"name", "oid"}}));
  Insert(Parse(R"({"id":"t2","name":"text"})"));
  auto text = cache::GetByDBAllToOne(Ctx(), Redis(), Mongo(), project_, "setting");
  ASSERT_FALSE(text.err) << text.err.Text();
  EXPECT_EQ(*Parse(text.value).Find("name"), Value("oid"));
  auto data = Hash(DataKey());
  ASSERT_EQ(data.size(), 1u);
  EXPECT_TRUE(data.count("t2"));
  EXPECT_EQ(Hash(LockKey()), (std::map<std::string, std::string>{{"t2", "0"}}));
}

TEST_F(SettingsCache, SecondSetLeavesTheCachedRecordAlone) {
  ASSERT_FALSE(cache::Set(Ctx(), Redis(), project_, "setting", "r", Parse(R"({"v":1})")));
  // The second call finds the lock field of r taken. It reports success all the same and the
  // stored value stays {"v":1}.
  ASSERT_FALSE(cache::Set(Ctx(), Redis(), project_, "setting", "r", Parse(R"({"v":2})")));
  EXPECT_EQ(Hash(DataKey()), (std::map<std::string, std::string>{{"r", R"({"v":1})"}}));
  EXPECT_EQ(Hash(LockKey()), (std::map<std::string, std::string>{{"r", "0"}}));
}

TEST_F(SettingsCache, DecodingErrorsFailTheRead) {
  struct Case {
    const char* where;
    const char* record;
    const char* error;  // the decoding error, unchanged
  };
  for (const Case& c : {
           Case{"redis", R"({"dingtalk":{"agentid":123}})",
                "json: cannot unmarshal number into field dingtalk.agentid of type string"},
           Case{"mongo", R"({"id":"n","dingtalk":{"agentid":123}})",
                "json: cannot unmarshal number into field dingtalk.agentid of type string"},
           Case{"redis", "[1,2]", "json: cannot unmarshal array into value of type object"},
           Case{"redis", "not json", ""},
       }) {
    // Cleared for each case: the record of the redis case before it would otherwise make the mongo
    // case a hit, and its document would never be read.
    ASSERT_FALSE(Cli({"DEL", DataKey(), LockKey()}).err);
    ASSERT_FALSE(mongodb::DeleteMany(Context::Background(), settings_, Object{}).err);
    if (std::string(c.where) == "redis") {
      ASSERT_FALSE(Cli({"HSET", DataKey(), "r", c.record}).err);
    } else {
      Insert(Parse(c.record));
    }
    cache::entity::Setting s;
    auto err = cache::Get(Ctx(), Redis(), Mongo(), project_, s);
    ASSERT_TRUE(err) << c.where << " " << c.record;
    // An empty expected text means that some error is required but its wording is left open.
    if (*c.error) {
      EXPECT_EQ(err.Text(), c.error);
    }
    // This prefix belongs to failures of the write-back. A decoding error must arrive without it.
    EXPECT_EQ(err.Text().find("更新缓存数据错误"), std::string::npos) << err.Text();
  }
}

TEST_F(SettingsCache, FailuresAndTheirMessages) {
  // The lock hash of the wrong type: HSETNX fails.
  ASSERT_FALSE(Cli({"SET", LockKey(), "not-a-hash"}).err);
  auto err = cache::Set(Ctx(), Redis(), project_, "setting", "r", Parse(R"({"v":1})"));
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the Redis message open.
  EXPECT_EQ(err.Text().rfind("增加缓存锁错误, WRONGTYPE", 0), 0u) << err.Text();
  Insert(Parse(R"({"id":"r","v":1})"));
  // The data key is still absent, so the read misses, finds r in the database and then fails on
  // the lock while writing back. The document was found, yet the caller gets the error, with the
  // prefixes nested from the outer step to the inner one.
  auto text = cache::GetByDBAllToOne(Ctx(), Redis(), Mongo(), project_, "setting");
  ASSERT_TRUE(text.err);
  EXPECT_EQ(text.err.Text().rfind("更新缓存数据错误, 增加缓存锁错误, WRONGTYPE", 0), 0u) << text.err.Text();

  // The data hash of the wrong type: the read itself fails, unchanged.
  ASSERT_FALSE(Cli({"DEL", LockKey()}).err);
  ASSERT_FALSE(Cli({"SET", DataKey(), "not-a-hash"}).err);
  text = cache::GetByDBAllToOne(Ctx(), Redis(), Mongo(), project_, "setting");
  ASSERT_TRUE(text.err);
  EXPECT_EQ(text.err.Text().rfind("WRONGTYPE", 0), 0u) << text.err.Text();

  // ... and the data write fails inside the transaction: its lock field is removed again.
  err = cache::Set(Ctx(), Redis(), project_, "setting", "r", Parse(R"({"v":1})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("提交更新缓存数据事务错误, WRONGTYPE", 0), 0u) << err.Text();
  // A lock field left behind would mark r as cached although no data was written, and later writes
  // of r would be passed over.
  EXPECT_EQ(Cli({"HEXISTS", LockKey(), "r"}).value, "0");

  // A record that cannot be written as JSON.
  err = cache::Set(Ctx(), Redis(), project_, "setting", "r", Value(Object{{"x", std::nan("")}}));
  // JSON has no NaN. The data key still holds a plain string, so getting the serialization error
  // and not WRONGTYPE shows that the record is encoded before the transaction.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("序列化数据错误, ", 0), 0u) << err.Text();
}

// A NUL in the id would reach the database before it (the driver takes the
// name as a C string) while Redis keeps the whole key: refused before either.
TEST_F(SettingsCache, ProjectIDThatIsNoDatabaseNameIsRefusedBeforeAnyLookUp) {
  // The explicit length keeps the NUL: one NUL plus four letters make five. Built from the bare
  // literal the string would be empty, and evil would equal project_.
  const std::string evil = project_ + std::string("\0evil", 5);
  const std::string evil_key = evil + "/setting";
  Insert(Parse(R"({"id":"r","dingtalk":{"agentid":"7"}})"));  // the settings of project_ itself
  const std::string want = "项目ID不合法: " + fmt::format("{:?}", evil) + ": 含有字符 '\\x00'";

  // A miss in Redis would read project_'s database and cache it under the evil key.
  cache::entity::Setting s;
  EXPECT_EQ(cache::Get(Ctx(), Redis(), Mongo(), evil, s).Text(), want);
  EXPECT_EQ(s.Dingtalk.AgentID, "");
  // Asked through the client, because a command-line argument cannot carry a NUL.
  EXPECT_EQ(Redis().Exists(Ctx(), {evil_key, evil_key + "/lock"}).Val(), 0);

  // A hit would be returned as it is.
  ASSERT_FALSE(Redis().HSet(Ctx(), evil_key, {{"r", R"({"dingtalk":{"agentid":"8"}})"}}).Err());
  EXPECT_EQ(cache::GetByDBAllToOne(Ctx(), Redis(), Mongo(), evil, "setting").err.Text(), want);
  EXPECT_EQ(cache::Set(Ctx(), Redis(), evil, "setting", "x", Parse("{}")).Text(), want);
  // Still just the seeded field r: the refused Set did not add x.
  EXPECT_EQ(Redis().HGetAll(Ctx(), evil_key).Val().size(), 1u);
  // SetUp deletes only the keys of project_, so this one has to be removed here.
  ASSERT_EQ(Redis().Del(Ctx(), {evil_key}).Val(), 1);

  // The id itself still works.
  ASSERT_FALSE(cache::Get(Ctx(), Redis(), Mongo(), project_, s));
  EXPECT_EQ(s.Dingtalk.AgentID, "7");
}

TEST_F(SettingsCache, MongoFailureOnAMissIsReturnedAndNothingIsCached) {
  // A client of its own, so that disconnecting it leaves the shared one usable for the insert
  // below.
  service::config::Mongo cfg;
  cfg.Addr = MongoServer().URI();
  auto other = mongodb::NewMongoDB(cfg);
  ASSERT_FALSE(other.err) << other.err.Text();
  other.cleanup();  // a client that can no longer reach the server
  Insert(Parse(R"({"id":"r","v":1})"));
  auto text = cache::GetByDBAllToOne(Ctx(), Redis(), other.client, project_, "setting");
  ASSERT_TRUE(text.err);
  EXPECT_EQ(text.err.Text(), "client is disconnected");
  EXPECT_EQ(Cli({"EXISTS", DataKey(), LockKey()}).value, "0");
}

TEST_F(SettingsCache, ConcurrentFirstReadersAgree) {
  Insert(Parse(R"({"id":"only","dingtalk":{"agentid":"7","appKey":"k","appSecret":"s"}})"));
  constexpr int kReaders = 4;
  std::vector<cache::entity::Setting> got(kReaders);
  // Both vectors are sized before the threads start and each thread writes only its own index, so
  // no lock is needed. They are read after the joins.
  std::vector<service::errors::Error> errs(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { errs[i] = cache::Get(Ctx(), Redis(), Mongo(), project_, got[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_FALSE(errs[i]) << errs[i].Text();
    EXPECT_EQ(got[i].Dingtalk.AgentID, "7");
  }
  EXPECT_EQ(Hash(DataKey()).size(), 1u);
  // However the four race for the lock, one field remains, and the readers that lose it still
  // return the settings without an error.
  EXPECT_EQ(Hash(LockKey()), (std::map<std::string, std::string>{{"only", "0"}}));
}

TEST_F(SettingsCache, RedisFailureIsReturnedUnchanged) {
  // A separate server, since stopping the shared one would break the other tests. It is stopped
  // only after the client was created successfully.
  auto server = testsupport::RedisServer::Start();
  ASSERT_FALSE(server.err) << server.err.Text();
  auto rdb = redisdb::NewRedisDB(server.value->ClientConfig());
  ASSERT_FALSE(rdb.err) << rdb.err.Text();
  server.value->Stop();
  cache::entity::Setting s;
  auto err = cache::Get(Context::Background().WithTimeout(3s), *rdb.client, Mongo(), project_, s);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Text().find("更新缓存数据错误"), std::string::npos) << err.Text();
  rdb.cleanup();
}

// The write-back on a Redis cluster, where the data hash and the lock hash
// live in different hash slots.
TEST_F(SettingsCache, WriteBackOnACluster) {
  auto cluster = testsupport::RedisClusterServer::Start();
  ASSERT_FALSE(cluster.err) << cluster.err.Text();
  service::config::Redis rcfg;
  rcfg.Type = "cluster";
  rcfg.Addrs = cluster.value->Addrs();
  auto rdb = redisdb::NewRedisDB(rcfg);
  ASSERT_FALSE(rdb.err) << rdb.err.Text();

  Insert(Parse(R"({"id":"c1","dingtalk":{"agentid":"9","appKey":"ck","appSecret":"cs"}})"));
  Insert(Parse(R"({"id":"c2","name":"two"})"));
  cache::entity::Setting s;
  auto err = cache::Get(Ctx(), *rdb.client, Mongo(), project_, s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Dingtalk.AppKey, "ck");

  // Both hashes are checked on the cluster itself: the write-back has to fill them although one
  // Redis transaction cannot span two hash slots.
  auto data = cluster.value->Cli(0, {"HGETALL", DataKey()});
  ASSERT_FALSE(data.err) << data.err.Text();
  auto dataHash = HashOf(data.value);
  ASSERT_EQ(dataHash.size(), 2u) << data.value;
  EXPECT_EQ(*Parse(dataHash["c2"]).Find("name"), Value("two"));
  auto lock = cluster.value->Cli(0, {"HGETALL", LockKey()});
  ASSERT_FALSE(lock.err) << lock.err.Text();
  EXPECT_EQ(HashOf(lock.value), (std::map<std::string, std::string>{{"c1", "0"}, {"c2", "0"}}));

  // Served from the cluster's cache afterwards.
  ASSERT_FALSE(mongodb::DeleteMany(Context::Background(), settings_, Object{}).err);
  cache::entity::Setting again;
  ASSERT_FALSE(cache::Get(Ctx(), *rdb.client, Mongo(), project_, again));
  EXPECT_EQ(again.Dingtalk.AgentID, "9");
  // Closed while the cluster still runs, as the cluster object is destroyed only when the test
  // returns.
  rdb.cleanup();
}

}  // namespace
