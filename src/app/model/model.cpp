/*
 * Reads and writes JSON documents in MongoDB through two layers, reporting failures as returned
 * error values. Where a DataModel method has a counterpart ending in Any, the short form only
 * forwards to it with kReportCollection; the Any form gets a handle from Collection() and calls a
 * free function, which calls the storage or query layer. Lists are filled in a local vector and
 * handed over only on success. CheckID and CheckName only look records up: Create and Update do
 * not call them, so a caller that needs unique ids or names runs them before writing.
 */
#include "app/model/model.h"

#include <utility>

#include "service/formatx/formatx.h"
#include "service/json/json.h"
#include "service/mongodb/mongodb.h"

namespace app::model {

namespace formatx = service::formatx;

namespace {

// An empty error stays empty, so callers can wrap any outcome without testing it first and a
// success still converts to false.
errors::Error Stacked(const errors::Error& err) { return err ? errors::WithStack(err) : errors::Error(); }

// Gives counts the same treatment as Stacked gives errors, and forces the number to 0 on failure
// so that no partial count from the lower layer gets out.
errors::Result<int64_t> CountResult(errors::Result<int64_t> r) {
  if (r.err) return {0, errors::WithStack(r.err)};
  return r;
}

// A value as it appears in a message: a text as it is, anything else in its
// JSON form.
std::string MessageText(const json::Value& v) {
  // A text is returned without the quotes its JSON form would have: the name Daily shows as Daily,
  // while the number 42 goes through Marshal and shows as 42.
  if (v.IsString()) return v.AsString();
  auto text = json::Marshal(v);
  // If the value cannot be written as JSON, the name of its kind stands in, so building a conflict
  // message never fails itself.
  return text.err ? std::string(v.KindName()) : text.value;
}

}  // namespace

// The keys are spelled out here separately from EventHandlerMongo::Fields, so a field added to the
// record has to be added in both places to appear in this form. The identifier is the one key that
// differs: "_id" there, "id" here.
json::Value ToJSON(const EventHandlerMongo& handler) {
  json::Object o{{"id", handler.ID},
                 {"handlerName", handler.HandlerName},
                 {"event", handler.Event},
                 {"settings", handler.Settings},
                 {"type", handler.Type}};
  o.SetRecord(true);
  return json::Value(std::move(o));
}

// ---- plain functions -------------------------------------------------------

errors::Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& coll,
                                     std::vector<json::Value>& out, const json::Array& pipeline) {
  if (auto err = mongodb::FindPipeline(ctx, coll, out, pipeline)) return {0, errors::WithStack(err)};
  return {static_cast<int64_t>(out.size()), {}};
}

errors::Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& coll, const json::Array& pipeline) {
  return CountResult(mongodb::FindCount(ctx, coll, pipeline));
}

errors::Result<int64_t> Query(const Context& ctx, const mongodb::Collection& coll, std::vector<json::Value>& out,
                              json::Object& query) {
  // The count is whatever the query translation returns and is not derived from the length of
  // `out`, unlike in FindPipeline above.
  return CountResult(formatx::FindFilterOld(ctx, coll, out, query));
}

errors::Result<int64_t> QueryLimit(const Context& ctx, const mongodb::Collection& coll,
                                   std::vector<json::Value>& out, json::Object& query) {
  return CountResult(formatx::FindFilterLimitOld(ctx, coll, out, query));
}

errors::Error Get(const Context& ctx, const mongodb::Collection& coll, const std::string& id, json::Value& out) {
  return Stacked(mongodb::FindByID(ctx, coll, out, id));
}

errors::Error Create(const Context& ctx, const mongodb::Collection& coll, json::Value& doc) {
  // An "_id" the caller already set is not overwritten here. For {"name": "x"} a new one is
  // generated and kept; for {"id": "a1"} one is generated too, but the conversion below replaces
  // it with "a1". A value that is not an object skips this step and goes on to the lower layer as
  // it is.
  if (doc.IsObject() && !doc.AsObject().Contains("_id")) {
    doc.AsObject().Set("_id", json::Value(json::ObjectId::Generate().Hex()));
  }
  // The stored form, in the caller's document: a given "id" replaces the
  // generated "_id" (SaveOne's own conversion then finds nothing to do).
  mongodb::ConvertKeyID(doc);
  return Stacked(mongodb::SaveOne(ctx, coll, doc).err);
}

