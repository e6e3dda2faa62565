#include "service/zeebe/client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "gateway_protocol.grpc.pb.h"
#include "service/logger/logger.h"
#include "service/zeebe/rpc_error.h"

namespace service::zeebe {

namespace gp = gateway_protocol;

namespace {

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

errors::Error FromStatus(const grpc::Status& st) { return NewRpcError(st.error_code(), st.error_message()); }

// Sets the call deadline from the context's deadline, if it has one.
void ApplyDeadline(const Context& ctx, grpc::ClientContext& cc) {
  if (auto d = ctx.Deadline()) {
    auto left = *d - SteadyClock::now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

ActivatedJob FromWire(const gp::ActivatedJob& j) {
  ActivatedJob job;
  job.key = j.key();
  job.type = j.type();
  job.processInstanceKey = j.processinstancekey();
  job.bpmnProcessId = j.bpmnprocessid();
  job.processDefinitionVersion = j.processdefinitionversion();
  job.processDefinitionKey = j.processdefinitionkey();
  job.elementId = j.elementid();
  job.elementInstanceKey = j.elementinstancekey();
  job.customHeaders = j.customheaders();
  job.worker = j.worker();
  job.retries = j.retries();
  job.deadline = j.deadline();
  job.variables = j.variables();
  job.tenantId = j.tenantid();
  return job;
}

class GrpcClient : public Client {
 public:
  explicit GrpcClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(gp::Gateway::NewStub(channel_)) {}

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

    grpc::ClientContext cc;
    ApplyDeadline(ctx, cc);
    // A watcher aborts the call as soon as the caller's context is done
    // (the worker closing); it is woken when the call ends on its own.
    auto [callCtx, stopWatch] = ctx.WithCancel();
    std::thread watcher([&cc, &ctx, callCtx = callCtx] {
      while (!callCtx.WaitFor(std::chrono::hours(1))) {
      }
      if (ctx.Err()) cc.TryCancel();
    });
    grpc::Status st;
    {
      auto reader = stub->ActivateJobs(&cc, req);
      gp::ActivateJobsResponse resp;
      while (reader->Read(&resp)) {
        for (const auto& j : resp.jobs()) onJob(FromWire(j));
      }
      st = reader->Finish();
    }
    stopWatch();
    watcher.join();
    if (st.ok()) return {};
    if (auto err = ctx.Err()) return err;
    return FromStatus(st);
  }

  errors::Error CompleteJob(const Context& ctx, int64_t jobKey, const std::string& variables) override {
    auto stub = Stub();
    if (!stub) return errors::Plain("zeebe client is closed");
    if (auto err = ctx.Err()) return err;
    gp::CompleteJobRequest req;
    req.set_jobkey(jobKey);
    req.set_variables(variables);
    gp::CompleteJobResponse resp;
    grpc::ClientContext cc;
    ApplyDeadline(ctx, cc);
    auto st = stub->CompleteJob(&cc, req, &resp);
    if (!st.ok()) return FromStatus(st);
    return {};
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
    gp::FailJobResponse resp;
    grpc::ClientContext cc;
    ApplyDeadline(ctx, cc);
    auto st = stub->FailJob(&cc, req, &resp);
    if (!st.ok()) return FromStatus(st);
    return {};
  }

  errors::Error Close() override {
    std::lock_guard lk(mu_);
    if (!stub_) return errors::Plain("zeebe client is already closed");
    stub_.reset();
    channel_.reset();
    return {};
  }

 private:
  std::shared_ptr<gp::Gateway::Stub> Stub() {
    std::lock_guard lk(mu_);
    return stub_;
  }

  // mu_ guards the channel and the stub, which Close() releases; calls in
  // flight keep their own reference to the stub (and through it the channel).
  std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<gp::Gateway::Stub> stub_;
};

}  // namespace

errors::Result<std::shared_ptr<Client>> NewGrpcClient(const ClientOptions& options) {
  if (options.gatewayAddress.empty()) return {nullptr, errors::Plain("gateway address is empty")};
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
  auto channel = grpc::CreateCustomChannel(options.gatewayAddress, creds, args);
  if (!channel) return {nullptr, errors::Plain("cannot create the gateway channel")};
  return {std::make_shared<GrpcClient>(std::move(channel)), {}};
}

NewZeebeResult NewZeebe(const config::Zeebe& section) {
  ClientOptions opts;
  opts.gatewayAddress = section.GatewayAddress;
  opts.usePlaintext = section.UsePlaintextConnection;
  if (section.MaxMessageSize > 0) opts.maxMessageBytes = section.MaxMessageSize;
  auto r = NewGrpcClient(opts);
  if (r.err) return {nullptr, nullptr, errors::Errorf("创建流程引擎客户端错误: {}", r.err.Detailed())};
  auto client = r.value;
  auto cleanup = [client] {
    if (auto err = client->Close()) logger::Errorf("zb close error: {}", err.Text());
  };
  return {client, cleanup, {}};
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
