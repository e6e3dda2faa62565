// The exposition checked by the real Prometheus tools: promtool's linter on a
// scrape of the listener, and a Prometheus server scraping it on loopback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "scrape_text.h"
#include "service/http/client.h"
#include "service/metrics/listener.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
using service::metrics::Health;
using service::metrics::Listener;
using service::metrics::Metrics;

// The name goes into the shell command as it is, so it has to be a plain program name. A shell
// that cannot be run counts as the program being absent, and the test is then skipped.
bool HaveProgram(const std::string& name) {
  auto r = testsupport::RunCommand({"sh", "-c", "command -v " + name}, 30s);
  return !r.err && r.value.exit_code == 0;
}

// Reports no test failure on an error, because it is also used to poll a server that may not
// answer yet. An error gives an empty body and status 0. Any HTTP answer gives its body, even if
// the status is not 200.
std::string Fetch(const std::string& url, int* status = nullptr) {
  static service::http::Client client;
  auto r = client.Do(Context::Background(), {"GET", url, {}, "", 30s});
  if (status) *status = r.err ? 0 : r.value.status;
  return r.err ? std::string() : r.value.body;
}

// Records something on every family, so each kind of sample is in the scrape.
void RecordSome(Metrics& m) {
  using namespace service::metrics;
  m.JobsActivated(7);
  m.JobHandled(JobOutcome::Completed);
  m.JobHandled(JobOutcome::FailedTransient);
  m.JobDuration(1.5s);
  m.StageDuration(Stage::Templating, 3ms);
  m.StageDuration(Stage::DingTalk, 250ms);
  m.DingTalkAnswer(0);
  // Not in the default list of codes, so it is counted under "other", the sample the promtool test
  // looks for.
  m.DingTalkAnswer(777);
  m.ScriptEvaluation(ScriptPath::LongLived, ScriptOutcome::Value);
  m.PollFailure();
  m.StoreError(Store::Redis);
  m.PlatformError();
  m.SetJobsQueued(2);
  m.SetJobsInFlight(1);
}

// Gives each test a running listener with recorded samples and a temporary directory. The listener
// is declared after the Health and Metrics it was started with, so it is destroyed before them.
class PromTools : public ::testing::Test {
 protected:
  void SetUp() override {
    service::metrics::Options o;
    o.Version = "3.0.3";
    o.ProjectLabels = true;
    o.JobType = "dingtalk";
    o.WorkerName = "dingtalk-1";
    metrics_ = std::make_unique<Metrics>(o);
    // Recorded before the listener starts, so even the first scrape holds these values.
    RecordSome(*metrics_);
    auto l = Listener::Start("127.0.0.1:0", *metrics_, health_);
    ASSERT_FALSE(l.err) << l.err.Text();
    listener_ = std::move(l.value);
    auto dir = testsupport::MakeTempDir("promtool");
    ASSERT_FALSE(dir.err) << dir.err.Text();
    dir_ = dir.value;
  }
  // Also runs when SetUp stopped at a failed ASSERT, so the listener may be null and the directory
  // name empty.
  void TearDown() override {
    if (listener_) listener_->Stop();
    if (!dir_.empty()) testsupport::RemoveAll(dir_);
  }

  Health health_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<Listener> listener_;
  std::string dir_;
};

