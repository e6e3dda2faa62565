// The two adapters behind the Client interface. Each holds one connection
// object (the single-server pool, or the cluster with its per-node pools and
// slot map) and forwards every operation to the command of the same name,
// unchanged: no key prefixes, serialisation, logging or retries of its own.
#pragma once

#include <memory>

#include "service/redisdb/cluster.h"
#include "service/redisdb/redis.h"
#include "service/redisdb/redisdb.h"

namespace service::redisdb {

namespace detail {

// Forwarding shared by both adapters; `Conn` is Redis or RedisCluster.
template <class Conn>
class Forwarder : public ::service::redisdb::Client {
 public:
  explicit Forwarder(std::shared_ptr<Conn> conn) : Client(std::move(conn)) {}

  StringCmd Get(const Context& ctx, const std::string& key) override { return Client->Get(ctx, key); }
  StringCmd HGet(const Context& ctx, const std::string& key, const std::string& field) override {
    return Client->HGet(ctx, key, field);
  }
  SliceCmd HMGet(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override {
    return Client->HMGet(ctx, key, fields);
  }
  IntCmd Del(const Context& ctx, const std::vector<std::string>& keys) override { return Client->Del(ctx, keys); }
  IntCmd HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override {
    return Client->HDel(ctx, key, fields);
  }
  StatusCmd Set(const Context& ctx, const std::string& key, const std::string& value,
                std::chrono::milliseconds expiration) override {
    return Client->Set(ctx, key, value, expiration);
  }
  IntCmd HSet(const Context& ctx, const std::string& key, const FieldValues& values) override {
    return Client->HSet(ctx, key, values);
  }
  BoolCmd HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override {
    return Client->HMSet(ctx, key, values);
  }
  BoolCmd HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                 const std::string& value) override {
    return Client->HSetNX(ctx, key, field, value);
  }
  BoolCmd SetNX(const Context& ctx, const std::string& key, const std::string& value,
                std::chrono::milliseconds expiration) override {
    return Client->SetNX(ctx, key, value, expiration);
  }
  StringStringMapCmd HGetAll(const Context& ctx, const std::string& key) override {
    return Client->HGetAll(ctx, key);
  }
  IntCmd Exists(const Context& ctx, const std::vector<std::string>& keys) override {
    return Client->Exists(ctx, keys);
  }
  std::unique_ptr<Pipeliner> TxPipeline() override { return Client->TxPipeline(); }
  std::unique_ptr<Pipeliner> Pipeline() override { return Client->Pipeline(); }

  // The connection object, owned (shared with pipelines made from it).
  std::shared_ptr<Conn> Client;
};

}  // namespace detail

// Single-server mode: the pool of the first configured address.
class RedisClient final : public detail::Forwarder<Redis> {
 public:
  using Forwarder::Forwarder;
};

// Cluster mode: all configured addresses are seeds.
class RedisClusterClient final : public detail::Forwarder<RedisCluster> {
 public:
  using Forwarder::Forwarder;
};

}  // namespace service::redisdb
