/*
 * Runs the reads and writes of one collection, turning JSON values into BSON commands and driver
 * replies back into values. An operation encodes its documents into a shared state object on the
 * caller's thread, so a bad argument fails before a connection is borrowed. It then passes a
 * lambda through Run to a helper thread, which talks to the driver and leaves the result in that
 * same state. The caller reads the state after Run reports success; after an error it must leave
 * it alone, because the helper may still be writing to it. Versions without "Raw" in their name
 * also rename identifier keys between "_id" and "id" throughout the tree.
 */
#include "service/mongodb/mongodb.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <functional>

#include "service/mongodb/bson_codec.h"
#include "service/mongodb/client_impl.h"

namespace service::mongodb {

const errors::Error& NoDocuments() {
  static const errors::Error e = errors::Plain("mongo: no documents in result");
  return e;
}

namespace {

using Op = std::function<errors::Error(mongoc_collection_t*)>;

// Runs `op` on the collection with a pooled connection, under the caller's
// context (see RunWithClient: `op` owns what it touches).
errors::Error Run(const Context& ctx, const Collection& coll, Op op) {
  // Tested ahead of the context, so a handle without a client gives this error even when the
  // context has already ended.
  if (!coll.client) return errors::Plain("mongo: collection has no client");
  // The names are copied into the lambda because the helper thread can outlive the caller's
  // Collection once the context ends.
  return RunWithClient(ctx, coll.client, [db = coll.db, name = coll.name, op = std::move(op)](mongoc_client_t* c) {
    mongoc_collection_t* col = mongoc_client_get_collection(c, db.c_str(), name.c_str());
    errors::Error err = op(col);
    // The collection handle belongs to the borrowed client, so it is released before the lease
    // puts that client back in the pool.
    mongoc_collection_destroy(col);
    return err;
  });
}

// The time left to the deadline as the server-side limit of a read.
void AppendMaxTime(bson_t* opts, const Context& ctx) {
  // The floor of 1 matters because the server reads maxTimeMS 0 as "no limit": with 0 ms left,
  // max(1, 0) sends 1. Without a deadline nothing is appended. Callers run this inside the
  // operation, after the wait for a pooled connection, so that wait is already taken off the
  // limit.
  if (auto left = ctx.Remaining()) BSON_APPEND_INT64(opts, "maxTimeMS", std::max<int64_t>(1, left->count()));
}

// A filter or update document given by the caller: an object (null: empty).
errors::Error EncodeDocument(const json::Value& v, bson_t* out, const char* what) {
  // Null leaves `out` as it was, an empty document. As a filter that matches the whole collection,
  // so a null filter given to DeleteMany deletes all its documents.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return errors::Errorf("mongo: {} must be a document, not a {}", what, v.KindName());
  return AppendObject(out, v.AsObject());
}

// {"pipeline": [stages..., extra_stage]}
errors::Error EncodePipeline(const json::Array& pipeline, bson_t* out, const json::Value* extra_stage) {
  // While `arr` is open, `out` must not be appended to. The error path therefore does not return
  // early but falls through to the closing call below.
  bson_t arr;
  bson_append_array_begin(out, "pipeline", -1, &arr);
  errors::Error err;
  char buf[16];
  uint32_t i = 0;
  auto add = [&](const json::Value& stage) {
    // After the first failure the remaining stages are skipped, so the error reported is that of
    // the earliest bad stage.
    if (err) return;
    if (!stage.IsObject()) {
      err = errors::Errorf("mongo: pipeline stage {} must be a document, not a {}", i, stage.KindName());
      return;
    }
    const char* key = nullptr;
    // The array key is the zero-based position: two caller stages get "0" and "1", and an extra
    // stage then gets "2". `key` may point into `buf` or at a constant string of the library, so
    // it is used before the next call. The 16 bytes hold the longest uint32, ten digits and a NUL.
    size_t len = bson_uint32_to_string(i++, &key, buf, sizeof buf);
    err = AppendValue(&arr, std::string_view(key, len), stage);
  };
  for (const auto& stage : pipeline) add(stage);
  if (extra_stage) add(*extra_stage);
  bson_append_array_end(out, &arr);
  return err;
}

// Runs the cursor to its end, decoding every document.
errors::Error Drain(mongoc_cursor_t* cursor, std::vector<json::Value>& out) {
  // Takes ownership of the cursor and destroys it on success and failure alike. On an error `out`
  // may already hold the documents decoded so far.
  const bson_t* doc = nullptr;
  errors::Error err;
  // `doc` belongs to the cursor and is valid until the next step, hence the decoding into an own
  // value straight away.
  while (!err && mongoc_cursor_next(cursor, &doc)) {
    json::Value v;
    err = FromBson(doc, v);
    if (!err) out.push_back(std::move(v));
  }
  bson_error_t error;
  // A false return from mongoc_cursor_next means either the end or a failure, and this call tells
  // them apart. It also reports errors from creating the cursor, such as bad options.
  if (!err && mongoc_cursor_error(cursor, &error)) err = DriverError(error);
  mongoc_cursor_destroy(cursor);
  return err;
}

// Reads a counter from a driver reply. A missing or non-numeric member counts as 0, and a double
// loses its fraction.
int64_t ReplyInt(const json::Value& reply, const char* key) {
  const json::Value* v = reply.Find(key);
  if (v == nullptr) return 0;
  if (v->IsInt()) return v->AsInt();
  if (v->IsDouble()) return static_cast<int64_t>(v->AsDouble());
  return 0;
}

UpdateResult ReadUpdateReply(const bson_t* reply) {
  json::Value r;
  UpdateResult res;
  // The write has already succeeded here, so a reply that cannot be decoded yields zero counts
  // instead of an error.
  if (FromBson(reply, r)) return res;
  res.MatchedCount = ReplyInt(r, "matchedCount");
  res.ModifiedCount = ReplyInt(r, "modifiedCount");
  res.UpsertedCount = ReplyInt(r, "upsertedCount");
  if (const json::Value* id = r.Find("upsertedId")) {
    res.UpsertedID = *id;
    // An upserted id proves that a document was inserted, so the count becomes 1 when the reply
    // gives none.
    if (res.UpsertedCount == 0) res.UpsertedCount = 1;
  }
  return res;
}

// The documents of one write, owned by the operation.
struct WriteState {
  // Held through a shared_ptr by both the caller and the helper's lambda, so the documents stay
  // alive if the caller returns at its deadline.
  BsonDoc filter;
  // SaveOne keeps the document to insert here as well.
  BsonDoc update;
  BsonDoc opts;
  UpdateResult updated;
  DeleteResult deleted;
};

using UpdateFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, const bson_t*, bson_t*, bson_error_t*);
using DeleteFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, bson_t*, bson_error_t*);

