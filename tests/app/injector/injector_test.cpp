// The assembly's order of construction and release, with constructors that
// record what they were asked to do.
#include "app/injector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using service::Context;
using service::errors::Error;
using service::errors::Plain;
namespace zeebe = service::zeebe;

// Engine client that records activation calls and refuses them after close.
class RecordingZeebe : public zeebe::Client {
 public:
  // Atomic because the worker polls on its own thread while the test thread reads the counters.
  std::atomic<int> activations{0};
  std::atomic<bool> closed{false};
  std::atomic<int> callsAfterClose{0};
  Error ActivateJobs(const Context& ctx, const zeebe::ActivateJobsRequest& req,
                     const std::function<void(zeebe::ActivatedJob)>&) override {
    // A call that arrives after Close() is counted here and still answered without an error, so a
    // wrong teardown order shows up in callsAfterClose.
    if (closed) callsAfterClose++;
    activations++;
    std::lock_guard lk(mu);
    lastType = req.type;
    // Stands in for the gateway's long poll: an empty answer given at once would let the worker
    // spin. The lock on mu is held through the wait, so a reader of lastType can block for about
    // 20 ms.
    ctx.WaitFor(std::chrono::milliseconds(20));
    return {};
  }
  Error CompleteJob(const Context&, int64_t, const std::string&) override { return {}; }
  Error FailJob(const Context&, int64_t, int32_t, const std::string&, std::chrono::milliseconds) override {
    return {};
  }
  Error Close() override {
    closed = true;
    return {};
  }
  std::mutex mu;
  std::string lastType;
};

// Keeps the events in the order they happened. Events() hands out a copy made under the lock, so
// callers can compare it or take iterators without holding mu.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
};

// The constructors and cleanups made here capture `this`, so an Assembly must outlive whatever is
// built from it and must not be moved in between.
struct Assembly {
  Recorder rec;
  // An empty Error lets that step succeed. The lambdas read these when they are called, so a test
  // sets them before it runs the assembly.
  Error mongoErr, redisErr, zeebeErr;
  bool mongoPingFailedWithCleanup = false;
  std::shared_ptr<RecordingZeebe> zbc = std::make_shared<RecordingZeebe>();

  app::Constructors Ctors() {
    app::Constructors c;
    c.InitMongoDB = [this](const service::config::Mongo&) {
      rec.Add("mongo");
      service::mongodb::MongoDB r;
      r.err = mongoErr;
      // A failed creation has nothing to release and returns no cleanup; a failed ping leaves an
      // open client behind and returns the error together with a cleanup.
      if (!mongoErr || mongoPingFailedWithCleanup) r.cleanup = [this] { rec.Add("mongo cleanup"); };
      return r;
    };
    c.InitRedisDB = [this](const service::config::Redis&) {
      rec.Add("redis");
      service::redisdb::RedisDB r;
      r.err = redisErr;
      // Set even when redisErr is, so the assembly has to run the cleanup of the very step that
      // failed.
      r.cleanup = [this] { rec.Add("redis cleanup"); };
      return r;
    };
    c.InitZBCClient = [this](const service::config::Zeebe&) {
      rec.Add("zeebe");
      zeebe::NewZeebeResult r;
      r.err = zeebeErr;
      // On failure neither client nor cleanup is returned, which is why the "zeebe" case expects
      // no "zeebe cleanup".
      if (!zeebeErr) {
        r.client = zbc;
        r.cleanup = [this] {
          rec.Add("zeebe cleanup");
          zbc->Close();
        };
      }
      return r;
    };
    // Builds the real API client and hands back no cleanup, so "api" has no counterpart among the
    // release events.
    c.InitAPIClient = [this](std::shared_ptr<service::redisdb::Client> rdb, const service::api::Config& cfg) {
      rec.Add("api");
      return service::api::NewClient(std::move(rdb), cfg);
    };
    return c;
  }
};

TEST(InjectorTest, FailuresReleaseWhatWasBuiltNewestFirst) {
  struct Case {
    const char* name;
    int failing;  // 0 mongo, 1 redis, 2 zeebe, 3 mongo ping (cleanup returned)
    // The full event list, construction then release. With 1 failing, redis is tried after mongo,
    // then both are released in reverse and zeebe is never reached.
    std::vector<std::string> want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"mongo", 0, {"mongo"}, "创建Mongo客户端错误: x"},
      {"mongo ping", 3, {"mongo", "mongo cleanup"}, "Mongo客户端Ping错误: x"},
      {"redis", 1, {"mongo", "redis", "redis cleanup", "mongo cleanup"}, "Redis客户端Ping错误: x"},
      {"zeebe", 2, {"mongo", "redis", "zeebe", "redis cleanup", "mongo cleanup"}, "创建流程引擎客户端错误: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assembly s;
    Error e = Plain(c.err);
    if (c.failing == 0 || c.failing == 3) s.mongoErr = e;
    s.mongoPingFailedWithCleanup = c.failing == 3;
    if (c.failing == 1) s.redisErr = e;
    if (c.failing == 2) s.zeebeErr = e;
    auto built = app::BuildInjector(app::config::Config{}, s.Ctors());
    // The error must come through unchanged: the test supplies the whole text, so a prefix added
    // by the assembly would break the equality.
    EXPECT_TRUE(built.err == e) << built.err.Text();
    // Everything was already released inside BuildInjector; a cleanup returned as well would
    // invite a second release.
    EXPECT_FALSE(built.cleanup);
    EXPECT_FALSE(built.injector.engine);
    EXPECT_FALSE(built.injector.notify);
    EXPECT_EQ(s.rec.Events(), c.want);
  }
}