errors::Error Update(const Context& ctx, const mongodb::Collection& coll, const std::string& id,
                     const json::Value& fields) {
  // Only the error of the storage result is passed on; whatever else the result holds about the
  // write does not reach the caller. The other write functions here do the same.
  return Stacked(mongodb::UpdateByID(ctx, coll, id, fields).err);
}

errors::Error UpdateAll(const Context& ctx, const mongodb::Collection& coll, const json::Value& fields) {
  return Stacked(mongodb::UpdateAll(ctx, coll, fields).err);
}

errors::Error Replace(const Context& ctx, const mongodb::Collection& coll, const std::string& id,
                      const json::Value& doc) {
  return Stacked(mongodb::ReplaceByID(ctx, coll, id, doc).err);
}

errors::Error Delete(const Context& ctx, const mongodb::Collection& coll, const std::string& id) {
  return Stacked(mongodb::DeleteByID(ctx, coll, id).err);
}

errors::Error DeleteMany(const Context& ctx, const mongodb::Collection& coll, const json::Value& filter) {
  return Stacked(mongodb::DeleteMany(ctx, coll, filter).err);
}

errors::Error UpdateMany(const Context& ctx, const mongodb::Collection& coll, const json::Value& condition,
                         const json::Value& update) {
  return Stacked(mongodb::UpdateMany(ctx, coll, condition, update).err);
}

errors::Error UpdateManyWithOption(const Context& ctx, const mongodb::Collection& coll, const json::Value& condition,
                                   const json::Value& update, const mongodb::UpdateOptions& options) {
  return Stacked(mongodb::UpdateManyWithOption(ctx, coll, condition, update, options).err);
}

// ---- the data-model object ---------------------------------------------------

mongodb::Collection DataModel::Collection(const std::string& dbName, const std::string& tableName) const {
  return mongodb::GetCollection(DB, dbName, tableName);
}

namespace {

// Runs `call` on a fresh vector and turns its outcome into a ListResult. `call` is invoked before
// ListOf returns, so the lambdas passed in may capture the caller's locals by reference.
template <class F>
ListResult<json::Value> ListOf(F&& call) {
  ListResult<json::Value> res;
  std::vector<json::Value> list;
  auto r = call(list);
  if (r.err) {
    // `list` in the result stays unset here, which lets a caller tell a failed query from one that
    // matched nothing: the latter yields an empty vector that is present. Documents read before
    // the failure are dropped.
    res.err = r.err;
    return res;
  }
  res.count = r.value;
  res.list = std::move(list);
  return res;
}

}  // namespace

ListResult<json::Value> DataModel::Query(const Context& ctx, const std::string& dbName, json::Object& query) const {
  return QueryAny(ctx, dbName, kReportCollection, query);
}

ListResult<json::Value> DataModel::QueryAny(const Context& ctx, const std::string& dbName,
                                           const std::string& tableName, json::Object& query) const {
  auto coll = Collection(dbName, tableName);
  // The `model::` prefix is needed: inside the class the plain name Query finds the member
  // functions, which hide the free function of the same name. The same holds for the other
  // prefixed calls below.
  return ListOf([&](std::vector<json::Value>& list) { return model::Query(ctx, coll, list, query); });
}

ListResult<json::Value> DataModel::QueryLimit(const Context& ctx, const std::string& dbName,
                                             json::Object& query) const {
  return QueryLimitAny(ctx, dbName, kReportCollection, query);
}

ListResult<json::Value> DataModel::QueryLimitAny(const Context& ctx, const std::string& dbName,
                                                const std::string& tableName, json::Object& query) const {
  auto coll = Collection(dbName, tableName);
  return ListOf([&](std::vector<json::Value>& list) { return model::QueryLimit(ctx, coll, list, query); });
}

errors::Result<json::Value> DataModel::Get(const Context& ctx, const std::string& dbName,
                                          const std::string& id) const {
  return GetAny(ctx, dbName, kReportCollection, id);
}

