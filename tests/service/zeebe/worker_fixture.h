// Pieces the worker suites share: a plaintext engine client, the gateway
// stand-in, and a handler factory made from a function.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "service/zeebe/client.h"
#include "service/zeebe/worker.h"
#include "standin.h"

namespace zeebetest {

inline std::shared_ptr<service::zeebe::Client> Connect(const std::string& addr) {
  service::zeebe::ClientOptions o;
  o.gatewayAddress = addr;
  o.usePlaintext = true;
  auto r = service::zeebe::NewGrpcClient(o);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}

inline std::unique_ptr<standin::Gateway> StartGateway(standin::Options o = {}) {
  auto r = standin::Gateway::Start(std::move(o));
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.value);
}

// A handler factory for a function: every handler thread gets one that calls it.
using HandleFunc = std::function<void(service::zeebe::JobClient&, const service::zeebe::ActivatedJob&)>;
inline service::zeebe::JobHandlerFactory Handlers(HandleFunc f) {
  struct FuncHandler : service::zeebe::JobHandler {
    explicit FuncHandler(HandleFunc f) : f(std::move(f)) {}
    void Handle(service::zeebe::JobClient& c, const service::zeebe::ActivatedJob& j) override { f(c, j); }
    HandleFunc f;
  };
  return [f = std::move(f)]() -> std::unique_ptr<service::zeebe::JobHandler> {
    return std::make_unique<FuncHandler>(f);
  };
}

}  // namespace zeebetest
