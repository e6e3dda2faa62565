/*
 * Records on a Metrics object and checks the text that Scrape returns, without any HTTP.
 * SampleValue looks up one series by its name and labels as written in the text, and gives an
 * empty optional if there is none. The tests cover series that exist at zero, calls that change
 * only their own series, an upper bound on the number of error code series, constant labels, and
 * recording from several threads. Each test builds its own Metrics, so counts start from zero each
 * time.
 */
#include "service/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "scrape_text.h"

namespace {

using service::metrics::JobOutcome;
using service::metrics::Metrics;
using service::metrics::Options;
using service::metrics::ScriptOutcome;
using service::metrics::ScriptPath;
using service::metrics::Stage;
using service::metrics::Store;
using testsupport::SampleCount;
using testsupport::SampleValue;

// Only the version is set. It comes back as the label of dingtalk_build_info, and the other
// options keep their defaults.
Options TestOptions() {
  Options o;
  o.Version = "3.0.3";
  return o;
}

// A series that first appears with its first event has no earlier value to compare with, so a
// Prometheus rate or increase would miss that event. Starting at 0 avoids this. No list of known
// codes is given here, yet errcode "0" and "other" are expected.
TEST(Metrics, EverySeriesExistsBeforeAnythingIsRecorded) {
  Metrics m(TestOptions());
  std::string text = m.Scrape();
  for (const char* series : {
           "zeebe_client_worker_job_activated_total{action=\"activated\"}",
           "zeebe_client_worker_job_handled_total{action=\"completed\"}",
           "zeebe_client_worker_job_handled_total{action=\"failed_transient\"}",
           "zeebe_client_worker_job_handled_total{action=\"failed_permanent\"}",
           "zeebe_client_worker_job_handled_total{action=\"handed_back\"}",
           "dingtalk_job_duration_seconds_count",
           "dingtalk_job_stage_duration_seconds_count{stage=\"templating\"}",
           "dingtalk_job_stage_duration_seconds_count{stage=\"platform\"}",
           "dingtalk_job_stage_duration_seconds_count{stage=\"dingtalk\"}",
           "dingtalk_dingtalk_answers_total{errcode=\"0\"}",
           "dingtalk_dingtalk_answers_total{errcode=\"other\"}",
           "dingtalk_script_evaluations_total{outcome=\"value\",path=\"long_lived\"}",
           "dingtalk_script_evaluations_total{outcome=\"too_large\",path=\"none\"}",
           "dingtalk_poll_failures_total",
           "dingtalk_store_errors_total{store=\"redis\"}",
           "dingtalk_store_errors_total{store=\"mongodb\"}",
           "dingtalk_platform_errors_total",
           "dingtalk_jobs_in_flight",
           "dingtalk_jobs_queued",
       }) {
    auto v = SampleValue(text, series);
    // Stops the test here when a series is absent, because the next line reads the optional's
    // value.
    ASSERT_TRUE(v.has_value()) << series << "\n" << text;
    EXPECT_EQ(*v, 0) << series;
  }
  // Comparing the optional with a number also covers absence: an empty optional is unequal to 1.0,
  // so the check fails without reading it.
  EXPECT_EQ(SampleValue(text, "dingtalk_build_info{version=\"3.0.3\"}"), 1.0);
  EXPECT_NE(text.find("# TYPE dingtalk_job_duration_seconds histogram"), std::string::npos);
  EXPECT_NE(text.find("# TYPE zeebe_client_worker_job_handled_total counter"), std::string::npos);
}

TEST(Metrics, RecordsEachCallOnItsOwnSeries) {
  Metrics m(TestOptions());
  // Of 3, 0 and -2 only the first counts, so the total is 3.
  m.JobsActivated(3);
  m.JobsActivated(0);
  m.JobsActivated(-2);  // ignored: a counter never goes down
  m.JobHandled(JobOutcome::Completed);
  m.JobHandled(JobOutcome::Completed);
  m.JobHandled(JobOutcome::FailedPermanent);
  m.JobHandled(JobOutcome::HandedBack);
  m.JobDuration(std::chrono::milliseconds(700));
  // One duration on each side of the 0.025 bucket: 20 ms falls inside it and 2 s does not. That
  // bucket must read 1 while the count reads 2.
  m.StageDuration(Stage::Platform, std::chrono::milliseconds(20));
  m.StageDuration(Stage::Platform, std::chrono::seconds(2));
  m.ScriptEvaluation(ScriptPath::Fresh, ScriptOutcome::TimeLimit);
  m.ScriptEvaluation(ScriptPath::Naive, ScriptOutcome::PlainText);
  m.PollFailure();
  m.StoreError(Store::MongoDB);
  m.PlatformError();
  m.PlatformError();
  m.SetJobsQueued(5);
  m.SetJobsInFlight(2);
  {
    // Adds one to the gauge for as long as it lives. The gauge was set to 2, reads 3 inside the
    // block and is back at 2 after it.
    service::metrics::InFlight one(m);
    EXPECT_EQ(SampleValue(m.Scrape(), "dingtalk_jobs_in_flight"), 3.0);
  }
  std::string text = m.Scrape();
  EXPECT_EQ(SampleValue(text, "zeebe_client_worker_job_activated_total{action=\"activated\"}"), 3.0);
  EXPECT_EQ(SampleValue(text, "zeebe_client_worker_job_handled_total{action=\"completed\"}"), 2.0);
  // Neighbouring series must stay at 0, which would reveal a call recorded under the wrong label.
  EXPECT_EQ(SampleValue(text, "zeebe_client_worker_job_handled_total{action=\"failed_transient\"}"), 0.0);
  EXPECT_EQ(SampleValue(text, "zeebe_client_worker_job_handled_total{action=\"failed_permanent\"}"), 1.0);
  EXPECT_EQ(SampleValue(text, "zeebe_client_worker_job_handled_total{action=\"handed_back\"}"), 1.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_job_duration_seconds_count"), 1.0);
  EXPECT_DOUBLE_EQ(*SampleValue(text, "dingtalk_job_duration_seconds_sum"), 0.7);
  // Buckets are cumulative and durations are exported in seconds. 700 ms is 0.7, so the bucket up
  // to 0.5 holds nothing and the one up to 1 holds it.
  EXPECT_EQ(SampleValue(text, "dingtalk_job_duration_seconds_bucket{le=\"0.5\"}"), 0.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_job_duration_seconds_bucket{le=\"1\"}"), 1.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_job_stage_duration_seconds_count{stage=\"platform\"}"), 2.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_job_stage_duration_seconds_bucket{stage=\"platform\",le=\"0.025\"}"), 1.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_job_stage_duration_seconds_count{stage=\"templating\"}"), 0.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_script_evaluations_total{outcome=\"time_limit\",path=\"fresh\"}"), 1.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_script_evaluations_total{outcome=\"plain_text\",path=\"naive\"}"), 1.0);
  // Both labels were used above, but not together. A zero here shows that the path and the outcome
  // are counted as a pair.
  EXPECT_EQ(SampleValue(text, "dingtalk_script_evaluations_total{outcome=\"time_limit\",path=\"naive\"}"), 0.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_poll_failures_total"), 1.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_store_errors_total{store=\"mongodb\"}"), 1.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_store_errors_total{store=\"redis\"}"), 0.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_platform_errors_total"), 2.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_jobs_queued"), 5.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_jobs_in_flight"), 2.0);
}

// Every code outside the list goes to "other", so the number of series stays fixed whatever codes
// come in.
TEST(Metrics, DingTalkCodesOutsideTheListShareOneSeries) {
  Options o = TestOptions();
  // Gives four series: 0, -1, 42001 and "other". The repeated code must not produce a second one.
  o.KnownDingTalkCodes = {42001, -1, 42001};  // unsorted, repeated; 0 is added
  Metrics m(o);
  size_t series_before = SampleCount(m.Scrape());
  struct Case {
    int64_t code;
    const char* label;
  };
  // 42000 and 42002 sit right beside a known code, and the two extremes of int64_t lie beyond all
  // of them, so a lookup that settles for the nearest entry would be caught.
  const Case cases[] = {{0, "0"}, {-1, "-1"}, {42001, "42001"}, {40014, "other"}, {1, "other"},
                        {INT64_MAX, "other"}, {INT64_MIN, "other"}, {42000, "other"}, {42002, "other"}};
  for (const auto& c : cases) {
    std::string series = std::string("dingtalk_dingtalk_answers_total{errcode=\"") + c.label + "\"}";
    // A missing series reads as -1. If it were created by the call below it would then read 1, not
    // the expected 0, so late creation fails the check too.
    double before = SampleValue(m.Scrape(), series).value_or(-1);
    m.DingTalkAnswer(c.code);
    EXPECT_EQ(SampleValue(m.Scrape(), series), before + 1) << c.code;
  }
  std::string text = m.Scrape();
  EXPECT_EQ(SampleCount(text), series_before);
  EXPECT_EQ(text.find("errcode=\"40014\""), std::string::npos);
  // Six of the nine cases are outside the list: 40014, 1, both extremes, 42000 and 42002.
  EXPECT_EQ(SampleValue(text, "dingtalk_dingtalk_answers_total{errcode=\"other\"}"), 6.0);
}

TEST(Metrics, ProjectLabelsAddTheWorkersConstantLabelsToEverySeries) {
  Options o = TestOptions();
  o.ProjectLabels = true;
  o.JobType = "dingtalk";
  o.WorkerName = "w1";
  Metrics m(o);
  m.JobHandled(JobOutcome::FailedTransient);
  std::string text = m.Scrape();
  // The constant labels come before the series' own label, and the lookup is written in that
  // order.
  EXPECT_EQ(SampleValue(text, "zeebe_client_worker_job_handled_total{type=\"dingtalk\",worker=\"w1\","
                              "action=\"failed_transient\"}"),
            1.0);
  EXPECT_EQ(SampleValue(text, "dingtalk_jobs_queued{type=\"dingtalk\",worker=\"w1\"}"), 0.0);
  // Goes through the samples line by line, so histogram buckets and the build info are covered as
  // well. Lines starting with # are help and type text and carry no labels.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(line.find("type=\"dingtalk\",worker=\"w1\""), std::string::npos) << line;
  }
  // Without the option no series has them.
  EXPECT_EQ(Metrics(TestOptions()).Scrape().find("worker="), std::string::npos);
}

