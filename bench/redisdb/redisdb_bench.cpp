// Redis client throughput against a real redis-server and a real cluster:
//   HGet (the service token read), HGetAll (a settings cache hit), a
//   TxPipeline of HSetNX + HMSet on two keys (the settings write-back; two
//   slots in a cluster), and HGet from several threads sharing one client.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "service/redisdb/cluster.h"
#include "service/redisdb/redisdb.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
namespace redisdb = service::redisdb;

// Only one of server and cluster is set, depending on the target. db is declared last and so
// destroyed first, before the server its client talks to.
struct Target {
  std::unique_ptr<testsupport::RedisServer> server;
  std::unique_ptr<testsupport::RedisClusterServer> cluster;
  redisdb::RedisDB db;
};

// One server and one cluster for the whole run, started on first use.
Target& Get(bool cluster) {
  static Target targets[2];
  Target& t = targets[cluster ? 1 : 0];
  // An empty client marks a target that has not been started. Later calls skip the whole block and
  // reuse the server and its data.
  if (!t.db.client) {
    service::config::Redis cfg;
    if (cluster) {
      auto c = testsupport::RedisClusterServer::Start();
      if (c.err) {
        std::fprintf(stderr, "cluster: %s\n", c.err.Text().c_str());
        // Callers dereference db.client at once, so Get must not return without one.
        std::abort();
      }
      // Moved into the static target so that the cluster outlives this call; the addresses are
      // then read from it.
      t.cluster = std::move(c.value);
      cfg.Type = "cluster";
      cfg.Addrs = t.cluster->Addrs();
    } else {
      auto s = testsupport::RedisServer::Start();
      if (s.err) {
        std::fprintf(stderr, "server: %s\n", s.err.Text().c_str());
        std::abort();
      }
      t.server = std::move(s.value);
      cfg.Addrs = std::vector<std::string>{t.server->Addr()};
    }
    t.db = redisdb::NewRedisDB(cfg);
    if (t.db.err) {
      std::fprintf(stderr, "%s\n", t.db.err.Text().c_str());
      std::abort();
    }
    auto ctx = Context::Background();
    // Key and field are the ones the HGet benchmarks ask for, with a 200-byte value.
    t.db.client->HSet(ctx, "authToken", {{"project-1", std::string(200, 't')}});
    redisdb::FieldValues fields;
    // Twelve fields of 40 bytes each, so BM_HGetAll fetches 480 bytes of values besides the field
    // names.
    for (int i = 0; i < 12; ++i) fields.emplace_back("field" + std::to_string(i), std::string(40, 'v'));
    t.db.client->HMSet(ctx, "project-1:setting", fields);
  }
  return t;
}

void BM_HGet(benchmark::State& state) {
  // Arg(0) picks the single server and Arg(1) the cluster. Get is called before the loop, so
  // starting and filling the target is not timed.
  auto& client = *Get(state.range(0) != 0).db.client;
  auto ctx = Context::Background().WithTimeout(10s);
  for (auto _ : state) {
    auto r = client.HGet(ctx, "authToken", "project-1");
    if (r.Err()) state.SkipWithError(r.Err().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HGet)->ArgName("cluster")->Arg(0)->Arg(1);

// BM_TxPipelineTwoKeys adds an id field to this same hash. It is registered later, so in the
// default order this benchmark still reads twelve fields; registered earlier, it would make them
// thirteen.
void BM_HGetAll(benchmark::State& state) {
  auto& client = *Get(state.range(0) != 0).db.client;
  auto ctx = Context::Background().WithTimeout(10s);
  for (auto _ : state) {
    auto r = client.HGetAll(ctx, "project-1:setting");
    if (r.Err()) state.SkipWithError(r.Err().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HGetAll)->ArgName("cluster")->Arg(0)->Arg(1);

void BM_TxPipelineTwoKeys(benchmark::State& state) {
  auto& client = *Get(state.range(0) != 0).db.client;
  auto ctx = Context::Background().WithTimeout(10s);
  for (auto _ : state) {
    // Commands are queued on a new pipeline and sent by Exec, so an iteration covers one whole
    // transaction.
    auto tx = client.TxPipeline();
    // HSetNX writes only if the field is missing: the first iteration sets it and later ones leave
    // it alone, while the HMSet below writes every time.
    tx->HSetNX("project-1:lock", "setting", "1");
    tx->HMSet("project-1:setting", {{"id", "s1"}});
    if (auto e = tx->Exec(ctx)) state.SkipWithError(e.Text().c_str());
  }
}
BENCHMARK(BM_TxPipelineTwoKeys)->ArgName("cluster")->Arg(0)->Arg(1);

// Get returns the same target to every thread, so all of them send through one client and compete
// for its connections.
void BM_HGetConcurrent(benchmark::State& state) {
  auto& client = *Get(state.range(0) != 0).db.client;
  auto ctx = Context::Background().WithTimeout(30s);
  for (auto _ : state) {
    auto r = client.HGet(ctx, "authToken", "project-1");
    if (r.Err()) state.SkipWithError(r.Err().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
// Two targets times two thread counts gives four runs, timed by wall clock because the threads
// mostly wait for replies.
BENCHMARK(BM_HGetConcurrent)->ArgName("cluster")->Arg(0)->Arg(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
