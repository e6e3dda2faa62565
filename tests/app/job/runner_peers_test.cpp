// The job route against real peers where the peer's behaviour is the point:
// the gateway stand-in over gRPC (the outcome reaches the engine even when
// the job's budget ran out) and a platform that never answers (the job ends
// within its budget, not after the platform client's own time-out).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "app/job/runner.h"
#include "fake_job_client.h"
#include "job_fakes.h"
#include "service/api/client.h"
#include "service/http/loopback_server.h"
#include "service/redisdb/redisdb.h"
#include "standin.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace {

using service::Context;
using namespace jobtest;
using namespace std::chrono_literals;
namespace zeebe = service::zeebe;

std::shared_ptr<zeebe::Client> Connect(const std::string& addr) {
  zeebe::ClientOptions o;
  o.gatewayAddress = addr;
  o.usePlaintext = true;
  auto r = zeebe::NewGrpcClient(o);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}

// Waits in the send until the job's context ends, then reports `ok` or the context's error.
class SlowSender : public app::dingtalk::Sender {
 public:
  bool ok = false;
  service::errors::Result<app::dingtalk::SendReceipt> SendMarkdown(const Context& ctx, const std::string&,
                                                                   const app::dingtalk::AppCredentials&,
                                                                   const json::Value&, const json::Value&,
                                                                   const std::string&) override {
    ctx.WaitFor(30s);
    if (ok) return {app::dingtalk::SendReceipt{"late"}, {}};
    return {{}, ctx.Err()};
  }
};

// A redis-server holding project p1's platform token, and platform clients
// that read it.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::RedisServer::Start();
    ASSERT_FALSE(started.err) << started.err.Text();
    redis_ = std::move(started.value);
    ASSERT_FALSE(redis_->Cli({"HSET", "authToken", "p1",
                              R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})"})
                     .err);
    rdb_ = service::redisdb::NewRedisDB(redis_->ClientConfig());
    ASSERT_FALSE(rdb_.err) << rdb_.err.Text();
  }
  void TearDown() override {
    api_.reset();
    if (rdb_.cleanup) rdb_.cleanup();
  }

  // The platform client for the platform at `host`, its own time limit
  // `timeout` seconds.
  service::api::Client& Platform(const std::string& host, int timeout) {
    service::api::Config acfg;
    acfg.Host = host;
    acfg.Timeout = timeout;
    api_ = service::api::NewClient(rdb_.client, acfg);
    return *api_;
  }

  // One job of project p1 through the route, its templates and recipients
  // from the platform; what reached the engine.
  std::vector<Command> RunJob(int64_t key, const std::string& config, const std::string& variables,
                              FakeSender& sender, app::job::RunnerOptions options = {}) {
    FakeSettings settings;
    FakeJobClient client;
    app::notify::NotifyTask notify(*api_, settings, sender);
    app::job::Runner runner(options, std::make_unique<service::flow::Templater>(*api_, service::flow::ScriptLimits{}),
                            notify);
    zeebe::ActivatedJob job;
    job.key = key;
    job.retries = 3;
    job.customHeaders = service::json::Marshal(json::Value(json::Object{{"config", config}})).value;
    job.variables = variables;
    runner.Handle(client, job);
    return client.Commands();
  }

 private:
  std::unique_ptr<testsupport::RedisServer> redis_;
  service::redisdb::RedisDB rdb_;
  std::shared_ptr<service::api::Client> api_;
};

// A job whose budget ran out during the send is still failed at the engine
// with one retry less, or completed when the send succeeded late: the
// command gets a budget of its own.
TEST(RunnerPeersTest, SpentBudgetStillReachesTheEngine) {
  standin::Options o;
  o.maxLongPoll = 50ms;
  auto started = standin::Gateway::Start(o);
  ASSERT_FALSE(started.err) << started.err.Text();
  auto gw = std::move(started.value);
  auto client = Connect(gw->Address());
  testsupport::ScopedLogCapture logs;
  for (bool sendSucceeds : {false, true}) {
    SCOPED_TRACE(sendSucceeds);
    standin::Job j;
    j.type = "t";
    j.retries = 3;
    j.variables = R"({"#project":"p1"})";
    j.customHeaders = R"({"config":"{\"users\":[{\"id\":\"u1\"}]}"})";
    auto key = gw->AddJob(j);
    std::vector<zeebe::ActivatedJob> jobs;
    zeebe::ActivateJobsRequest req{"t", "default", 300000, 1, {}, 1000, {}};
    ASSERT_FALSE(client->ActivateJobs(Context::Background().WithTimeout(5s), req,
                                      [&](zeebe::ActivatedJob a) { jobs.push_back(std::move(a)); }));
    ASSERT_EQ(jobs.size(), 1u);

    FakeRecordSource records;
    FakeUserDirectory users;
    users.answer = R"([{"id":"u1","dduserid":"d1"}])";
    FakeSettings settings;
    SlowSender sender;
    sender.ok = sendSucceeds;
    app::notify::NotifyTask notify(users, settings, sender);
    app::job::Runner runner({}, std::make_unique<service::flow::Templater>(records, service::flow::ScriptLimits{}),
                            notify);
    // Long enough to reach the send on a slow machine; the send then outlasts it.
    runner.Run(Context::Background().WithTimeout(3s), *client, jobs[0]);

    if (!sendSucceeds) {
      auto f = gw->Failures();
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].jobKey, key);
      EXPECT_TRUE(f[0].found);
      EXPECT_EQ(f[0].retries, 2);
      EXPECT_EQ(f[0].errorMessage, "处理结果错误: 以钉钉通知的方式发送报警信息给多个用户失败:context deadline exceeded");
    } else {
      auto done = gw->Completions();
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].jobKey, key);
      EXPECT_TRUE(done[0].found);
    }
  }
}

