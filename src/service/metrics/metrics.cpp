/*
 * Creates every series of the worker once, in the constructor, and keeps raw pointers to them in
 * fields and arrays. The recording calls only pick a pointer, mostly with an enum value as the
 * array index, and change that metric. The pointers stay valid because registry_ owns the metrics
 * and lives as long as the object. Scrape reads the same registry, so it sees whatever the
 * recording calls have added up so far.
 */
#include "service/metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <sstream>

namespace service::metrics {

namespace {

// Returns no labels unless ProjectLabels is set. The families below get the result as constant
// labels, and a series cannot carry one label name twice, so no label added per series may be
// called "type" or "worker".
prometheus::Labels ConstantLabels(const Options& o) {
  if (!o.ProjectLabels) return {};
  return {{"type", o.JobType}, {"worker", o.WorkerName}};
}

// The names must stand in the order of the JobOutcome enumerators: the constructor stores the
// counter for name i at handled_[i], and JobHandled indexes with the enum value. An enumerator
// added in the middle needs its name at the same place and a larger kOutcomes. There is no bounds
// check.
const char* OutcomeName(size_t i) {
  static constexpr const char* kNames[] = {"completed", "failed_transient", "failed_permanent", "handed_back"};
  return kNames[i];
}
// Same order as Stage: index 2, Stage::DingTalk, gives "dingtalk".
const char* StageName(size_t i) {
  static constexpr const char* kNames[] = {"templating", "platform", "dingtalk"};
  return kNames[i];
}
// Same order as ScriptPath; "none" is a real label value, the one for ScriptPath::None.
const char* PathName(size_t i) {
  static constexpr const char* kNames[] = {"long_lived", "fresh", "naive", "none"};
  return kNames[i];
}
// Same order as ScriptOutcome, for example TimeLimit is 3 and gives "time_limit".
const char* ScriptOutcomeName(size_t i) {
  static constexpr const char* kNames[] = {"value", "plain_text", "failed", "time_limit", "memory_limit", "too_large"};
  return kNames[i];
}
// Same order as Store.
const char* StoreName(size_t i) {
  static constexpr const char* kNames[] = {"redis", "mongodb"};
  return kNames[i];
}

}  // namespace

Metrics::Metrics(Options o) : registry_(std::make_shared<prometheus::Registry>()) {
  auto& r = *registry_;
  const auto constant = ConstantLabels(o);

  activated_ = &prometheus::BuildCounter()
                    .Name("zeebe_client_worker_job_activated_total")
                    .Help("Jobs activated by this worker.")
                    .Labels(constant)
                    .Register(r)
                    .Add({{"action", "activated"}});

  auto& handled = prometheus::BuildCounter()
                      .Name("zeebe_client_worker_job_handled_total")
                      .Help("Jobs this worker finished, by how they ended.")
                      .Labels(constant)
                      .Register(r);
  // Adding a labelled counter creates it at zero, so each outcome shows up in a scrape before the
  // first job has ended that way.
  for (size_t i = 0; i < kOutcomes; ++i) handled_[i] = &handled.Add({{"action", OutcomeName(i)}});

  // One series without labels of its own. With the default buckets a job of 400 seconds lies above
  // the last bound, 300, and is counted only in the +Inf bucket and in the sum and count.
  job_duration_ = &prometheus::BuildHistogram()
                       .Name("dingtalk_job_duration_seconds")
                       .Help("Time from taking a job to completing or failing it.")
                       .Labels(constant)
                       .Register(r)
                       .Add({}, o.JobDurationBuckets);

  auto& stages = prometheus::BuildHistogram()
                     .Name("dingtalk_job_stage_duration_seconds")
                     .Help("Time spent in each stage of a job.")
                     .Labels(constant)
                     .Register(r);
  for (size_t i = 0; i < kStages; ++i) stage_duration_[i] = &stages.Add({{"stage", StageName(i)}}, o.StageDurationBuckets);

  auto& answers = prometheus::BuildCounter()
                      .Name("dingtalk_dingtalk_answers_total")
                      .Help("Answers of the DingTalk open API, by errcode (unlisted codes as \"other\").")
                      .Labels(constant)
                      .Register(r);
  // Works on a copy of the configured codes. The defaults already hold 0, so adding it again makes
  // a duplicate that unique removes, which works only after the sort. The defaults end as -1, 0,
  // 40014, 40035, 42001, 60011, 60020. DingTalkAnswer needs answers_ in this order.
  std::vector<int64_t> codes = o.KnownDingTalkCodes;
  codes.push_back(0);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  for (int64_t c : codes) answers_.emplace_back(c, &answers.Add({{"errcode", std::to_string(c)}}));
  other_answers_ = &answers.Add({{"errcode", "other"}});

  auto& scripts = prometheus::BuildCounter()
                      .Name("dingtalk_script_evaluations_total")
                      .Help("Template script evaluations, by engine path and outcome.")
                      .Labels(constant)
                      .Register(r);
  // Creates the full grid of 4 paths by 6 outcomes, 24 series, including pairs that may never
  // occur, so ScriptEvaluation can index without checking for a missing counter.
  for (size_t p = 0; p < kPaths; ++p) {
    for (size_t k = 0; k < kScriptOutcomes; ++k) {
      scripts_[p][k] = &scripts.Add({{"path", PathName(p)}, {"outcome", ScriptOutcomeName(k)}});
    }
  }

  poll_failures_ = &prometheus::BuildCounter()
                        .Name("dingtalk_poll_failures_total")
                        .Help("Failed job activation requests to the gateway.")
                        .Labels(constant)
                        .Register(r)
                        .Add({});

  auto& stores = prometheus::BuildCounter()
                     .Name("dingtalk_store_errors_total")
                     .Help("Failed Redis and MongoDB operations.")
                     .Labels(constant)
                     .Register(r);
  for (size_t i = 0; i < kStores; ++i) store_errors_[i] = &stores.Add({{"store", StoreName(i)}});

  platform_errors_ = &prometheus::BuildCounter()
                          .Name("dingtalk_platform_errors_total")
                          .Help("Failed requests to the platform's REST services.")
                          .Labels(constant)
                          .Register(r)
                          .Add({});

  in_flight_ = &prometheus::BuildGauge()
                    .Name("dingtalk_jobs_in_flight")
                    .Help("Jobs being handled right now.")
                    .Labels(constant)
                    .Register(r)
                    .Add({});
  queued_ = &prometheus::BuildGauge()
                 .Name("dingtalk_jobs_queued")
                 .Help("Jobs activated and waiting for a handler thread.")
                 .Labels(constant)
                 .Register(r)
                 .Add({});

  // No pointer is kept, since the value is set once here; the registry keeps the gauge alive.
  prometheus::BuildGauge()
      .Name("dingtalk_build_info")
      .Help("Always 1; the version of the running program as a label.")
      .Labels(constant)
      .Register(r)
      .Add({{"version", o.Version}})
      .Set(1);
}

// A counter may only go up, so a count of zero or less is dropped.
void Metrics::JobsActivated(int64_t count) {
  if (count > 0) activated_->Increment(static_cast<double>(count));
}

void Metrics::JobHandled(JobOutcome outcome) { handled_[static_cast<size_t>(outcome)]->Increment(); }

// The duration type converts to seconds: 250 ms is observed as 0.25 and falls in the 0.25 bucket,
// whose upper bound is inclusive.
void Metrics::JobDuration(std::chrono::duration<double> d) { job_duration_->Observe(d.count()); }

void Metrics::StageDuration(Stage stage, std::chrono::duration<double> d) {
  stage_duration_[static_cast<size_t>(stage)]->Observe(d.count());
}

// lower_bound gives the first known code not below errcode, which may be a larger one or the end,
// hence the equality check. With the defaults 40020 lands on 40035 and 70000 on the end; both
// count as "other". answers_ does not change after construction, so the search needs no lock.
void Metrics::DingTalkAnswer(int64_t errcode) {
  auto it = std::lower_bound(answers_.begin(), answers_.end(), errcode,
                             [](const auto& entry, int64_t c) { return entry.first < c; });
  (it != answers_.end() && it->first == errcode ? it->second : other_answers_)->Increment();
}

void Metrics::ScriptEvaluation(ScriptPath path, ScriptOutcome outcome) {
  scripts_[static_cast<size_t>(path)][static_cast<size_t>(outcome)]->Increment();
}

void Metrics::PollFailure() { poll_failures_->Increment(); }

void Metrics::StoreError(Store store) { store_errors_[static_cast<size_t>(store)]->Increment(); }

void Metrics::PlatformError() { platform_errors_->Increment(); }

void Metrics::SetJobsInFlight(int64_t n) { in_flight_->Set(static_cast<double>(n)); }

// The sign picks the gauge call, so the amount handed over is never negative: -1 from the InFlight
// destructor becomes a decrement by 1.
void Metrics::AddJobsInFlight(int64_t delta) {
  if (delta >= 0) in_flight_->Increment(static_cast<double>(delta));
  else in_flight_->Decrement(static_cast<double>(-delta));
}

void Metrics::SetJobsQueued(int64_t n) { queued_->Set(static_cast<double>(n)); }

// Collect copies the current values first, and the text is written from that copy.
std::string Metrics::Scrape() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace service::metrics
