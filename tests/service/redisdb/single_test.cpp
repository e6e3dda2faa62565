// The Redis client against a real single redis-server.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "service/redisdb/cluster.h"
#include "service/redisdb/redis.h"
#include "service/redisdb/redisdb.h"
#include "support/log_capture.h"
#include "support/redis_fixture.h"

namespace service::redisdb {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

// Exercises the Redis client end to end: tests issue commands through it, then compare its answers
// with what the server itself reports over the separate `Cli` channel. The `RedisSingle` fixture
// builds a client per test through `NewRedisDB`; the plain tests start their own server when they
// pause it, need a password or count its connections, and the last ones need no server. Results
// carry both an error and a value, and handles returned by a pipeline are filled in only by
// `Exec`. Whoever calls `NewRedisDB` must run its `cleanup` after the last use of the client.
config::Redis SingleConfig(std::vector<std::string> addrs, std::string password = "", int pool = 0) {
  config::Redis c;
  c.Type = "";
  c.Addrs = std::move(addrs);
  c.Password = std::move(password);
  c.PoolSize = pool;
  return c;
}

// The number after `prefix` (e.g. "total_connections_received:") in INFO
// `section`; 0 when the line is absent (command statistics start absent).
int64_t InfoNumber(const RedisServer& s, const std::string& section, const std::string& prefix) {
  auto info = s.Cli({"INFO", section});
  EXPECT_FALSE(info.err) << info.err.Text();
  auto pos = info.value.find(prefix);
  if (pos == std::string::npos) return 0;
  // `stoll` stops at the first non-digit, so the rest of the INFO text does no harm:
  // "calls=3,usec=40" read after the prefix "calls=" gives 3.
  return std::stoll(info.value.substr(pos + prefix.size()));
}

// Gives each test a connected client. Tests reuse short key names such as "h" and "k" and expect
// them absent at the start, so data must not carry over from one test to the next.
class RedisSingle : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before `Server()` is used.
    if (HasFailure()) return;
    db_ = NewRedisDB(SingleConfig({Server().Addr()}));
    ASSERT_FALSE(db_.err) << db_.err.Text();
    ASSERT_NE(db_.client, nullptr);
    client_ = db_.client.get();
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so `cleanup` may still be empty. A test that
    // has closed the client itself sets it to nullptr to skip this call.
    if (db_.cleanup) db_.cleanup();
  }

  RedisDB db_;
  // Borrowed from `db_.client`, which owns the object; it must not be used once `db_` is gone.
  Client* client_ = nullptr;
  Context ctx_ = Context::Background();
};

TEST_F(RedisSingle, GetAndSetWithNullReply) {
  // A ttl of 0ms means the key does not expire, which the server reports as TTL -1 below.
  auto set = client_->Set(ctx_, "greeting", "hello", 0ms);
  ASSERT_FALSE(set.Err()) << set.Err().Text();
  EXPECT_EQ(set.Val(), "OK");
  auto get = client_->Get(ctx_, "greeting");
  ASSERT_FALSE(get.Err());
  EXPECT_EQ(get.Val(), "hello");
  EXPECT_EQ(Server().Cli({"TTL", "greeting"}).value, "-1");  // no expiration

  // A missing key comes back as the error `Nil()` with an empty value. That lets a caller tell it
  // from a key that holds an empty string.
  auto missing = client_->Get(ctx_, "nobody");
  EXPECT_TRUE(missing.Err() == Nil());
  EXPECT_EQ(missing.Err().Text(), "redis: nil");
  EXPECT_EQ(missing.Val(), "");
}

TEST_F(RedisSingle, SetExpirationSecondsAndMilliseconds) {
  struct Case {
    std::string key;
    std::chrono::milliseconds ttl;
  };
  // One ttl is a whole number of seconds and one is not, so both the unit and the number sent to
  // the server matter.
  for (const auto& c : std::vector<Case>{{"whole", 20s}, {"fraction", 20500ms}}) {
    ASSERT_FALSE(client_->Set(ctx_, c.key, "v", c.ttl).Err());
    int64_t pttl = std::stoll(Server().Cli({"PTTL", c.key}).value);
    EXPECT_GT(pttl, 0) << c.key;
    EXPECT_LE(pttl, c.ttl.count()) << c.key;
    // The bounds catch a mixed-up unit. For 20500ms the remaining life must lie in (10500, 20500]:
    // 20 taken as milliseconds falls below it and 20500 taken as seconds lands far above. The 10
    // seconds of slack allow for a slow run.
    EXPECT_GT(pttl, c.ttl.count() - 10000) << c.key;
  }
}

