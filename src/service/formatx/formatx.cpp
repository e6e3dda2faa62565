#include "service/formatx/formatx.h"

#include <string_view>
#include <utility>

namespace service::formatx {

namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::string_view kLookupsKey = "$lookups";
constexpr const char* kFilterFormat = "filter格式不正确";
constexpr const char* kLookupsFormat = "$lookups的值数据格式不正确";
constexpr const char* kWithoutBodyFormat = "withoutBody格式不正确";
constexpr const char* kWithCountFormat = "withCount格式不正确";

bool EndsWithId(std::string_view key) { return key.size() >= 2 && key.substr(key.size() - 2) == "Id"; }

// Renaming of keys inside a condition: "id" -> "_id", "<x>Id" -> "<x>._id"
// (a reference to an embedded document is looked up by that document's "_id").
std::string RenameConditionKey(const std::string& key) {
  if (key == "id") return "_id";
  if (EndsWithId(key)) return key.substr(0, key.size() - 2) + "._id";
  return key;
}

// Renaming of a top-level filter key for its "$match" stage. "requestId" and
// "value.bpmnProcessId" are plain fields of their own, not references.
std::string RenameFilterKey(const std::string& key, bool modelIdToModel) {
  if (key == "id") return "_id";
  if (modelIdToModel && key == "modelId") return "model";
  if (key == "requestId" || key == "value.bpmnProcessId") return key;
  if (EndsWithId(key)) return key.substr(0, key.size() - 2) + "._id";
  return key;
}

bool EmptyInValue(const Value& v) { return v.IsNull() || (v.IsArray() && v.AsArray().empty()); }

bool IsEmptyObject(const Value& v) { return v.IsObject() && v.AsObject().empty(); }

// Normalises `v` in place. Returns false when `v` is a document holding an
// empty or null "$in", which its holder drops. The signal is kept apart from
// the values themselves, so a condition that compares a field with the text
// of the drop marker is an ordinary condition and stays.
bool NormalizeInPlace(Value& v);

// An array: elements normalised, empty documents left out; an element that is
// dropped as a whole is replaced by the drop marker text.
Array NormalizeElements(Array& elements) {
  Array out;
  out.reserve(elements.size());
  for (Value& e : elements) {
    if (!NormalizeInPlace(e)) {
      out.emplace_back(kDropMarker);
      continue;
    }
    if (IsEmptyObject(e)) continue;
    out.push_back(e);
  }
  return out;
}

bool NormalizeInPlace(Value& v) {
  if (v.IsArray()) {
    Array normalized = NormalizeElements(v.AsArray());
    v = Value(std::move(normalized));
    return true;
  }
  if (!v.IsObject()) return true;
  Object& doc = v.AsObject();
  std::vector<Object::Member> old = std::move(doc.Members());
  doc.Members().clear();
  for (size_t i = 0; i < old.size(); ++i) {
    auto& [key, value] = old[i];
    if (key == "$in") {
      if (EmptyInValue(value)) {
        // The document is dropped by its holder; it keeps the changes made so far.
        for (size_t j = i; j < old.size(); ++j) doc.Set(std::move(old[j].first), std::move(old[j].second));
        return false;
      }
      doc.Set(std::move(key), std::move(value));
      continue;
    }
    if (!NormalizeInPlace(value)) continue;
    if (value.IsArray() && value.AsArray().empty() && !key.empty() && key[0] == '$') continue;
    doc.Set(RenameConditionKey(key), std::move(value));
  }
  return true;
}

Value Stage(const char* op, Value value) { return Value(Object{{op, std::move(value)}}); }

// Puts `key` first in `doc` with `value` (a "$group" document reads
// best with its "_id" first).
void SetFirst(Object& doc, const std::string& key, Value value) {
  doc.Erase(key);
  auto& members = doc.Members();
  members.insert(members.begin(), Object::Member{key, std::move(value)});
}

enum class Mode { kOld, kLimit };

// One translation of one query document.
class Translation {
 public:
  Translation(const Context& ctx, PipelineRunner& runner, json::Object& query, Mode mode)
      : ctx_(ctx), runner_(runner), query_(query), mode_(mode) {}

