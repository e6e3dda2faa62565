#include "service/zeebe/topology.h"

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <sstream>

#include "gateway_protocol.grpc.pb.h"
#include "service/zeebe/rpc_error.h"

namespace service::zeebe {

namespace gp = gateway_protocol;

namespace {

// The same trust rules as the engine client (client.cpp): plaintext, or TLS
// against the given bundle or the system's.
errors::Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const ClientOptions& options) {
  if (options.usePlaintext) return {grpc::InsecureChannelCredentials(), {}};
  std::string path =
      options.rootCertificatesFile.empty() ? "/etc/ssl/certs/ca-certificates.crt" : options.rootCertificatesFile;
  std::ifstream in(path, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  if (!in || pem.str().empty()) {
    return {nullptr, errors::Errorf("cannot read the trusted certificate authorities from {}", path)};
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pem.str();
  return {grpc::SslCredentials(ssl), {}};
}

}  // namespace

errors::Result<Topology> QueryTopology(const Context& ctx, const ClientOptions& options) {
  if (options.gatewayAddress.empty()) return {{}, errors::Plain("gateway address is empty")};
  if (auto err = ctx.Err()) return {{}, err};
  auto creds = Credentials(options);
  if (creds.err) return {{}, creds.err};
  auto channel = grpc::CreateChannel(options.gatewayAddress, creds.value);
  if (!channel) return {{}, errors::Plain("cannot create the gateway channel")};
  auto stub = gp::Gateway::NewStub(channel);

  grpc::ClientContext cc;
  if (auto d = ctx.Deadline()) {
    auto left = *d - SteadyClock::now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  gp::TopologyRequest req;
  gp::TopologyResponse resp;
  auto st = stub->Topology(&cc, req, &resp);
  if (!st.ok()) return {{}, NewRpcError(st.error_code(), st.error_message())};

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
      info.partitions.push_back({p.partitionid(), gp::Partition::PartitionBrokerRole_Name(p.role()),
                                 gp::Partition::PartitionBrokerHealth_Name(p.health())});
    }
    t.brokers.push_back(std::move(info));
  }
  return {std::move(t), {}};
}

}  // namespace service::zeebe
