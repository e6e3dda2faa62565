// The gateway's view of the engine cluster (the Topology call): the one
// gateway call that needs no job, so a check of an installation can see the
// gateway answer without touching any job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/core/context.h"
#include "service/errors/result.h"

namespace service::zeebe {

struct PartitionInfo {
  int32_t id = 0;
  std::string role;    // "LEADER", "FOLLOWER", "INACTIVE"
  std::string health;  // "HEALTHY", "UNHEALTHY", "DEAD"
};

struct BrokerInfo {
  int32_t nodeId = 0;
  std::string host;
  int32_t port = 0;
  std::string version;
  std::vector<PartitionInfo> partitions;
};

struct Topology {
  std::vector<BrokerInfo> brokers;
  int32_t clusterSize = 0;
  int32_t partitionsCount = 0;
  int32_t replicationFactor = 0;
  std::string gatewayVersion;
};

// Asks the gateway at options.gatewayAddress (plaintext or TLS as for the
// engine client) for the topology over a connection of its own, within the
// context's deadline. Errors: the channel's set-up errors; the call's as
// "rpc error: code = <Name> desc = <message>" (rpc_error.h).


}  // namespace service::zeebe
