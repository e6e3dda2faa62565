// JSON codec throughput on the texts the service handles per job: process
// variables, a task configuration and a user-service answer.
#include <benchmark/benchmark.h>

#include <string>

#include "service/json/json.h"

namespace json = service::json;

namespace {

// The count field is 2^53 + 1, which a double would round to 9007199254740992, so the text
// includes an integer that needs all 64-bit precision.
std::string Variables() {
  std::string s = R"({"#project":"p1","count":9007199254740993,"rate":1.5,"dev":{"id":"5f1","_tableName":"node"},)";
  s += R"("alarm":{"level":"high","value":38.5,"tags":["a","b","c"]},"users":[)";
  // The comma goes before every entry but the first: i = 0 adds the bare object for u0, i = 1 adds
  // a comma and u1, up to u19.
  for (int i = 0; i < 20; ++i) s += (i ? "," : "") + std::string(R"({"id":"u)") + std::to_string(i) + R"(","name":"用户"})";
  return s + "]}";
}

std::string Config() {
  return R"({"title":"设备告警 ${dev.name}","content":"温度 ${alarm.value} 度\n时间 ${#$time}","selectType":"范围筛选",)"
         R"("query":{"filter":{"@#$or":[{"createTime":"今天"},{"name":"a<b>&c"}]}},"users":[{"id":"u1","name":"n"}]})";
}

void BM_Unmarshal(benchmark::State& state, std::string text) {
  for (auto _ : state) {
    // A new Value per iteration, so building and freeing the tree are timed too.
    json::Value v;
    auto err = json::Unmarshal(text, v);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Marshal(benchmark::State& state, std::string text) {
  json::Value v;
  if (json::Unmarshal(text, v)) state.SkipWithError("bad fixture");
  for (auto _ : state) {
    auto r = json::Marshal(v);
    benchmark::DoNotOptimize(r);
  }
  // Counts the size of the input text, not of Marshal's output, so the rate can be set beside
  // BM_Unmarshal's for the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_Unmarshal, variables, Variables());
BENCHMARK_CAPTURE(BM_Unmarshal, config, Config());
BENCHMARK_CAPTURE(BM_Marshal, variables, Variables());
BENCHMARK_CAPTURE(BM_Marshal, config, Config());

}  // namespace