  errors::Result<int64_t> RunOld(std::vector<Value>& out) {
    if (auto err = PrepareGroup()) return Fail(err);
    if (auto err = LookupWalk()) return Fail(err);
    AppendFilterStages(stages_);
    AppendGroupStages();
    bool done = false;
    if (auto err = CountWithoutBody(done)) return Fail(err);
    if (done) return {count_, {}};
    if (auto err = CountWithCount()) return Fail(err);
    AppendPageStages();
    AppendProjection();
    return Run(out);
  }

  errors::Result<int64_t> RunLimit(std::vector<Value>& out) {
    if (auto err = PrepareGroup()) return Fail(err);
    AppendFilterAndForeignKeyStages();
    bool done = false;
    if (auto err = CountWithoutBody(done)) return Fail(err);
    if (done) return {count_, {}};
    if (auto err = DetectGrouping()) return Fail(err);
    AppendGroupStages();
    if (auto err = CountWithCount()) return Fail(err);
    AppendPageStages();
    if (auto err = LookupWalk()) return Fail(err);
    AppendProjection();
    return Run(out);
  }

 private:
  static errors::Result<int64_t> Fail(errors::Error err) { return {0, std::move(err)}; }

  // The filter document, or nullptr when the query has none. Looked up anew
  // each time: changing the query may move its members.
  Object* Filter() {
    Value* f = query_.Find("filter");
    return f && f->IsObject() ? &f->AsObject() : nullptr;
  }

  // The filter's "$lookups" list; nullptr when absent. Fails when it is not
  // an array of documents.
  errors::Error Lookups(Array*& list) {
    list = nullptr;
    Object* filter = Filter();
    if (!filter) return {};
    Value* lookups = filter->Find(kLookupsKey);
    if (!lookups) return {};
    if (!lookups->IsArray()) return errors::New(kLookupsFormat);
    // Every entry is a join, a projection or the grouping, so a document; an
    // entry of any other kind is refused like a "$lookups" of the wrong kind.
    for (const Value& e : lookups->AsArray()) {
      if (!e.IsObject()) return errors::New(kLookupsFormat);
    }
    list = &lookups->AsArray();
    return {};
  }

  // Grouping keys -> a "$group" entry in the filter's "$lookups".
  errors::Error PrepareGroup() {
    Value* filterValue = query_.Find("filter");
    if (!filterValue) return {};
    if (!filterValue->IsObject()) return errors::New(kFilterFormat);

    Object group;
    bool fieldsGiven = false;
    if (Value* fields = query_.Find("groupFields"); fields && fields->IsObject()) {
      fieldsGiven = true;
      for (const auto& member : fields->AsObject()) projectMap_.Set(member.first, 1);
      group = std::move(fields->AsObject());
      query_.Erase("groupFields");
    }
    if (Value* by = query_.Find("groupBy"); by && by->IsObject()) {
      SetFirst(group, "_id", std::move(*by));
      query_.Set("group", Value(std::move(group)));
      query_.Erase("groupBy");
    } else if (fieldsGiven) {
      SetFirst(group, "_id", Value());
      query_.Set("group", Value(std::move(group)));
      query_.Erase("groupBy");
    }

    Value* given = query_.Find("group");
    if (!given || !given->IsObject()) return {};
    Object groupDoc = std::move(given->AsObject());
    groupDoc.Erase("id");
    query_.Erase("group");

    Object& filter = *Filter();
    Array rewritten;
    Value* lookups = filter.Find(kLookupsKey);
    if (lookups && lookups->IsArray()) {
      Array& list = lookups->AsArray();
      if (!list.empty()) {
        Value& first = list.front();
        if (!first.IsObject()) return errors::New(kLookupsFormat);
        Value* project = first.Find("$project");
        if (project && project->IsObject()) {
          for (const auto& [field, v] : projectMap_) project->AsObject().Set(field, v);
          rewritten.push_back(first);
        } else if (!first.Find("$group")) {
          // A first entry that is not a projection is kept, before the new
          // grouping: it is a join the caller asked for, and in list order it
          // comes first. A "$group" entry there is replaced by the new one.
          rewritten.push_back(first);
        }
        rewritten.push_back(Stage("$group", Value(std::move(groupDoc))));
        for (size_t i = 1; i < list.size(); ++i) rewritten.push_back(list[i]);
      } else {
        rewritten.push_back(Stage("$group", Value(std::move(groupDoc))));
      }
    } else {
      rewritten.push_back(Stage("$project", Value(projectMap_)));
      rewritten.push_back(Stage("$group", Value(std::move(groupDoc))));
    }
    filter.Set(std::string(kLookupsKey), Value(std::move(rewritten)));
    return {};
  }