TEST(InjectorTest, BuildsTheGraphAndCleansUpInOrder) {
  Assembly s;
  auto built = app::BuildInjector(app::config::Config{}, s.Ctors());
  ASSERT_FALSE(built.err) << built.err.Text();
  EXPECT_EQ(built.injector.engine, s.zbc);
  EXPECT_TRUE(built.injector.platform);
  EXPECT_TRUE(built.injector.settings);
  EXPECT_TRUE(built.injector.dingtalk);
  EXPECT_TRUE(built.injector.notify);
  EXPECT_EQ(s.rec.Events(), (std::vector<std::string>{"mongo", "redis", "zeebe", "api"}));
  built.cleanup();
  EXPECT_EQ(s.rec.Events(), (std::vector<std::string>{"mongo", "redis", "zeebe", "api", "zeebe cleanup",
                                                      "redis cleanup", "mongo cleanup"}));
}

// Every setting reaches its user through the assembly, not through the
// process-wide record.
TEST(InjectorTest, SettingsGoToTheirUsers) {
  Assembly s;
  app::config::Config cfg;
  cfg.FlowTypeName = "notify-type";
  cfg.Script.TimeoutMs = 250;
  cfg.Script.MaxMemoryMB = 8;  // raised to the 16 MB floor
  cfg.Script.MaxResultKB = 64;
  cfg.DingTalk.BaseURL = "http://127.0.0.1:1";
  auto built = app::BuildInjector(cfg, s.Ctors());
  ASSERT_FALSE(built.err) << built.err.Text();
  EXPECT_EQ(built.injector.worker.jobType, "notify-type");
  EXPECT_EQ(built.injector.script_limits.timeout, std::chrono::milliseconds(250));
  // The configured 8 MB is below the floor, so 16 << 20 = 16777216 bytes is expected; the 64 KB
  // result limit becomes 64 << 10 = 65536 bytes.
  EXPECT_EQ(built.injector.script_limits.max_memory, size_t{16} << 20);
  EXPECT_EQ(built.injector.script_limits.max_result_bytes, size_t{64} << 10);
  EXPECT_EQ(built.injector.dingtalk->BaseURL(), "http://127.0.0.1:1");
  // Zero or missing values keep the defaults.
  auto defaults = app::ScriptLimitsFrom(app::config::Script{0, 0, 0});
  // Compared with a default-constructed ScriptLimits rather than literals, so the check follows a
  // change of the defaults.
  EXPECT_EQ(defaults.timeout, service::flow::ScriptLimits{}.timeout);
  EXPECT_EQ(defaults.max_memory, service::flow::ScriptLimits{}.max_memory);
  EXPECT_EQ(defaults.max_result_bytes, service::flow::ScriptLimits{}.max_result_bytes);
  built.cleanup();
}

TEST(InjectorTest, StartupOpensTheWorkerAndTearsDownWorkerFirst) {
  Assembly s;
  app::config::Config cfg;
  cfg.FlowTypeName = "dingtalk-test";
  auto started = app::ServiceStartup(s.Ctors())(cfg);
  ASSERT_FALSE(started.err) << started.err.Text();
  ASSERT_TRUE(started.value);
  // Polls for the first activation for at least 2.5 s (500 × 5 ms) before giving up, since the
  // worker starts asynchronously.
  for (int i = 0; i < 500 && s.zbc->activations == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(s.zbc->activations.load(), 0);
  {
    std::lock_guard lk(s.zbc->mu);
    EXPECT_EQ(s.zbc->lastType, "dingtalk-test");
  }
  // The returned value is the teardown. It has to stop the worker before the engine client closes,
  // or a poll could still land on the closed client.
  started.value();
  EXPECT_EQ(s.zbc->callsAfterClose.load(), 0) << "the worker polled after the engine client was closed";
  auto ev = s.rec.Events();
  // Must stop the test when it fails, because ev.end() - 3 below is invalid on a shorter list.
  // Only the tail is compared; the construction events come before it.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ev.end() - 3, ev.end()),
            (std::vector<std::string>{"zeebe cleanup", "redis cleanup", "mongo cleanup"}));

  // A failing assembly leaves nothing open and opens no worker.
  Assembly f;
  f.redisErr = Plain("Redis客户端Ping错误: refused");
  auto failed = app::ServiceStartup(f.Ctors())(cfg);
  EXPECT_EQ(failed.err.Text(), "Redis客户端Ping错误: refused");
  EXPECT_FALSE(failed.value);
  EXPECT_EQ(f.zbc->activations.load(), 0);
}

}  // namespace