// Shared tail of the updates and the replacement; `fn` selects the driver call, as the three have
// the same signature. A context error does not prove that nothing was written, since the helper
// may still complete the write after the caller has returned.
errors::Result<UpdateResult> DoUpdate(const Context& ctx, const Collection& coll, UpdateFn fn,
                                      std::shared_ptr<WriteState> st) {
  auto err = Run(ctx, coll, [fn, st](mongoc_collection_t* col) -> errors::Error {
    bson_t reply;
    bson_error_t error;
    bool ok = fn(col, st->filter.get(), st->update.get(), st->opts.get(), &reply, &error);
    if (ok) st->updated = ReadUpdateReply(&reply);
    // The driver initialises the reply on failure too, so it is destroyed on both paths.
    bson_destroy(&reply);
    if (!ok) return DriverError(error);
    return {};
  });
  if (err) return {{}, err};
  return {st->updated, {}};
}

// Counterpart of DoUpdate for deletes. It uses just the filter of the state and sends no options.
errors::Result<DeleteResult> DoDelete(const Context& ctx, const Collection& coll, DeleteFn fn,
                                      std::shared_ptr<WriteState> st) {
  auto err = Run(ctx, coll, [fn, st](mongoc_collection_t* col) -> errors::Error {
    bson_t reply;
    bson_error_t error;
    bool ok = fn(col, st->filter.get(), nullptr, &reply, &error);
    if (ok) {
      json::Value r;
      // An undecodable reply leaves the count at 0, since the delete itself went through.
      if (!FromBson(&reply, r)) st->deleted.DeletedCount = ReplyInt(r, "deletedCount");
    }
    bson_destroy(&reply);
    if (!ok) return DriverError(error);
    return {};
  });
  if (err) return {{}, err};
  return {st->deleted, {}};
}

// The id is sent as a BSON string. The server compares types as well as text, so a document whose
// "_id" is an ObjectId is not matched by the same id in hexadecimal.
void AppendID(bson_t* filter, const std::string& id) {
  bson_append_utf8(filter, "_id", 3, id.data(), static_cast<int>(id.size()));
}

