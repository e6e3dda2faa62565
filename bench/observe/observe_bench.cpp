// What one job's metrics and health records cost: the observer calls the
// worker and the job route make for a plain job (activation, queue changes,
// handler busy and idle, three stage durations, the evaluations of its
// texts, DingTalk's answer, the outcome), against the same Metrics and
// Health objects the service builds. Serving /metrics is not part of a job:
// the listener only reads these values when scraped. Measured, not asserted.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/observe/service_watch.h"
#include "service/metrics/settings.h"

namespace {

using Outcome = app::job::JobObserver::Outcome;
using Stage = app::job::JobObserver::Stage;

// The evaluations of a plain task's texts (title, content, two user entries):
// none of them runs as a script.
constexpr int kTexts = 4;

void BM_OneJobsRecords(benchmark::State& state) {
  service::metrics::Metrics metrics(service::metrics::MetricsOptions({}, "bench", "dingtalk", "bench-worker"));
  service::metrics::Health health(service::metrics::HealthOptionsFrom({}));
  app::observe::ServiceWatch watch(metrics, health, 4, std::chrono::seconds(15), std::chrono::seconds(25));
  service::flow::ScriptEvaluation plain;
  plain.text = "设备告警: 锅炉-1";
  plain.outcome = service::flow::ScriptOutcome::PlainText;
  const auto took = std::chrono::microseconds(800);
  for (auto _ : state) {
    watch.PollerAlive();
    watch.PollSucceeded(1);
    watch.JobsActivated(1);
    watch.QueueChanged(1, 0);
    watch.HandlerBusy(0);
    watch.QueueChanged(0, 1);
    for (int i = 0; i < kTexts; ++i) watch.OnEvaluation(plain);
    watch.StageDone(Stage::Templating, took);
    watch.StageDone(Stage::Platform, took);
    watch.DingTalkAnswer(0);
    watch.StageDone(Stage::DingTalk, took);
    watch.JobDone(Outcome::Completed, took);
    watch.QueueChanged(0, 0);
    watch.HandlerIdle(0);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OneJobsRecords)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_OneJobsRecords)->Unit(benchmark::kNanosecond)->Threads(4);

}  // namespace