TEST_F(RedisSingle, ValuesAreBinarySafe) {
  // The explicit length keeps all six bytes; without it the string would end at the NUL and hold
  // just "a". The "\r\n" matters because it also ends lines in the Redis protocol, so keys and
  // values must be sent by length.
  const std::string value("a\0b\r\nc", 6);
  ASSERT_FALSE(client_->Set(ctx_, "bin\r\nkey", value, 0ms).Err());
  EXPECT_EQ(client_->Get(ctx_, "bin\r\nkey").Val(), value);
  ASSERT_FALSE(client_->HSet(ctx_, "h", {{std::string("f\0", 2), value}}).Err());
  EXPECT_EQ(client_->HGet(ctx_, "h", std::string("f\0", 2)).Val(), value);
}

TEST_F(RedisSingle, HashOperations) {
  // Hash values are strings, so numbers go through `FormatArg` first. The reply counts newly
  // created fields, not fields written.
  auto added = client_->HSet(ctx_, "h", {{"a", "1"}, {"b", FormatArg(int64_t{42})}});
  ASSERT_FALSE(added.Err()) << added.Err().Text();
  EXPECT_EQ(added.Val(), 2);
  EXPECT_EQ(client_->HSet(ctx_, "h", {{"b", "2"}, {"c", FormatArg(1.5)}}).Val(), 1);  // b existed

  EXPECT_EQ(client_->HGet(ctx_, "h", "b").Val(), "2");
  EXPECT_EQ(client_->HGet(ctx_, "h", "c").Val(), "1.5");
  // A missing field and a missing hash look the same to the caller: both are `Nil()`.
  EXPECT_TRUE(client_->HGet(ctx_, "h", "zz").Err() == Nil());
  EXPECT_TRUE(client_->HGet(ctx_, "no-such-hash", "a").Err() == Nil());

  // The result has one slot per requested field, in request order. A missing field is an empty
  // optional in its slot and does not turn the whole call into `Nil()`.
  auto mget = client_->HMGet(ctx_, "h", {"a", "missing", "c"});
  ASSERT_FALSE(mget.Err());
  ASSERT_EQ(mget.Val().size(), 3u);
  EXPECT_EQ(mget.Val()[0], std::optional<std::string>("1"));
  EXPECT_EQ(mget.Val()[1], std::nullopt);
  EXPECT_EQ(mget.Val()[2], std::optional<std::string>("1.5"));

  auto all = client_->HGetAll(ctx_, "h");
  ASSERT_FALSE(all.Err());
  EXPECT_EQ(all.Val(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "1.5"}}));

  // Unlike HGet, reading all of a missing hash is no error; it gives an empty map.
  auto none = client_->HGetAll(ctx_, "no-such-hash");
  EXPECT_FALSE(none.Err());
  EXPECT_TRUE(none.Val().empty());

  auto hmset = client_->HMSet(ctx_, "h2", {{"x", "1"}, {"y", "2"}});
  ASSERT_FALSE(hmset.Err());
  EXPECT_TRUE(hmset.Val());
  EXPECT_EQ(client_->HGetAll(ctx_, "h2").Val().size(), 2u);

  // Of the three names, "a" and "b" exist, so the count is 2 and only "c" remains.
  EXPECT_EQ(client_->HDel(ctx_, "h", {"a", "b", "missing"}).Val(), 2);
  EXPECT_EQ(client_->HGetAll(ctx_, "h").Val(), (std::map<std::string, std::string>{{"c", "1.5"}}));
}