// ConvertKeyID (unless told otherwise), then an "_id" at the front when the
// document has none.
errors::Error PrepareInsert(json::Value& doc, bool convert_keys = true) {
  if (!doc.IsObject()) return errors::Errorf("mongo: cannot insert a {} as a document", doc.KindName());
  if (convert_keys) ConvertKeyID(doc);
  auto& obj = doc.AsObject();
  // Runs after the renaming, so a caller's "id" is used as the "_id" and no second one is
  // generated. Generating it here, not in the driver, lets the insert functions return it.
  if (!obj.Contains("_id")) obj.Members().insert(obj.Members().begin(), {"_id", json::Value(json::ObjectId::Generate())});
  return {};
}

// The read counterpart of WriteState, shared with the helper for the same reason.
struct ReadState {
  BsonDoc query;  // pipeline or filter
  BsonDoc opts;
  std::vector<json::Value> docs;
  int64_t count = 0;
};

}  // namespace

// `out` is replaced as a whole on success and left untouched on an error, since the documents
// gather in the state first.
errors::Error FindPipelineRaw(const Context& ctx, const Collection& coll, std::vector<json::Value>& out,
                              const json::Array& pipeline) {
  auto st = std::make_shared<ReadState>();
  if (auto err = EncodePipeline(pipeline, st->query.get(), nullptr)) return err;
  // Lets the server spill large sorts and groupings to disk instead of failing at its memory
  // limit.
  BSON_APPEND_BOOL(st->opts.get(), "allowDiskUse", true);
  auto err = Run(ctx, coll, [st, ctx](mongoc_collection_t* col) {
    AppendMaxTime(st->opts.get(), ctx);
    return Drain(mongoc_collection_aggregate(col, MONGOC_QUERY_NONE, st->query.get(), st->opts.get(), nullptr),
                 st->docs);
  });
  if (err) return err;
  out = std::move(st->docs);
  return {};
}

errors::Error FindPipeline(const Context& ctx, const Collection& coll, std::vector<json::Value>& out,
                           const json::Array& pipeline) {
  std::vector<json::Value> docs;
  if (auto err = FindPipelineRaw(ctx, coll, docs, pipeline)) return err;
  ConvertKeyUnderlineID(docs);
  out = std::move(docs);
  return {};
}

errors::Error FindByIDRaw(const Context& ctx, const Collection& coll, json::Value& out, const std::string& id) {
  auto st = std::make_shared<ReadState>();
  AppendID(st->query.get(), id);
  BSON_APPEND_INT64(st->opts.get(), "limit", 1);
  // Asks the server to close its cursor after the first batch, so no cursor stays open there for a
  // single document.
  BSON_APPEND_BOOL(st->opts.get(), "singleBatch", true);
  auto err = Run(ctx, coll, [st, ctx](mongoc_collection_t* col) {
    AppendMaxTime(st->opts.get(), ctx);
    return Drain(mongoc_collection_find_with_opts(col, st->query.get(), st->opts.get(), nullptr), st->docs);
  });
  if (err) return err;
  // An absent id is not a driver error: the cursor simply ends without a document, which becomes
  // NoDocuments here.
  if (st->docs.empty()) return NoDocuments();
  out = std::move(st->docs.front());
  return {};
}

errors::Error FindByID(const Context& ctx, const Collection& coll, json::Value& out, const std::string& id) {
  json::Value doc;
  if (auto err = FindByIDRaw(ctx, coll, doc, id)) return err;
  ConvertKeyUnderlineID(doc);
  out = std::move(doc);
  return {};
}

errors::Result<int64_t> FindCount(const Context& ctx, const Collection& coll, const json::Array& pipeline) {
  // Makes the server do the counting: a pipeline [{"$match": ...}] is sent with {"$count":
  // "count"} behind it, and the reply is one document such as {"count": 42}.
  const json::Value count_stage(json::Object{{"$count", json::Value("count")}});
  auto st = std::make_shared<ReadState>();
  if (auto err = EncodePipeline(pipeline, st->query.get(), &count_stage)) return {0, err};
  auto err = Run(ctx, coll, [st, ctx](mongoc_collection_t* col) -> errors::Error {
    AppendMaxTime(st->opts.get(), ctx);
    mongoc_cursor_t* cursor =
        mongoc_collection_aggregate(col, MONGOC_QUERY_NONE, st->query.get(), st->opts.get(), nullptr);
    const bson_t* doc = nullptr;
    errors::Error err;
    bool found = false;
    // Stops at the first document that carries a count. When the pipeline matches nothing, $count
    // emits no document at all, the loop ends at once and the initial 0 is the answer.
    while (!err && !found && mongoc_cursor_next(cursor, &doc)) {
      json::Value v;
      QueryCount qc;
      err = FromBson(doc, v);
      if (!err) err = json::FromValue(v, qc);
      if (!err && qc.Count) {
        st->count = *qc.Count;
        found = true;
      }
    }
    bson_error_t error;
    if (!err && !found && mongoc_cursor_error(cursor, &error)) err = DriverError(error);
    mongoc_cursor_destroy(cursor);
    return err;
  });
  if (err) return {0, err};
  return {st->count, {}};
}

