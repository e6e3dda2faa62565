// The platform REST client: authenticated requests to the platform's services
// and one operation per thing those services let a service do with a record.
//
// Every request carries the project named by the caller's "x-request-project"
// header ("default" when missing) and that project's service token, read from
// the Redis hash "authToken" (field = project id) and cached in memory until 5
// seconds before it expires. A request of the ten request operations (and the
// resource operations built on them) answered 401 drops the cached token and
// reads Redis again; when Redis holds another token (the platform renewed it),
// the request is sent once more with it.
//
// Headers: every operation takes the caller's header map first and writes to
// it in place: afterwards it holds "x-request-project", "Authorization"
// ("<tokenType> <accessToken>", replacing the caller's) and each default header
// ("Content-Type": "application/json", "Request-Type": "service") whose name
// the caller did not set. Concurrent calls must use separate maps.
//
// Values: `query` is sent as the parameter "query", the compact JSON of the
// value with object keys in sorted order; `data` is the body: a String (or
// Binary) value is sent as its bytes, anything else as JSON. `result` receives
// a 2xx (not 204) JSON answer; nullptr means "no result wanted".
//
// Statuses: plain operations succeed for 200-204; any other status gives an
// error (a StatusError with the call stack; transient for 5xx) whose text is
// the trimmed answer body. The *Resp request operations return the answer as
// it came. The three special operations FindFlowTaskById, FindProjectQuery
// and DriverConfig have their own rules, written beside them.
//
// URLs: Schema "://" host "/" path, the path percent-encoded as a URL path (a
// "/" inside an id stays a separator). host is Config::Host when set, else the
// default address of the service named by the path's first segment: its entry
// in Config::ServiceHosts or the service name itself, with port 9000 unless
// the entry carries its own ":port". Ids, table names and types that are or
// contain a "." or ".." path segment are refused before anything is sent.
//
// Context: every operation takes the caller's context first. The token read
// from Redis and the request both end at its deadline or cancellation; a
// request's time limit is the shorter of Config::Timeout and the time left to
// the deadline. An operation ended by the context returns an error that
// satisfies err.Is(service::DeadlineExceeded()) or err.Is(service::Canceled()).
// Writes are never sent twice by the HTTP layer; a transport failure after a
// request may have reached the platform satisfies err.Is(http::OutcomeUnknown()).
//
// Every operation is safe to call from many threads at once: the token cache's
// lock is held only for the map look-up, store and removal, never across the
// Redis read, so no caller waits behind another's slow read; requests run in
// parallel over pooled connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service/api/config.h"
#include "service/api/record_source.h"
#include "service/api/status_error.h"
#include "service/api/user_directory.h"
#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/http/client.h"
#include "service/json/value.h"

namespace service::redisdb {
class Client;
}

namespace service::api {

// A service token as stored in the Redis hash "authToken".
struct AuthToken {
  std::string TokenType;    // scheme word before the token in "Authorization"
  int64_t ExpiresAt = 0;    // expiry, whole seconds since the epoch
  std::string AccessToken;  // the token itself

  template <class V>
  void Fields(V& v) {
    v("tokenType", TokenType);
    v("expiresAt", ExpiresAt);
    v("accessToken", AccessToken);
  }
};

// Redis hash of the service tokens and the field of the platform-level token.
inline constexpr const char* kAuthTokenKey = "authToken";
inline constexpr const char* kBaseTokenField = "baseToken";

// The six reads of RecordSource and UserDirectory are the same virtuals here
// (marked override below), so a Client can stand wherever those are asked for.
class Client : public RecordSource, public UserDirectory {
 public:
  ~Client() override = default;

  // The project's token: cached while now <= ExpiresAt - 5 (seconds), else read
  // from Redis under ctx and cached. Errors: redisdb::Nil() itself when the
  // field is missing; "token查询错误: %s" when the read fails (the read's error
  // stays its cause, so a context's error is recognisable); "token解析错误: %s"
  // when the stored text is not a token.
  virtual errors::Result<AuthToken> FindToken(const Context& ctx, const std::string& project) = 0;

