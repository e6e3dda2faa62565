// The command layer shared by the single-server and the cluster connection
// objects: how each command is written (arguments) and how its reply is read
// into a result object, plus the queued pipeline. A connection object is the
// Client itself and only supplies the transport: Do (one command) and
// DoPipeline (many, optionally as MULTI/EXEC).
#pragma once

#include <memory>

#include "service/redisdb/connection.h"
#include "service/redisdb/redisdb.h"

namespace service::redisdb {

// The outcome of one command: a reply (possibly an error reply) or a
// transport/context error.
struct Outcome {
  Reply reply;
  errors::Error err;
};

// The argument lists of the commands.
namespace args {
Args Get(const std::string& key);
Args HGet(const std::string& key, const std::string& field);
Args HMGet(const std::string& key, const std::vector<std::string>& fields);
Args Del(const std::vector<std::string>& keys);
Args HDel(const std::string& key, const std::vector<std::string>& fields);
Args Set(const std::string& key, const std::string& value, std::chrono::milliseconds expiration);
Args HSet(const std::string& key, const FieldValues& values);
Args HMSet(const std::string& key, const FieldValues& values);
Args HSetNX(const std::string& key, const std::string& field, const std::string& value);
Args SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds expiration);
Args HGetAll(const std::string& key);
Args Exists(const std::vector<std::string>& keys);
Args HIncrBy(const std::string& key, const std::string& field, int64_t increment);
Args PExpire(const std::string& key, std::chrono::milliseconds ttl);
}  // namespace args

// Reading an outcome into a result object.
void ReadString(const Outcome& o, Cmd<std::string>& cmd);  // StringCmd and StatusCmd
void ReadInt(const Outcome& o, IntCmd& cmd);
void ReadBool(const Outcome& o, BoolCmd& cmd);
void ReadMap(const Outcome& o, StringStringMapCmd& cmd);
void ReadSlice(const Outcome& o, SliceCmd& cmd);

// The results of a MULTI c1..cn EXEC exchange: `replies` holds the replies to
// MULTI, the n queued commands and EXEC, in order.
std::vector<Outcome> TransactionOutcomes(const std::vector<Reply>& replies, size_t n);

// "redis: transaction failed" (EXEC answered null).
const errors::Error& ErrTxFailed();

class Commander : public Client, public std::enable_shared_from_this<Commander> {
 public:
  // The Client operations, each one Do of its command.
  StringCmd Get(const Context& ctx, const std::string& key) override;
  StringCmd HGet(const Context& ctx, const std::string& key, const std::string& field) override;
  SliceCmd HMGet(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override;
  IntCmd Del(const Context& ctx, const std::vector<std::string>& keys) override;
  IntCmd HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override;
  StatusCmd Set(const Context& ctx, const std::string& key, const std::string& value,
                std::chrono::milliseconds expiration) override;
  IntCmd HSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  BoolCmd HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override;
  BoolCmd HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                 const std::string& value) override;
  BoolCmd SetNX(const Context& ctx, const std::string& key, const std::string& value,
                std::chrono::milliseconds expiration) override;
  StringStringMapCmd HGetAll(const Context& ctx, const std::string& key) override;
  IntCmd Exists(const Context& ctx, const std::vector<std::string>& keys) override;
  IntCmd HIncrBy(const Context& ctx, const std::string& key, const std::string& field, int64_t increment) override;
  BoolCmd PExpire(const Context& ctx, const std::string& key, std::chrono::milliseconds ttl) override;
  std::unique_ptr<Pipeliner> TxPipeline() override;
  std::unique_ptr<Pipeliner> Pipeline() override;
  // PING (to any node in a cluster, after loading its slot map).
  StatusCmd Ping(const Context& ctx);

  // Closes every pool. Commands afterwards fail with "redis: client is closed".
  virtual errors::Error Close() = 0;

  // Transport: one command; and many, as MULTI/EXEC when `tx`. DoPipeline
  // returns one outcome per command, in order.
  virtual Outcome Do(const Context& ctx, const Args& command) = 0;
  virtual std::vector<Outcome> DoPipeline(const Context& ctx, const std::vector<Args>& commands, bool tx) = 0;
};

}  // namespace service::redisdb
