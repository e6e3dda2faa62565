// Run: build-*/bench/api/api_bench
// Starts a loopback HTTP server and a redis-server holding one token.
#include <benchmark/benchmark.h>

#include <memory>

#include "service/api/client.h"
#include "service/http/client.h"
#include "service/http/loopback_server.h"
#include "service/redisdb/redisdb.h"
#include "support/redis_server.h"

namespace {

using namespace service;

// The server is a function-local static, so it starts on the first call, even if several benchmark
// threads make that call together, and then serves the whole run. The handler ignores the request,
// so every path gets the same user JSON.
testsupport::LoopbackServer& Server() {
  static testsupport::LoopbackServer server([](const testsupport::RecordedRequest&, httplib::Response& res) {
    res.set_content(R"({"id":"u1","name":"user"})", "application/json");
  });
  return server;
}

// One shared client: connections are reused between requests.
void BM_HttpPooledClient(benchmark::State& state) {
  // Static, so the threads of the 4-thread run share it and its connections outlive a single run
  // of this function.
  static http::Client client;
  const std::string url = Server().URL("/core/user/u1");
  for (auto _ : state) {
    auto r = client.Do(Context::Background(), {"GET", url, {}, "", std::chrono::seconds(5)});
    if (r.err) state.SkipWithError(r.err.Text().c_str());
    benchmark::DoNotOptimize(r.value.body);
  }
}
BENCHMARK(BM_HttpPooledClient)->Threads(1)->Threads(4)->UseRealTime();

// A new client per request: a new connection every time.
void BM_HttpFreshClientPerRequest(benchmark::State& state) {
  const std::string url = Server().URL("/core/user/u1");
  for (auto _ : state) {
    // Made inside the loop, so setting the client up and tearing it down count towards each
    // iteration's time.
    http::Client client;
    auto r = client.Do(Context::Background(), {"GET", url, {}, "", std::chrono::seconds(5)});
    if (r.err) state.SkipWithError(r.err.Text().c_str());
    benchmark::DoNotOptimize(r.value.body);
  }
}
BENCHMARK(BM_HttpFreshClientPerRequest)->Threads(1)->Threads(4)->UseRealTime();

struct Platform {
  std::unique_ptr<testsupport::RedisServer> redis;
  redisdb::RedisDB db;
  std::shared_ptr<api::Client> client;
};

// The pointer returned is never null. A failed start shows as an empty client instead, because
// both early returns come before client is set, so callers must test client before using it.
Platform* GetPlatform() {
  static Platform* p = [] {
    auto* pl = new Platform;
    auto started = testsupport::RedisServer::Start();
    if (started.err) return pl;
    pl->redis = std::move(started.value);
    config::Redis rc;
    rc.Addrs = std::vector<std::string>{pl->redis->Addr()};
    pl->db = redisdb::NewRedisDB(rc);
    if (pl->db.err) return pl;
    // The token has to be stored before the first resource call. Its hash field, p1, equals the
    // x-request-project header that BM_ApiFindUserById sends.
    pl->db.client->HSet(Context::Background(), api::kAuthTokenKey,
                        {{"p1", R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})"}});
    api::Config cfg;
    cfg.Host = Server().Addr();
    pl->client = api::NewClient(pl->db.client, cfg);
    return pl;
  }();
  return p;
}

// One authenticated resource call with a cached token, decoded into a value.
void BM_ApiFindUserById(benchmark::State& state) {
  Platform* p = GetPlatform();
  if (!p->client) {
    state.SkipWithError("no redis-server");
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // Headers are passed by non-const reference, so each call gets a new set and cannot see
    // changes left by the one before.
    api::Headers h{{"x-request-project", "p1"}};
    json::Value result;
    auto err = p->client->FindUserById(ctx, h, "u1", &result);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(result);
  }
}
// Wall-clock time is used because a request is mostly waiting, which CPU time would leave out.
BENCHMARK(BM_ApiFindUserById)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
