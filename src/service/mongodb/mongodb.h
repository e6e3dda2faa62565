// Document operations on a collection, and the identifier-key convention.
//
// Stored documents keep their identifier under "_id"; everything above this
// layer sees it under "id". Reads convert "_id" to "id" at every depth
// (ConvertKeyUnderlineID); SaveOne converts "id" to "_id" (ConvertKeyID).
// Identifiers are looked up as the given text: no conversion between text
// and ObjectID takes place.
//
// Every operation takes the caller's context: a context that is already done
// fails at once with its error; reads send the time left as maxTimeMS; the
// caller never waits past its deadline or cancellation (the driver call runs
// on a helper thread, which is left to finish on its own when the context
// ends first), and an operation that fails once the context is done reports
// the context's error. Writes carry no maxTimeMS.
// Errors of the driver are returned unchanged otherwise (no retry, no log).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/json/record.h"
#include "service/json/value.h"
#include "service/mongodb/client.h"

namespace service::mongodb {

// "mongo: no documents in result": FindByID found nothing.
const errors::Error& NoDocuments();

// Results of the write operations (callers in this service only look at the error).
struct InsertOneResult {
  json::Value InsertedID;
};
struct InsertManyResult {
  json::Array InsertedIDs;
};
struct UpdateResult {
  int64_t MatchedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t UpsertedCount = 0;
  json::Value UpsertedID;  // null unless a document was upserted
};
struct DeleteResult {
  int64_t DeletedCount = 0;
};

struct UpdateOptions {
  std::optional<bool> Upsert;
  std::optional<json::Array> ArrayFilters;
};

// QueryCount: the record a count result is read into.
struct QueryCount {
  std::optional<int64_t> Count;
  template <class V>
  void Fields(V& v) {
    v("count", Count, json::OmitEmpty);
  }
};

// Aggregates with `pipeline` (allowDiskUse: true). `out` is replaced by the
// result documents, then ConvertKeyUnderlineID is applied to them.
errors::Error FindPipeline(const Context& ctx, const Collection& coll, std::vector<json::Value>& out,
                           const json::Array& pipeline);
// Raw result documents, without key conversion.
errors::Error FindPipelineRaw(const Context& ctx, const Collection& coll, std::vector<json::Value>& out,
                              const json::Array& pipeline);
// Typed records decode the stored form as it is (a record names its own
// identifier key, e.g. "_id"); no key conversion.
template <class T>
  requires(!std::is_same_v<T, json::Value>)
errors::Error FindPipeline(const Context& ctx, const Collection& coll, std::vector<T>& out,
                           const json::Array& pipeline) {
  std::vector<json::Value> docs;
  if (auto err = FindPipelineRaw(ctx, coll, docs, pipeline)) return err;
  std::vector<T> records;
  records.reserve(docs.size());
  for (const auto& d : docs) {
    T r{};
    if (auto err = json::FromValue(d, r)) return err;
    records.push_back(std::move(r));
  }
  out = std::move(records);
  return {};
}

// Finds the document whose "_id" is the text `id`. On success `out` holds it
// with ConvertKeyUnderlineID applied; when none exists NoDocuments() is
// returned and `out` is left as it was.
errors::Error FindByID(const Context& ctx, const Collection& coll, json::Value& out, const std::string& id);
errors::Error FindByIDRaw(const Context& ctx, const Collection& coll, json::Value& out, const std::string& id);
template <class T>
  requires(!std::is_same_v<T, json::Value>)
errors::Error FindByID(const Context& ctx, const Collection& coll, T& out, const std::string& id) {
  json::Value doc;
  if (auto err = FindByIDRaw(ctx, coll, doc, id)) return err;
  return json::FromValue(doc, out);
}

// Aggregates with the pipeline followed by {"$count": "count"}; 0 when
// nothing matched. The caller's pipeline is not changed.
errors::Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const json::Array& pipeline);

// Inserts ConvertKeyID(doc). A document without "_id" (after conversion)
// gets a new ObjectID, as the drivers do; it is the result's InsertedID.
errors::Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, json::Value doc);
// Inserts each document of `docs` as SaveOne does, in order.
errors::Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll, json::Array docs);
// Inserts the documents as given, without key conversion (a document
// without "_id" still gets a new ObjectID).
errors::Result<InsertManyResult> InsertManyRaw(const Context& ctx, const Collection& coll, json::Array docs);

// filter {"_id": id}, update {"$set": fields}
errors::Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                        const json::Value& fields);
// filter {} (every document), update {"$set": fields}
errors::Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const json::Value& fields);
// filter {"_id": id}, the document as given (no key conversion)
errors::Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, const std::string& id,
                                         const json::Value& doc);
// The caller's filter and update document (with its own operators, or a pipeline array).
errors::Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const json::Value& filter,
                                        const json::Value& update);
errors::Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll,
                                                  const json::Value& filter, const json::Value& update,
                                                  const UpdateOptions& opts);
// filter {"_id": id}
errors::Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id);
errors::Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const json::Value& filter);

// Renames "_id" to "id" at every depth, in place; when a document holds both,
// "id" takes the value of "_id". Other values are left as they are.
json::Value& ConvertKeyUnderlineID(json::Value& v);
json::Object& ConvertKeyUnderlineID(json::Object& o);
json::Array& ConvertKeyUnderlineID(json::Array& a);
// The mirror image: renames "id" to "_id" at every depth, in place; when a
// document holds both, "_id" takes the value of "id".
json::Value& ConvertKeyID(json::Value& v);
json::Object& ConvertKeyID(json::Object& o);
json::Array& ConvertKeyID(json::Array& a);

}  // namespace service::mongodb
