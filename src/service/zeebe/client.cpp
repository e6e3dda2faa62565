#include "service/zeebe/client.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "gateway_protocol.grpc.pb.h"
#include "service/logger/logger.h"
#include "service/zeebe/rpc_error.h"

namespace service::zeebe {

namespace gp = gateway_protocol;

// The gateway's topology answer in the service's own types (topology.cpp).
Topology FromResponse(const gp::TopologyResponse& resp);

namespace {

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// gRPC's own log lines (which it writes to standard error in a format of its
// own unless told otherwise) go to the service logger, so they are records
// like every other, at the logger's level.
void GrpcLog(gpr_log_func_args* args) {
  const char* message = args->message ? args->message : "";
  switch (args->severity) {
    case GPR_LOG_SEVERITY_ERROR:
      logger::Errorf("grpc: {}", message);
      break;
    case GPR_LOG_SEVERITY_INFO:
      logger::Infof("grpc: {}", message);
      break;
    default:
      logger::Debugf("grpc: {}", message);
      break;
  }
}

void RouteGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(GrpcLog); });
}

// gRPC reads the port of "host:port" modulo 65536, so "127.0.0.1:99999"
// would quietly reach port 34463: a numeric port out of range is refused.
// Target forms with a resolver of their own (unix:, ipv4:, ...) are left to
// gRPC; "dns:///host:port" is checked like "host:port".
errors::Error CheckGatewayPort(const std::string& address) {
  std::string hostPort = address;
  if (auto slash = hostPort.rfind('/'); slash != std::string::npos) {
    if (hostPort.rfind("dns:", 0) != 0) return {};
    hostPort.erase(0, slash + 1);
  } else if (hostPort.find('[') == std::string::npos && std::count(hostPort.begin(), hostPort.end(), ':') != 1) {
    return {};  // no port, or an IPv6 address without brackets
  }
  std::string port;
  if (hostPort.rfind('[', 0) == 0) {
    auto close = hostPort.find("]:");
    if (close == std::string::npos) return {};
    port = hostPort.substr(close + 2);
  } else if (std::count(hostPort.begin(), hostPort.end(), ':') == 1) {
    port = hostPort.substr(hostPort.find(':') + 1);
  }
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  if (port.size() <= 5 && std::stoi(port) >= 1 && std::stoi(port) <= 65535) return {};
  return errors::Errorf("gateway address \"{}\": the port is not between 1 and 65535", address);
}

errors::Error FromStatus(const grpc::Status& st) { return NewRpcError(st.error_code(), st.error_message()); }

