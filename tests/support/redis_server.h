// Real Redis servers for tests, on free 127.0.0.1 ports, each in its own
// temporary directory (removed on Stop), stopped by PID:
//   RedisServer: one redis-server, optionally with a password.
//   RedisClusterServer: three masters (no replicas) joined with
//     `redis-cli --cluster create`, ready once every node reports cluster_state:ok.
// Both stop in their destructors. Cli() runs redis-cli against a node for
// administrative commands and checks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/config/sections.h"
#include "service/errors/result.h"
#include "support/process.h"

namespace testsupport {

struct RedisServerOptions {
  std::string password;                 // requirepass; empty: none
  std::vector<std::string> extra_args;  // more redis-server arguments ("--maxmemory", "10mb", ...)
};

class RedisServer final : public ServerProcess {
 public:
  static service::errors::Result<std::unique_ptr<RedisServer>> Start(const RedisServerOptions& options = {});

  std::string Addr() const;  // "127.0.0.1:<port>"
  // The service's settings for a client of this server: its address and
  // password; everything else at the defaults.
  service::config::Redis ClientConfig() const;

  // redis-cli -h 127.0.0.1 -p <port> [-a <password>] <args...>; the output
  // with trailing newlines removed, or an error when redis-cli failed.
  service::errors::Result<std::string> Cli(const std::vector<std::string>& args) const;

 private:
  RedisServer() = default;
  std::string password_;
};

struct RedisClusterOptions {
  std::string password;  // requirepass and masterauth on every node; empty: none
};

class RedisClusterServer {
 public:
  static constexpr int kNodes = 3;

  static service::errors::Result<std::unique_ptr<RedisClusterServer>> Start(const RedisClusterOptions& options = {});
  ~RedisClusterServer();
  RedisClusterServer(const RedisClusterServer&) = delete;
  RedisClusterServer& operator=(const RedisClusterServer&) = delete;

  const std::vector<int>& Ports() const { return ports_; }
  std::vector<std::string> Addrs() const;  // "127.0.0.1:<port>" of every node
  pid_t Pid(int node) const;
  const std::string& Dir() const { return dir_; }

  // redis-cli (with -c: follows redirections) against node `node` (0..2).
  service::errors::Result<std::string> Cli(int node, const std::vector<std::string>& args) const;
  // The node id (CLUSTER MYID) of node `node`.
  service::errors::Result<std::string> NodeID(int node) const;
  // Index of the node currently serving `slot` (from CLUSTER SLOTS), or an error.
  service::errors::Result<int> NodeOfSlot(int slot) const;
  // Moves one slot and its keys from node `from` to node `to` (SETSLOT
  // IMPORTING/MIGRATING, MIGRATE of every key, SETSLOT NODE on all nodes).
  service::errors::Error MoveSlot(int slot, int from, int to) const;

  void Stop();  // stops every node and removes the directory

 private:
  RedisClusterServer() = default;
  std::string password_;
  std::string dir_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<Process>> processes_;
};

}  // namespace testsupport
