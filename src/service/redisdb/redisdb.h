// The Redis client of the service: the Client interface with its fourteen
// operations, the result objects, and NewRedisDB, which connects either a
// single server or a cluster from the Redis configuration section.
//
// Every operation returns a result object carrying the reply value and an
// error: a Redis error reply, a network failure, a time-out, the context's
// error, or the null reply Nil() for a missing key or field.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/sections.h"
#include "service/core/context.h"
#include "service/errors/error.h"

namespace service::redisdb {

// The distinguished null reply ("redis: nil"): a missing key or hash field.
// Compare with `cmd.Err() == Nil()`.
const errors::Error& Nil();

// The result of one command: the reply value and the error beside it.
template <class T>
struct Cmd {
  T val{};
  errors::Error err;

  const T& Val() const { return val; }
  const errors::Error& Err() const { return err; }
};

using StringCmd = Cmd<std::string>;
using IntCmd = Cmd<int64_t>;
using BoolCmd = Cmd<bool>;
using StatusCmd = Cmd<std::string>;
using StringStringMapCmd = Cmd<std::map<std::string, std::string>>;
using SliceCmd = Cmd<std::vector<std::optional<std::string>>>;

// Field/value pairs for HSet and HMSet, in order. Values are sent as bulk
// strings; FormatArg turns numbers into their decimal text.
using FieldValues = std::vector<std::pair<std::string, std::string>>;

std::string FormatArg(int64_t v);
std::string FormatArg(uint64_t v);
std::string FormatArg(int v);
std::string FormatArg(double v);  // shortest text that reads back to the same double

// Commands queued for one execution. A queued command carries no reply (empty
// value, no error) until Exec has run. A pipeline belongs to one caller and is
// executed once; Exec empties the queue.
class Pipeliner {
 public:
  virtual ~Pipeliner() = default;

  virtual std::shared_ptr<StringCmd> Get(const std::string& key) = 0;
  virtual std::shared_ptr<StringCmd> HGet(const std::string& key, const std::string& field) = 0;
  virtual std::shared_ptr<SliceCmd> HMGet(const std::string& key, const std::vector<std::string>& fields) = 0;
  virtual std::shared_ptr<IntCmd> Del(const std::vector<std::string>& keys) = 0;
  virtual std::shared_ptr<IntCmd> HDel(const std::string& key, const std::vector<std::string>& fields) = 0;
  virtual std::shared_ptr<StatusCmd> Set(const std::string& key, const std::string& value,
                                         std::chrono::milliseconds expiration) = 0;
  virtual std::shared_ptr<IntCmd> HSet(const std::string& key, const FieldValues& values) = 0;
  virtual std::shared_ptr<BoolCmd> HMSet(const std::string& key, const FieldValues& values) = 0;
  virtual std::shared_ptr<BoolCmd> HSetNX(const std::string& key, const std::string& field,
                                          const std::string& value) = 0;
  virtual std::shared_ptr<BoolCmd> SetNX(const std::string& key, const std::string& value,
                                         std::chrono::milliseconds expiration) = 0;
  virtual std::shared_ptr<StringStringMapCmd> HGetAll(const std::string& key) = 0;
  virtual std::shared_ptr<IntCmd> Exists(const std::vector<std::string>& keys) = 0;
  virtual std::shared_ptr<IntCmd> HIncrBy(const std::string& key, const std::string& field, int64_t increment) = 0;
  virtual std::shared_ptr<BoolCmd> PExpire(const std::string& key, std::chrono::milliseconds ttl) = 0;

  // Number of commands queued and not yet executed.
  virtual size_t Len() const = 0;

  // Sends every queued command, fills every queued result object and returns
  // the first command error (the null reply included), or none. An empty
  // queue sends nothing and returns no error.
  virtual errors::Error Exec(const Context& ctx) = 0;
};

// The Redis operations used by the service. Implementations are safe for
// concurrent use by any number of threads.
class Client {
 public:
  virtual ~Client() = default;

  // GET; a missing key: Nil().
  virtual StringCmd Get(const Context& ctx, const std::string& key) = 0;
  // HGET; a missing key or field: Nil().
  virtual StringCmd HGet(const Context& ctx, const std::string& key, const std::string& field) = 0;
  // HMGET; one value per field, nullopt for a missing one.
  virtual SliceCmd HMGet(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  // DEL; the number of keys removed.
  virtual IntCmd Del(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // HDEL; the number of fields removed.
  virtual IntCmd HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) = 0;
  // SET with an expiration (zero: none); the status text ("OK").
  virtual StatusCmd Set(const Context& ctx, const std::string& key, const std::string& value,
                        std::chrono::milliseconds expiration) = 0;
  // HSET; the number of fields added.
  virtual IntCmd HSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  // HMSET; true when the server answered OK.
  virtual BoolCmd HMSet(const Context& ctx, const std::string& key, const FieldValues& values) = 0;
  // HSETNX; true when the field was new and is now set.
  virtual BoolCmd HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                         const std::string& value) = 0;
  // SETNX (zero expiration) or SET NX with the expiration; true when the key was new and is now set.
  virtual BoolCmd SetNX(const Context& ctx, const std::string& key, const std::string& value,
                        std::chrono::milliseconds expiration) = 0;
  // HGETALL; a missing key: an empty map and no error.
  virtual StringStringMapCmd HGetAll(const Context& ctx, const std::string& key) = 0;
  // EXISTS; how many of the keys exist.
  virtual IntCmd Exists(const Context& ctx, const std::vector<std::string>& keys) = 0;
  // HINCRBY; the field's value after the increment (a missing field counts as 0).
  virtual IntCmd HIncrBy(const Context& ctx, const std::string& key, const std::string& field, int64_t increment) = 0;
  // PEXPIRE; true when the key exists and now expires after `ttl`.
  virtual BoolCmd PExpire(const Context& ctx, const std::string& key, std::chrono::milliseconds ttl) = 0;
  // A pipeline sent as MULTI/EXEC (in a cluster: one MULTI/EXEC per hash slot).
  virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
  // A pipeline sent without a transaction.
  virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
};

// What NewRedisDB returns. `cleanup` is always set (it closes what was opened,
// logs a close failure as "redis close error: %s" and never fails); `client`
// is set only when `err` is empty.
struct RedisDB {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  errors::Error err;
};

// True when `Type` upper-cased is "CLUSTER": the settings name a cluster.
bool IsCluster(const config::Redis& cfg);

// Connects to Redis. IsCluster selects cluster mode with every address as a
// seed node; anything else selects a single server at the first address (the
// rest are ignored). Sends one PING; its
// failure gives "Redis客户端Ping错误: <error text>". An empty address list
// fails the same way with the text "no redis address configured".
//
// Connection settings: AUTH with `Password` when set (no user name), no
// database selected, 10-second dial/read/write time-outs (shortened to the
// caller's deadline), at most `PoolSize` connections per server (0: 10),
// made lazily. A command is never sent twice after a failure: a network
// error or time-out is returned as it is. In a cluster, a redirection (MOVED,
// ASK, TRYAGAIN) is followed, and a node that cannot be connected to is tried
// once more after reloading the slot map.
RedisDB NewRedisDB(const config::Redis& cfg);

}  // namespace service::redisdb
