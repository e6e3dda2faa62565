// The data-model layer: generic document operations on a collection of a
// database that the caller names per call.
//
// The plain functions take a collection handle, call the storage operation
// (service/mongodb) or the query translation (service/formatx) and attach the
// call stack to any error (errors::WithStack). The data-model object
// `DataModel` picks the database and collection ("report" unless the method
// takes a table name) and calls them.
//
// Documents go in and come out in application form (identifier under "id").
// Documents and query documents passed in are changed in place by the lower
// layers (identifier conversion, query translation): each call needs its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/json/record.h"
#include "service/json/value.h"
#include "service/mongodb/client.h"
#include "service/mongodb/mongodb.h"
#include "service/redisdb/redisdb.h"

namespace app::model {

namespace errors = service::errors;
namespace json = service::json;
namespace mongodb = service::mongodb;
namespace redisdb = service::redisdb;
using service::Context;

// The collection of the methods that take no table name.
inline constexpr const char* kReportCollection = "report";

// An event handler record as stored. Its identifier is read from the stored
// "_id" (typed records are decoded without key conversion); ToJSON writes it
// under "id".
struct EventHandlerMongo {
  std::string ID;
  std::string HandlerName;
  std::string Event;
  json::Object Settings;
  std::string Type;

  template <class V>
  void Fields(V& v) {
    v("_id", ID);
    v("handlerName", HandlerName);
    v("event", Event);
    v("settings", Settings);
    v("type", Type);
  }
};

// The JSON form: {"id", "handlerName", "event", "settings", "type"}.
json::Value ToJSON(const EventHandlerMongo& handler);

// ---- plain functions -------------------------------------------------------
// On error the numeric result is 0 and the error carries the call stack.

// Aggregates into `out`; the number is the length of `out`.
errors::Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& coll,
                                     std::vector<json::Value>& out, const json::Array& pipeline);

// Aggregates into typed records (decoded from the stored form); the number is 0.
template <class T>
errors::Result<int64_t> FindPipelineStruct(const Context& ctx, const mongodb::Collection& coll, std::vector<T>& out,
                                           const json::Array& pipeline) {
  if (auto err = mongodb::FindPipeline(ctx, coll, out, pipeline)) return {0, errors::WithStack(err)};
  return {0, {}};
}

errors::Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& coll, const json::Array& pipeline);

// FindFilterOld / FindFilterLimitOld of the query translation.
errors::Result<int64_t> Query(const Context& ctx, const mongodb::Collection& coll, std::vector<json::Value>& out,
                              json::Object& query);
errors::Result<int64_t> QueryLimit(const Context& ctx, const mongodb::Collection& coll,
                                   std::vector<json::Value>& out, json::Object& query);

// The document whose "_id" is `id`; a missing one: mongodb::NoDocuments().
errors::Error Get(const Context& ctx, const mongodb::Collection& coll, const std::string& id, json::Value& out);

// Inserts `doc`. A document without "_id" first gets a new ObjectID's 24-digit
// lower-case hexadecimal text under "_id"; then "id" is moved to "_id" (so a
// given "id" is the identifier and the generated one is dropped). `doc` is
// changed in place.
errors::Error Create(const Context& ctx, const mongodb::Collection& coll, json::Value& doc);

// {"$set": fields} on the document `id` / on every document.
errors::Error Update(const Context& ctx, const mongodb::Collection& coll, const std::string& id,
                     const json::Value& fields);
errors::Error UpdateAll(const Context& ctx, const mongodb::Collection& coll, const json::Value& fields);
// Replaces the document `id` with `doc` as given (no key conversion).
errors::Error Replace(const Context& ctx, const mongodb::Collection& coll, const std::string& id,
                      const json::Value& doc);
errors::Error Delete(const Context& ctx, const mongodb::Collection& coll, const std::string& id);
errors::Error DeleteMany(const Context& ctx, const mongodb::Collection& coll, const json::Value& filter);
// The caller's condition and update document (with its own operators).
errors::Error UpdateMany(const Context& ctx, const mongodb::Collection& coll, const json::Value& condition,
                         const json::Value& update);
errors::Error UpdateManyWithOption(const Context& ctx, const mongodb::Collection& coll, const json::Value& condition,
                                   const json::Value& update, const mongodb::UpdateOptions& options);

// ---- the data-model object ---------------------------------------------------

