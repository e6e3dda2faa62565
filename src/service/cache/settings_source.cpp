#include "service/cache/settings_source.h"

#include "service/cache/cache.h"
#include "service/errors/error.h"
#include "service/json/json.h"
#include "service/mongodb/client.h"

namespace service::cache {

SettingsCache::SettingsCache(std::shared_ptr<redisdb::Client> rdb, std::shared_ptr<mongodb::Client> mongo)
    : rdb_(std::move(rdb)), mongo_(std::move(mongo)) {}

errors::Result<entity::Setting> SettingsCache::ProjectSettings(const Context& ctx, const std::string& project) {
  if (!rdb_) return {{}, errors::Plain("redis client not set")};
  // A project id that cannot name a database is no passing fault.
  if (auto err = mongodb::CheckProjectID(project)) return {{}, err};
  // Reading the stores may fail for a passing reason (Redis or MongoDB
  // unreachable, too slow): worth another try. A record that does not decode
  // stays wrong until someone mends it.
  auto text = GetByDBAllToOne(ctx, *rdb_, mongo_, project, kSettingTable);
  if (text.err) return {{}, errors::Transient(text.err)};
  entity::Setting setting;
  if (auto err = json::Unmarshal(text.value, setting)) return {{}, err};
  return {std::move(setting), {}};
}

}  // namespace service::cache