TEST_F(RedisSingle, HSetNXOnlySetsNewFields) {
  auto first = client_->HSetNX(ctx_, "h", "f", "one");
  ASSERT_FALSE(first.Err());
  EXPECT_TRUE(first.Val());
  // A refused write is reported as false without an error, and the old value stays.
  auto second = client_->HSetNX(ctx_, "h", "f", "two");
  ASSERT_FALSE(second.Err());
  EXPECT_FALSE(second.Val());
  EXPECT_EQ(client_->HGet(ctx_, "h", "f").Val(), "one");
}

TEST_F(RedisSingle, SetNXWithAndWithoutExpiration) {
  struct Case {
    std::string key;
    std::chrono::milliseconds ttl;
    bool expires;
  };
  // The refusal must read the same in all three forms: no expiry, whole seconds and a fraction of
  // a second.
  for (const auto& c : std::vector<Case>{{"plain", 0ms, false}, {"timed", 30s, true}, {"timed-ms", 30500ms, true}}) {
    auto first = client_->SetNX(ctx_, c.key, "first", c.ttl);
    ASSERT_FALSE(first.Err()) << c.key << ": " << first.Err().Text();
    EXPECT_TRUE(first.Val()) << c.key;
    auto again = client_->SetNX(ctx_, c.key, "second", c.ttl);
    EXPECT_FALSE(again.Err()) << c.key;  // not set is an answer, not an error
    EXPECT_FALSE(again.Val()) << c.key;
    EXPECT_EQ(client_->Get(ctx_, c.key).Val(), "first") << c.key;
    int64_t pttl = std::stoll(Server().Cli({"PTTL", c.key}).value);
    if (c.expires) {
      EXPECT_GT(pttl, 0) << c.key;
      EXPECT_LE(pttl, c.ttl.count()) << c.key;
    } else {
      // PTTL answers -1 for a key that exists but has no expiry.
      EXPECT_EQ(pttl, -1) << c.key;
    }
  }
}

TEST_F(RedisSingle, HIncrByCountsAndPExpireSetsTheKeysLife) {
  auto first = client_->HIncrBy(ctx_, "counts", "w1", 5);
  ASSERT_FALSE(first.Err()) << first.Err().Text();
  EXPECT_EQ(first.Val(), 5);  // a missing field counts from 0
  // The reply is the value after the change: 5 - 2 = 3. The server stores it as text, so HGet
  // reads "3".
  EXPECT_EQ(client_->HIncrBy(ctx_, "counts", "w1", -2).Val(), 3);
  EXPECT_EQ(client_->HGet(ctx_, "counts", "w1").Val(), "3");
  // True means the key existed and got its expiry; for the missing key below the answer is false.
  EXPECT_TRUE(client_->PExpire(ctx_, "counts", 30500ms).Val());
  int64_t pttl = std::stoll(Server().Cli({"PTTL", "counts"}).value);
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 30500);
  EXPECT_FALSE(client_->PExpire(ctx_, "missing", 1000ms).Val());
  ASSERT_FALSE(client_->HSet(ctx_, "counts", {{"text", "abc"}}).Err());
  EXPECT_TRUE(client_->HIncrBy(ctx_, "counts", "text", 1).Err());  // not a number: an error reply

  // Queued: the same answers once the pipeline ran.
  auto pipe = client_->Pipeline();
  // The handle stays valid after `Exec`, which writes the reply into it. "w2" starts from 0, so it
  // becomes 7.
  auto inc = pipe->HIncrBy("counts", "w2", 7);
  auto ttl = pipe->PExpire("counts", 60000ms);
  ASSERT_FALSE(pipe->Exec(ctx_));
  EXPECT_EQ(inc->Val(), 7);
  EXPECT_TRUE(ttl->Val());
}

TEST_F(RedisSingle, DelAndExistsCountKeys) {
  for (auto k : {"a", "b", "c"}) ASSERT_FALSE(client_->Set(ctx_, k, "v", 0ms).Err());
  EXPECT_EQ(client_->Exists(ctx_, {"a", "b", "missing"}).Val(), 2);
  EXPECT_EQ(client_->Exists(ctx_, {"a", "a"}).Val(), 2);  // counted per occurrence
  auto del = client_->Del(ctx_, {"a", "c", "missing"});
  ASSERT_FALSE(del.Err());
  // Only keys that existed are counted, so "missing" adds nothing; afterwards "b" alone is left of
  // the three.
  EXPECT_EQ(del.Val(), 2);
  EXPECT_EQ(client_->Exists(ctx_, {"a", "b", "c"}).Val(), 1);
}

