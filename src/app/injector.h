// The assembly of the service: MongoDB, Redis, the workflow-engine client,
// the platform client, the settings cache, the DingTalk client and the
// notification step, built once at start-up from the configuration record
// and released in reverse order. Nothing reads the configuration afterwards:
// every setting reaches its user through a constructor argument.
#pragma once

#include <functional>
#include <memory>

#include "app/app.h"
#include "app/config/config.h"
#include "app/dingtalk/client.h"
#include "app/dingtalk/rate_limiter.h"
#include "app/job/runner.h"
#include "app/notify/notify_task.h"
#include "app/notify/redis_delivery_ledger.h"
#include "app/observe/service_watch.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"
#include "service/api/client.h"
#include "service/cache/settings_source.h"
#include "service/errors/error.h"
#include "service/flow/script.h"
#include "service/mongodb/client.h"
#include "service/redisdb/redisdb.h"
#include "service/zeebe/client.h"
#include "service/zeebe/worker.h"

namespace app {

// The service objects. The shared ones are safe for concurrent use; job
// runners are made per handler thread by NewRunner.
struct Injector {
  std::shared_ptr<service::mongodb::Client> mongo;
  std::shared_ptr<service::redisdb::Client> redis;
  std::shared_ptr<service::zeebe::Client> engine;
  std::shared_ptr<service::api::Client> platform;
  std::shared_ptr<service::cache::SettingsCache> settings;
  std::shared_ptr<dingtalk::Client> dingtalk;
  std::shared_ptr<notify::RedisDeliveryLedger> ledger;
  std::shared_ptr<notify::NotifyTask> notify;

  // What the metrics and health endpoints report; the watch feeds both.
  std::shared_ptr<service::metrics::Metrics> metrics;
  std::shared_ptr<service::metrics::Health> health;
  std::shared_ptr<observe::ServiceWatch> watch;

  service::flow::ScriptLimits script_limits;
  job::RunnerOptions runner;
  service::zeebe::WorkerOptions worker;
  std::string metrics_addr;  // the operations listener's address; empty: none

  // A job runner with a templater of its own; called on the thread that uses it.
  std::unique_ptr<service::zeebe::JobHandler> NewRunner() const;
};

// What BuildInjector returns: the graph and the assembly cleanup (engine,
// then Redis, then MongoDB), or the error with nothing left open.
struct BuildResult {
  Injector injector;
  std::function<void()> cleanup;
  service::errors::Error err;
};

// The constructors the assembly calls; tests may replace them.
struct Constructors {
  std::function<service::mongodb::MongoDB(const service::config::Mongo&)> InitMongoDB = service::mongodb::NewMongoDB;
  std::function<service::redisdb::RedisDB(const service::config::Redis&)> InitRedisDB = service::redisdb::NewRedisDB;
  std::function<service::zeebe::NewZeebeResult(const service::config::Zeebe&)> InitZBCClient = service::zeebe::NewZeebe;
  std::function<std::shared_ptr<service::api::Client>(std::shared_ptr<service::redisdb::Client>,
                                                      const service::api::Config&)>
      InitAPIClient = [](std::shared_ptr<service::redisdb::Client> cli, const service::api::Config& cfg) {
        return service::api::NewClient(std::move(cli), cfg);
      };
};

// The script limits of the Script section: a timeout of zero or less and a
// memory limit of zero mean the defaults; the memory limit is at least 16 MB.
service::flow::ScriptLimits ScriptLimitsFrom(const config::Script& section);

// Builds the graph from the configuration record.
BuildResult BuildInjector(const config::Config& cfg, const Constructors& ctors = {});

// The service start-up stage: BuildInjector, the operations listener (when
// Metrics.Addr is set), then the job worker opened with one job runner per
// handler thread; READY=1 goes to systemd after the first successful poll and
// the watchdog is fed while the threads make progress. The teardown tells
// systemd STOPPING=1, closes the worker (running jobs finish, queued ones are
// handed back), stops the listener, then runs the assembly cleanup.
StartupStage ServiceStartup(const Constructors& ctors = {});

}  // namespace app
