#include "app/injector.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/dingtalk/dingtalk.h"
#include "app/model/model.h"
#include "service/flow/script.h"

namespace app {

BuildResult BuildInjector() { return BuildInjector(config::C); }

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
  auto dingtalkModel = std::make_shared<model::Dingtalk>(mongo.client, redis.client);
  auto zbc = ctors.InitZBCClient(cfg.Zeebe);
  if (zbc.err) {
    redis.cleanup();
    mongo.cleanup();
    return {{}, nullptr, zbc.err};
  }
  auto apiClient = ctors.InitAPIClient(redis.client, cfg.API);

  auto bll = std::make_shared<bll::Dingtalk>();
  bll->DingtalkModel = dingtalkModel;
  bll->ZbcClient = zbc.client;
  bll->APIClient = apiClient;
  dingtalk::Options dtOptions;
  if (!cfg.DingTalk.BaseURL.empty()) dtOptions.base_url = cfg.DingTalk.BaseURL;
  bll->DingTalkClient = std::make_shared<dingtalk::Client>(dtOptions);

  auto cleanup = [zbcCleanup = zbc.cleanup, redisCleanup = redis.cleanup, mongoCleanup = mongo.cleanup] {
    zbcCleanup();
    redisCleanup();
    mongoCleanup();
  };
  return {Injector{std::move(bll)}, std::move(cleanup), {}};
}

StartupStage ServiceStartup() { return ServiceStartup(Constructors{}); }

StartupStage ServiceStartup(const Constructors& ctors) {
  return [ctors]() -> service::errors::Result<std::function<void()>> {
    auto built = BuildInjector(config::C, ctors);
    if (built.err) return {nullptr, built.err};
    auto closeWorker = built.injector.DingtalkBll->JobHandler();
    auto teardown = [closeWorker, cleanup = built.cleanup, injector = built.injector] {
      closeWorker();
      cleanup();
    };
    return {teardown, {}};
  };
}

}  // namespace app