TEST_F(RedisSingle, ErrorRepliesAreErrorsNotNil) {
  ASSERT_FALSE(client_->Set(ctx_, "str", "v", 0ms).Err());
  // "str" holds a plain string, so a hash command on it gets an error reply. This must stay
  // distinct from `Nil()`, or callers would take a misuse for a missing field.
  auto wrong = client_->HGet(ctx_, "str", "f");
  ASSERT_TRUE(wrong.Err());
  EXPECT_FALSE(wrong.Err() == Nil());
  // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(wrong.Err().Text().rfind("WRONGTYPE", 0), 0u) << wrong.Err().Text();
  auto all = client_->HGetAll(ctx_, "str");
  EXPECT_TRUE(all.Err());
  EXPECT_TRUE(all.Val().empty());
}

TEST_F(RedisSingle, QueuedCommandsReadEmptyUntilExec) {
  for (bool tx : {true, false}) {
    SCOPED_TRACE(tx ? "TxPipeline" : "Pipeline");
    // The second round needs a clean server: a field "f" left by the first would make HSetNX
    // answer false and change the HSet count.
    ASSERT_EQ(Server().Cli({"FLUSHALL"}).value, "OK");
    ASSERT_FALSE(client_->Set(ctx_, "s", "text", 0ms).Err());
    auto pipe = tx ? client_->TxPipeline() : client_->Pipeline();
    auto hsetnx = pipe->HSetNX("h", "f", "v");
    auto hmset = pipe->HMSet("h", {{"g", "w"}});
    auto hset = pipe->HSet("h", {{"x", "1"}});
    auto get = pipe->Get("s");
    auto all = pipe->HGetAll("h");
    auto exists = pipe->Exists({"h", "s"});
    // Before `Exec`, every handle must read as an empty result without an error, so reading one
    // too early looks like "nothing there" and not like a failure.
    EXPECT_EQ(pipe->Len(), 6u);
    // Nothing was sent yet.
    EXPECT_FALSE(hsetnx->Val());
    EXPECT_FALSE(hsetnx->Err());
    EXPECT_FALSE(hmset->Val());
    EXPECT_EQ(hset->Val(), 0);
    EXPECT_EQ(get->Val(), "");
    EXPECT_FALSE(get->Err());
    EXPECT_TRUE(all->Val().empty());
    // Asked of the server directly, because empty handles alone would not prove that the writes
    // are still held back.
    EXPECT_EQ(Server().Cli({"EXISTS", "h"}).value, "0");

    ASSERT_FALSE(pipe->Exec(ctx_));
    EXPECT_EQ(pipe->Len(), 0u);
    EXPECT_TRUE(hsetnx->Val());
    EXPECT_TRUE(hmset->Val());
    EXPECT_EQ(hset->Val(), 1);
    EXPECT_EQ(get->Val(), "text");
    // Replies follow queue order: HGetAll was queued after the three writes, so it already sees f,
    // g and x.
    EXPECT_EQ(all->Val(), (std::map<std::string, std::string>{{"f", "v"}, {"g", "w"}, {"x", "1"}}));
    EXPECT_EQ(exists->Val(), 2);
    EXPECT_FALSE(pipe->Exec(ctx_));  // an emptied pipeline sends nothing
  }
}

TEST_F(RedisSingle, PipelineExecReturnsTheFirstCommandError) {
  for (bool tx : {true, false}) {
    SCOPED_TRACE(tx ? "TxPipeline" : "Pipeline");
    auto pipe = tx ? client_->TxPipeline() : client_->Pipeline();
    auto set = pipe->Set("k", "v", 0ms);
    auto missing = pipe->Get("missing");
    auto hget = pipe->HGet("missing-hash", "f");
    auto err = pipe->Exec(ctx_);
    // SET succeeds and the two reads miss, so the first error is `Nil()`. A missing key therefore
    // makes `Exec` report an error even though every command ran; callers must compare with
    // `Nil()` before treating it as a failure.
    EXPECT_TRUE(err == Nil());
    EXPECT_EQ(set->Val(), "OK");
    EXPECT_TRUE(missing->Err() == Nil());
    EXPECT_TRUE(hget->Err() == Nil());
  }
}

