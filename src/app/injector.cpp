#include "app/injector.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace app {

namespace flow = service::flow;
namespace zeebe = service::zeebe;

namespace {
// How long a job's delivery record is kept: past every retry and back-off of
// the job and the days an incident may wait for someone to resolve it.
constexpr std::chrono::milliseconds kDeliveryRecordRetention = std::chrono::hours(24 * 7);
}  // namespace

flow::ScriptLimits ScriptLimitsFrom(const config::Script& section) {
  flow::ScriptLimits limits;
  if (section.TimeoutMs > 0) limits.timeout = std::chrono::milliseconds(section.TimeoutMs);
  if (section.MaxMemoryMB > 0) limits.max_memory = static_cast<size_t>(std::max(section.MaxMemoryMB, 16)) << 20;
  if (section.MaxResultKB > 0) limits.max_result_bytes = static_cast<size_t>(section.MaxResultKB) << 10;
  return limits;
}

std::unique_ptr<zeebe::JobHandler> Injector::NewRunner() const {
  return std::make_unique<job::Runner>(runner, std::make_unique<flow::Templater>(*platform, script_limits), *notify);
}

BuildResult BuildInjector(const config::Config& cfg, const Constructors& ctors) {
  auto mongo = ctors.InitMongoDB(cfg.Mongo);
  if (mongo.err) {
    // A client that connected but failed its ping comes with its cleanup.
    if (mongo.cleanup) mongo.cleanup();
    return {{}, nullptr, mongo.err};
  }
  auto redis = ctors.InitRedisDB(cfg.Redis);
  if (redis.err) {
    if (redis.cleanup) redis.cleanup();
    mongo.cleanup();
    return {{}, nullptr, redis.err};
  }
  auto zbc = ctors.InitZBCClient(cfg.Zeebe);
  if (zbc.err) {
    redis.cleanup();
    mongo.cleanup();
    return {{}, nullptr, zbc.err};
  }

  Injector in;
  in.platform = ctors.InitAPIClient(redis.client, cfg.API);
  if (!in.platform) {
    zbc.cleanup();
    redis.cleanup();
    mongo.cleanup();
    return {{}, nullptr, service::errors::Plain("创建平台客户端错误: no client")};
  }
  in.mongo = mongo.client;
  in.redis = redis.client;
  in.engine = zbc.client;
  in.settings = std::make_shared<service::cache::SettingsCache>(redis.client, mongo.client);
  dingtalk::Options dt;
  if (!cfg.DingTalk.BaseURL.empty()) dt.base_url = cfg.DingTalk.BaseURL;
  if (cfg.DingTalk.RecipientsPerMinute > 0) {
    dt.rate_limiter = std::make_shared<dingtalk::RedisSendRateLimiter>(
        redis.client, dingtalk::RedisRateLimitOptions{cfg.DingTalk.RecipientsPerMinute});
  }
  dt.delivery.enabled = cfg.DingTalk.CheckDelivery;
  dt.delivery.delay = std::chrono::seconds(std::max(cfg.DingTalk.CheckDeliveryDelaySeconds, 0));
  in.dingtalk = std::make_shared<dingtalk::Client>(dt);
  in.ledger = std::make_shared<notify::RedisDeliveryLedger>(redis.client, kDeliveryRecordRetention);
  notify::NotifyOptions notifyOptions;
  if (cfg.DingTalk.MaxRecipientsPerSend > 0) {
    notifyOptions.max_recipients_per_send = static_cast<size_t>(cfg.DingTalk.MaxRecipientsPerSend);
  }
  notifyOptions.claim_lease = in.runner.budget + job::kCommandGrace;
  in.notify = std::make_shared<notify::NotifyTask>(*in.platform, *in.settings, *in.dingtalk, in.ledger.get(),
                                                   notifyOptions);
  in.script_limits = ScriptLimitsFrom(cfg.Script);
  in.worker = zeebe::FromConfig(cfg.Zeebe, cfg.FlowTypeName);
  in.runner.retry_backoff = in.worker.retryBackOff;

  auto cleanup = [zbcCleanup = zbc.cleanup, redisCleanup = redis.cleanup, mongoCleanup = mongo.cleanup] {
    zbcCleanup();
    redisCleanup();
    mongoCleanup();
  };
  return {std::move(in), std::move(cleanup), {}};
}

StartupStage ServiceStartup(const Constructors& ctors) {
  return [ctors](const config::Config& cfg) -> service::errors::Result<std::function<void()>> {
    auto built = BuildInjector(cfg, ctors);
    if (built.err) return {nullptr, built.err};
    auto graph = std::make_shared<Injector>(std::move(built.injector));
    std::shared_ptr<zeebe::JobWorker> worker =
        zeebe::JobWorker::Open(graph->engine, graph->worker, [graph] { return graph->NewRunner(); });
    auto teardown = [worker, graph, cleanup = built.cleanup] {
      worker->Close();
      worker->AwaitClose();
      cleanup();
    };
    return {teardown, {}};
  };
}

}  // namespace app
