// The envelope with the service's own templating step (service/flow).
#include "service/flow/flow.h"
#include "service/zeebe/envelope.h"

namespace service::zeebe {

errors::Result<json::Value> ConvertVariable(const Context& ctx, const std::shared_ptr<api::Client>& apiClient,
                                            const std::string& variables, json::Value& config) {
  if (!apiClient) return {json::Value(), errors::Plain("no platform API client")};
  return flow::ConvertVariable(ctx, *apiClient, variables, config);
}

void Flow(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::shared_ptr<api::Client>& apiClient,
          const Handler& handler) {
  Flow(ctx, client, job, apiClient, handler, ConvertVariable);
}

errors::Error flowHandler(const Context& ctx, JobClient& client, const ActivatedJob& job,
                          const std::shared_ptr<api::Client>& apiClient, const Handler& handler) {
  return flowHandler(ctx, client, job, apiClient, handler, ConvertVariable);
}

}  // namespace service::zeebe