errors::Result<json::Value> DataModel::GetAny(const Context& ctx, const std::string& dbName,
                                             const std::string& tableName, const std::string& id) const {
  // The lookup fills a local document, which is returned only on success; on an error the caller
  // gets a default Value and never a half-filled one.
  json::Value doc{json::Object{}};
  if (auto err = model::Get(ctx, Collection(dbName, tableName), id, doc)) return {json::Value(), err};
  return {std::move(doc), {}};
}

errors::Error DataModel::Create(const Context& ctx, const std::string& dbName, json::Value& doc) const {
  return CreateAny(ctx, dbName, kReportCollection, doc);
}

errors::Error DataModel::CreateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                  json::Value& doc) const {
  // `doc` is passed by reference all the way down, so after the call the caller's document carries
  // its identifier under "_id", whether it was given or generated.
  return Stacked(model::Create(ctx, Collection(dbName, tableName), doc));
}

errors::Error DataModel::Update(const Context& ctx, const std::string& dbName, const std::string& id,
                               const json::Value& doc) const {
  return UpdateAny(ctx, dbName, kReportCollection, id, doc);
}

errors::Error DataModel::UpdateAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                  const std::string& id, const json::Value& doc) const {
  return Stacked(model::Update(ctx, Collection(dbName, tableName), id, doc));
}

errors::Error DataModel::UpdateAllAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                     const json::Value& doc) const {
  // Takes neither an identifier nor a condition, and there is no short form that falls back to
  // "report": the collection must be named.
  return Stacked(model::UpdateAll(ctx, Collection(dbName, tableName), doc));
}

ListResult<json::Value> DataModel::FindPipeline(const Context& ctx, const std::string& dbName,
                                               const json::Array& pipeline) const {
  return FindPipelineAny(ctx, dbName, kReportCollection, pipeline);
}

ListResult<json::Value> DataModel::FindPipelineAny(const Context& ctx, const std::string& dbName,
                                                  const std::string& tableName, const json::Array& pipeline) const {
  auto coll = Collection(dbName, tableName);
  return ListOf([&](std::vector<json::Value>& list) { return model::FindPipeline(ctx, coll, list, pipeline); });
}

// Repeats the steps of ListOf because that helper is fixed to json::Value lists, while this one
// decodes into typed records.
ListResult<EventHandlerMongo> DataModel::FindPipelineHandler(const Context& ctx, const std::string& dbName,
                                                            const std::string& tableName,
                                                            const json::Array& pipeline) const {
  ListResult<EventHandlerMongo> res;
  std::vector<EventHandlerMongo> list;
  auto r = FindPipelineStruct(ctx, Collection(dbName, tableName), list, pipeline);
  if (r.err) {
    res.err = r.err;
    return res;
  }
  // FindPipelineStruct reports 0 on success as well, so `count` is 0 however many records were
  // decoded. Take the number from the size of `list`.
  res.count = r.value;
  res.list = std::move(list);
  return res;
}

errors::Result<int64_t> DataModel::FindCount(const Context& ctx, const mongodb::Collection& coll,
                                            const json::Array& pipeline) const {
  // Takes a ready collection handle instead of names, so the caller chooses the database and
  // collection itself; the DB member plays no part in this call.
  return CountResult(model::FindCount(ctx, coll, pipeline));
}

errors::Error DataModel::Replace(const Context& ctx, const std::string& dbName, const std::string& id,
                                const json::Value& doc) const {
  return ReplaceAny(ctx, dbName, kReportCollection, id, doc);
}

errors::Error DataModel::ReplaceAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                   const std::string& id, const json::Value& doc) const {
  return Stacked(model::Replace(ctx, Collection(dbName, tableName), id, doc));
}

errors::Error DataModel::Delete(const Context& ctx, const std::string& dbName, const std::string& id) const {
  return DeleteAny(ctx, dbName, kReportCollection, id);
}

errors::Error DataModel::DeleteAny(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                  const std::string& id) const {
  return Stacked(model::Delete(ctx, Collection(dbName, tableName), id));
}

errors::Error DataModel::DeleteMany(const Context& ctx, const std::string& dbName,
                                   const json::Value& condition) const {
  // Works on "report" only. The condition is handed on without a check here, and in MongoDB an
  // empty filter matches every document.
  return Stacked(model::DeleteMany(ctx, Collection(dbName, kReportCollection), condition));
}

