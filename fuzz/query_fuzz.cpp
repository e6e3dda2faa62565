// Query-document translation over a pipeline runner that needs no database:
// any JSON value as the query document of FindFilterOld and FindFilterLimitOld
// (each on its own copy: a translation changes its query), and as the
// condition given to RemoveEmptyOrNilArray.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "service/formatx/formatx.h"
#include "service/json/json.h"

// A broken property: trap at once (SpiderMonkey's library exports its own
// abort(), which would report the stop as a null write inside that library).
[[noreturn]] inline void Fail() { __builtin_trap(); }

namespace {

namespace formatx = service::formatx;
namespace json = service::json;

// Records what it was asked to run; answers with one document and a count.
class RecordingRunner : public formatx::PipelineRunner {
 public:
  service::errors::Result<int64_t> Count(const service::Context& /*ctx*/, const json::Array& stages) override {
    Check(stages);
    return {static_cast<int64_t>(stages.size()), {}};
  }
  service::errors::Error Find(const service::Context& /*ctx*/, std::vector<json::Value>& out,
                              const json::Array& pipeline) override {
    Check(pipeline);
    out.push_back(json::Value(json::Object{{"id", json::Value("x")}}));
    return {};
  }

 private:
  // A pipeline is a list of single-stage documents the codec can write.
  static void Check(const json::Array& stages) {
    for (const auto& stage : stages) {
      if (!stage.IsObject()) Fail();
    }
    (void)json::Marshal(json::Value(stages));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::Value input;
  if (json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), input)) return 0;

  // DeepCopy makes an equal value that shares nothing with the original.
  json::Value copy = formatx::DeepCopy(input);
  if (!(copy == input)) Fail();

  json::Value condition = formatx::DeepCopy(input);
  json::Value normalized = formatx::RemoveEmptyOrNilArray(condition);
  (void)json::Marshal(normalized);

  if (!input.IsObject()) return 0;
  auto ctx = service::Context::Background();
  RecordingRunner runner;
  for (int mode = 0; mode < 2; ++mode) {
    json::Value query = formatx::DeepCopy(input);
    std::vector<json::Value> out;
    auto r = mode == 0 ? formatx::FindFilterOld(ctx, runner, out, query.AsObject())
                       : formatx::FindFilterLimitOld(ctx, runner, out, query.AsObject());
    if (r.err && r.value != 0) Fail();  // on failure the count is 0
  }
  return 0;
}
