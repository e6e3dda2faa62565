// The workflow-engine client: one connection to the engine's gateway, shared
// by the whole process. It activates jobs for the job worker and sends the
// complete-job and fail-job commands. All methods are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/sections.h"
#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/zeebe/job.h"
#include "service/zeebe/topology.h"
#include "service/zeebe/oauth.h"

namespace service::zeebe {

// The commands a job handler sends about its own job. Handlers only need
// these, so tests can put a fake behind them.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // Completes the job; `variables` is a JSON object text (may be empty).
  virtual errors::Error CompleteJob(const Context& ctx, int64_t jobKey, const std::string& variables) = 0;
  // Fails the job, leaving it `retries` retries (0 raises an incident).
  // retryBackOff: time before the engine hands the job out again; 0 = none.
  virtual errors::Error FailJob(const Context& ctx, int64_t jobKey, int32_t retries, const std::string& errorMessage,
                                std::chrono::milliseconds retryBackOff) = 0;
};

// gRPC's own receive limit is 4 MB: a job above it would make the whole
// activation fail. Variables of a few megabytes are legitimate, so the
// default is generous.
inline constexpr int64_t kDefaultMaxMessageBytes = 64 * 1024 * 1024;
// The receive window of the job stream's connection: how much the gateway
// may push beyond what the worker has taken (a few small jobs).
inline constexpr int kStreamWindowBytes = 4096;

// One activation call as it goes to the gateway.
struct ActivateJobsRequest {
  std::string type;
  std::string worker;
  int64_t timeout = 0;  // job lock, milliseconds
  int32_t maxJobsToActivate = 0;
  std::vector<std::string> fetchVariable;  // empty: all variables
  int64_t requestTimeout = 0;              // long poll, milliseconds
  std::vector<std::string> tenantIds;      // empty: none sent
};

// One job stream as it goes to the gateway.
struct StreamJobsRequest {
  std::string type;
  std::string worker;
  int64_t timeout = 0;                     // job lock, milliseconds, from the push
  std::vector<std::string> fetchVariable;  // empty: all variables
  std::vector<std::string> tenantIds;      // empty: none sent
};

class Client : public JobClient {
 public:
  // Sends one activation request and passes every job of the response stream
  // to `onJob` as it arrives, reading the stream to its end (it may carry
  // several messages, or none when the long poll ends empty). The call is
  // bounded by the context's deadline and aborted when the context is cancelled.
  virtual errors::Error ActivateJobs(const Context& ctx, const ActivateJobsRequest& request,
                                     const std::function<void(ActivatedJob)>& onJob) = 0;
  // Opens a job stream and passes every job the gateway pushes to `onJob` as
  // it arrives, until the stream ends or the context is done (the error of
  // the context then). `onJob` may block: the stream is not read meanwhile,
  // which holds back the gateway through gRPC's flow control. A gateway
  // without streams (before 8.3)
  // answers Unimplemented, as does this default for clients that lack them.
  virtual errors::Error StreamJobs(const Context& ctx, const StreamJobsRequest& request,
                                   const std::function<void(ActivatedJob)>& onJob);
  // The gateway's view of the cluster (brokers, partitions, versions), over
  // the client's own connection, credentials and time limits. This default
  // answers Unimplemented.
  virtual errors::Result<Topology> QueryTopology(const Context& ctx);
  // Releases the connection; later calls fail. Closing twice is an error.
  virtual errors::Error Close() = 0;
};

// Connection settings of the gRPC engine client.
struct ClientOptions {
  std::string gatewayAddress;          // host:port
  bool usePlaintext = false;           // false: TLS 1.2+ against the system's trusted authorities
  std::string rootCertificatesFile;    // PEM bundle of trusted authorities; empty: the system's bundle
  std::chrono::milliseconds keepAlive = std::chrono::seconds(45);  // probe after this long without traffic
  int64_t maxMessageBytes = kDefaultMaxMessageBytes;  // largest message received (an activation response)
  std::string overrideAuthority;  // TLS: the name the gateway's certificate must carry; empty: the address's host
  std::shared_ptr<OAuthTokens> tokens;  // OAuth bearer tokens sent with every call; null: none
};

// Whether `err` is the client refusing a message above its receive limit
// (a job too large to receive); `size` and `limit` get the sizes it names
// (0 when it names none).
bool IsMessageTooLarge(const errors::Error& err, int64_t* size = nullptr, int64_t* limit = nullptr);

// Creates the gRPC engine client. It does not wait for the gateway: an
// unreachable gateway shows up as failing calls.
errors::Result<std::shared_ptr<Client>> NewGrpcClient(const ClientOptions& options);

struct NewZeebeResult {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;  // closes the client; logs "zb close error: %s" on failure
  errors::Error err;
};

// The engine client from the Zeebe configuration section, with its cleanup,
// or the error "创建流程引擎客户端错误: %+v".
NewZeebeResult NewZeebe(const config::Zeebe& section);

// The gateway's topology through a client made from the configuration
// section (TLS, authority and OAuth as the worker uses them), closed again.
errors::Result<Topology> QueryTopology(const Context& ctx, const config::Zeebe& section);

// Fails the job with retries one less than it arrived with, no back-off and
// the message as given (taken literally); "fail job %d: %s" when sending fails.
errors::Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::string& message);

// The same with the message made from a format and its arguments.
template <class... A>
errors::Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, fmt::format_string<A...> format,
                      A&&... args) {
  return FailJob(ctx, client, job, fmt::format(format, std::forward<A>(args)...));
}

}  // namespace service::zeebe
