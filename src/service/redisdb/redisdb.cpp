/*
 * Turns the Redis configuration into a ready client, and formats numbers as command arguments.
 * NewRedisDB builds a cluster or single-server connection, stores its cleanup, then sends one
 * PING; client is filled only after that succeeds, so a caller checks err first and runs cleanup
 * in either case.
 */
#include "service/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "service/logger/logger.h"
#include "service/redisdb/cluster.h"
#include "service/redisdb/redis.h"

namespace service::redisdb {

using namespace std::chrono_literals;

const errors::Error& Nil() {
  static const errors::Error nil = errors::Plain("redis: nil");
  return nil;
}

std::string FormatArg(int64_t v) { return std::to_string(v); }
std::string FormatArg(uint64_t v) { return std::to_string(v); }
std::string FormatArg(int v) { return std::to_string(v); }
std::string FormatArg(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

namespace {

Options ConnectionOptions(const config::Redis& cfg) {
  Options o;
  o.password = cfg.Password;
  // Zero or a negative size becomes 0, which ConnectionPool replaces with its default.
  o.pool_size = cfg.PoolSize > 0 ? cfg.PoolSize : 0;
  o.dial_timeout = 10s;
  o.read_timeout = 10s;
  o.write_timeout = 10s;
  return o;
}

errors::Error PingError(const errors::Error& e) { return errors::Errorf("Redis客户端Ping错误: {}", e.Text()); }

std::function<void()> Cleanup(std::shared_ptr<Commander> conn) {
  // The captured shared_ptr keeps the connection alive until the cleanup function itself is
  // destroyed.
  return [conn] {
    if (auto e = conn->Close()) logger::Errorf("redis close error: {}", e.Text());
  };
}

}  // namespace

bool IsCluster(const config::Redis& cfg) {
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  return type == "CLUSTER";
}

RedisDB NewRedisDB(const config::Redis& cfg) {
  const std::vector<std::string> addrs = cfg.Addrs.value_or(std::vector<std::string>{});

  RedisDB db;
  std::shared_ptr<Commander> conn;
  if (IsCluster(cfg)) {
    conn = RedisCluster::Make(addrs, ConnectionOptions(cfg));
  } else {
    // Single server: the first address only. Without one there is nothing to
    // connect to; the PING below reports it.
    conn = Redis::Make(addrs.empty() ? std::string() : addrs.front(), ConnectionOptions(cfg));
  }
  // Set before the early returns, so a failed start can still be closed.
  db.cleanup = Cleanup(conn);
  if (addrs.empty()) {
    db.err = PingError(errors::Plain("no redis address configured"));
    return db;
  }
  auto pong = conn->Ping(Context::Background());
  if (pong.Err()) {
    db.err = PingError(pong.Err());
    return db;
  }
  db.client = std::move(conn);
  return db;
}

}  // namespace service::redisdb