// The platform holds every request far beyond the job's budget; the job
// still ends at its deadline with a failure text. API.Timeout is a minute.
TEST_F(PlatformTest, APlatformThatNeverAnswersEndsTheJobWithinItsBudget) {
  std::unique_ptr<testsupport::LoopbackServer> platform;
  platform = std::make_unique<testsupport::LoopbackServer>(
      [&platform](const testsupport::RecordedRequest&, httplib::Response& res) {
        platform->Hold(60s);
        res.set_content("[]", "application/json");
      });
  Platform(platform->Addr(), 60);

  struct Case {
    const char* name;
    std::string config;   // the "config" header text
    std::string variables;
    std::string prefix;   // the failure text starts with it
  } cases[] = {
      {"user query", R"({"users":[{"id":"u1"}]})", R"({"#project":"p1"})", "处理结果错误: "},
      {"reference look-up", R"({"title":"${dev.#$node.name}"})",
       R"({"#project":"p1","dev":{"#$node":{"id":"n1","_tableName":"node"}}})", "变量替换错误: "},
  };
  testsupport::ScopedLogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender sender;
    const auto start = std::chrono::steady_clock::now();
    auto cmds = RunJob(7, c.config, c.variables, sender, {std::chrono::milliseconds(500)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, "fail");
    EXPECT_TRUE(cmds[0].message.starts_with(c.prefix)) << cmds[0].message;
    EXPECT_NE(cmds[0].message.find("context deadline exceeded"), std::string::npos) << cmds[0].message;
    // Far below the platform client's own minute: the job's budget ended it.
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(sender.sends.empty());
  }
  EXPECT_EQ(platform->Count(), 2u);
}

// A refusal of the user query without a body (a bare 500 of a platform in
// trouble, a 414 of a server) fails the job with the status, so the message
// says what failed; a 5xx keeps the back-off of a passing failure. A long
// users list, which as one query would not fit a request line, is asked for
// in parts that do.
TEST_F(PlatformTest, AUserQueryRefusedWithoutABodySaysWhatFailed) {
  std::mutex mu;  // guards status and targets: the server answers on its own thread
  int status = 200;
  std::vector<std::string> targets;
  testsupport::LoopbackServer platform([&](const testsupport::RecordedRequest& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    res.status = status;
    if (status == 200) res.set_content("[]", "application/json");
  });
  Platform(platform.Addr(), 10);

  // The ids of a large group of users: as one query they do not fit a
  // request line (8 kB here, as in many web servers).
  std::string many = R"({"users":[)";
  for (int i = 0; i < 2000; ++i) many += (i ? "," : "") + fmt::format(R"({{"id":"64b7f0c2e4b0a1d2c3f4{:04d}"}})", i);
  many += "]}";
  struct Case {
    const char* name;
    int status;
    std::string config;
    const char* kind;
    std::string message;
    bool transient;
    size_t queries;
  } cases[] = {
      {"a long list, in parts", 200, many, "complete", "", false, 20},
      {"bare 500", 500, R"({"users":[{"id":"u1"}]})", "fail", "处理结果错误: HTTP 500", true, 1},
      {"bare 414", 414, R"({"users":[{"id":"u1"}]})", "fail", "处理结果错误: HTTP 414", false, 1},
  };
  testsupport::ScopedLogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      status = c.status;
      targets.clear();
    }
    FakeSender sender;
    auto cmds = RunJob(8, c.config, R"({"#project":"p1"})", sender);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, c.kind) << cmds[0].message;
    EXPECT_EQ(cmds[0].message, c.message);
    EXPECT_EQ(cmds[0].backoff.count() > 0, c.transient) << cmds[0].backoff.count();
    EXPECT_TRUE(sender.sends.empty());
    std::lock_guard lock(mu);
    EXPECT_EQ(targets.size(), c.queries);
    for (const auto& t : targets) EXPECT_LT(t.size(), 8192u);
  }
}

// A platform that fails on its side (503) while a template looks up a record
// or a system variable: the job is failed with the back-off of a passing
// failure, as the user query's failure is, not with none (the engine would
// hand it out again at once and the retries would be spent in an outage).
TEST_F(PlatformTest, APlatformFailingDuringALookUpFailsTheJobWithABackOff) {
  testsupport::LoopbackServer platform([](const testsupport::RecordedRequest&, httplib::Response& res) {
    res.status = 503;
    res.set_content("upstream unavailable", "text/plain");
  });
  Platform(platform.Addr(), 10);

  struct Case {
    const char* name;
    std::string config;
    std::string message;
  } cases[] = {
      {"record, one placeholder", R"({"title":"${dev.#$node.name}"})",
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询资产错误: upstream unavailable"},
      {"records inside a text", R"({"title":"设备 ${dev.#$node.name} 编号 ${dev.#$node.uid}"})",
       "变量替换错误: 替换变量数据错误: 查询资产错误: upstream unavailable"},
      {"system variable", R"({"title":"${#$systemVariable.maxTemp}"})",
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询资产错误: upstream unavailable"},
      {"user query", R"({"users":[{"id":"u1"}]})", "处理结果错误: upstream unavailable"},
  };
  testsupport::ScopedLogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender sender;
    auto cmds = RunJob(9, c.config, R"({"#project":"p1","dev":{"#$node":{"id":"n1","_tableName":"node"}}})", sender);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, "fail");
    EXPECT_EQ(cmds[0].message, c.message);
    EXPECT_EQ(cmds[0].retries, 2);
    EXPECT_GT(cmds[0].backoff.count(), 0) << cmds[0].message;
  }
}

}  // namespace