// `doc` is taken by value because PrepareInsert renames its keys and may add an "_id"; the
// caller's own copy stays as it was.
errors::Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll, json::Value doc) {
  if (auto err = PrepareInsert(doc)) return {{}, err};
  auto st = std::make_shared<WriteState>();
  if (auto err = ToBson(doc, st->update.get())) return {{}, err};
  auto err = Run(ctx, coll, [st](mongoc_collection_t* col) -> errors::Error {
    bson_error_t error;
    if (!mongoc_collection_insert_one(col, st->update.get(), nullptr, nullptr, &error)) return DriverError(error);
    return {};
  });
  if (err) return {{}, err};
  // The lookup cannot come back null, because PrepareInsert has made sure that an "_id" exists.
  return {InsertOneResult{*doc.Find("_id")}, {}};
}

namespace {

errors::Result<InsertManyResult> InsertDocuments(const Context& ctx, const Collection& coll, json::Array docs,
                                                 bool convert_keys) {
  if (docs.empty()) return {{}, errors::Plain("must provide at least one element in input slice")};
  // BsonDoc can be neither copied nor moved, so the growing vector holds pointers to them.
  auto encoded = std::make_shared<std::vector<std::unique_ptr<BsonDoc>>>();
  InsertManyResult ids;
  // The whole list is prepared and encoded before anything is sent, so one unusable document means
  // that none is inserted. The ids are collected in input order.
  for (auto& d : docs) {
    if (auto err = PrepareInsert(d, convert_keys)) return {{}, err};
    auto b = std::make_unique<BsonDoc>();
    if (auto err = ToBson(d, b->get())) return {{}, err};
    encoded->push_back(std::move(b));
    ids.InsertedIDs.push_back(*d.Find("_id"));
  }
  auto err = Run(ctx, coll, [encoded](mongoc_collection_t* col) -> errors::Error {
    // The driver takes a C array of document pointers.
    auto ptrs = static_cast<const bson_t**>(bson_malloc(sizeof(const bson_t*) * encoded->size()));
    for (size_t i = 0; i < encoded->size(); ++i) ptrs[i] = (*encoded)[i]->get();
    bson_error_t error;
    // Without options the insert is ordered: the server stops at the first failing document, and
    // those before it stay stored. The caller then gets the error without any ids.
    bool ok = mongoc_collection_insert_many(col, ptrs, encoded->size(), nullptr, nullptr, &error);
    bson_free(ptrs);
    if (!ok) return DriverError(error);
    return {};
  });
  if (err) return {{}, err};
  return {std::move(ids), {}};
}

}  // namespace

errors::Result<InsertManyResult> InsertMany(const Context& ctx, const Collection& coll, json::Array docs) {
  return InsertDocuments(ctx, coll, std::move(docs), true);
}

// Keys are stored as given, so a member "id" stays "id"; a missing "_id" is still generated.
errors::Result<InsertManyResult> InsertManyRaw(const Context& ctx, const Collection& coll, json::Array docs) {
  return InsertDocuments(ctx, coll, std::move(docs), false);
}

// Sets the given fields and keeps the others. Keys are not converted here, unlike in SaveOne: a
// nested "id" is stored as "id".
errors::Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll, const std::string& id,
                                        const json::Value& fields) {
  auto st = std::make_shared<WriteState>();
  AppendID(st->filter.get(), id);
  if (auto err = AppendValue(st->update.get(), "$set", fields)) return {{}, err};
  return DoUpdate(ctx, coll, mongoc_collection_update_one, st);
}

// The filter stays empty, so the fields are set in every document of the collection.
errors::Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll, const json::Value& fields) {
  auto st = std::make_shared<WriteState>();
  if (auto err = AppendValue(st->update.get(), "$set", fields)) return {{}, err};
  return DoUpdate(ctx, coll, mongoc_collection_update_many, st);
}

