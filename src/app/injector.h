// The assembly of the service objects: MongoDB, Redis, the data-model object,
// the workflow-engine client, the platform API client and the DingTalk
// business object, built once at start-up and released in reverse order.
#pragma once

#include <functional>
#include <memory>

#include "app/app.h"
#include "app/bll/dingtalk.h"
#include "app/config/config.h"
#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/mongodb/client.h"
#include "service/redisdb/redisdb.h"
#include "service/zeebe/client.h"

namespace app {

struct Injector {
  std::shared_ptr<bll::Dingtalk> DingtalkBll;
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

// Builds the graph from the process-wide configuration record.
BuildResult BuildInjector();
BuildResult BuildInjector(const config::Config& cfg, const Constructors& ctors = {});

// The service start-up stage: BuildInjector, then the job worker opened on the
// business object. The teardown closes the worker (waiting for the running
// handlers), then runs the assembly cleanup.
StartupStage ServiceStartup();
StartupStage ServiceStartup(const Constructors& ctors);

}  // namespace app