  // ---- Request operations: url is complete (scheme, host, encoded path and query).
  virtual errors::Error Get(const Context& ctx, const std::string& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Error Post(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
                             json::Value* result) = 0;
  virtual errors::Error Put(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
                            json::Value* result) = 0;
  virtual errors::Error Patch(const Context& ctx, const std::string& url, Headers& headers, const json::Value& data,
                              json::Value* result) = 0;
  virtual errors::Error Delete(const Context& ctx, const std::string& url, Headers& headers, json::Value* result) = 0;
  // Like the above, but the answer is returned whatever its status; the error
  // is set only when no answer came (token lookup, transport) or a 2xx JSON
  // answer did not decode into `result` (then the response is returned too).
  virtual errors::Result<http::Response> GetResp(const Context& ctx, const std::string& url, Headers& headers,
                                                 json::Value* result) = 0;
  virtual errors::Result<http::Response> PostResp(const Context& ctx, const std::string& url, Headers& headers,
                                                  const json::Value& data, json::Value* result) = 0;
  virtual errors::Result<http::Response> PutResp(const Context& ctx, const std::string& url, Headers& headers,
                                                 const json::Value& data, json::Value* result) = 0;
  virtual errors::Result<http::Response> PatchResp(const Context& ctx, const std::string& url, Headers& headers,
                                                   const json::Value& data, json::Value* result) = 0;
  virtual errors::Result<http::Response> DeleteResp(const Context& ctx, const std::string& url, Headers& headers,
                                                    json::Value* result) = 0;

  // ---- Standard family per resource: FindXQuery (GET B ?query), FindXById
  // (GET B/id), SaveX (POST B), DelXById (DELETE B/id), UpdateXById (PATCH
  // B/id), ReplaceXById (PUT B/id).

  // Event: "event/event"
  virtual errors::Error FindEventQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                       json::Value* result) = 0;
  virtual errors::Error FindEventById(const Context& ctx, Headers& headers, const std::string& id,
                                      json::Value* result) = 0;
  virtual errors::Error SaveEvent(const Context& ctx, Headers& headers, const json::Value& data,
                                  json::Value* result) = 0;
  virtual errors::Error DelEventById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) = 0;
  virtual errors::Error UpdateEventById(const Context& ctx, Headers& headers, const std::string& id,
                                        const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceEventById(const Context& ctx, Headers& headers, const std::string& id,
                                         const json::Value& data, json::Value* result) = 0;

  // Handler: "event/eventHandler"
  virtual errors::Error FindHandlerQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                         json::Value* result) = 0;
  virtual errors::Error FindHandlerById(const Context& ctx, Headers& headers, const std::string& id,
                                        json::Value* result) = 0;
  virtual errors::Error SaveHandler(const Context& ctx, Headers& headers, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error DelHandlerById(const Context& ctx, Headers& headers, const std::string& id,
                                       json::Value* result) = 0;
  virtual errors::Error UpdateHandlerById(const Context& ctx, Headers& headers, const std::string& id,
                                          const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceHandlerById(const Context& ctx, Headers& headers, const std::string& id,
                                           const json::Value& data, json::Value* result) = 0;

  // Model: "core/model"
  virtual errors::Error FindModelQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                       json::Value* result) = 0;
  virtual errors::Error FindModelById(const Context& ctx, Headers& headers, const std::string& id,
                                      json::Value* result) override = 0;
  virtual errors::Error SaveModel(const Context& ctx, Headers& headers, const json::Value& data,
                                  json::Value* result) = 0;
  virtual errors::Error DelModelById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) = 0;
  virtual errors::Error UpdateModelById(const Context& ctx, Headers& headers, const std::string& id,
                                        const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceModelById(const Context& ctx, Headers& headers, const std::string& id,
                                         const json::Value& data, json::Value* result) = 0;

  // Node: "core/node"
  virtual errors::Error FindNodeQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                      json::Value* result) = 0;
  virtual errors::Error FindNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) override = 0;
  virtual errors::Error SaveNode(const Context& ctx, Headers& headers, const json::Value& data,
                                 json::Value* result) = 0;
  virtual errors::Error DelNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                    json::Value* result) = 0;
  virtual errors::Error UpdateNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                       const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                        const json::Value& data, json::Value* result) = 0;
  virtual errors::Error FindTagsById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) = 0;

  // Setting: "core/setting"
  virtual errors::Error FindSettingQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                         json::Value* result) = 0;
  virtual errors::Error FindSettingById(const Context& ctx, Headers& headers, const std::string& id,
                                        json::Value* result) = 0;
  virtual errors::Error SaveSetting(const Context& ctx, Headers& headers, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error DelSettingById(const Context& ctx, Headers& headers, const std::string& id,
                                       json::Value* result) = 0;
  virtual errors::Error UpdateSettingById(const Context& ctx, Headers& headers, const json::Value& data,
                                          json::Value* result) = 0;
  virtual errors::Error ReplaceSettingById(const Context& ctx, Headers& headers, const json::Value& data,
                                           json::Value* result) = 0;

  // Table: "ext/table"
  virtual errors::Error FindTableQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                       json::Value* result) = 0;
  virtual errors::Error FindTableById(const Context& ctx, Headers& headers, const std::string& id,
                                      json::Value* result) = 0;
  virtual errors::Error SaveTable(const Context& ctx, Headers& headers, const json::Value& data,
                                  json::Value* result) = 0;
  virtual errors::Error DelTableById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) = 0;
  virtual errors::Error UpdateTableById(const Context& ctx, Headers& headers, const std::string& id,
                                        const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceTableById(const Context& ctx, Headers& headers, const std::string& id,
                                         const json::Value& data, json::Value* result) = 0;

  // User: "core/user"
  virtual errors::Error FindUserQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                      json::Value* result) override = 0;
  virtual errors::Error FindUserById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) override = 0;
  virtual errors::Error SaveUser(const Context& ctx, Headers& headers, const json::Value& data,
                                 json::Value* result) = 0;
  virtual errors::Error DelUserById(const Context& ctx, Headers& headers, const std::string& id,
                                    json::Value* result) = 0;
  virtual errors::Error UpdateUserById(const Context& ctx, Headers& headers, const std::string& id,
                                       const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceUserById(const Context& ctx, Headers& headers, const std::string& id,
                                        const json::Value& data, json::Value* result) = 0;

  // Warn: "warning/warning"
  virtual errors::Error FindWarnQuery(const Context& ctx, Headers& headers, bool archive, const json::Value& query,
                                      json::Value* result) = 0;
  virtual errors::Error FindWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                                     json::Value* result) = 0;
  virtual errors::Error SaveWarn(const Context& ctx, Headers& headers, const json::Value& data, bool archive,
                                 json::Value* result) = 0;
  virtual errors::Error DelWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                                    json::Value* result) = 0;
  virtual errors::Error UpdateWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                                       const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceWarnById(const Context& ctx, Headers& headers, const std::string& id, bool archive,
                                        const json::Value& data, json::Value* result) = 0;
  // Gateway: "gateway/gateway"
  virtual errors::Error FindGatewayQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                         json::Value* result) = 0;
  virtual errors::Error FindGatewayById(const Context& ctx, Headers& headers, const std::string& id,
                                        json::Value* result) = 0;
  virtual errors::Error SaveGateway(const Context& ctx, Headers& headers, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error DelGatewayById(const Context& ctx, Headers& headers, const std::string& id,
                                       json::Value* result) = 0;
  virtual errors::Error UpdateGatewayById(const Context& ctx, Headers& headers, const std::string& id,
                                          const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceGatewayById(const Context& ctx, Headers& headers, const std::string& id,
                                           const json::Value& data, json::Value* result) = 0;
  virtual errors::Error FindGatewayByType(const Context& ctx, Headers& headers, const std::string& typeName,
                                          json::Value* result) = 0;

  // Log: "core/log"
  virtual errors::Error FindLogQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                     json::Value* result) = 0;
  virtual errors::Error FindLogById(const Context& ctx, Headers& headers, const std::string& id,
                                    json::Value* result) = 0;
  virtual errors::Error SaveLog(const Context& ctx, Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelLogById(const Context& ctx, Headers& headers, const std::string& id,
                                   json::Value* result) = 0;
  virtual errors::Error UpdateLogById(const Context& ctx, Headers& headers, const std::string& id,
                                      const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceLogById(const Context& ctx, Headers& headers, const std::string& id,
                                       const json::Value& data, json::Value* result) = 0;

  // Flow: "flow/flow"
  virtual errors::Error FindFlowQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                      json::Value* result) = 0;
  virtual errors::Error FindFlowById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) = 0;
  virtual errors::Error SaveFlow(const Context& ctx, Headers& headers, const json::Value& data,
                                 json::Value* result) = 0;
  virtual errors::Error DelFlowById(const Context& ctx, Headers& headers, const std::string& id,
                                    json::Value* result) = 0;
  virtual errors::Error UpdateFlowById(const Context& ctx, Headers& headers, const std::string& id,
                                       const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceFlowById(const Context& ctx, Headers& headers, const std::string& id,
                                        const json::Value& data, json::Value* result) = 0;

  // SystemVariable: "core/systemVariable"
  virtual errors::Error FindSystemVariableQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                                json::Value* result) override = 0;
  virtual errors::Error FindSystemVariableById(const Context& ctx, Headers& headers, const std::string& id,
                                               json::Value* result) = 0;
  virtual errors::Error SaveSystemVariable(const Context& ctx, Headers& headers, const json::Value& data,
                                           json::Value* result) = 0;
  virtual errors::Error DelSystemVariableById(const Context& ctx, Headers& headers, const std::string& id,
                                              json::Value* result) = 0;
  virtual errors::Error UpdateSystemVariableById(const Context& ctx, Headers& headers, const std::string& id,
                                                 const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceSystemVariableById(const Context& ctx, Headers& headers, const std::string& id,
                                                  const json::Value& data, json::Value* result) = 0;

  // FlowTask: "flow/flowTask"
  virtual errors::Error FindFlowTaskQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                          json::Value* result) = 0;
  // Status code and error: token failure or no answer 400; 200-204 that status
  // and no error; any other status that status and the trimmed body as error.
  virtual errors::Result<int> FindFlowTaskById(const Context& ctx, Headers& headers, const std::string& id,
                                               json::Value* result) = 0;
  virtual errors::Error SaveFlowTask(const Context& ctx, Headers& headers, const json::Value& data,
                                     json::Value* result) = 0;
  virtual errors::Error DelFlowTaskById(const Context& ctx, Headers& headers, const std::string& id,
                                        json::Value* result) = 0;
  virtual errors::Error UpdateFlowTaskById(const Context& ctx, Headers& headers, const std::string& id,
                                           const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceFlowTaskById(const Context& ctx, Headers& headers, const std::string& id,
                                            const json::Value& data, json::Value* result) = 0;
  // ---- Other operations.
  virtual errors::Error FindDepartmentById(const Context& ctx, Headers& headers, const std::string& id,
                                           json::Value* result) override = 0;
  virtual errors::Error GetLatest(const Context& ctx, Headers& headers, const json::Value& query,
                                  json::Value* result) = 0;
  virtual errors::Error PostLatest(const Context& ctx, Headers& headers, const json::Value& query,
                                   json::Value* result) = 0;
  virtual errors::Error GetQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                 json::Value* result) = 0;
  virtual errors::Error PostQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                  json::Value* result) = 0;
  virtual errors::Error ChangeCommand(const Context& ctx, Headers& headers, const std::string& id,
                                      const json::Value& data, json::Value* result) = 0;
  virtual errors::Error BatchCommand(const Context& ctx, Headers& headers, const json::Value& data,
                                     json::Value* result) = 0;
  // GET "driver/driver/<driverId>/<serviceId>/config". The default headers
  // replace the caller's same-named ones. Only status 200 succeeds and returns
  // the body; any other status gives "请求状态:%d,响应:%s" (status, trimmed body).
  virtual errors::Result<std::string> DriverConfig(const Context& ctx, Headers& headers, const std::string& driverId,
                                                   const std::string& serviceId) = 0;
  virtual errors::Error FindExtQuery(const Context& ctx, Headers& headers, const std::string& tableName,
                                     const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                    const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveExt(const Context& ctx, Headers& headers, const std::string& tableName,
                                const json::Value& data, json::Value* result) = 0;
  // POST "ext/ext/<tableName>/many".
  virtual errors::Error SaveManyExt(const Context& ctx, Headers& headers, const std::string& tableName,
                                    const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                   const std::string& id, json::Value* result) = 0;
  // DELETE "ext/ext/<tableName>"; a String table name is used as it is, any
  // other value as its JSON text (a number 12 -> "12").
  virtual errors::Error DelExtAll(const Context& ctx, Headers& headers, const json::Value& tableName,
                                  json::Value* result) = 0;
  virtual errors::Error UpdateExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                      const std::string& id, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceExtById(const Context& ctx, Headers& headers, const std::string& tableName,
                                       const std::string& id, const json::Value& data, json::Value* result) = 0;
  // PATCH / DELETE "ext/ext/many/<tableName>" with "query".
  virtual errors::Error UpdateManyExt(const Context& ctx, Headers& headers, const std::string& tableName,
                                      const json::Value& query, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelManyExt(const Context& ctx, Headers& headers, const std::string& tableName,
                                   const json::Value& query, json::Value* result) = 0;
  // GET "spm/project" with "query", authenticated with the platform-level token
  // (field "baseToken"). No such token: {200, no error} and nothing is sent.
  // Other token failures: 400. Sends exactly the caller's headers plus
  // "Authorization" (no project, no defaults) with `timeout` as the whole
  // request's limit (zero or less: none; ctx's deadline applies as well). Transport failure: 500. Only status
  // 200 succeeds; any other returns that status and the trimmed body as error.
  virtual errors::Result<int> FindProjectQuery(const Context& ctx, Headers& headers,
                                               std::chrono::milliseconds timeout, const json::Value& query,
                                               json::Value* result) = 0;
};

// Clock of the token cache: whole seconds since the epoch.
using UnixClock = std::function<int64_t()>;

struct Options {
  UnixClock now;                      // empty: the system clock
  std::shared_ptr<http::Client> http; // empty: a new pooled client
};

// The client. Defaults: Schema "http", Timeout 60 seconds. Cannot fail.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Options opts);

// The address (host:port) of a platform service when Config::Host is empty:
// ServiceHosts[service] or the service name, with ":9000" unless the entry
// names its own port ("h:8080", "[::1]:8080").
std::string ServiceAddress(const Config& cfg, const std::string& service);

}  // namespace service::api
