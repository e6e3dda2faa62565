// What a preview costs beside the templating of one job: the same typical
// task (users mode, placeholders, a moment and a Lodash script), resolved by
// a Templater alone, and previewed in full (job reading, templating with the
// evaluations recorded, recipients from the in-memory peers, the JSON
// document). Measured, not asserted.
#include <benchmark/benchmark.h>

#include "app/preview/offline.h"
#include "app/preview/preview.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace {

namespace json = service::json;
namespace flow = service::flow;
namespace preview = app::preview;

const char* const kConfig =
    R"~({"title":"设备 ${device} 告警","content":"温度 ${temperature} 度\\n请处理",)~"
    R"~("sendTo":"moment().format('YYYY') + ':' + _.join(${list}, ',')",)~"
    R"~("users":[{"id":"u1","name":"张三"},{"id":"u2","name":"李四"}]})~";
const char* const kVariables = R"({"#project":"p1","device":"锅炉-1","temperature":97.5,"list":[1,2,3]})";
const char* const kRecords = R"({"users":[{"id":"u1","dduserid":"d1"},{"id":"u2","dduserid":"d2"}],
  "settings":{"dingtalk":{"agentid":"1","appKey":"k","appSecret":"s"}}})";

void BM_JobTemplating(benchmark::State& state) {
  auto peers = preview::OfflinePeers::Parse(kRecords);
  json::Value config;
  if (peers.err || json::Unmarshal(kConfig, config)) {
    state.SkipWithError("bad input");
    return;
  }
  flow::Templater templater(*peers.value, flow::ScriptLimits{});
  const auto ctx = service::Context::Background();
  for (auto _ : state) {
    json::Value copy = config;
    auto r = templater.Resolve(ctx, kVariables, copy);
    if (r.err) {
      state.SkipWithError(r.err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Preview(benchmark::State& state) {
  auto peers = preview::OfflinePeers::Parse(kRecords);
  if (peers.err) {
    state.SkipWithError(peers.err.Text().c_str());
    return;
  }
  preview::Input in;
  in.header = kConfig;
  in.variables = kVariables;
  flow::Templater templater(*peers.value, flow::ScriptLimits{});
  const auto ctx = service::Context::Background();
  for (auto _ : state) {
    auto job = preview::JobFromInput(in);
    auto p = preview::Run(ctx, job.value, templater, *peers.value, *peers.value);
    if (p.ExitStatus() != preview::kResolved || !p.notification || p.notification->dingtalk_ids.size() != 2) {
      state.SkipWithError(("unexpected preview: " + p.error).c_str());
      break;
    }
    auto doc = json::Marshal(preview::ToJSON(p));
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JobTemplating)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Preview)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  service::logger::SetLevel(static_cast<int>(service::logger::Level::Error));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
