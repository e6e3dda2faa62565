// Evaluations per second of template texts, naive mode against service mode,
// side by side, with 4 threads (one engine per thread, as in the job worker),
// followed by the service/naive ratio per text (single-thread figures are
// printed as well, for reference).
//
//   flow_bench [--benchmark_min_time=2] [google benchmark flags]
//
// Targets: plain text >= 1000x faster than naive, library templates >= 10x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "no_records.h"
#include "service/flow/templater.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace flow = service::flow;
namespace json = service::json;

namespace {

constexpr int kThreads = 4;

struct Text {
  const char* label;
  const char* script;
  json::Value want;
};

const std::vector<Text>& Texts() {
  static const std::vector<Text> texts = {
      {"plain", "设备告警 温度 30 度 请及时处理", json::Value()},
      {"5+1", "5+1", json::Value(int64_t{6})},
      {"moment", "moment().add(1, 'days').format('YYYY-MM-DD HH:mm')", json::Value()},
      {"lodash", "_.sum(_.map([1, 2, 3], function (x) { return x * 2; }))", json::Value(int64_t{12})},
      // Texts that may leave state behind (moment's global locale, Lodash's
      // id counter) run in a fresh global with the libraries loaded there.
      {"moment-fresh", "moment.locale('en') && moment().add(1, 'days').format('YYYY-MM-DD HH:mm')", json::Value()},
      {"lodash-fresh", "_.uniqueId() + _.sum([1, 2, 3])", json::Value("16")},
  };
  return texts;
}

const char* kVariables = R"({"#project": "p1", "dev": "1号泵", "t": 30, "time": "2024-05-01 08:00:00",
  "owner": "u1", "dep": "d7"})";

const char* kConfig = R"({
  "title": "设备告警 ${dev}",
  "content": "### ${dev} 温度 ${t} 度\n时间: ${time}\n请及时处理",
  "users": ["${owner}", "u2"],
  "query": {"filter": {"department": "${dep}", "createTime": {"$gte": "今天"}}, "limit": 20}
})";

using flowbench::NoRecords;

// The benchmark thread's Templater in `mode` (one per thread, as in the job
// worker), with its engine made before timing starts.
flow::Templater& ThreadTemplater(flow::ScriptMode mode) {
  static NoRecords records;
  thread_local std::unique_ptr<flow::Templater> templater;
  thread_local flow::ScriptMode made_for = flow::ScriptMode::Service;
  if (!templater || made_for != mode) {
    templater.reset();  // one engine per thread: the old one goes first
    templater = std::make_unique<flow::Templater>(records, flow::ScriptLimits{}, mode);
    made_for = mode;
    (void)templater->ResolveText(service::Context::Background(), "0", "{}");
  }
  return *templater;
}

// Evaluations as the templater runs them (the text has no placeholder).
class Outcome : public flow::ScriptObserver {
 public:
  void OnEvaluation(const flow::ScriptEvaluation& e) override { error = e.error; }
  std::string error;
};

void BM_Evaluate(benchmark::State& state, const Text* text, flow::ScriptMode mode) {
  flow::Templater& templater = ThreadTemplater(mode);
  const service::Context ctx = service::Context::Background();
  const std::string script = text->script;
  Outcome outcome;
  for (auto _ : state) {
    auto r = templater.ResolveText(ctx, script, "{}", &outcome);
    if (!text->want.IsNull() && r.value != text->want) {
      state.SkipWithError(("wrong result: " + outcome.error).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Plain words that differ every time: no compiled form to reuse.
void BM_EvaluateUnique(benchmark::State& state, flow::ScriptMode mode) {
  flow::Templater& templater = ThreadTemplater(mode);
  const service::Context ctx = service::Context::Background();
  std::string text = "设备告警 温度 30 度 请及时处理 " + std::to_string(state.thread_index()) + " ";
  int64_t n = 0;
  for (auto _ : state) {
    auto r = templater.ResolveText(ctx, text + std::to_string(n++), "{}");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Configuration(benchmark::State& state, flow::ScriptMode mode) {
  json::Value config;
  if (json::Unmarshal(kConfig, config)) {
    state.SkipWithError("bad configuration");
    return;
  }
  flow::Templater& templater = ThreadTemplater(mode);
  const service::Context ctx = service::Context::Background();
  for (auto _ : state) {
    json::Value copy = config;
    auto r = templater.Resolve(ctx, kVariables, copy);
    if (r.err || !r.value.Find("users") || r.value.Find("users")->AsArray().at(0) != json::Value("u1")) {
      state.SkipWithError("wrong result");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Keeps items/s per benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && !run.error_occurred) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

std::string Name(const char* mode, const std::string& label) { return std::string(mode) + "/" + label; }

flow::ScriptMode ModeOf(const char* mode) {
  return std::string(mode) == "naive" ? flow::ScriptMode::Naive : flow::ScriptMode::Service;
}

}  // namespace

int main(int argc, char** argv) {
  service::logger::SetLevel(static_cast<int>(service::logger::Level::Error));  // no per-text debug records
  std::vector<std::string> labels;
  for (const auto& text : Texts()) labels.push_back(text.label);
  for (const auto& text : Texts()) {
    for (const char* mode : {"naive", "service"}) {
      auto* b = benchmark::RegisterBenchmark(Name(mode, text.label).c_str(), BM_Evaluate, &text, ModeOf(mode));
      b->Threads(1)->Threads(kThreads)->UseRealTime();
    }
  }
  for (const char* mode : {"naive", "service"}) {
    auto* b = benchmark::RegisterBenchmark(Name(mode, "plain-unique").c_str(), BM_EvaluateUnique, ModeOf(mode));
    b->Threads(1)->Threads(kThreads)->UseRealTime();
  }
  labels.push_back("plain-unique");
  for (const char* mode : {"naive", "service"}) {
    auto* b = benchmark::RegisterBenchmark(Name(mode, "configuration").c_str(), BM_Configuration, ModeOf(mode));
    b->Threads(1)->Threads(kThreads)->UseRealTime();
  }
  labels.push_back("configuration");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nEvaluations per second with %d threads (a configuration counts as one):\n", kThreads);
  std::printf("%-15s %14s %14s %10s %8s\n", "text", "naive", "service", "ratio", "target");
  for (const auto& label : labels) {
    std::string suffix = "/real_time/threads:" + std::to_string(kThreads);
    auto naive = reporter.rates.find(Name("naive", label) + suffix);
    auto service = reporter.rates.find(Name("service", label) + suffix);
    if (naive == reporter.rates.end() || service == reporter.rates.end()) continue;
    double ratio = service->second / naive->second;
    double target = label == "plain" ? 1000 : (label == "moment" || label == "lodash") ? 10 : 0;
    // "moment" and "lodash" run in the engine's long-lived global, the
    // "-fresh" ones in a global of their own (see service/flow/script.h).
    // "plain" repeats one text (its compiled form is reused, as for a task's
    // texts from job to job); "plain-unique" never repeats.
    std::printf("%-15s %14.0f %14.0f %9.0fx %8s%s\n", label.c_str(), naive->second, service->second, ratio,
                target > 0 ? (std::to_string(static_cast<int>(target)) + "x").c_str() : "-",
                target > 0 && ratio < target ? "  (below target)" : "");
  }
  return 0;
}
