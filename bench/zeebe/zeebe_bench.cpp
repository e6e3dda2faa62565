// What one CompleteJob costs the calling handler thread: the engine client
// as the service makes it (plaintext here), against the gateway stand-in in
// the same process on loopback. Each iteration adds a job to the stand-in
// (outside the measurement) and completes it. The CPU time is the calling
// thread's: with gRPC's synchronous API the caller sends the request and,
// when no other thread polls the connection, reads the answer itself.
// Measured, not asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "service/zeebe/client.h"
#include "standin.h"

namespace {

void BM_CompleteJob(benchmark::State& state) {
  auto gw = standin::Gateway::Start();
  if (gw.err) {
    state.SkipWithError(gw.err.Text().c_str());
    return;
  }
  service::zeebe::ClientOptions o;
  o.gatewayAddress = gw.value->Address();
  o.usePlaintext = true;
  auto client = service::zeebe::NewGrpcClient(o);
  if (client.err) {
    state.SkipWithError(client.err.Text().c_str());
    return;
  }
  standin::Job job;
  job.type = "dingtalk";
  const std::string variables = R"({"notified":true})";
  for (auto _ : state) {
    state.PauseTiming();
    int64_t key = gw.value->AddJob(job);
    state.ResumeTiming();
    auto ctx = service::Context::Background().WithTimeout(std::chrono::seconds(10));
    if (auto err = client.value->CompleteJob(ctx, key, variables)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  client.value->Close();
  gw.value->Shutdown();
}
BENCHMARK(BM_CompleteJob)->MinTime(2.0);

}  // namespace
