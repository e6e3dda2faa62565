// The job worker's Prometheus metrics: one object holding a registry and every
// metric the job path records, created once at start and shared by the poller
// and the handler threads.
//
// Every family and every label combination is created in the constructor, so
// recording is a plain atomic add (counters, gauges) or a short lock inside
// the histogram; nothing is looked up or allocated per call. Labels take only
// values from fixed sets (the enums below, a bounded list of DingTalk error
// codes): job keys, process instances and project ids never become labels, so
// the number of series stays constant however many jobs run.
//
// Metric names and labels are listed in docs/OPERATIONS.md.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace service::metrics {

// How a handled job ended.
enum class JobOutcome {
  Completed,        // completed at the gateway
  FailedTransient,  // failed with retries left (the engine tries again)
  FailedPermanent,  // failed with no retries left (an incident)
  HandedBack,       // given back unfinished (shutdown, drain bound reached)
};

// The parts of a job whose duration is recorded separately.
enum class Stage {
  Templating,  // resolving the task configuration's templates
  Platform,    // platform records and user look-ups
  DingTalk,    // the DingTalk open API (token and send)
};

// Which engine path evaluated a template script.
enum class ScriptPath { LongLived, Fresh, Naive, None };

// What a template script evaluation gave.
enum class ScriptOutcome { Value, PlainText, Failed, TimeLimit, MemoryLimit, TooLarge };

enum class Store { Redis, MongoDB };

struct Options {
  // Value of the "version" label of dingtalk_build_info.
  std::string Version;
  // With ProjectLabels, every series also carries the constant labels
  // type=<JobType> and worker=<WorkerName> (one value each per process), for
  // setups where several worker deployments share one scrape job without
  // relabelling. Never per-job or per-project values.
  bool ProjectLabels = false;
  std::string JobType;
  std::string WorkerName;
  // DingTalk "errcode" values counted under their own label; any other code
  // is counted as errcode="other". 0 is always known.
  std::vector<int64_t> KnownDingTalkCodes = {-1, 0, 40014, 42001, 40035, 60011, 60020};
  // Histogram buckets, seconds (increasing).
  std::vector<double> JobDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
  std::vector<double> StageDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
};

class Metrics {
 public:
  explicit Metrics(Options options);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // All recording calls are thread-safe and do not allocate.
  void JobsActivated(int64_t count);
  void JobHandled(JobOutcome outcome);
  void JobDuration(std::chrono::duration<double> d);
  void StageDuration(Stage stage, std::chrono::duration<double> d);
  void DingTalkAnswer(int64_t errcode);
  void ScriptEvaluation(ScriptPath path, ScriptOutcome outcome);
  void PollFailure();
  void StoreError(Store store);
  void PlatformError();
  void SetJobsInFlight(int64_t n);
  void AddJobsInFlight(int64_t delta);
  void SetJobsQueued(int64_t n);

  // The Prometheus text exposition format (version 0.0.4) of every series.
  std::string Scrape() const;
  // The registry, for families other modules add (they then appear in Scrape).
  const std::shared_ptr<prometheus::Registry>& Registry() const { return registry_; }

 private:
  static constexpr size_t kOutcomes = 4, kStages = 3, kPaths = 4, kScriptOutcomes = 6, kStores = 2;

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Counter* activated_ = nullptr;
  std::array<prometheus::Counter*, kOutcomes> handled_{};
  prometheus::Histogram* job_duration_ = nullptr;
  std::array<prometheus::Histogram*, kStages> stage_duration_{};
  // Sorted by code, for a binary search; other_answers_ takes the rest.
  std::vector<std::pair<int64_t, prometheus::Counter*>> answers_;
  prometheus::Counter* other_answers_ = nullptr;
  std::array<std::array<prometheus::Counter*, kScriptOutcomes>, kPaths> scripts_{};
  prometheus::Counter* poll_failures_ = nullptr;
  std::array<prometheus::Counter*, kStores> store_errors_{};
  prometheus::Counter* platform_errors_ = nullptr;
  prometheus::Gauge* in_flight_ = nullptr;
  prometheus::Gauge* queued_ = nullptr;
};

// Counts one job in flight for its lifetime (dingtalk_jobs_in_flight).
class InFlight {
 public:
  explicit InFlight(Metrics& m) : m_(m) { m_.AddJobsInFlight(1); }
  ~InFlight() { m_.AddJobsInFlight(-1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Metrics& m_;
};

}  // namespace service::metrics