// Sets the call deadline from the context's deadline, if it has one.
void ApplyDeadline(const Context& ctx, grpc::ClientContext& cc) {
  if (auto d = ctx.Deadline()) {
    auto left = *d - SteadyClock::now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

// Cancels a streaming call as soon as the caller's context is cancelled (the
// worker closing), from the cancelling thread; its deadline is the call's own.
class CancelWhenDone {
 public:
  CancelWhenDone(const Context& ctx, grpc::ClientContext& cc) : reg_(ctx.OnCancel([&cc] { cc.TryCancel(); })) {}

 private:
  Context::Registration reg_;  // ends before the ClientContext it uses
};

// Takes the texts over from the message, which is not used again.
ActivatedJob FromWire(gp::ActivatedJob& j) {
  ActivatedJob job;
  job.key = j.key();
  job.type = std::move(*j.mutable_type());
  job.processInstanceKey = j.processinstancekey();
  job.bpmnProcessId = std::move(*j.mutable_bpmnprocessid());
  job.processDefinitionVersion = j.processdefinitionversion();
  job.processDefinitionKey = j.processdefinitionkey();
  job.elementId = std::move(*j.mutable_elementid());
  job.elementInstanceKey = j.elementinstancekey();
  job.customHeaders = std::move(*j.mutable_customheaders());
  job.worker = std::move(*j.mutable_worker());
  job.retries = j.retries();
  job.deadline = j.deadline();
  job.variables = std::move(*j.mutable_variables());
  job.tenantId = std::move(*j.mutable_tenantid());
  return job;
}

class GrpcClient : public Client {
 public:
  GrpcClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<grpc::Channel> streamChannel,
             std::shared_ptr<OAuthTokens> tokens)
      : channel_(std::move(channel)),
        stub_(gp::Gateway::NewStub(channel_)),
        streamChannel_(std::move(streamChannel)),
        streamStub_(gp::Gateway::NewStub(streamChannel_)),
        tokens_(std::move(tokens)) {}

  errors::Error ActivateJobs(const Context& ctx, const ActivateJobsRequest& request,
                             const std::function<void(ActivatedJob)>& onJob) override {
    auto stub = Stub();
    if (!stub) return errors::Plain("zeebe client is closed");
    if (auto err = ctx.Err()) return err;
    gp::ActivateJobsRequest req;
    req.set_type(request.type);
    req.set_worker(request.worker);
    req.set_timeout(request.timeout);
    req.set_maxjobstoactivate(request.maxJobsToActivate);
    for (const auto& v : request.fetchVariable) req.add_fetchvariable(v);
    req.set_requesttimeout(request.requestTimeout);
    for (const auto& t : request.tenantIds) req.add_tenantids(t);

    return Call(ctx, [&](grpc::ClientContext& cc, bool* retryable) {
      grpc::Status st;
      bool received = false;
      {
        CancelWhenDone watch(ctx, cc);
        auto reader = stub->ActivateJobs(&cc, req);
        gp::ActivateJobsResponse resp;
        while (reader->Read(&resp)) {
          received = true;
          for (auto& j : *resp.mutable_jobs()) onJob(FromWire(j));
        }
        st = reader->Finish();
      }
      *retryable = !received;  // jobs already handed on are not asked for twice
      return st;
    });
  }

  errors::Error StreamJobs(const Context& ctx, const StreamJobsRequest& request,
                           const std::function<void(ActivatedJob)>& onJob) override {
    auto stub = StreamStub();
    if (!stub) return errors::Plain("zeebe client is closed");
    if (auto err = ctx.Err()) return err;
    gp::StreamActivatedJobsRequest req;
    req.set_type(request.type);
    req.set_worker(request.worker);
    req.set_timeout(request.timeout);
    for (const auto& v : request.fetchVariable) req.add_fetchvariable(v);
    for (const auto& t : request.tenantIds) req.add_tenantids(t);
    return Call(ctx, [&](grpc::ClientContext& cc, bool* retryable) {
      grpc::Status st;
      bool received = false;
      {
        CancelWhenDone watch(ctx, cc);
        auto reader = stub->StreamActivatedJobs(&cc, req);
        gp::ActivatedJob job;
        while (reader->Read(&job)) {
          received = true;
          onJob(FromWire(job));
        }
        st = reader->Finish();
      }
      *retryable = !received;
      return st;
    });
  }

  errors::Error CompleteJob(const Context& ctx, int64_t jobKey, const std::string& variables) override {
    auto stub = Stub();
    if (!stub) return errors::Plain("zeebe client is closed");
    if (auto err = ctx.Err()) return err;
    gp::CompleteJobRequest req;
    req.set_jobkey(jobKey);
    req.set_variables(variables);
    return Call(ctx, [&](grpc::ClientContext& cc, bool*) {
      gp::CompleteJobResponse resp;
      return stub->CompleteJob(&cc, req, &resp);
    });
  }

  errors::Error FailJob(const Context& ctx, int64_t jobKey, int32_t retries, const std::string& errorMessage,
                        std::chrono::milliseconds retryBackOff) override {
    auto stub = Stub();
    if (!stub) return errors::Plain("zeebe client is closed");
    if (auto err = ctx.Err()) return err;
    gp::FailJobRequest req;
    req.set_jobkey(jobKey);
    req.set_retries(retries);
    req.set_errormessage(errorMessage);
    if (retryBackOff.count() > 0) req.set_retrybackoff(retryBackOff.count());
    return Call(ctx, [&](grpc::ClientContext& cc, bool*) {
      gp::FailJobResponse resp;
      return stub->FailJob(&cc, req, &resp);
    });
  }

  errors::Result<Topology> QueryTopology(const Context& ctx) override {
    auto stub = Stub();
    if (!stub) return {{}, errors::Plain("zeebe client is closed")};
    gp::TopologyResponse resp;
    auto err = Call(ctx, [&](grpc::ClientContext& cc, bool*) {
      gp::TopologyRequest req;
      return stub->Topology(&cc, req, &resp);
    });
    if (err) return {{}, err};
    return {FromResponse(resp), {}};
  }

  errors::Error Close() override {
    std::lock_guard lk(mu_);
    if (!stub_) return errors::Plain("zeebe client is already closed");
    stub_.reset();
    channel_.reset();
    streamStub_.reset();
    streamChannel_.reset();
    return {};
  }

 private:
  std::shared_ptr<gp::Gateway::Stub> Stub() {
    std::lock_guard lk(mu_);
    return stub_;
  }
  std::shared_ptr<gp::Gateway::Stub> StreamStub() {
    std::lock_guard lk(mu_);
    return streamStub_;
  }

  // Runs one call with the context's deadline and, with OAuth, the bearer
  // token. A token the gateway refuses (UNAUTHENTICATED) is dropped and the
  // call made once more with a fresh one, unless `call` says it must not be
  // repeated.
  errors::Error Call(const Context& ctx, const std::function<grpc::Status(grpc::ClientContext&, bool*)>& call) {
    for (int attempt = 0;; ++attempt) {
      grpc::ClientContext cc;
      ApplyDeadline(ctx, cc);
      std::string token;
      if (tokens_) {
        auto t = tokens_->Token(ctx);
        if (t.err) return t.err;
        token = std::move(t.value);
        cc.AddMetadata("authorization", "Bearer " + token);
      }
      bool retryable = true;
      auto st = call(cc, &retryable);
      if (st.ok()) return {};
      if (auto err = ctx.Err()) return err;
      if (st.error_code() == grpc::StatusCode::UNAUTHENTICATED && tokens_ && attempt == 0 && retryable) {
        tokens_->Invalidate(token);
        continue;
      }
      return FromStatus(st);
    }
  }

  // mu_ guards the channels and the stubs, which Close() releases; calls in
  // flight keep their own reference to the stub (and through it the channel).
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<gp::Gateway::Stub> stub_;
  std::shared_ptr<grpc::Channel> streamChannel_;  // job streams only (see NewGrpcClient)
  std::shared_ptr<gp::Gateway::Stub> streamStub_;
  const std::shared_ptr<OAuthTokens> tokens_;  // null: no OAuth
};

}  // namespace