// What the query and pipeline methods return: the count (or number of
// documents), the list (absent on error, present and possibly empty
// otherwise) and the error.
template <class T>
struct ListResult {
  int64_t count = 0;
  std::optional<std::vector<T>> list;
  errors::Error err;
};

// The data-model object: generic document operations on the store. Holds
// the two shared store connections (not owned: their creator closes them);
// no other state, so one object serves many threads at once.
class DataModel {
 public:
  std::shared_ptr<mongodb::Client> DB;
  std::shared_ptr<redisdb::Client> RedisDB;

  DataModel() = default;
  DataModel(std::shared_ptr<mongodb::Client> db, std::shared_ptr<redisdb::Client> redis)
      : DB(std::move(db)), RedisDB(std::move(redis)) {}

  ListResult<json::Value> Query(const Context& ctx, const std::string& dbName, json::Object& query) const;
  ListResult<json::Value> QueryAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                   json::Object& query) const;
  ListResult<json::Value> QueryLimit(const Context& ctx, const std::string& dbName, json::Object& query) const;
  ListResult<json::Value> QueryLimitAny(const Context& ctx, const std::string& dbName,
                                        const std::string& tableName, json::Object& query) const;

  errors::Result<json::Value> Get(const Context& ctx, const std::string& dbName, const std::string& id) const;
  errors::Result<json::Value> GetAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                     const std::string& id) const;

  errors::Error Create(const Context& ctx, const std::string& dbName, json::Value& doc) const;
  errors::Error CreateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                          json::Value& doc) const;

  errors::Error Update(const Context& ctx, const std::string& dbName, const std::string& id,
                       const json::Value& doc) const;
  errors::Error UpdateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                          const std::string& id, const json::Value& doc) const;
  errors::Error UpdateAllAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                             const json::Value& doc) const;

  ListResult<json::Value> FindPipeline(const Context& ctx, const std::string& dbName,
                                       const json::Array& pipeline) const;
  ListResult<json::Value> FindPipelineAny(const Context& ctx, const std::string& dbName,
                                          const std::string& tableName, const json::Array& pipeline) const;
  ListResult<EventHandlerMongo> FindPipelineHandler(const Context& ctx, const std::string& dbName,
                                                    const std::string& tableName,
                                                    const json::Array& pipeline) const;
  errors::Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& coll,
                                    const json::Array& pipeline) const;

  errors::Error Replace(const Context& ctx, const std::string& dbName, const std::string& id,
                        const json::Value& doc) const;
  errors::Error ReplaceAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                           const std::string& id, const json::Value& doc) const;

  errors::Error Delete(const Context& ctx, const std::string& dbName, const std::string& id) const;
  errors::Error DeleteAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                          const std::string& id) const;
  errors::Error DeleteMany(const Context& ctx, const std::string& dbName, const json::Value& condition) const;

  // Inserts the documents in list order exactly as given: no "id" -> "_id"
  // conversion and no identifier rule of Create (a document without "_id"
  // gets a MongoDB ObjectID, as the driver gives it). The client's result and
  // error, unchanged.
  errors::Result<mongodb::InsertManyResult> SaveManyWithoutConvert(const Context& ctx, const std::string& dbName,
                                                                   const std::string& tableName,
                                                                   const std::vector<json::Value>& docs) const;

  errors::Error UpdateMany(const Context& ctx, const std::string& dbName, const std::string& tableName,
                           const json::Value& query, const json::Value& doc) const;
  errors::Error UpdateManyWithOption(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                     const json::Value& query, const json::Value& doc,
                                     const mongodb::UpdateOptions& options) const;

  // Uniqueness checks on "report" of `dbName`. `id` is the identifier of the
  // record being edited, empty when one is being created. The value from
  // `doc` is compared by equality ({"$eq": value}), so a value that is itself
  // an operator document is matched as a value and cannot widen the lookup.
  //  CheckID:   "编号%s已被占用" when another record has the "id" of `doc`.
  //  CheckName: "名称%s已被占用" (creating) / "钉钉名称%s已被占用" (editing)
  //             when another record has the "name" of `doc`.
  //  Both: "查询到相关钉钉.id格式类型不正确" when the record found has no text "id".
  errors::Error CheckID(const Context& ctx, const std::string& dbName, const json::Value& doc,
                        const std::string& id) const;
  errors::Error CheckName(const Context& ctx, const std::string& dbName, const json::Value& doc,
                          const std::string& id) const;

 private:
  mongodb::Collection Collection(const std::string& dbName, const std::string& tableName) const;
};

}  // namespace app::model
