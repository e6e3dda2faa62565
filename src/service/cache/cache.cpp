#include "service/cache/cache.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "service/mongodb/mongodb.h"
#include "service/redisdb/redisdb.h"

namespace service::cache {
namespace {

std::string DataKey(const std::string& project, const std::string& table) {
  return fmt::format("{}/{}", project, table);
}
std::string LockKey(const std::string& project, const std::string& table) {
  return fmt::format("{}/{}/lock", project, table);
}

// How long the lock field of a record whose data write failed may take to be
// removed again (the caller's context may be the reason of the failure).
constexpr std::chrono::milliseconds kUnlockTimeout(2000);

}  // namespace

errors::Result<std::string> GetByDBAllToOne(const Context& ctx, redisdb::Client& rdb,
                                            const std::shared_ptr<mongodb::Client>& mongo,
                                            const std::string& project, const std::string& table) {
  // Before any look-up: Redis keys keep the whole id, the driver would cut it
  // at a NUL and read another project's database.
  if (auto err = mongodb::CheckProjectID(project)) return {{}, err};
  auto cached = rdb.HGetAll(ctx, DataKey(project, table));
  if (cached.err && !(cached.err == redisdb::Nil())) return {{}, cached.err};

  if (!cached.err && !cached.val.empty()) {
    // Cache hit: the union of every cached record; a later record's member
    // replaces an earlier one's of the same name.
    json::Object result;
    for (const auto& [field, text] : cached.val) {
      json::Value v;
      if (auto err = json::Unmarshal(text, v)) return {{}, err};
      json::Object members;
      if (auto err = json::FromValue(v, members)) return {{}, err};  // not an object (null adds nothing)
      for (auto& [k, member] : members) result.Set(k, std::move(member));
    }
    return json::Marshal(json::Value(std::move(result)));
  }

  // Cache miss: every record of the collection, the first one is the result.
  std::vector<json::Value> docs;
  if (auto err = mongodb::FindPipeline(ctx, mongodb::GetCollection(mongo, project, table), docs, {})) {
    return {{}, err};
  }
  auto text = json::Marshal(docs.empty() ? json::Value(json::Object{}) : docs.front());
  if (text.err) return {{}, text.err};

  for (const auto& doc : docs) {
    const json::Value* id = doc.Find("id");
    if (id == nullptr || !id->IsString()) continue;  // only records with a text identifier are cached
    if (auto err = Set(ctx, rdb, project, table, id->AsString(), doc)) {
      return {{}, errors::Errorf("更新缓存数据错误, {}", err.Text())};
    }
  }
  return text;
}

errors::Error Set(const Context& ctx, redisdb::Client& rdb, const std::string& project, const std::string& table,
                  const std::string& id, const json::Value& record) {
  if (auto err = mongodb::CheckProjectID(project)) return err;
  auto text = json::Marshal(record);
  if (text.err) return errors::Errorf("序列化数据错误, {}", text.err.Text());

  // The lock field first, on its own: only the caller that creates it writes
  // the record, so concurrent first readers write each record once.
  const std::string lock_key = LockKey(project, table);
  auto locked = rdb.HSetNX(ctx, lock_key, id, "0");
  if (locked.err) return errors::Errorf("增加缓存锁错误, {}", locked.err.Text());
  if (!locked.val) return {};

  // The data field in a transaction of its own (the two keys may live on
  // different nodes of a cluster).
  auto tx = rdb.TxPipeline();
  auto written = tx->HMSet(DataKey(project, table), {{id, text.value}});
  errors::Error err;
  if (written->Err()) {
    err = errors::Errorf("更新缓存数据错误, {}", written->Err().Text());
  } else if (auto exec = tx->Exec(ctx)) {
    err = errors::Errorf("提交更新缓存数据事务错误, {}", exec.Text());
  } else if (written->Err()) {
    err = errors::Errorf("更新缓存数据错误, {}", written->Err().Text());
  } else if (!written->Val()) {
    err = errors::Plain("保存数据未成功");
  }
  if (err) {
    // Without its data the lock field would keep every later reader from
    // caching the record: remove it again (best effort) so a later read retries.
    rdb.HDel(Context::Background().WithTimeout(kUnlockTimeout), lock_key, {id});
  }
  return err;
}

errors::Error Get(const Context& ctx, redisdb::Client& rdb, const std::shared_ptr<mongodb::Client>& mongo,
                  const std::string& project, entity::Setting& out) {
  return GetAllToOne(ctx, rdb, mongo, project, kSettingTable, out);
}

}  // namespace service::cache
