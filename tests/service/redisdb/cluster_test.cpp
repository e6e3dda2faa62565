// The Redis client against a real three-master Redis Cluster.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <thread>

#include "service/redisdb/cluster.h"
#include "service/redisdb/redis.h"
#include "service/redisdb/redisdb.h"
#include "support/redis_server.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisClusterServer;

// A key whose hash slot is `slot`.
std::string KeyInSlot(int slot, const std::string& prefix = "k") {
  for (int i = 0;; ++i) {
    std::string key = prefix + std::to_string(i);
    if (KeySlot(key) == slot) return key;
  }
}

class RedisClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = RedisClusterServer::Start();
    ASSERT_FALSE(c.err) << c.err.Text();
    cluster_ = c.value.release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    for (int n = 0; n < RedisClusterServer::kNodes; ++n) ASSERT_FALSE(cluster_->Cli(n, {"FLUSHALL"}).err);
    config::Redis cfg;
    cfg.Type = "cluster";
    cfg.Addrs = cluster_->Addrs();
    db_ = NewRedisDB(cfg);
    ASSERT_FALSE(db_.err) << db_.err.Text();
    cluster_client_ = dynamic_cast<RedisCluster*>(db_.client.get());
    ASSERT_NE(cluster_client_, nullptr);
    client_ = db_.client.get();
  }
  void TearDown() override {
    if (db_.cleanup) db_.cleanup();
  }

  // Index of the node on `addr` ("127.0.0.1:<port>").
  static int NodeIndex(const std::string& addr) {
    for (int n = 0; n < RedisClusterServer::kNodes; ++n) {
      if (cluster_->Addrs()[n] == addr) return n;
    }
    return -1;
  }

  static RedisClusterServer* cluster_;
  RedisDB db_;
  RedisCluster* cluster_client_ = nullptr;
  Client* client_ = nullptr;
  Context ctx_ = Context::Background();
};

RedisClusterServer* RedisClusterTest::cluster_ = nullptr;

TEST_F(RedisClusterTest, KeySlotsMatchTheServer) {
  for (const std::string key : {"foo", "123456789", "", "{user1000}.following", "{user1000}.followers", "foo{}{bar}",
                                "foo{{bar}}zap", "foo{bar}{zap}", "{}", "a{b", "设置:项目1"}) {
    auto server = cluster_->Cli(0, {"CLUSTER", "KEYSLOT", key});
    ASSERT_FALSE(server.err) << server.err.Text();
    EXPECT_EQ(std::to_string(KeySlot(key)), server.value) << key;
  }
  EXPECT_EQ(CRC16("123456789"), 0x31C3);
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
}