TEST_F(RedisSingle, TxPipelineIsOneTransaction) {
  // The counter belongs to the whole server, so the test compares the difference and not the
  // absolute value. Two queued SETs must add a single MULTI.
  auto before = InfoNumber(Server(), "commandstats", "cmdstat_multi:calls=");
  auto pipe = client_->TxPipeline();
  pipe->Set("a", "1", 0ms);
  pipe->Set("b", "2", 0ms);
  ASSERT_FALSE(pipe->Exec(ctx_));
  EXPECT_EQ(InfoNumber(Server(), "commandstats", "cmdstat_multi:calls="), before + 1);
  EXPECT_EQ(client_->Exists(ctx_, {"a", "b"}).Val(), 2);

  // A command refused while queuing aborts the whole transaction: nothing applies.
  auto aborted = client_->TxPipeline();
  auto set = aborted->Set("c", "3", 0ms);
  auto bad = aborted->HMSet("h", {});  // HMSET without fields: wrong number of arguments
  auto err = aborted->Exec(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(bad->Err().Text().find("wrong number of arguments"), std::string::npos) << bad->Err().Text();
  // The SET was valid by itself, yet its handle carries the abort error, so a caller checking only
  // this command still learns that it was not applied.
  EXPECT_EQ(set->Err().Text().rfind("EXECABORT", 0), 0u) << set->Err().Text();
  EXPECT_EQ(client_->Exists(ctx_, {"c"}).Val(), 0);

  // Without a transaction the other commands still apply.
  auto plain = client_->Pipeline();
  plain->Set("c", "3", 0ms);
  plain->HMSet("h", {});
  // `Exec` still reports the bad HMSET, so an error from a plain pipeline does not mean that
  // nothing was written.
  EXPECT_TRUE(plain->Exec(ctx_));
  EXPECT_EQ(client_->Exists(ctx_, {"c"}).Val(), 1);
}

TEST_F(RedisSingle, ExpiredOrCanceledContextFailsWithoutTouchingTheServer) {
  // A timeout of 0ms has already run out when the first command starts.
  auto expired = ctx_.WithTimeout(0ms);
  auto [canceled, cancel] = ctx_.WithCancel();
  cancel();
  struct Case {
    const char* name;
    Context ctx;
    errors::Error want;
  };
  for (const auto& c : std::vector<Case>{{"expired", expired, DeadlineExceeded()}, {"canceled", canceled, Canceled()}}) {
    SCOPED_TRACE(c.name);
    auto set = client_->Set(c.ctx, "never", "v", 0ms);
    EXPECT_TRUE(set.Err() == c.want) << set.Err().Text();
    auto pipe = client_->TxPipeline();
    auto queued = pipe->Set("never", "v", 0ms);
    EXPECT_TRUE(pipe->Exec(c.ctx) == c.want);
    // The context's error goes to the queued handle as well as to the caller of `Exec`; otherwise
    // the handle would look like an empty success.
    EXPECT_TRUE(queued->Err() == c.want);
    EXPECT_EQ(Server().Cli({"EXISTS", "never"}).value, "0");
  }

  // Not even a connection is attempted: an unreachable address still reports the context's error.
  auto unreachable = Redis::Make("127.0.0.1:" + std::to_string(testsupport::FreePort()), Options{});
  EXPECT_TRUE(unreachable->Get(expired, "k").Err() == DeadlineExceeded());
}

TEST_F(RedisSingle, ConcurrentUseStaysWithinThePoolSize) {
  // Twelve threads share three connections, so threads have to wait for each other's connections.
  constexpr int kPool = 3;
  auto db = NewRedisDB(SingleConfig({Server().Addr()}, "", kPool));
  ASSERT_FALSE(db.err);
  // The pool is reached through the concrete `Redis` type, hence the cast; a null result would
  // mean another kind of client was built.
  auto* single = dynamic_cast<Redis*>(db.client.get());
  ASSERT_NE(single, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
        // Failures are counted in an atomic and checked after the join, since a fatal assertion
        // inside a thread would only leave the lambda.
        if (db.client->Set(ctx_, key, key, 0ms).Err()) ++failures;
        if (db.client->Get(ctx_, key).Val() != key) ++failures;
        auto pipe = db.client->TxPipeline();
        auto set = pipe->HSetNX("h" + key, "f", key);
        // Keys are unique per thread and round, so HSetNX must always succeed; false would mean a
        // lost reply or one that reached the wrong caller.
        if (pipe->Exec(ctx_) || !set->Val()) ++failures;
        // Sampled under load, because a brief overshoot could be gone by the time the threads have
        // finished.
        if (single->Pool()->Open() > kPool) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(single->Pool()->Open(), kPool);
  EXPECT_GE(single->Pool()->Open(), 1);
  // Read through the fixture's own client. "ht5:50" is the hash from thread 5, round 50: "h"
  // followed by the key "t5:50".
  EXPECT_EQ(client_->Exists(ctx_, {"t0:0", "t11:99", "ht5:50"}).Val(), 3);
  db.cleanup();
}

TEST_F(RedisSingle, ConnectionsClosedByTheServerAreReplaced) {
  ASSERT_FALSE(client_->Set(ctx_, "k", "v", 0ms).Err());
  // The server drops every client connection, the idle pooled one included.
  auto killed = Server().Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  ASSERT_FALSE(killed.err) << killed.err.Text();
  // At least one connection must really have been closed, or the following Get would prove
  // nothing. SKIPME spares the connection that issues the kill.
  ASSERT_NE(killed.value, "0");
  // The caller must not see the dead connection: this Get has to succeed on a new one.
  auto get = client_->Get(ctx_, "k");
  ASSERT_FALSE(get.Err()) << get.Err().Text();
  EXPECT_EQ(get.Val(), "v");
}

// With SIGPIPE at its default action (a program that did not ignore it) the
// connection blocks it around the exchange; with SIGPIPE ignored when the
// connection was made (as the service does) the write fails by itself.
TEST_F(RedisSingle, WritingToAClosedConnectionIsAnErrorNotASignal) {
  for (auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_IGN ? "SIGPIPE ignored" : "SIGPIPE at its default action");
    // `old` keeps the previous action so that it can be put back at the end of each round; the
    // setting applies to the whole process.
    struct sigaction set {}, old {};
    set.sa_handler = disposition;
    sigemptyset(&set.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &set, &old), 0);
    auto addr = Address::Parse(Server().Addr());
    ASSERT_FALSE(addr.err);
    // Dialed directly and not taken from a pool, so nothing replaces the connection and the write
    // error reaches the test. The signal action must be set before this point.
    auto conn = Connection::Dial(ctx_, addr.value, Options{});
    ASSERT_FALSE(conn.err) << conn.err.Text();
    ASSERT_FALSE(Server().Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).err);
    std::this_thread::sleep_for(50ms);  // let the close arrive
    // Megabytes to a closed socket: the writes after the peer's reset raise
    // SIGPIPE in hiredis, which would end the test program.
    Args big = {"SET", "big", std::string(8 << 20, 'x')};
    std::vector<Reply> replies;
    auto err = conn.value->Exchange(ctx_, {&big, &big}, &replies);
    EXPECT_TRUE(err);
    // After a failed exchange the position in the reply stream is unknown, so the connection must
    // report itself broken, and no partial replies may be handed out.
    EXPECT_TRUE(conn.value->Broken());
    EXPECT_TRUE(replies.empty());
    ASSERT_EQ(::sigaction(SIGPIPE, &old, nullptr), 0);
  }
}