errors::Result<std::shared_ptr<Client>> NewGrpcClient(const ClientOptions& options) {
  if (options.gatewayAddress.empty()) return {nullptr, errors::Plain("gateway address is empty")};
  if (auto err = CheckGatewayPort(options.gatewayAddress)) return {nullptr, err};
  RouteGrpcLog();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (options.usePlaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    // TLS (gRPC refuses anything below TLS 1.2), the peer checked against
    // the operating system's trusted certificate authorities.
    std::string path = options.rootCertificatesFile.empty() ? kSystemRoots : options.rootCertificatesFile;
    std::ifstream in(path, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) {
      return {nullptr, errors::Errorf("cannot read the trusted certificate authorities from {}", path)};
    }
    // gRPC takes a file without certificates (a DER file, a key) and later
    // reports only an "empty address list" on every call: name the file.
    if (pem.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return {nullptr, errors::Errorf("the trusted certificate authorities file {} holds no PEM certificate", path)};
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pem.str();
    creds = grpc::SslCredentials(ssl);
  }
  if (!creds) return {nullptr, errors::Plain("cannot create the channel credentials")};
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepAlive.count()));
  // gRPC takes the limit as an int; 0 or less means our default.
  int64_t maxBytes = options.maxMessageBytes > 0 ? options.maxMessageBytes : kDefaultMaxMessageBytes;
  args.SetMaxReceiveMessageSize(static_cast<int>(std::min<int64_t>(maxBytes, INT_MAX)));
  // After an outage gRPC waits up to two minutes between attempts to
  // reconnect; a gateway back after a restart is used again within seconds
  // (with the worker's own retry delay, at most 2 s each).
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // A lost connection makes the channel resolve the address again, by
  // default at most every 30 s.
  args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, 1000);
  // The name the gateway's certificate is checked against, when it is not
  // the host of the address (a gateway reached through a tunnel, say).
  if (!options.usePlaintext && !options.overrideAuthority.empty()) {
    args.SetSslTargetNameOverride(options.overrideAuthority);
  }
  auto channel = grpc::CreateCustomChannel(options.gatewayAddress, creds, args);
  if (!channel) return {nullptr, errors::Plain("cannot create the gateway channel")};
  // Job streams get a connection of their own with a small receive window.
  // A worker that holds all the jobs it may stops reading its stream, and
  // only flow control then stops the gateway; with gRPC's window (64 kB,
  // grown to megabytes by its bandwidth probes) some hundred small jobs
  // would wait unread, their locks running, and a stop would leave them to
  // their locks. A message longer than the window still comes through:
  // gRPC widens a stream's window for the message being read. gRPC makes
  // the connection on the first call, so a worker without streams has none.
  grpc::ChannelArguments streamArgs = args;
  streamArgs.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  streamArgs.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  streamArgs.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto streamChannel = grpc::CreateCustomChannel(options.gatewayAddress, creds, streamArgs);
  if (!streamChannel) return {nullptr, errors::Plain("cannot create the gateway channel")};
  return {std::make_shared<GrpcClient>(std::move(channel), std::move(streamChannel), options.tokens), {}};
}

