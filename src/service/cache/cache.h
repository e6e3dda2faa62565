// Project settings cache: all records of one table of one project, folded
// into one record; read from Redis when the cache holds the table, otherwise
// from the project's MongoDB database and written back into the cache.
//
// Redis layout (no expiry, never rewritten by this service):
//   "<project>/<table>"       hash: record id -> the record as a JSON object
//   "<project>/<table>/lock"  hash: record id -> 0, once Set ran for that record
//
// Set writes a record's data field only when it created the record's lock
// field, so among concurrent first readers only one writes each record. The
// lock field is set on its own first (HSETNX); when it was created, the data
// field is written in a transaction of its own (MULTI/HMSET/EXEC). Two steps
// rather than one script because the two keys may live in different slots of
// a Redis cluster.
#pragma once

#include <memory>
#include <string>

#include "service/cache/entity/setting.h"
#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/json/json.h"
#include "service/json/value.h"

namespace service::redisdb {
class Client;
}
namespace service::mongodb {
class Client;
}

namespace service::cache {

// The table of the project settings.
inline constexpr const char* kSettingTable = "setting";

// The JSON text of the one record of `table` for `project`: the union of the
// cached records when the cache holds any ("%s/%s" hash), otherwise the first
// document of the collection `table` in the database `project` (or "{}"),
// after writing every document with a text "id" back through Set.
// Errors: a project id that is no database name (mongodb::CheckProjectID,
// checked before anything is read), Redis and MongoDB errors unchanged,
// decoding errors unchanged, "更新缓存数据错误, %v" around a failed write-back.
errors::Result<std::string> GetByDBAllToOne(const Context& ctx, redisdb::Client& rdb,
                                            const std::shared_ptr<mongodb::Client>& mongo,
                                            const std::string& project, const std::string& table);

// GetByDBAllToOne decoded into `out` (a typed record or a json::Value).
template <class T>
errors::Error GetAllToOne(const Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& mongo,
                          const std::string& project, const std::string& table, T& out) {
  auto text = GetByDBAllToOne(ctx, rdb, mongo, project, table);
  if (text.err) return text.err;
  return json::Unmarshal(text.value, out);
}

// Caches `record` under `id` unless the record's lock field already exists.
// Errors: mongodb::CheckProjectID's, "序列化数据错误, %v", "增加缓存锁错误, %v",
// "更新缓存数据错误, %v", "保存数据未成功", "提交更新缓存数据事务错误, %v".
errors::Error Set(const Context& ctx, redisdb::Client& rdb, const std::string& project, const std::string& table,
                  const std::string& id, const json::Value& record);

// The project's settings: GetAllToOne with the table "setting".
errors::Error Get(const Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& mongo,
                  const std::string& project, entity::Setting& out);

}  // namespace service::cache
