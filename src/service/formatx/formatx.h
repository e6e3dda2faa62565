// Query-document translation: the platform's list-query form ("filter",
// "sort", "skip", "limit", "project", "withCount", "withoutBody", grouping and
// join keys) turned into a MongoDB aggregation pipeline, run on one
// collection, with an optional total count.
//
//   FindFilterOld       joins listed in the filter's "$lookups" run before the
//                       filter's "$match" stages, sorting and paging.
//   FindFilterLimitOld  those joins run after sorting and paging, so only the
//                       page is joined; foreign-key joins of "queryLookupList"
//                       go before (or, with "sortFirst", after) the filter.
//
// Both change the query document in place (grouping keys removed, the
// filter's "$lookups" rewritten, empty conditions removed, keys inside
// conditions renamed, the sort's "id" renamed, the projection merged), so a
// query document serves one translation.
//
// The pipeline building is separate from running it: each translator has an
// overload that takes a PipelineRunner (the count and the find), which the
// collection overloads implement with mongodb::FindCount / FindPipeline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/json/record.h"
#include "service/json/value.h"
#include "service/mongodb/mongodb.h"

namespace service::formatx {

// Returned by RemoveEmptyOrNilArray in place of a condition document that
// holds an empty or null "$in": such a condition can match nothing.
inline constexpr const char* kDropMarker = "dropBadValueEmptyArray";

// The typed form of a query document. Every field is left out of the written
// form when empty.
struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int64_t> Sort;
  json::Object Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  json::Object Project;
  json::Object GroupFields;
  json::Object GroupBy;
  std::optional<bool> HasForeignKey;
  json::Array QueryLookupList;
  std::optional<bool> SortFirst;
  std::optional<std::vector<json::Object>> Pipeline;

  template <class V>
  void Fields(V& v) {
    v("limit", Limit, json::OmitEmpty);
    v("skip", Skip, json::OmitEmpty);
    v("sort", Sort, json::OmitEmpty);
    v("filter", Filter, json::OmitEmpty);
    v("withCount", WithCount, json::OmitEmpty);
    v("withoutBody", WithoutBody, json::OmitEmpty);
    v("project", Project, json::OmitEmpty);
    v("groupFields", GroupFields, json::OmitEmpty);
    v("groupBy", GroupBy, json::OmitEmpty);
    v("hasForeignKey", HasForeignKey, json::OmitEmpty);
    v("queryLookupList", QueryLookupList, json::OmitEmpty);
    v("sortFirst", SortFirst, json::OmitEmpty);
    v("pipeline", Pipeline, json::OmitEmpty);
  }
};

// Runs what a translation produced. Count receives the stages built so far
// (a copy; the counting stage {"$count": "count"} is the runner's to add);
// Find receives the complete pipeline and fills the result list.
class PipelineRunner {
 public:
  virtual ~PipelineRunner() = default;
  virtual errors::Result<int64_t> Count(const Context& ctx, const json::Array& stages) = 0;
  virtual errors::Error Find(const Context& ctx, std::vector<json::Value>& out, const json::Array& pipeline) = 0;
};

// The count is 0 unless "withCount" or "withoutBody" is true; with
// "withoutBody" true only the count runs and `out` is left as it was. On
// failure the count is 0.
errors::Result<int64_t> FindFilterOld(const Context& ctx, PipelineRunner& runner, std::vector<json::Value>& out,
                                      json::Object& query);
errors::Result<int64_t> FindFilterLimitOld(const Context& ctx, PipelineRunner& runner, std::vector<json::Value>& out,
                                           json::Object& query);

// The same, run on a collection: counts through mongodb::FindCount, runs
// through mongodb::FindPipeline (documents come back in application form,
// identifiers under "id"). Their errors are returned unchanged.
errors::Result<int64_t> FindFilterOld(const Context& ctx, const mongodb::Collection& coll,
                                      std::vector<json::Value>& out, json::Object& query);
errors::Result<int64_t> FindFilterLimitOld(const Context& ctx, const mongodb::Collection& coll,
                                           std::vector<json::Value>& out, json::Object& query);

// Normalises a filter condition:
//  - a document: a key "$in" holding null or an empty array makes the whole
//    document come back as the drop marker kDropMarker; every other value is
//    normalised recursively; a value that comes back as the drop marker, or
//    as an empty array under a "$" key, is removed; keys are renamed ("id" ->
//    "_id", "<x>Id" -> "<x>._id"). The document is changed in place and
//    returned.
//  - an array: every element is normalised in place; the result is a new
//    array without the elements that came back as empty documents.
//  - any other value is returned unchanged.
json::Value RemoveEmptyOrNilArray(json::Value& value);

// A copy with documents and arrays copied at every depth.
json::Value DeepCopy(const json::Value& value);

}  // namespace service::formatx