// Members absent from `doc` are lost, except "_id", which the server keeps. A null `doc` is
// encoded as an empty document and so clears all the rest.
errors::Result<UpdateResult> ReplaceByID(const Context& ctx, const Collection& coll, const std::string& id,
                                         const json::Value& doc) {
  auto st = std::make_shared<WriteState>();
  AppendID(st->filter.get(), id);
  if (auto err = EncodeDocument(doc, st->update.get(), "replacement")) return {{}, err};
  return DoUpdate(ctx, coll, mongoc_collection_replace_one, st);
}

errors::Result<UpdateResult> UpdateMany(const Context& ctx, const Collection& coll, const json::Value& filter,
                                        const json::Value& update) {
  return UpdateManyWithOption(ctx, coll, filter, update, UpdateOptions{});
}

errors::Result<UpdateResult> UpdateManyWithOption(const Context& ctx, const Collection& coll,
                                                  const json::Value& filter, const json::Value& update,
                                                  const UpdateOptions& options) {
  auto st = std::make_shared<WriteState>();
  if (auto err = EncodeDocument(filter, st->filter.get(), "filter")) return {{}, err};
  if (update.IsArray()) {
    // An aggregation pipeline as the update, sent in the document form of an array.
    if (auto err = AppendArrayElements(st->update.get(), update.AsArray())) return {{}, err};
  } else if (auto err = EncodeDocument(update, st->update.get(), "update")) {
    return {{}, err};
  }
  // An unset option is left out and the server's default applies, while an explicit false is sent.
  if (options.Upsert) BSON_APPEND_BOOL(st->opts.get(), "upsert", *options.Upsert);
  if (options.ArrayFilters) {
    if (auto err = AppendValue(st->opts.get(), "arrayFilters", json::Value(*options.ArrayFilters))) return {{}, err};
  }
  return DoUpdate(ctx, coll, mongoc_collection_update_many, st);
}

errors::Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll, const std::string& id) {
  auto st = std::make_shared<WriteState>();
  AppendID(st->filter.get(), id);
  return DoDelete(ctx, coll, mongoc_collection_delete_one, st);
}

errors::Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll, const json::Value& filter) {
  auto st = std::make_shared<WriteState>();
  if (auto err = EncodeDocument(filter, st->filter.get(), "filter")) return {{}, err};
  return DoDelete(ctx, coll, mongoc_collection_delete_many, st);
}

// ---- identifier keys ----

namespace {

// Renames the member `from` to `to` in every object of the tree, the inner
// ones first; where an object has both, the renamed one wins.
void RenameKey(json::Value& v, const char* from, const char* to);

void RenameKey(json::Object& o, const char* from, const char* to) {
  // The inner values are done first and the object's own key last, so its member list does not
  // change while the loop walks it.
  for (auto& member : o) RenameKey(member.second, from, to);
  if (o.Contains(from)) o.Rename(from, to);
}

void RenameKey(json::Array& a, const char* from, const char* to) {
  for (auto& e : a) RenameKey(e, from, to);
}

void RenameKey(json::Value& v, const char* from, const char* to) {
  if (v.IsObject()) RenameKey(v.AsObject(), from, to);
  else if (v.IsArray()) RenameKey(v.AsArray(), from, to);
}

// RenameKey, giving back the tree (as the Convert functions do).
template <class T>
T& Renamed(T& tree, const char* from, const char* to) {
  RenameKey(tree, from, to);
  return tree;
}

}  // namespace

// Works in place and returns the same tree. Embedded objects are renamed too: {"_id": "a",
// "items": [{"_id": 1}]} becomes {"id": "a", "items": [{"id": 1}]}.
json::Object& ConvertKeyUnderlineID(json::Object& o) { return Renamed(o, "_id", "id"); }
json::Array& ConvertKeyUnderlineID(json::Array& a) { return Renamed(a, "_id", "id"); }
json::Value& ConvertKeyUnderlineID(json::Value& v) { return Renamed(v, "_id", "id"); }

// The reverse direction, but not an exact inverse: an embedded {"id": 1} stored by a Raw insert
// reads back as "id", and SaveOne would then store it as "_id".
json::Object& ConvertKeyID(json::Object& o) { return Renamed(o, "id", "_id"); }
json::Array& ConvertKeyID(json::Array& a) { return Renamed(a, "id", "_id"); }
json::Value& ConvertKeyID(json::Value& v) { return Renamed(v, "id", "_id"); }

}  // namespace service::mongodb
