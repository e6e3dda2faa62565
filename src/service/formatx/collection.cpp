// The translators run on a MongoDB collection.
#include "service/formatx/formatx.h"

namespace service::formatx {

namespace {

// Binds one collection to the PipelineRunner interface, so the overloads that take a runner can
// count and fetch without naming a collection.
class CollectionRunner : public PipelineRunner {
 public:
  explicit CollectionRunner(const mongodb::Collection& coll) : coll_(coll) {}

  errors::Result<int64_t> Count(const Context& ctx, const json::Array& stages) override {
    return mongodb::FindCount(ctx, coll_, stages);
  }
  errors::Error Find(const Context& ctx, std::vector<json::Value>& out, const json::Array& pipeline) override {
    return mongodb::FindPipeline(ctx, coll_, out, pipeline);
  }

 private:
  // Borrowed, not owned: the collection must outlive the runner, which holds here because each
  // runner is a local of one call.
  const mongodb::Collection& coll_;
};

}  // namespace

errors::Result<int64_t> FindFilterOld(const Context& ctx, const mongodb::Collection& coll,
                                      std::vector<json::Value>& out, json::Object& query) {
  CollectionRunner runner(coll);
  // Passing the runner instead of `coll` selects the PipelineRunner overload, so this is no
  // recursion; `query` goes on by mutable reference, not as a copy.
  return FindFilterOld(ctx, runner, out, query);
}

errors::Result<int64_t> FindFilterLimitOld(const Context& ctx, const mongodb::Collection& coll,
                                           std::vector<json::Value>& out, json::Object& query) {
  CollectionRunner runner(coll);
  return FindFilterLimitOld(ctx, runner, out, query);
}

}  // namespace service::formatx