  // FindFilterOld: joins up to the "$group" entry (which puts grouping in
  // effect). FindFilterLimitOld: every join, after the page. A "$project"
  // entry becomes the working projection.
  errors::Error LookupWalk() {
    Array* list = nullptr;
    if (auto err = Lookups(list)) return err;
    if (!list) return {};
    for (const Value& entry : *list) {
      if (entry.Find("$group")) {
        if (mode_ == Mode::kOld) {
          grouping_ = true;
          break;
        }
        continue;
      }
      if (const Value* project = entry.Find("$project")) {
        if (!project->IsObject()) return errors::Errorf("{}的关联查询时内部project格式错误，不是bson.M", kLookupsKey);
        projectMap_ = project->AsObject();
        continue;
      }
      stages_.push_back(Stage("$lookup", entry));
    }
    return {};
  }

  // FindFilterLimitOld: grouping is in effect when an entry holds "$group".
  errors::Error DetectGrouping() {
    Array* list = nullptr;
    if (auto err = Lookups(list)) return err;
    if (!list) return {};
    for (const Value& entry : *list) {
      if (entry.Find("$group")) grouping_ = true;
    }
    return {};
  }

  // One stage per filter key, walked in document order: the order of the
  // "$match" stages (and of a "$lookup" given under the filter's own
  // "$lookup" key) is the order in which the caller wrote the filter.
  void AppendFilterStages(Array& stages) {
    Object* filter = Filter();
    if (!filter) return;
    bool modelIdToModel = mode_ == Mode::kOld && grouping_;
    auto& members = filter->Members();
    for (size_t i = 0; i < members.size();) {
      const std::string& key = members[i].first;
      Value& value = members[i].second;
      if (key == "$lookup") {
        stages.push_back(Stage("$lookup", value));
        ++i;
        continue;
      }
      if (key == kLookupsKey) {
        ++i;
        continue;
      }
      if (IsEmptyObject(value)) {
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      std::string matchKey = RenameFilterKey(key, modelIdToModel);
      Value normalized = RemoveEmptyOrNilArray(value);
      bool logical = key == "$or" || key == "$and" || key == "$nor";
      ++i;
      if (logical && normalized.IsArray() && normalized.AsArray().empty()) continue;
      stages.push_back(Stage("$match", Value(Object{{std::move(matchKey), std::move(normalized)}})));
    }
  }

  void AppendFilterAndForeignKeyStages() {
    Value* has = query_.Find("hasForeignKey");
    if (!has || !has->IsBool() || !has->AsBool()) {
      AppendFilterStages(stages_);
      return;
    }
    Array joins;
    if (Value* list = query_.Find("queryLookupList"); list && list->IsArray()) {
      for (const Value& entry : list->AsArray()) joins.push_back(Stage("$lookup", entry));
    }
    Value* sortFirst = query_.Find("sortFirst");
    bool filterFirst = sortFirst && sortFirst->IsBool() && sortFirst->AsBool();
    if (!filterFirst) stages_.insert(stages_.end(), joins.begin(), joins.end());
    AppendFilterStages(stages_);
    if (filterFirst) stages_.insert(stages_.end(), joins.begin(), joins.end());
  }

  // The "$group" entry as a "$group" stage, every entry after it as a join.
  void AppendGroupStages() {
    if (!grouping_) return;
    Array* list = nullptr;
    if (Lookups(list) || !list) return;  // checked by the walk / detection already
    bool passed = false;
    for (const Value& entry : *list) {
      if (passed) {
        stages_.push_back(Stage("$lookup", entry));
      } else if (const Value* group = entry.Find("$group")) {
        stages_.push_back(Stage("$group", *group));
        passed = true;
      }
    }
  }

  errors::Error Count() {
    Value copy = DeepCopy(Value(stages_));
    auto counted = runner_.Count(ctx_, copy.AsArray());
    if (counted.err) return counted.err;
    count_ = counted.value;
    return {};
  }

  errors::Error CountWithoutBody(bool& done) {
    Value* v = query_.Find("withoutBody");
    if (!v) return {};
    if (!v->IsBool()) return errors::New(kWithoutBodyFormat);
    if (!v->AsBool()) return {};
    done = true;
    return Count();
  }

  errors::Error CountWithCount() {
    Value* v = query_.Find("withCount");
    if (!v) return {};
    if (!v->IsBool()) return errors::New(kWithCountFormat);
    if (!v->AsBool()) return {};
    return Count();
  }

  void AppendPageStages() {
    if (Value* sort = query_.Find("sort")) {
      if (sort->IsObject() && !sort->AsObject().empty()) {
        if (sort->AsObject().Contains("id")) sort->AsObject().Rename("id", "_id");
        stages_.push_back(Stage("$sort", *sort));
      }
    } else {
      stages_.push_back(Stage("$sort", Value(Object{{"_id", 1}})));
    }
    if (Value* skip = query_.Find("skip")) stages_.push_back(Stage("$skip", *skip));
    if (Value* limit = query_.Find("limit")) stages_.push_back(Stage("$limit", *limit));
  }

  void AppendProjection() {
    if (Value* project = query_.Find("project")) {
      if (project->IsObject()) {
        for (const auto& [field, v] : projectMap_) project->AsObject().Set(field, v);
      }
      stages_.push_back(Stage("$project", *project));
    } else if (!projectMap_.empty()) {
      stages_.push_back(Stage("$project", Value(projectMap_)));
    }
  }

  errors::Result<int64_t> Run(std::vector<Value>& out) {
    if (auto err = runner_.Find(ctx_, out, stages_)) return Fail(err);
    return {count_, {}};
  }

  const Context& ctx_;
  PipelineRunner& runner_;
  Object& query_;
  Mode mode_;
  Object projectMap_;
  Array stages_;
  bool grouping_ = false;
  int64_t count_ = 0;
};

}  // namespace

Value RemoveEmptyOrNilArray(Value& value) {
  if (value.IsArray()) return Value(NormalizeElements(value.AsArray()));
  if (value.IsObject()) {
    if (!NormalizeInPlace(value)) return Value(kDropMarker);
    return value;
  }
  return value;
}

Value DeepCopy(const Value& value) {
  if (value.IsObject()) {
    Object copy;
    copy.SetRecord(value.AsObject().IsRecord());
    for (const auto& [key, v] : value.AsObject()) copy.Set(key, DeepCopy(v));
    return Value(std::move(copy));
  }
  if (value.IsArray()) {
    Array copy;
    copy.reserve(value.AsArray().size());
    for (const Value& v : value.AsArray()) copy.push_back(DeepCopy(v));
    return Value(std::move(copy));
  }
  return value;
}

errors::Result<int64_t> FindFilterOld(const Context& ctx, PipelineRunner& runner, std::vector<Value>& out,
                                      json::Object& query) {
  return Translation(ctx, runner, query, Mode::kOld).RunOld(out);
}

errors::Result<int64_t> FindFilterLimitOld(const Context& ctx, PipelineRunner& runner, std::vector<Value>& out,
                                           json::Object& query) {
  return Translation(ctx, runner, query, Mode::kLimit).RunLimit(out);
}

}  // namespace service::formatx
