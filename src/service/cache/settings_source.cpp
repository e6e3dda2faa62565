#include "service/cache/settings_source.h"

#include "service/cache/cache.h"
#include "service/errors/error.h"

namespace service::cache {

SettingsCache::SettingsCache(std::shared_ptr<redisdb::Client> rdb, std::shared_ptr<mongodb::Client> mongo)
    : rdb_(std::move(rdb)), mongo_(std::move(mongo)) {}

errors::Result<entity::Setting> SettingsCache::ProjectSettings(const Context& ctx, const std::string& project) {
  if (!rdb_) return {{}, errors::Plain("redis client not set")};
  entity::Setting setting;
  if (auto err = Get(ctx, *rdb_, mongo_, project, setting)) return {{}, err};
  return {std::move(setting), {}};
}

}  // namespace service::cache
