// NewMongoDB: settings over the connection string, start-up failures, cleanup.
#include <gtest/gtest.h>

#include "fixture.h"
#include "service/mongodb/client_impl.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
namespace mongodb = service::mongodb;

// The option as set in the client's URI (-1: not set).
int32_t UriInt(const std::shared_ptr<mongodb::Client>& c, const char* option) {
  bson_iter_t it;
  const bson_t* options = mongoc_uri_get_options(c->impl().uri);
  if (!options || !bson_iter_init_find_case(&it, options, option) || !BSON_ITER_HOLDS_INT32(&it)) return -1;
  return bson_iter_int32(&it);
}

struct OptionCase {
  const char* name;
  std::string addr;
  uint64_t pool;
  uint16_t heartbeat;
  uint16_t idle;
  int32_t want_pool, want_heartbeat, want_idle, want_selection;
  friend void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }
};

class ClientOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(ClientOptions, SectionOverridesConnectionString) {
  const auto& c = GetParam();
  service::config::Mongo cfg;
  cfg.Addr = c.addr;
  cfg.PoolSize = c.pool;
  cfg.HeartbeatInterval = c.heartbeat;
  cfg.MaxConnIdleTime = c.idle;
  auto r = mongodb::Client::Connect(cfg);  // nothing is sent yet
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(UriInt(r.value, MONGOC_URI_MAXPOOLSIZE), c.want_pool);
  EXPECT_EQ(UriInt(r.value, MONGOC_URI_HEARTBEATFREQUENCYMS), c.want_heartbeat);
  EXPECT_EQ(UriInt(r.value, MONGOC_URI_MAXIDLETIMEMS), c.want_idle);
  EXPECT_EQ(UriInt(r.value, MONGOC_URI_SERVERSELECTIONTIMEOUTMS), c.want_selection);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientOptions,
    testing::Values(
        OptionCase{"defaults", "mongodb://127.0.0.1:1/", 0, 0, 0, mongodb::kUnlimitedPoolSize, -1, 0,
                   mongodb::kDefaultServerSelectionTimeoutMS},
        OptionCase{"section_wins",
                   "mongodb://127.0.0.1:1/?maxPoolSize=3&heartbeatFrequencyMS=60000&maxIdleTimeMS=7", 5, 10, 0, 5,
                   10000, 0, mongodb::kDefaultServerSelectionTimeoutMS},
        OptionCase{"zero_heartbeat_keeps_uri", "mongodb://127.0.0.1:1/?heartbeatFrequencyMS=60000", 1, 0, 30, 1,
                   60000, 30000, mongodb::kDefaultServerSelectionTimeoutMS},
        OptionCase{"uri_selection_timeout_wins", "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=1500",
                   uint64_t{1} << 40, 1, 1, mongodb::kUnlimitedPoolSize, 1000, 1000, 1500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewMongoDB, InvalidURIFailsToCreate) {
  for (const char* addr : {"", "http://127.0.0.1:27017", "mongodb://127.0.0.1:27017/?maxPoolSize=-3x"}) {
    service::config::Mongo cfg;
    cfg.Addr = addr;
    auto db = mongodb::NewMongoDB(cfg);
    ASSERT_TRUE(db.err) << addr;
    EXPECT_EQ(db.err.Text().rfind("创建Mongo客户端错误: ", 0), 0u) << db.err.Text();
    EXPECT_GT(db.err.Text().size(), std::string("创建Mongo客户端错误: ").size());
    EXPECT_FALSE(db.client);
    EXPECT_FALSE(db.cleanup);
  }
}

// A project id must be a database name MongoDB accepts as it is.
TEST(CheckProjectID, OnlyNamesMongoDBAcceptsAsTheyAre) {
  const std::string longest(mongodb::kMaxDatabaseName, 'p');
  struct Case {
    std::string id;
    std::string error;  // empty when accepted
  } cases[] = {
      {"", ""},
      {"p1", ""},
      {"pm-test_1", ""},
      {"项目一", ""},  // nine bytes of UTF-8
      {longest, ""},
      {longest + "p", "项目ID不合法: \"" + longest + "p\": 超过63字节"},
      {std::string("pm\0evil", 7), R"(项目ID不合法: "pm\x00evil": 含有字符 '\x00')"},
      {std::string("\0", 1), R"(项目ID不合法: "\x00": 含有字符 '\x00')"},
      {"a/b", R"(项目ID不合法: "a/b": 含有字符 '/')"},
      {"a\\b", R"(项目ID不合法: "a\\b": 含有字符 '\\')"},
      {"a.b", R"(项目ID不合法: "a.b": 含有字符 '.')"},
      {"a\"b", R"(项目ID不合法: "a\"b": 含有字符 '"')"},
      {"a b", R"(项目ID不合法: "a b": 含有字符 ' ')"},
      {"$a", R"(项目ID不合法: "$a": 含有字符 '$')"},
      {"a*", R"(项目ID不合法: "a*": 含有字符 '*')"},
      {"a<b", R"(项目ID不合法: "a<b": 含有字符 '<')"},
      {"a>b", R"(项目ID不合法: "a>b": 含有字符 '>')"},
      {"a:b", R"(项目ID不合法: "a:b": 含有字符 ':')"},
      {"a|b", R"(项目ID不合法: "a|b": 含有字符 '|')"},
      {"a?b", R"(项目ID不合法: "a?b": 含有字符 '?')"},
  };
  for (const auto& c : cases) EXPECT_EQ(mongodb::CheckProjectID(c.id).Text(), c.error) << c.id;
}

TEST(NewMongoDB, UnreachableServerFailsThePing) {
  service::config::Mongo cfg;
  cfg.Addr = "mongodb://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  auto db = mongodb::NewMongoDB(cfg);  // the default server-selection time-out ends it
  ASSERT_TRUE(db.err);
  EXPECT_EQ(db.err.Text().rfind("Mongo客户端Ping错误: ", 0), 0u) << db.err.Text();
  EXPECT_FALSE(db.client);
  ASSERT_TRUE(db.cleanup);
  db.cleanup();
  db.cleanup();  // a second call is harmless
}

TEST(NewMongoDB, APasswordWithAnUnescapedAtIsRefusedWithoutShowingIt) {
  const std::string port = std::to_string(testsupport::FreePort());
  struct Case {
    std::string addr;
    bool refused;
  };
  const Case cases[] = {
      {"mongodb://app:s3cr@etPart@127.0.0.1:" + port + "/", true},
      {"mongodb://app@x:pw@127.0.0.1:" + port + "/?authSource=admin", true},
      {"mongodb://app:s3cr%40etPart@127.0.0.1:" + port + "/", false},
      {"mongodb://127.0.0.1:" + port + "/db?appname=a@b", false},  // an '@' after the host list is no password
  };
  for (const auto& c : cases) {
    service::config::Mongo cfg;
    cfg.Addr = c.addr;
    auto r = mongodb::Client::Connect(cfg);  // nothing is sent yet
    if (!c.refused) {
      EXPECT_FALSE(r.err) << c.addr << ": " << r.err.Text();
      continue;
    }
    ASSERT_TRUE(r.err) << c.addr;
    EXPECT_NE(r.err.Text().find("%40"), std::string::npos) << r.err.Text();
    for (const char* part : {"etPart", "s3cr", "x:pw"}) EXPECT_EQ(r.err.Text().find(part), std::string::npos) << r.err.Text();
    auto db = mongodb::NewMongoDB(cfg);
    ASSERT_TRUE(db.err);
    EXPECT_EQ(db.err.Text().rfind("创建Mongo客户端错误: ", 0), 0u) << db.err.Text();
    EXPECT_EQ(db.err.Text().find("etPart"), std::string::npos) << db.err.Text();
  }
}

TEST(Lease, BoundedPoolWaitEndsAtTheDeadline) {
  service::config::Mongo cfg;
  cfg.Addr = "mongodb://127.0.0.1:1/";
  cfg.PoolSize = 1;
  auto r = mongodb::Client::Connect(cfg);
  ASSERT_FALSE(r.err) << r.err.Text();
  mongodb::Lease first(*r.value, Context::Background());
  ASSERT_FALSE(first.Err());
  mongodb::Lease second(*r.value, Context::Background().WithTimeout(50ms));
  EXPECT_TRUE(second.Err() == service::DeadlineExceeded()) << second.Err().Text();
  EXPECT_EQ(second.get(), nullptr);
}

class NewMongoDBServer : public mongotest::MongoServerTest {};

TEST_F(NewMongoDBServer, ConnectsPingsAndCleansUp) {
  service::config::Mongo cfg;
  cfg.Addr = MongoServer().URI();
  cfg.HeartbeatInterval = 10;
  auto db = mongodb::NewMongoDB(cfg);
  ASSERT_FALSE(db.err) << db.err.Text();
  ASSERT_TRUE(db.client);
  ASSERT_TRUE(db.cleanup);
  auto coll = db.client->GetCollection("testdb", "cleanup");
  ASSERT_FALSE(mongodb::SaveOne(Context::Background(), coll, service::json::Object{{"id", "z"}}).err);
  EXPECT_FALSE(db.client->Ping(Context::Background().WithTimeout(5s)));
  db.cleanup();
  service::json::Value out;
  auto err = mongodb::FindByID(Context::Background(), coll, out, "z");
  EXPECT_TRUE(err == mongodb::ErrClientDisconnected()) << err.Text();
  EXPECT_EQ(err.Text(), "client is disconnected");
}

}  // namespace