TEST_F(RedisSingle, CleanupClosesAndLogsASecondClose) {
  // The capture has to be in place before the first `cleanup`, which must log no close error.
  testsupport::ScopedLogCapture log;
  db_.cleanup();
  auto after = client_->Get(ctx_, "k");
  EXPECT_EQ(after.Err().Text(), "redis: client is closed");
  EXPECT_EQ(log->Text().find("redis close error"), std::string::npos);
  db_.cleanup();  // closing twice fails, and the failure is logged, not thrown
  EXPECT_NE(log->Text().find("redis close error: redis: client is closed"), std::string::npos) << log->Text();
  // Keeps TearDown from closing the client a third time.
  db_.cleanup = nullptr;
}

// ------------------------------------------------------------ deadlines

TEST(RedisDeadline, AnUnansweredCommandFailsAtTheDeadline) {
  auto s = RedisServer::Start();
  ASSERT_FALSE(s.err) << s.err.Text();
  // A pool of one lets a single stuck command occupy the whole pool later in the test.
  auto db = NewRedisDB(SingleConfig({s.value->Addr()}, "", 1));
  ASSERT_FALSE(db.err) << db.err.Text();
  auto ctx = Context::Background();
  // Stores the value that is read back after the server resumes, and shows that the client worked
  // before the pause.
  ASSERT_FALSE(db.client->Set(ctx, "k", "v", 0ms).Err());

  s.value->Pause();  // the server stops answering
  auto get = db.client->Get(ctx.WithTimeout(200ms), "k");
  EXPECT_TRUE(get.Err() == DeadlineExceeded()) << get.Err().Text();

  // With the only pooled connection busy, a waiter gives up at its own deadline.
  std::atomic<bool> done{false};
  errors::Error holder_err;
  std::thread holder([&] {
    holder_err = db.client->Get(ctx.WithTimeout(1500ms), "k").Err();
    done = true;
  });
  // Waits until the holder has the connection. Idle 0 is not enough, since it also holds while no
  // connection is open, as after the timeout above; Open must be 1 as well.
  while (dynamic_cast<Redis*>(db.client.get())->Pool()->Idle() != 0 ||
         dynamic_cast<Redis*>(db.client.get())->Pool()->Open() != 1) {
    std::this_thread::sleep_for(5ms);
  }
  // The holder may hang for up to 1500ms, so a waiter with 100ms runs out while still queuing for
  // the connection.
  auto waiter = db.client->Get(ctx.WithTimeout(100ms), "k");
  EXPECT_TRUE(waiter.Err() == DeadlineExceeded()) << waiter.Err().Text();
  // `holder_err` is a plain variable written by the other thread; it may be read only after the
  // join.
  holder.join();
  EXPECT_TRUE(holder_err == DeadlineExceeded()) << holder_err.Text();

  s.value->Resume();
  // The timed-out connections were dropped; a fresh one works.
  auto again = db.client->Get(ctx.WithTimeout(5s), "k");
  ASSERT_FALSE(again.Err()) << again.Err().Text();
  EXPECT_EQ(again.Val(), "v");
  db.cleanup();
}

