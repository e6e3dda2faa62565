// Costs on the job path: BSON <-> Value for a settings document, the
// identifier-key conversion, one FindByID against a real FerretDB (each
// operation runs on a helper thread so that the caller's deadline holds),
// and a settings read served from a real redis-server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "service/cache/cache.h"
#include "service/json/json.h"
#include "service/mongodb/bson_codec.h"
#include "service/mongodb/mongodb.h"
#include "service/redisdb/redisdb.h"
#include "support/ferretdb_server.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
using service::json::Value;
namespace mongodb = service::mongodb;

// A parse error is only printed, and the value is returned all the same.
Value SettingDoc() {
  Value v;
  auto err = service::json::Unmarshal(R"({
    "_id":"s1","name":"project","propTag":"p","onlineCheck":true,
    "warning":{"warnTag":true,"audio":"a.mp3","warningkind":[{"_id":"k1","name":"kind","alert":true,"handle":false}]},
    "email":{"host":"smtp","port":465,"from":"f@x","to":["a@x","b@x"],"password":"pw"},
    "dingtalk":{"agentid":"123","appKey":"k","appSecret":"s"},
    "loginLimit":{"count":5,"type":"user"},
    "nodeconfig":{"nodekind":[{"_id":"n1","name":"a"},{"_id":"n2","name":"b"}]}})",
                                      v);
  if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
  return v;
}

void BM_BsonRoundTrip(benchmark::State& state) {
  // Parsed once before the loop, so only the two BSON conversions and their temporary objects are
  // timed.
  const Value doc = SettingDoc();
  for (auto _ : state) {
    mongodb::BsonDoc b;
    mongodb::ToBson(doc, b.get());
    Value out;
    mongodb::FromBson(b.get(), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BsonRoundTrip);

void BM_ConvertKeys(benchmark::State& state) {
  const Value doc = SettingDoc();
  for (auto _ : state) {
    // The conversions change the value in place, so each iteration needs its own copy, and the
    // cost of copying is part of the figure.
    Value v = doc;
    mongodb::ConvertKeyUnderlineID(v);
    mongodb::ConvertKeyID(v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ConvertKeys);

// Holds both servers and their clients for the benchmarks that need them. The constructor may stop
// at any step, so the other members can be used only when ok is true.
struct Servers {
  std::unique_ptr<testsupport::FerretDBServer> ferret;
  std::unique_ptr<testsupport::RedisServer> redis_server;
  mongodb::MongoDB mongo;
  service::redisdb::RedisDB redis;
  bool ok = false;

  Servers() {
    if (testsupport::FerretDBServer::Binary().empty()) return;
    auto f = testsupport::FerretDBServer::Start();
    auto r = testsupport::RedisServer::Start();
    // Both starts are tried before either is checked. If one failed, the other is still held by
    // its local result and is released on return.
    if (f.err || r.err) return;
    ferret = std::move(f.value);
    redis_server = std::move(r.value);
    service::config::Mongo mcfg;
    mcfg.Addr = ferret->URI();
    mongo = mongodb::NewMongoDB(mcfg);
    service::config::Redis rcfg;
    rcfg.Addrs = std::vector<std::string>{redis_server->Addr()};
    redis = service::redisdb::NewRedisDB(rcfg);
    if (mongo.err || redis.err) return;
    Value doc = SettingDoc();
    mongodb::ConvertKeyUnderlineID(doc);
    auto coll = mongodb::GetCollection(mongo.client, "bench", "setting");
    // The document is saved last, so ok also means that there is a record "s1" to find.
    ok = !mongodb::SaveOne(Context::Background(), coll, doc).err;
  }
  // Runs before the members are destroyed, so the clients are closed while their servers still
  // exist. Either cleanup may be empty if the constructor returned early.
  ~Servers() {
    if (redis.cleanup) redis.cleanup();
    if (mongo.cleanup) mongo.cleanup();
  }
};

// The servers start on the first call, before the caller's timed loop, and are kept until the
// program exits. A failed start is not tried again.
Servers& Shared() {
  static Servers s;
  return s;
}

void BM_FindByID(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok) {
    state.SkipWithError("FerretDB or redis-server unavailable");
    return;
  }
  auto coll = mongodb::GetCollection(s.mongo.client, "bench", "setting");
  for (auto _ : state) {
    Value out;
    // The timeout is made anew for each read, so a long run does not use up one shared deadline.
    // "s1" is the _id in SettingDoc.
    auto err = mongodb::FindByID(Context::Background().WithTimeout(10s), coll, out, "s1");
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FindByID)->Unit(benchmark::kMicrosecond);

void BM_SettingsReadFromCache(benchmark::State& state) {
  auto& s = Shared();
  if (!s.ok) {
    state.SkipWithError("FerretDB or redis-server unavailable");
    return;
  }
  for (auto _ : state) {
    service::cache::entity::Setting setting;
    // The constructor saves the document to FerretDB only and writes nothing to Redis itself. Get
    // is handed both clients, and "bench" is the database name used for the save.
    auto err = service::cache::Get(Context::Background().WithTimeout(10s), *s.redis.client, s.mongo.client, "bench",
                                   setting);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(setting);
  }
}
BENCHMARK(BM_SettingsReadFromCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