NewZeebeResult NewZeebe(const config::Zeebe& section) {
  ClientOptions opts;
  opts.gatewayAddress = section.GatewayAddress;
  opts.usePlaintext = section.UsePlaintextConnection;
  if (section.MaxMessageSize > 0) opts.maxMessageBytes = section.MaxMessageSize;
  opts.rootCertificatesFile = section.CACertificatePath;
  opts.overrideAuthority = section.OverrideAuthority;
  if (!section.ClientId.empty()) {
    if (section.AuthorizationServerURL.empty()) {
      return {nullptr, nullptr,
              errors::Plain("创建流程引擎客户端错误: ClientId is set but AuthorizationServerURL is empty")};
    }
    OAuthOptions oauth;
    oauth.clientId = section.ClientId;
    oauth.clientSecret = section.ClientSecret;
    oauth.authorizationServerUrl = section.AuthorizationServerURL;
    oauth.audience = section.TokenAudience;
    oauth.scope = section.Scope;
    opts.tokens = std::make_shared<OAuthTokens>(std::move(oauth));
  }
  // Settings that a plaintext connection leaves without their purpose: said
  // once at start-up rather than found out from a packet capture.
  if (opts.usePlaintext && opts.tokens) {
    logger::Warnf("zeebe: OAuth access tokens are sent to the gateway unencrypted (Zeebe.UsePlaintextConnection is true)");
  }
  if (opts.usePlaintext && !opts.rootCertificatesFile.empty()) {
    logger::Warnf("zeebe: Zeebe.CACertificatePath is not used: the gateway connection is plaintext");
  }
  auto r = NewGrpcClient(opts);
  if (r.err) return {nullptr, nullptr, errors::Errorf("创建流程引擎客户端错误: {}", r.err.Detailed())};
  auto client = r.value;
  auto cleanup = [client] {
    if (auto err = client->Close()) logger::Errorf("zb close error: {}", err.Text());
  };
  return {client, cleanup, {}};
}

errors::Result<Topology> Client::QueryTopology(const Context&) {
  return {{}, NewRpcError(grpc::StatusCode::UNIMPLEMENTED, "topology is not supported by this client")};
}

errors::Error Client::StreamJobs(const Context&, const StreamJobsRequest&, const std::function<void(ActivatedJob)>&) {
  return NewRpcError(grpc::StatusCode::UNIMPLEMENTED, "job streams are not supported by this client");
}

errors::Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::string& message) {
  if (auto err = client.FailJob(ctx, job.key, job.retries - 1, message, std::chrono::milliseconds(0))) {
    return errors::Errorf("fail job {}: {}", job.key, err.Text());
  }
  return {};
}

bool IsMessageTooLarge(const errors::Error& err, int64_t* size, int64_t* limit) {
  auto* e = err.As<RpcError>();
  if (!e || e->Code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return false;
  // gRPC's text: "Received message larger than max (<size> vs. <limit>)".
  const std::string& m = e->Message();
  auto at = m.find("Received message larger than max");
  if (at == std::string::npos) return false;
  long long got = 0, max = 0;
  auto open = m.find('(', at);
  if (open == std::string::npos || std::sscanf(m.c_str() + open, "(%lld vs. %lld)", &got, &max) != 2) got = max = 0;
  if (size) *size = got;
  if (limit) *limit = max;
  return true;
}

// --- rpc errors

std::string RpcError::Text() const {
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(code_), message_);
}

const char* StatusCodeName(int code) {
  static const char* const names[] = {"OK",
                                      "Canceled",
                                      "Unknown",
                                      "InvalidArgument",
                                      "DeadlineExceeded",
                                      "NotFound",
                                      "AlreadyExists",
                                      "PermissionDenied",
                                      "ResourceExhausted",
                                      "FailedPrecondition",
                                      "Aborted",
                                      "OutOfRange",
                                      "Unimplemented",
                                      "Internal",
                                      "Unavailable",
                                      "DataLoss",
                                      "Unauthenticated"};
  if (code < 0 || code >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return "Unknown";
  return names[code];
}

errors::Error NewRpcError(int code, std::string message) {
  return errors::Error(std::make_shared<RpcError>(code, std::move(message)));
}

int StatusCodeOf(const errors::Error& err) {
  if (auto* e = err.As<RpcError>()) return e->Code();
  return -1;
}

}  // namespace service::zeebe