// ------------------------------------------------------------ NewRedisDB

TEST(NewRedisDB, PasswordIsSentOnConnect) {
  auto s = RedisServer::Start({.password = "pa55", .extra_args = {}});
  ASSERT_FALSE(s.err) << s.err.Text();
  struct Case {
    std::string password;
    std::string want_err;
  };
  // An empty `want_err` means the connection must succeed. The other texts are a prefix followed
  // by the server's own reply, which differs between a wrong password and none at all.
  for (const auto& c : std::vector<Case>{
           {"pa55", ""},
           {"wrong", "Redis客户端Ping错误: WRONGPASS invalid username-password pair or user is disabled."},
           {"", "Redis客户端Ping错误: NOAUTH Authentication required."},
       }) {
    SCOPED_TRACE(c.password);
    auto db = NewRedisDB(SingleConfig({s.value->Addr()}, c.password));
    // `cleanup` is set even when connecting failed and no client exists, so callers can run it
    // without checking.
    ASSERT_TRUE(db.cleanup);
    if (c.want_err.empty()) {
      ASSERT_FALSE(db.err) << db.err.Text();
      ASSERT_NE(db.client, nullptr);
      ASSERT_FALSE(db.client->Set(Context::Background(), "k", "v", 0ms).Err());
    } else {
      EXPECT_EQ(db.err.Text(), c.want_err);
      EXPECT_EQ(db.client, nullptr);
    }
    db.cleanup();
  }
}