// Four threads make 5000 passes each, so the totals must be exactly 20000. A lost update in any of
// these series would leave it short.
TEST(Metrics, ConcurrentRecordingLosesNothing) {
  Metrics m(TestOptions());
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // Goes up and down once per pass, so the gauge must end at 0 if no change is lost.
        service::metrics::InFlight job(m);
        m.JobsActivated(1);
        m.JobHandled(JobOutcome::Completed);
        m.StageDuration(Stage::DingTalk, std::chrono::milliseconds(i % 50));
        // Odd passes record code 0 and even ones an unlisted code. That is 2500 of each per
        // thread, or 10000 in all, which is total / 2.
        m.DingTalkAnswer(i % 2 ? 0 : 12345);
        // Every hundredth pass scrapes, which makes 50 scrapes per thread. The text is dropped, as
        // only the effect on recording matters here.
        if (i % 100 == 0) (void)m.Scrape();  // scrapes run beside recording
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string text = m.Scrape();
  const double total = kThreads * kPerThread;
  EXPECT_EQ(SampleValue(text, "zeebe_client_worker_job_activated_total{action=\"activated\"}"), total);
  EXPECT_EQ(SampleValue(text, "zeebe_client_worker_job_handled_total{action=\"completed\"}"), total);
  EXPECT_EQ(SampleValue(text, "dingtalk_job_stage_duration_seconds_count{stage=\"dingtalk\"}"), total);
  EXPECT_EQ(SampleValue(text, "dingtalk_dingtalk_answers_total{errcode=\"0\"}"), total / 2);
  EXPECT_EQ(SampleValue(text, "dingtalk_dingtalk_answers_total{errcode=\"other\"}"), total / 2);
  EXPECT_EQ(SampleValue(text, "dingtalk_jobs_in_flight"), 0.0);
}

}  // namespace
