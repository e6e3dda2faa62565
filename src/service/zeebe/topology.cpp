/*
 * Copies the gateway's protobuf topology answer into plain structs, and runs a single topology
 * query through a client made for that query and cleaned up afterwards.
 */
#include "service/zeebe/topology.h"

#include "gateway_protocol.grpc.pb.h"
#include "service/zeebe/client.h"

namespace service::zeebe {

namespace gp = gateway_protocol;

// The gateway's answer in the service's own types.
Topology FromResponse(const gp::TopologyResponse& resp) {
  Topology t;
  t.clusterSize = resp.clustersize();
  t.partitionsCount = resp.partitionscount();
  t.replicationFactor = resp.replicationfactor();
  t.gatewayVersion = resp.gatewayversion();
  for (const auto& b : resp.brokers()) {
    BrokerInfo info;
    info.nodeId = b.nodeid();
    info.host = b.host();
    info.port = b.port();
    info.version = b.version();
    for (const auto& p : b.partitions()) {
      // The enums become their protobuf names, and a value the generated code does not know
      // becomes an empty text.
      info.partitions.push_back({p.partitionid(), gp::Partition::PartitionBrokerRole_Name(p.role()),
                                 gp::Partition::PartitionBrokerHealth_Name(p.health())});
    }
    t.brokers.push_back(std::move(info));
  }
  return t;
}

errors::Result<Topology> QueryTopology(const Context& ctx, const config::Zeebe& section) {
  auto made = NewZeebe(section);
  if (made.err) return {{}, made.err};
  auto t = made.client->QueryTopology(ctx);
  // Runs whether the query succeeded or failed; t already holds the outcome, so it can be returned
  // after the client is cleaned up.
  made.cleanup();
  return t;
}

}  // namespace service::zeebe
