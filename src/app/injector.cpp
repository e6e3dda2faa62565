/*
 * Turns a configuration record into a running job worker and a function that stops it.
 * BuildInjector opens the outside connections one by one, undoing the earlier ones when a later
 * step fails, and then wires the remaining objects around them. ServiceStartup puts the result
 * behind a shared pointer, so that the worker's runner factory and the teardown keep the same
 * graph alive. Jobs reach that graph through NewRunner, which lends each runner the shared
 * platform client and notification task.
 */
#include "app/injector.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "service/metrics/listener.h"
#include "service/metrics/settings.h"
#include "service/systemd/notify.h"

namespace app {

namespace flow = service::flow;
namespace zeebe = service::zeebe;

namespace {
// How long a job's delivery record is kept: past every retry and back-off of
// the job and the days an incident may wait for someone to resolve it.
constexpr std::chrono::milliseconds kDeliveryRecordRetention = std::chrono::hours(24 * 7);
}  // namespace

// Starts from the defaults of ScriptLimits and overrides only positive settings. A MaxMemoryMB of
// 4 is raised to 16 and gives 16 << 20 = 16777216 bytes. The cast precedes the shift because 2048
// << 20 would already overflow a 32-bit int.
flow::ScriptLimits ScriptLimitsFrom(const config::Script& section) {
  flow::ScriptLimits limits;
  if (section.TimeoutMs > 0) limits.timeout = std::chrono::milliseconds(section.TimeoutMs);
  if (section.MaxMemoryMB > 0) limits.max_memory = static_cast<size_t>(std::max(section.MaxMemoryMB, 16)) << 20;
  if (section.MaxResultKB > 0) limits.max_result_bytes = static_cast<size_t>(section.MaxResultKB) << 10;
  return limits;
}

// Dereferences platform and notify, so it may be called only on a graph that BuildInjector
// completed.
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
    // Called without a null check, unlike the failed client's own cleanup above: a constructor
    // that reports success must supply a callable cleanup.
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
  // Must precede the metrics, which take the worker's name from these options.
  in.worker = zeebe::FromConfig(cfg.Zeebe, cfg.FlowTypeName);
  in.metrics = std::make_shared<service::metrics::Metrics>(
      service::metrics::MetricsOptions(cfg.Metrics, VERSION, cfg.FlowTypeName, in.worker.workerName));
  in.health = std::make_shared<service::metrics::Health>(service::metrics::HealthOptionsFrom(cfg.Metrics));
  in.metrics_addr = cfg.Metrics.Addr;
  in.platform = ctors.InitAPIClient(redis.client, cfg.API);
  // This constructor has no error to hand back; a null pointer is its only sign of failure. It is
  // the last early return, so nothing below needs unwinding.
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
  // The watch outlives the clients that report to it (all live in the graph).
  in.watch = std::make_shared<observe::ServiceWatch>(
      *in.metrics, *in.health, std::max(in.worker.concurrency, 1), in.runner.budget + job::kCommandGrace,
      in.worker.requestTimeout + in.worker.requestTimeoutOffset + std::chrono::seconds(5));
  // The raw pointer stays valid when the Injector is moved out, since moving a shared_ptr leaves
  // its object in place.
  dt.on_answer = [watch = in.watch.get()](int64_t code) { watch->DingTalkAnswer(code); };
  in.dingtalk = std::make_shared<dingtalk::Client>(dt);
  in.ledger = std::make_shared<notify::RedisDeliveryLedger>(redis.client, kDeliveryRecordRetention);
  notify::NotifyOptions notifyOptions;
  if (cfg.DingTalk.MaxRecipientsPerSend > 0) {
    notifyOptions.max_recipients_per_send = static_cast<size_t>(cfg.DingTalk.MaxRecipientsPerSend);
  }
  // The same sum bounds a run in the watch above and in minLockLeftToStart below. Code that
  // changes runner.budget must do so before the watch is built, or the three disagree.
  notifyOptions.claim_lease = in.runner.budget + job::kCommandGrace;
  in.notify = std::make_shared<notify::NotifyTask>(*in.platform, *in.settings, *in.dingtalk, in.ledger.get(),
                                                   notifyOptions);
  in.script_limits = ScriptLimitsFrom(cfg.Script);
  in.runner.retry_backoff = in.worker.retryBackOff;
  // One run with its completion must fit in what is left of the job's lock.
  in.worker.minLockLeftToStart = in.runner.budget + job::kCommandGrace;
  in.runner.observer = in.watch.get();
  in.worker.observer = in.watch;
  // Ready also means the stores answer.
  in.health->AddProbe("redis", [rdb = in.redis](const service::Context& ctx) {
    // Only the error counts: the key need not exist, as EXISTS answers 0 for a missing one.
    return rdb->Exists(ctx, {"dingtalk/readyz"}).Err();
  });
  in.health->AddProbe("mongodb", [mongo = in.mongo](const service::Context& ctx) {
    return mongo ? mongo->Ping(ctx) : service::errors::Error();
  });

  auto cleanup = [zbcCleanup = zbc.cleanup, redisCleanup = redis.cleanup, mongoCleanup = mongo.cleanup] {
    zbcCleanup();
    redisCleanup();
    mongoCleanup();
  };
  return {std::move(in), std::move(cleanup), {}};
}

StartupStage ServiceStartup(const Constructors& ctors) {
  // Copies the constructors, because the default argument is a temporary that is gone by the time
  // the stage runs.
  return [ctors](const config::Config& cfg) -> service::errors::Result<std::function<void()>> {
    auto built = BuildInjector(cfg, ctors);
    if (built.err) return {nullptr, built.err};
    auto graph = std::make_shared<Injector>(std::move(built.injector));

    std::shared_ptr<service::metrics::Listener> listener;
    if (!graph->metrics_addr.empty()) {
      auto started = service::metrics::Listener::Start(graph->metrics_addr, *graph->metrics, *graph->health);
      if (started.err) {
        // No worker is open yet, so releasing the connections is enough here.
        built.cleanup();
        return {nullptr, service::errors::Errorf("监控端口启动错误: {}", started.err.Text())};
      }
      listener = std::move(started.value);
    }
    std::shared_ptr<zeebe::JobWorker> worker =
        zeebe::JobWorker::Open(graph->engine, graph->worker, [graph] { return graph->NewRunner(); });
    // The supervisor's watchdog is fed only while every thread makes progress.
    std::shared_ptr<service::systemd::WatchdogFeeder> feeder;
    // A zero interval leaves the feeder null, which the teardown checks for.
    if (auto interval = service::systemd::WatchdogInterval(); interval.count() > 0) {
      feeder = std::make_shared<service::systemd::WatchdogFeeder>(interval, [health = graph->health] {
        auto alive = health->Alive();
        return alive.ok ? service::errors::Error() : service::errors::Plain(alive.detail);
      });
    }
    // The order matters: the feeder and the listener stop only after AwaitClose, so the watchdog
    // is still fed while running jobs finish, and the connections those jobs use are released
    // last.
    auto teardown = [worker, graph, listener, feeder, cleanup = built.cleanup] {
      service::systemd::Stopping();
      graph->health->SetStopping();
      worker->Close();
      worker->AwaitClose();
      if (feeder) feeder->Stop();
      if (listener) listener->Stop();
      cleanup();
    };
    return {teardown, {}};
  };
}

}  // namespace app