errors::Result<mongodb::InsertManyResult> DataModel::SaveManyWithoutConvert(const Context& ctx,
                                                                           const std::string& dbName,
                                                                           const std::string& tableName,
                                                                           const std::vector<json::Value>& docs) const {
  // The documents are copied into a new array, so the caller's vector is left untouched. The
  // result is returned directly, without the Stacked or CountResult step used elsewhere.
  return mongodb::InsertManyRaw(ctx, Collection(dbName, tableName), json::Array(docs.begin(), docs.end()));
}

errors::Error DataModel::UpdateMany(const Context& ctx, const std::string& dbName, const std::string& tableName,
                                   const json::Value& query, const json::Value& doc) const {
  // No second Stacked is needed, as the free function has already attached the call stack.
  return model::UpdateMany(ctx, Collection(dbName, tableName), query, doc);
}

errors::Error DataModel::UpdateManyWithOption(const Context& ctx, const std::string& dbName,
                                             const std::string& tableName, const json::Value& query,
                                             const json::Value& doc, const mongodb::UpdateOptions& options) const {
  return model::UpdateManyWithOption(ctx, Collection(dbName, tableName), query, doc, options);
}

namespace {

// Selects only the wording of the conflict message. The field looked up comes from `key`, so the
// two arguments have to be passed as a matching pair.
enum class CheckKind { kID, kName };

// Looks up a record of "report" whose `key` equals `value` and reports a
// conflict unless it is the record `id` being edited.
errors::Error CheckUnique(const Context& ctx, const mongodb::Collection& coll, const char* key,
                          const json::Value& value, const std::string& id, CheckKind kind) {
  // {"$eq": value}: the caller's value is only ever compared as a value; an
  // operator document given as a name (say {"$ne": null}) matches nothing
  // but a record holding that very document.
  json::Object query{{"filter", json::Object{{key, json::Object{{"$eq", value}}}}}};
  std::vector<json::Value> found;
  // For the name Daily the query is {"filter": {"name": {"$eq": "Daily"}}}. It is built anew on
  // each call because the translation takes it by non-const reference and may rewrite it.
  auto r = formatx::FindFilterOld(ctx, coll, found, query);
  if (r.err) return r.err;
  if (found.empty()) return {};
  const std::string shown = MessageText(value);
  // A record being created has no identifier to compare with, so any match is a conflict.
  if (id.empty()) {
    return kind == CheckKind::kName ? errors::Errorf("名称{}已被占用", shown) : errors::Errorf("编号{}已被占用", shown);
  }
  // Documents come back in application form, hence "id" and not "_id". The kind is tested before
  // AsString so that an identifier of another type gives an error message instead of being read as
  // text.
  const json::Value* foundID = found.front().Find("id");
  if (!foundID || !foundID->IsString()) return errors::Plain("查询到相关钉钉.id格式类型不正确");
  // While editing "a1", finding "a1" is the record meeting its own value and passes; finding "b2"
  // means the value belongs to another record.
  if (foundID->AsString() != id) {
    return kind == CheckKind::kName ? errors::Errorf("钉钉名称{}已被占用", shown)
                                    : errors::Errorf("编号{}已被占用", shown);
  }
  return {};
}

}  // namespace

errors::Error DataModel::CheckID(const Context& ctx, const std::string& dbName, const json::Value& doc,
                                const std::string& id) const {
  const json::Value* value = doc.Find("id");
  // A document that does not carry the field has nothing to compare, so it passes without a
  // database call. This lets an edit that leaves the identifier out go through; CheckName treats a
  // missing "name" the same way.
  if (!value) return {};
  return CheckUnique(ctx, Collection(dbName, kReportCollection), "id", *value, id, CheckKind::kID);
}

errors::Error DataModel::CheckName(const Context& ctx, const std::string& dbName, const json::Value& doc,
                                  const std::string& id) const {
  const json::Value* value = doc.Find("name");
  if (!value) return {};
  return CheckUnique(ctx, Collection(dbName, kReportCollection), "name", *value, id, CheckKind::kName);
}

}  // namespace app::model