TEST(NewRedisDB, SingleModeUsesTheFirstAddressOnly) {
  auto s = RedisServer::Start();
  ASSERT_FALSE(s.err) << s.err.Text();
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreePort());

  auto good = NewRedisDB(SingleConfig({s.value->Addr(), dead}));
  ASSERT_FALSE(good.err) << good.err.Text();
  // Two addresses alone must not select the cluster client; the type setting decides.
  EXPECT_NE(dynamic_cast<Redis*>(good.client.get()), nullptr);
  ASSERT_FALSE(good.client->Set(Context::Background(), "k", "v", 0ms).Err());
  good.cleanup();

  // The reachable server second in the list is never used.
  auto before = InfoNumber(*s.value, "stats", "total_connections_received:");
  auto bad = NewRedisDB(SingleConfig({dead, s.value->Addr()}));
  EXPECT_EQ(bad.err.Text(), "Redis客户端Ping错误: dial tcp " + dead + ": Connection refused");
  EXPECT_EQ(bad.client, nullptr);
  bad.cleanup();
  // Only the INFO connection of the check itself arrived.
  EXPECT_EQ(InfoNumber(*s.value, "stats", "total_connections_received:"), before + 1);
}

TEST(NewRedisDB, MissingOrInvalidAddresses) {
  struct Case {
    std::string type;
    // An optional, because an address list that is not set and one that is set but empty must both
    // give the same message.
    std::optional<std::vector<std::string>> addrs;
    std::string want;
  };
  // The address errors are reported by the same path as a failed ping, prefix included. 99999 is
  // rejected because ports end at 65535.
  for (const auto& c : std::vector<Case>{
           {"", std::nullopt, "Redis客户端Ping错误: no redis address configured"},
           {"", std::vector<std::string>{}, "Redis客户端Ping错误: no redis address configured"},
           {"cluster", std::vector<std::string>{}, "Redis客户端Ping错误: no redis address configured"},
           {"", std::vector<std::string>{"localhost"}, "Redis客户端Ping错误: address localhost: missing port in address"},
           {"", std::vector<std::string>{"127.0.0.1:99999"}, "Redis客户端Ping错误: address 127.0.0.1:99999: invalid port"},
       }) {
    config::Redis cfg;
    cfg.Type = c.type;
    cfg.Addrs = c.addrs;
    auto db = NewRedisDB(cfg);
    EXPECT_EQ(db.err.Text(), c.want);
    EXPECT_EQ(db.client, nullptr);
    ASSERT_TRUE(db.cleanup);
    db.cleanup();
  }
}

// ------------------------------------------------------------ helpers without a server

TEST(RedisArgs, NumbersAreSentAsDecimalText) {
  EXPECT_EQ(FormatArg(int64_t{-42}), "-42");
  // The largest unsigned 64-bit value; passing it through a signed type would turn it into -1.
  EXPECT_EQ(FormatArg(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(FormatArg(7), "7");
  EXPECT_EQ(FormatArg(1.5), "1.5");
  // The short decimal text is expected, not the longer expansion of the binary value nearest to
  // 0.1.
  EXPECT_EQ(FormatArg(0.1), "0.1");
  // Large doubles are written out in full, without an exponent.
  EXPECT_EQ(FormatArg(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatArg(-2.0), "-2");
}

TEST(RedisArgs, AddressesParse) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    bool ok;
  };
  // Brackets around an IPv6 host are removed, and an empty host becomes 127.0.0.1. The port must
  // be present, non-zero and numeric to its end, so "12a" is refused and not read as 12.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:6379", "127.0.0.1", 6379, true},
           {"redis.local:7000", "redis.local", 7000, true},
           {"[::1]:6380", "::1", 6380, true},
           {":6379", "127.0.0.1", 6379, true},
           {"host", "", 0, false},
           {"host:", "", 0, false},
           {"host:0", "", 0, false},
           {"host:12a", "", 0, false},
       }) {
    auto a = Address::Parse(c.text);
    EXPECT_EQ(!a.err, c.ok) << c.text;
    // Host and port are compared only after a successful parse; for the failing cases the error
    // alone counts.
    if (c.ok) {
      EXPECT_EQ(a.value.host, c.host) << c.text;
      EXPECT_EQ(a.value.port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace service::redisdb
