#include "app/dingtalk/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/dingtalk/client.h"
#include "fixture.h"
#include "service/http/loopback_server.h"
#include "support/redis_fixture.h"

namespace {

namespace errors = service::errors;
namespace json = service::json;
using app::dingtalk::RedisRateLimitOptions;
using app::dingtalk::RedisSendRateLimiter;

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SendRateTest : public testsupport::RedisTest {
 protected:
  void TearDown() override {
    for (auto& db : dbs_) db.cleanup();
  }

  // A limiter with its own connection to the server, as another instance has.
  std::unique_ptr<RedisSendRateLimiter> Limiter(int64_t per_minute, std::function<int64_t()> now) {
    auto db = service::redisdb::NewRedisDB(Server().ClientConfig());
    EXPECT_FALSE(db.err) << db.err.Text();
    dbs_.push_back(db);
    return std::make_unique<RedisSendRateLimiter>(db.client, RedisRateLimitOptions{per_minute, "rate:", std::move(now)});
  }

  // Sum of the recipients counted in the application's hash.
  int64_t Kept(const std::string& agent) {
    auto out = Server().Cli({"HVALS", "rate:" + agent});
    int64_t sum = 0;
    std::stringstream ss(out.value);
    for (std::string line; std::getline(ss, line);) {
      if (!line.empty()) sum += std::stoll(line);
    }
    return sum;
  }

  std::vector<service::redisdb::RedisDB> dbs_;
};

TEST_F(SendRateTest, TwoInstancesSharingALimitStayUnderIt) {
  // One minute throughout: a refused caller cannot wait for the next.
  const int64_t minute_start = 29000000 * int64_t{60000};
  auto now = [=] { return minute_start + 30000; };
  auto a = Limiter(10, now), b = Limiter(10, now);
  std::atomic<int64_t> admitted{0};
  std::atomic<int> refused_not_transient{0};
  auto run = [&](RedisSendRateLimiter* l) {
    for (int i = 0; i < 12; ++i) {
      auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(5));
      auto err = l->Acquire(ctx, "4711", 1);
      if (!err) {
        ++admitted;
      } else if (!errors::IsTransient(err)) {
        ++refused_not_transient;
      }
    }
  };
  std::thread ta(run, a.get()), tb(run, b.get());
  ta.join();
  tb.join();
  EXPECT_LE(admitted.load(), 10);
  EXPECT_EQ(refused_not_transient.load(), 0);
  EXPECT_EQ(Kept("4711"), admitted.load());
  // Whatever room collisions left is taken one by one, up to the limit exactly.
  auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(5));
  int64_t total = admitted.load();
  for (int i = 0; i < 20 && !a->Acquire(ctx, "4711", 1); ++i) ++total;
  EXPECT_EQ(total, 10);
  EXPECT_EQ(Kept("4711"), 10);
  auto refused = b->Acquire(ctx, "4711", 1);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(errors::IsTransient(refused)) << refused.Text();
  EXPECT_EQ(refused.Text(), "钉钉应用[4711]本分钟的发送人数已达上限10");
  // Another application has its own allowance.
  EXPECT_FALSE(b->Acquire(ctx, "4712", 10));
}

TEST_F(SendRateTest, AFullMinuteIsWaitedOutAndPastMinutesAreRemoved) {
  // A second before a minute ends, on the real clock. (Should the first call
  // come after the turn, the wait is for the minute after: the deadline has
  // room for it.)
  const int64_t offset = (60000 - UnixMs() % 60000) - 1000;
  auto now = [=] { return UnixMs() + offset; };
  auto l = Limiter(5, now);
  auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(150));
  ASSERT_FALSE(l->Acquire(ctx, "1", 5));
  auto first = Server().Cli({"HKEYS", "rate:1"});
  ASSERT_FALSE(first.err);
  const int64_t first_minute = std::stoll(first.value);
  auto err = l->Acquire(ctx, "1", 2);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(now() / 60000, first_minute);
  // Only the new minute's counter is left, and the hash goes away when no
  // send comes for two minutes.
  auto fields = Server().Cli({"HKEYS", "rate:1"});
  ASSERT_FALSE(fields.err);
  EXPECT_EQ(fields.value, std::to_string(first_minute + 1));
  EXPECT_EQ(Kept("1"), 2);
  int64_t pttl = std::stoll(Server().Cli({"PTTL", "rate:1"}).value);
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 120000);
}

TEST_F(SendRateTest, RefusalsAndTheirClasses) {
  auto l = Limiter(3, [] { return int64_t{1700000000000}; });
  auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(5));
  // More than a minute's allowance at once can never pass.
  auto too_many = l->Acquire(ctx, "9", 4);
  ASSERT_TRUE(too_many);
  EXPECT_FALSE(errors::IsTransient(too_many));
  EXPECT_EQ(too_many.Text(), "钉钉应用[9]每分钟最多发送给3人, 一次发送4人超出限制");
  EXPECT_EQ(Kept("9"), 0);
  EXPECT_FALSE(l->Acquire(ctx, "9", 0));  // nothing to send, nothing taken
  EXPECT_FALSE(l->Acquire(ctx, "9", 3));
  // A context already over: no wait, transient.
  auto [done, cancel] = service::Context::Background().WithCancel();
  cancel();
  auto err = l->Acquire(done, "9", 1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::IsTransient(err));
  EXPECT_TRUE(err.Is(service::Canceled()));
  EXPECT_EQ(Kept("9"), 3);
}

TEST_F(SendRateTest, ClientWaitsForTheLimiterBeforeSending) {
  std::atomic<int> sends{0};
  testsupport::LoopbackServer dingtalk([&](const testsupport::RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/gettoken") {
      res.set_content(R"({"errcode":0,"access_token":"t"})", "application/json");
      return;
    }
    ++sends;
    res.set_content(R"({"errcode":0,"task_id":1})", "application/json");
  });
  auto opts = dttest::Opts("http://" + dingtalk.Addr());
  opts.rate_limiter = Limiter(3, [] { return int64_t{1700000000000}; });
  app::dingtalk::Client client(opts);
  const app::dingtalk::AppCredentials app{"77", "k", "s"};
  auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(5));
  auto sent = client.SendMarkdown(ctx, "p", app, json::Value("t"), json::Value("x"), "u1,u2,u3");
  ASSERT_FALSE(sent.err) << sent.err.Text();
  EXPECT_EQ(sent.value.recipients, 3);
  auto refused = client.SendMarkdown(ctx, "p", app, json::Value("t"), json::Value("x"), "u4");
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(errors::IsTransient(refused.err));
  EXPECT_EQ(sends.load(), 1);  // the refused one never reached DingTalk
  EXPECT_EQ(Kept("77"), 3);
}

}  // namespace