TEST_F(RedisClusterTest, KeysAcrossAllSlotsAndNodes) {
  constexpr int kKeys = 600;
  std::set<int> nodes_used;
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "key:" + std::to_string(i);
    ASSERT_FALSE(client_->Set(ctx_, key, std::to_string(i), 0ms).Err()) << key;
    nodes_used.insert(NodeIndex(cluster_client_->NodeOf(KeySlot(key))));
  }
  EXPECT_EQ(nodes_used, (std::set<int>{0, 1, 2}));
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "key:" + std::to_string(i);
    auto get = client_->Get(ctx_, key);
    ASSERT_FALSE(get.Err()) << key << ": " << get.Err().Text();
    EXPECT_EQ(get.Val(), std::to_string(i));
  }
  // Each key was stored on the node that owns its slot.
  int64_t total = 0;
  for (int n = 0; n < RedisClusterServer::kNodes; ++n) {
    auto size = cluster_->Cli(n, {"DBSIZE"});
    ASSERT_FALSE(size.err);
    EXPECT_GT(std::stoll(size.value), 0) << "node " << n;
    total += std::stoll(size.value);
  }
  EXPECT_EQ(total, kKeys);

  // The other operations route the same way.
  ASSERT_FALSE(client_->HMSet(ctx_, "hash:1", {{"a", "1"}}).Err());
  EXPECT_TRUE(client_->HSetNX(ctx_, "hash:2", "a", "2").Val());
  EXPECT_EQ(client_->HGetAll(ctx_, "hash:1").Val(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(client_->HGetAll(ctx_, "hash:none").Val().empty());
  EXPECT_TRUE(client_->Get(ctx_, "missing").Err() == Nil());
  EXPECT_TRUE(client_->HGet(ctx_, "hash:2", "zz").Err() == Nil());
}

TEST_F(RedisClusterTest, HashTagsRouteToOneSlot) {
  const std::vector<std::string> keys = {"{project-7}:setting", "{project-7}:lock", "{project-7}"};
  for (const auto& k : keys) ASSERT_FALSE(client_->Set(ctx_, k, "v", 0ms).Err());
  EXPECT_EQ(KeySlot(keys[0]), KeySlot(keys[1]));
  // Multi-key commands are accepted because the keys share one slot.
  auto exists = client_->Exists(ctx_, keys);
  ASSERT_FALSE(exists.Err()) << exists.Err().Text();
  EXPECT_EQ(exists.Val(), 3);
  EXPECT_EQ(client_->Del(ctx_, keys).Val(), 3);
  // Keys without a shared tag in different slots: the server refuses, the error is passed on.
  auto cross = client_->Del(ctx_, {KeyInSlot(1), KeyInSlot(10000)});
  EXPECT_EQ(cross.Err().Text().rfind("CROSSSLOT", 0), 0u) << cross.Err().Text();
}

TEST_F(RedisClusterTest, TxPipelineAcrossSlotsCommitsEveryGroup) {
  const std::string a = KeyInSlot(100, "setting:");
  const std::string b = KeyInSlot(16000, "lock:");
  ASSERT_NE(cluster_client_->NodeOf(100), cluster_client_->NodeOf(16000));
  auto pipe = client_->TxPipeline();
  auto first = pipe->HSetNX(b, "lock", "1");
  auto second = pipe->HMSet(a, {{"id", "p1"}, {"name", "n"}});
  auto third = pipe->HSetNX(b, "lock", "2");
  EXPECT_FALSE(first->Val());
  EXPECT_FALSE(second->Val());
  auto err = pipe->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(first->Val());
  EXPECT_TRUE(second->Val());
  EXPECT_FALSE(third->Val());  // same transaction, after the first
  EXPECT_EQ(client_->HGetAll(ctx_, a).Val(), (std::map<std::string, std::string>{{"id", "p1"}, {"name", "n"}}));
  EXPECT_EQ(client_->HGet(ctx_, b, "lock").Val(), "1");
  // One MULTI on each of the two nodes involved.
  for (const auto& key : {a, b}) {
    int n = NodeIndex(cluster_client_->NodeOf(KeySlot(key)));
    auto stats = cluster_->Cli(n, {"INFO", "commandstats"});
    EXPECT_NE(stats.value.find("cmdstat_multi:calls="), std::string::npos) << "node " << n;
  }
}

TEST_F(RedisClusterTest, PipelineAcrossNodes) {
  auto pipe = client_->Pipeline();
  std::vector<std::shared_ptr<StatusCmd>> sets;
  for (int i = 0; i < 50; ++i) sets.push_back(pipe->Set("p:" + std::to_string(i), std::to_string(i), 0ms));
  ASSERT_FALSE(pipe->Exec(ctx_));
  for (const auto& s : sets) EXPECT_EQ(s->Val(), "OK");
  auto reads = client_->Pipeline();
  std::vector<std::shared_ptr<StringCmd>> gets;
  for (int i = 0; i < 50; ++i) gets.push_back(reads->Get("p:" + std::to_string(i)));
  auto missing = reads->Get("p:none");
  EXPECT_TRUE(reads->Exec(ctx_) == Nil());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(gets[i]->Val(), std::to_string(i));
  EXPECT_TRUE(missing->Err() == Nil());
}

TEST_F(RedisClusterTest, MovedAfterSlotMigrationIsFollowed) {
  const std::string key = KeyInSlot(12182, "moved:");
  const int slot = KeySlot(key);
  ASSERT_FALSE(client_->Set(ctx_, key, "before", 0ms).Err());
  ASSERT_FALSE(client_->HSet(ctx_, key + "{" + key + "}", {{"f", "v"}}).Err());  // same slot via tag
  int from = NodeIndex(cluster_client_->NodeOf(slot));
  ASSERT_GE(from, 0);
  int to = (from + 1) % RedisClusterServer::kNodes;
  const uint64_t loads = cluster_client_->Reloads();

  ASSERT_FALSE(cluster_->MoveSlot(slot, from, to));
  // The client still believes the old owner serves the slot; it is redirected.
  EXPECT_EQ(NodeIndex(cluster_client_->NodeOf(slot)), from);
  auto get = client_->Get(ctx_, key);
  ASSERT_FALSE(get.Err()) << get.Err().Text();
  EXPECT_EQ(get.Val(), "before");
  EXPECT_EQ(NodeIndex(cluster_client_->NodeOf(slot)), to);
  // The whole map is reloaded before the next command is routed.
  ASSERT_FALSE(client_->Exists(ctx_, {"other"}).Err());
  EXPECT_GT(cluster_client_->Reloads(), loads);

  // Move it back and write through a transaction and a pipeline: both follow.
  ASSERT_FALSE(cluster_->MoveSlot(slot, to, from));
  auto tx = client_->TxPipeline();
  auto set = tx->Set(key, "after", 0ms);
  auto hget = tx->HGet(key + "{" + key + "}", "f");
  ASSERT_FALSE(tx->Exec(ctx_));
  EXPECT_EQ(set->Val(), "OK");
  EXPECT_EQ(hget->Val(), "v");
  EXPECT_EQ(NodeIndex(cluster_client_->NodeOf(slot)), from);

  ASSERT_FALSE(cluster_->MoveSlot(slot, from, to));
  auto pipe = client_->Pipeline();
  auto read = pipe->Get(key);
  ASSERT_FALSE(pipe->Exec(ctx_));
  EXPECT_EQ(read->Val(), "after");
  EXPECT_EQ(cluster_->Cli(to, {"GET", key}).value, "after");
}

TEST_F(RedisClusterTest, AskDuringMigrationIsFollowed) {
  const int slot = 777;
  const std::string existing = KeyInSlot(slot, "ask-old:");
  const std::string fresh = KeyInSlot(slot, "ask-new:");
  ASSERT_FALSE(client_->Set(ctx_, existing, "old", 0ms).Err());
  int from = NodeIndex(cluster_client_->NodeOf(slot));
  int to = (from + 2) % RedisClusterServer::kNodes;
  auto from_id = cluster_->NodeID(from);
  auto to_id = cluster_->NodeID(to);
  ASSERT_FALSE(from_id.err);
  ASSERT_FALSE(to_id.err);
  const std::string s = std::to_string(slot);
  ASSERT_EQ(cluster_->Cli(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", from_id.value}).value, "OK");
  ASSERT_EQ(cluster_->Cli(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", to_id.value}).value, "OK");

  // A key still on the old owner is served there; a new one is created on the
  // importing node after ASK + ASKING.
  EXPECT_EQ(client_->Get(ctx_, existing).Val(), "old");
  auto set = client_->Set(ctx_, fresh, "new", 0ms);
  ASSERT_FALSE(set.Err()) << set.Err().Text();
  EXPECT_EQ(client_->Get(ctx_, fresh).Val(), "new");
  EXPECT_EQ(NodeIndex(cluster_client_->NodeOf(slot)), from);  // ASK does not change the map
  EXPECT_EQ(cluster_->Cli(to, {"DBSIZE"}).value, "1");

  // A transaction on a key that is not on the old owner any more also goes through ASK.
  auto tx = client_->TxPipeline();
  auto hset = tx->HSetNX(KeyInSlot(slot, "ask-tx:"), "f", "v");
  ASSERT_FALSE(tx->Exec(ctx_));
  EXPECT_TRUE(hset->Val());

  // Finish the migration: move the remaining key, hand the slot over.
  ASSERT_EQ(cluster_->Cli(from, {"MIGRATE", "127.0.0.1", std::to_string(cluster_->Ports()[to]), "", "0", "5000",
                                 "KEYS", existing})
                .value,
            "OK");
  for (int n : {to, from, 3 - to - from}) {
    ASSERT_EQ(cluster_->Cli(n, {"CLUSTER", "SETSLOT", s, "NODE", to_id.value}).value, "OK");
  }
  EXPECT_EQ(client_->Get(ctx_, existing).Val(), "old");
  EXPECT_EQ(NodeIndex(cluster_client_->NodeOf(slot)), to);
}

TEST_F(RedisClusterTest, ConcurrentUseAcrossNodes) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        std::string key = "c" + std::to_string(t) + ":" + std::to_string(i);
        if (client_->Set(ctx_, key, key, 0ms).Err()) ++failures;
        if (client_->Get(ctx_, key).Val() != key) ++failures;
        auto tx = client_->TxPipeline();
        tx->HSetNX("h" + key, "f", "1");
        tx->HMSet("m" + key, {{"a", "b"}});
        if (tx->Exec(ctx_)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& addr : cluster_client_->Nodes()) {
    auto pool = cluster_client_->PoolOf(addr);
    EXPECT_LE(pool->Open(), kDefaultPoolSize) << addr;
  }
}

TEST_F(RedisClusterTest, TypeSelectsTheMode) {
  struct Case {
    std::string type;
    bool cluster;
  };
  for (const auto& c : std::vector<Case>{{"cluster", true},
                                         {"CLUSTER", true},
                                         {"Cluster", true},
                                         {"cLuStEr", true},
                                         {"cluster ", false},
                                         {" cluster", false},
                                         {"clusters", false},
                                         {"single", false},
                                         {"", false}}) {
    config::Redis cfg;
    cfg.Type = c.type;
    cfg.Addrs = cluster_->Addrs();  // a cluster node also answers a single-server client
    auto db = NewRedisDB(cfg);
    ASSERT_FALSE(db.err) << '"' << c.type << "\": " << db.err.Text();
    EXPECT_EQ(dynamic_cast<RedisCluster*>(db.client.get()) != nullptr, c.cluster) << '"' << c.type << '"';
    EXPECT_EQ(dynamic_cast<Redis*>(db.client.get()) != nullptr, !c.cluster) << '"' << c.type << '"';
    db.cleanup();
  }
}

TEST_F(RedisClusterTest, SeedsThatDoNotAnswerAreSkipped) {
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  config::Redis cfg;
  cfg.Type = "CLUSTER";
  cfg.Addrs = std::vector<std::string>{dead, cluster_->Addrs()[2]};
  auto db = NewRedisDB(cfg);
  ASSERT_FALSE(db.err) << db.err.Text();
  ASSERT_FALSE(db.client->Set(ctx_, "x", "y", 0ms).Err());
  // Every node of the cluster was learnt from the one seed that answered.
  EXPECT_EQ(dynamic_cast<RedisCluster*>(db.client.get())->Nodes().size(), 3u);
  db.cleanup();

  cfg.Addrs = std::vector<std::string>{dead};
  auto none = NewRedisDB(cfg);
  EXPECT_EQ(none.err.Text(), "Redis客户端Ping错误: dial tcp " + dead + ": Connection refused");
  EXPECT_EQ(none.client, nullptr);
  none.cleanup();
}

TEST_F(RedisClusterTest, ExpiredContextFailsAtOnce) {
  auto expired = ctx_.WithTimeout(0ms);
  EXPECT_TRUE(client_->Set(expired, "never", "v", 0ms).Err() == DeadlineExceeded());
  auto tx = client_->TxPipeline();
  tx->Set("never", "v", 0ms);
  tx->Set("never2", "v", 0ms);
  EXPECT_TRUE(tx->Exec(expired) == DeadlineExceeded());
  EXPECT_EQ(client_->Exists(ctx_, {"never"}).Val(), 0);
  EXPECT_EQ(client_->Exists(ctx_, {"never2"}).Val(), 0);
}

TEST_F(RedisClusterTest, AnUnansweredCommandFailsAtTheDeadline) {
  const std::string key = KeyInSlot(9000);
  ASSERT_FALSE(client_->Set(ctx_, key, "v", 0ms).Err());
  int node = NodeIndex(cluster_client_->NodeOf(9000));
  ASSERT_GE(node, 0);
  pid_t pid = cluster_->Pid(node);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto get = client_->Get(ctx_.WithTimeout(200ms), key);
  auto tx = client_->TxPipeline();
  auto queued = tx->HSetNX("{" + key + "}:h", "f", "v");  // same slot, same paused node
  auto tx_err = tx->Exec(ctx_.WithTimeout(200ms));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_TRUE(get.Err() == DeadlineExceeded()) << get.Err().Text();
  EXPECT_TRUE(tx_err == DeadlineExceeded()) << tx_err.Text();
  EXPECT_TRUE(queued->Err() == DeadlineExceeded());
  // Once the node answers again, so does the client.
  auto again = client_->Get(ctx_.WithTimeout(5s), key);
  ASSERT_FALSE(again.Err()) << again.Err().Text();
  EXPECT_EQ(again.Val(), "v");
}

TEST_F(RedisClusterTest, CloseEndsEveryPool) {
  ASSERT_FALSE(client_->Set(ctx_, "a", "1", 0ms).Err());
  db_.cleanup();
  db_.cleanup = nullptr;
  EXPECT_EQ(client_->Get(ctx_, "a").Err().Text(), "redis: client is closed");
  auto tx = client_->TxPipeline();
  tx->Set("a", "2", 0ms);
  EXPECT_EQ(tx->Exec(ctx_).Text(), "redis: client is closed");
  EXPECT_TRUE(cluster_client_->Nodes().empty());
}

TEST(NewRedisDBCluster, ClusterModeAgainstAPlainServerFails) {
  auto s = testsupport::RedisServer::Start();
  ASSERT_FALSE(s.err);
  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = std::vector<std::string>{s.value->Addr()};
  auto db = NewRedisDB(cfg);
  EXPECT_EQ(db.err.Text(), "Redis客户端Ping错误: ERR This instance has cluster support disabled");
  db.cleanup();
}

TEST(NewRedisDBCluster, PasswordIsSentToEveryNode) {
  auto c = RedisClusterServer::Start({.password = "cluster-pw"});
  ASSERT_FALSE(c.err) << c.err.Text();
  config::Redis cfg;
  cfg.Type = "Cluster";
  cfg.Addrs = std::vector<std::string>{c.value->Addrs()[1]};
  cfg.Password = "wrong";
  auto bad = NewRedisDB(cfg);
  EXPECT_EQ(bad.err.Text(), "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is disabled.");
  EXPECT_EQ(bad.client, nullptr);
  bad.cleanup();

  cfg.Password = "cluster-pw";
  auto good = NewRedisDB(cfg);
  ASSERT_FALSE(good.err) << good.err.Text();
  auto ctx = Context::Background();
  // Keys on all three nodes: every node's connections authenticate.
  for (int slot : {0, 8000, 16000}) {
    std::string key = KeyInSlot(slot);
    ASSERT_FALSE(good.client->Set(ctx, key, "v", 0ms).Err()) << key;
    EXPECT_EQ(good.client->Get(ctx, key).Val(), "v");
  }
  good.cleanup();
}

}  // namespace
}  // namespace service::redisdb
