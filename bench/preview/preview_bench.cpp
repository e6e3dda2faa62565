// What a preview costs beside the templating of one job, for the same typical
// task (users mode, placeholders, a moment and a Lodash script). Measured,
// not asserted. Both sides start from the same texts: the "config" header
// text and the variables text.
//
// BM_JobTemplating is the templating stage of job::Runner::Execute as the
// worker runs it: the job record as the gateway hands it out (its custom
// headers are the JSON object {"config": <the header text>}, made once, as
// the gateway makes it), then per job ReadJob (headers, variables and their
// sorted text, project id, the configuration parsed) and Templater::Resolve
// with an observer, as the service always has one (its metrics), and the
// stage's time told to it. The same functions the runner calls, nothing
// added: the completion's body the runner marshals beforehand belongs to
// completing the job, which a preview does not do either.
//
// BM_Preview is `dingtalk render --offline --json` without the file
// reading and writing: the job made from the texts (JobFromInput), the run
// (the job's route with every evaluation recorded, the recipients from the
// in-memory peers) and the JSON document as text.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/job/job_input.h"
#include "app/job/job_observer.h"
#include "app/preview/offline.h"
#include "app/preview/preview.h"
#include "service/json/json.h"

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
  auto headers = json::Marshal(json::Value(json::Object{{"config", kConfig}}));
  if (peers.err || headers.err) {
    state.SkipWithError("bad input");
    return;
  }
  service::zeebe::ActivatedJob job;
  job.key = 1;
  job.retries = 1;
  job.type = "dingtalk";
  job.bpmnProcessId = "render";
  job.customHeaders = headers.value;
  job.variables = kVariables;
  flow::Templater templater(*peers.value, flow::ScriptLimits{});
  app::job::JobObserver observer;  // the service's metrics observer does no more per evaluation than count it
  const auto ctx = service::Context::Background();
  for (auto _ : state) {
    auto input = app::job::ReadJob(ctx, job);
    if (input.err) {
      state.SkipWithError(input.err.Text().c_str());
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = templater.Resolve(ctx, input.value.variables_text, input.value.config, &observer);
    observer.StageDone(app::job::JobObserver::Stage::Templating, std::chrono::steady_clock::now() - t0);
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
    auto doc = preview::JSONText(p, false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_JobTemplating)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Preview)->Unit(benchmark::kMicrosecond);

}  // namespace
