// The envelope with the service's own templating step (service/flow).
#include "service/api/client.h"
#include "service/api/record_source.h"
#include "service/flow/templater.h"
#include "service/zeebe/envelope.h"

namespace service::zeebe {
namespace {

// The platform client's record reads as a RecordSource (its reads take no
// context; they end at the client's own timeout).
class ClientRecords : public api::RecordSource {
 public:
  // Not owned, and null until ConvertVariable sets it; the reads below use it unchecked.
  api::Client* client = nullptr;
  errors::Error FindNodeById(const Context&, api::Headers& h, const std::string& id, json::Value* r) override {
    return client->FindNodeById(h, id, r);
  }
  errors::Error FindUserById(const Context&, api::Headers& h, const std::string& id, json::Value* r) override {
    return client->FindUserById(h, id, r);
  }
  errors::Error FindModelById(const Context&, api::Headers& h, const std::string& id, json::Value* r) override {
    return client->FindModelById(h, id, r);
  }
  errors::Error FindDepartmentById(const Context&, api::Headers& h, const std::string& id, json::Value* r) override {
    return client->FindDepartmentById(h, id, r);
  }
  errors::Error FindSystemVariableQuery(const Context&, api::Headers& h, const json::Value& q,
                                        json::Value* r) override {
    return client->FindSystemVariableQuery(h, q, r);
  }
};

}  // namespace

errors::Result<json::Value> ConvertVariable(const Context& ctx, const std::shared_ptr<api::Client>& apiClient,
                                            const std::string& variables, json::Value& config) {
  // Checked before the per-thread objects are touched, since the record reads would go through a
  // null pointer. flowHandler reports this error as a failed variable replacement.
  if (!apiClient) return {json::Value(), errors::Plain("no platform API client")};
  // One Templater per handler thread, with the default script limits.
  thread_local ClientRecords records;
  // Declared after records, which it is built on: objects of a thread are destroyed in reverse
  // order, so the templater goes first.
  thread_local flow::Templater templater(records, flow::ScriptLimits{});
  // Set on each call because records outlives the call and the next one may bring another client.
  // The caller's shared_ptr keeps the client alive while Resolve runs; the pointer left behind
  // afterwards is replaced before it is used again.
  records.client = apiClient.get();
  return templater.Resolve(ctx, variables, config);
}

void Flow(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::shared_ptr<api::Client>& apiClient,
          const Handler& handler) {
  // The sixth argument selects the overload that takes a templating step, so this does not call
  // itself.
  Flow(ctx, client, job, apiClient, handler, ConvertVariable);
}

errors::Error flowHandler(const Context& ctx, JobClient& client, const ActivatedJob& job,
                          const std::shared_ptr<api::Client>& apiClient, const Handler& handler) {
  // As in Flow, the added argument picks the longer overload; here the error goes back to the
  // caller and is neither logged nor sent to the engine.
  return flowHandler(ctx, client, job, apiClient, handler, ConvertVariable);
}

}  // namespace service::zeebe