TEST_F(PromTools, PromtoolAcceptsTheScrape) {
  if (!HaveProgram("promtool")) GTEST_SKIP() << "promtool is not installed";
  int status = 0;
  std::string body = Fetch("http://127.0.0.1:" + std::to_string(listener_->Port()) + "/metrics", &status);
  ASSERT_EQ(status, 200);
  // Makes sure that the scrape holds recorded data with the constant labels in front, so the
  // linter is not judging a nearly empty text.
  ASSERT_EQ(testsupport::SampleValue(
                body, "dingtalk_dingtalk_answers_total{type=\"dingtalk\",worker=\"dingtalk-1\",errcode=\"other\"}"),
            1.0)
      << body;
  std::string file = dir_ + "/scrape.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << body;
  // promtool reads the metrics from standard input, hence the shell with its redirection.
  auto r = testsupport::RunCommand({"sh", "-c", "promtool check metrics < '" + file + "'"}, 120s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.exit_code, 0) << r.value.output;
  // The linter has to stay silent too, so a remark that leaves the exit code at 0 would still fail
  // the test.
  EXPECT_EQ(r.value.output, "");

  // The linter does find problems: a counter without the "_total" suffix.
  std::ofstream(file) << "# HELP jobs_done Jobs.\n# TYPE jobs_done counter\njobs_done 1\n";
  r = testsupport::RunCommand({"sh", "-c", "promtool check metrics < '" + file + "'"}, 120s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_NE(r.value.exit_code, 0) << r.value.output;
}

TEST_F(PromTools, PrometheusScrapesTheListener) {
  if (!HaveProgram("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  int web_port = testsupport::FreePort();
  ASSERT_GT(web_port, 0);
  // Scrapes every second so that the first sample arrives soon. Prometheus does not accept a
  // scrape timeout longer than the interval, so both are set to 1s.
  std::ofstream(dir_ + "/prometheus.yml") << "global:\n"
                                             "  scrape_interval: 1s\n"
                                             "  scrape_timeout: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: dingtalk\n"
                                             "    static_configs:\n"
                                             "      - targets: ['127.0.0.1:"
                                          << listener_->Port() << "']\n";
  testsupport::ProcessOptions po;
  po.output_file = dir_ + "/prometheus.log";
  auto p = testsupport::Process::Start(
      {"prometheus", "--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(web_port), "--log.level=warn"},
      po);
  ASSERT_FALSE(p.err) << p.err.Text();
  // An open port only shows that the server is up. The first scrape may still be to come, which is
  // why the query below is repeated.
  ASSERT_TRUE(testsupport::WaitForPort(web_port, 120s, p.value.get())) << "prometheus did not start";

  // Waits for the server's answer to a query to hold the build info sample
  // (the target scraped and its samples stored); generous for a busy machine.
  std::string api = "http://127.0.0.1:" + std::to_string(web_port) + "/api/v1/";
  nlohmann::json result;
  auto until = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < until) {
    auto body = Fetch(api + "query?query=dingtalk_build_info");
    // With exceptions turned off, text that is not JSON gives a discarded value, and so does the
    // empty body of a failed fetch. That has to be tested before the fields are read.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_discarded() && doc.value("status", "") == "success" && !doc["data"]["result"].empty()) {
      result = doc["data"]["result"];
      break;
    }
    // Ends the wait early if the server has died, instead of asking for the full 180 seconds.
    ASSERT_TRUE(p.value->Running()) << "prometheus exited";
    std::this_thread::sleep_for(200ms);
  }
  // If the time ran out, the result is still null, and its size of 0 fails here.
  ASSERT_EQ(result.size(), 1u) << result.dump();
  EXPECT_EQ(result[0]["metric"]["version"], "3.0.3");
  EXPECT_EQ(result[0]["metric"]["worker"], "dingtalk-1");
  // Prometheus returns a sample as a pair of timestamp and value, with the value as a string.
  EXPECT_EQ(result[0]["value"][1], "1");

  auto targets = nlohmann::json::parse(Fetch(api + "targets"), nullptr, false);
  ASSERT_FALSE(targets.is_discarded());
  auto active = targets["data"]["activeTargets"];
  ASSERT_EQ(active.size(), 1u) << targets.dump();
  EXPECT_EQ(active[0]["health"], "up") << active[0].dump();
  EXPECT_EQ(active[0]["lastError"], "") << active[0].dump();

  // The query is percent-encoded and reads {action="failed_transient"}. It picks one of the action
  // series, and RecordSome recorded that outcome once, so a single result with the value 1 is
  // expected.
  auto handled = nlohmann::json::parse(
      Fetch(api + "query?query=zeebe_client_worker_job_handled_total%7Baction%3D%22failed_transient%22%7D"), nullptr,
      false);
  ASSERT_FALSE(handled.is_discarded());
  ASSERT_EQ(handled["data"]["result"].size(), 1u) << handled.dump();
  EXPECT_EQ(handled["data"]["result"][0]["value"][1], "1");
  // Stopped before TearDown removes the directory, since the server keeps its data and log there.
  p.value->Stop();
}

}  // namespace
