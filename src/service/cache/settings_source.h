// Where the job path reads a project's settings from: an interface, so that
// the notification step can be tested with a fake, and its implementation
// over the settings cache (Redis, else MongoDB).
#pragma once

#include <memory>
#include <string>

// The cache's functions, the settings record and the clients' declarations.
#include "service/cache/cache.h"

namespace service::cache {

class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  // The project's settings record; errors of the stores unchanged.
  virtual errors::Result<entity::Setting> ProjectSettings(const Context& ctx, const std::string& project) = 0;
};

// Reads through the cache: Get(ctx, rdb, mongo, project, ...). The clients
// are shared with the rest of the service and outlive this object.
class SettingsCache final : public SettingsSource {
 public:
  SettingsCache(std::shared_ptr<redisdb::Client> rdb, std::shared_ptr<mongodb::Client> mongo);
  errors::Result<entity::Setting> ProjectSettings(const Context& ctx, const std::string& project) override;

 private:
  std::shared_ptr<redisdb::Client> rdb_;
  std::shared_ptr<mongodb::Client> mongo_;
};

}  // namespace service::cache
