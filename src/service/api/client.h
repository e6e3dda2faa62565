// The platform REST client: authenticated requests to the platform's services
// and one operation per thing those services let a service do with a record.
//
// Every request carries the project named by the caller's "x-request-project"
// header ("default" when missing) and that project's service token, read from
// the Redis hash "authToken" (field = project id) and cached in memory until 5
// seconds before it expires.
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
// error (made with errors::New) whose text is the trimmed answer body. The
// *Resp request operations return the answer as it came. The three special
// operations FindFlowTaskById, FindProjectQuery and DriverConfig have their own
// rules, written beside them.
//
// URLs: Schema "://" host "/" path, the path percent-encoded as a URL path (a
// "/" inside an id stays a separator). host is Config::Host when set, else the
// default address of the service named by the path's first segment: its entry
// in Config::ServiceHosts or the service name itself, with port 9000 unless
// the entry carries its own ":port". Ids, table names and types that are or
// contain a "." or ".." path segment are refused before anything is sent.
//
// Every operation is safe to call from many threads at once: only token
// lookups are serialised (one lock, held across the Redis read); requests run
// in parallel over pooled connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service/api/config.h"
#include "service/api/record_source.h"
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

class Client {
 public:
  virtual ~Client() = default;

  // The project's token: cached while now <= ExpiresAt - 5 (seconds), else read
  // from Redis and cached. Errors: redisdb::Nil() itself when the field is
  // missing; "token查询错误: %s" when the read fails; "token解析错误: %s" when
  // the stored text is not a token.
  virtual errors::Result<AuthToken> FindToken(const std::string& project) = 0;

  // ---- Request operations: url is complete (scheme, host, encoded path and query).
  virtual errors::Error Get(const std::string& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Error Post(const std::string& url, Headers& headers, const json::Value& data,
                             json::Value* result) = 0;
  virtual errors::Error Put(const std::string& url, Headers& headers, const json::Value& data,
                            json::Value* result) = 0;
  virtual errors::Error Patch(const std::string& url, Headers& headers, const json::Value& data,
                              json::Value* result) = 0;
  virtual errors::Error Delete(const std::string& url, Headers& headers, json::Value* result) = 0;
  // Like the above, but the answer is returned whatever its status; the error
  // is set only when no answer came (token lookup, transport) or a 2xx JSON
  // answer did not decode into `result` (then the response is returned too).
  virtual errors::Result<http::Response> GetResp(const std::string& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Result<http::Response> PostResp(const std::string& url, Headers& headers, const json::Value& data,
                                                  json::Value* result) = 0;
  virtual errors::Result<http::Response> PutResp(const std::string& url, Headers& headers, const json::Value& data,
                                                 json::Value* result) = 0;
  virtual errors::Result<http::Response> PatchResp(const std::string& url, Headers& headers, const json::Value& data,
                                                   json::Value* result) = 0;
  virtual errors::Result<http::Response> DeleteResp(const std::string& url, Headers& headers,
                                                    json::Value* result) = 0;

  // ---- Standard family per resource: FindXQuery (GET B ?query), FindXById
  // (GET B/id), SaveX (POST B), DelXById (DELETE B/id), UpdateXById (PATCH
  // B/id), ReplaceXById (PUT B/id).

  // Event: "event/event"
  virtual errors::Error FindEventQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindEventById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveEvent(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelEventById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateEventById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceEventById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;

  // Handler: "event/eventHandler"
  virtual errors::Error FindHandlerQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindHandlerById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveHandler(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelHandlerById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateHandlerById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceHandlerById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;

  // Model: "core/model"
  virtual errors::Error FindModelQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindModelById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveModel(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelModelById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateModelById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceModelById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;

  // Node: "core/node"
  virtual errors::Error FindNodeQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindNodeById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveNode(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelNodeById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateNodeById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceNodeById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;
  virtual errors::Error FindTagsById(Headers& headers, const std::string& id, json::Value* result) = 0;

  // Setting: "core/setting"
  virtual errors::Error FindSettingQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindSettingById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveSetting(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelSettingById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateSettingById(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceSettingById(Headers& headers, const json::Value& data, json::Value* result) = 0;

  // Table: "ext/table"
  virtual errors::Error FindTableQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindTableById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveTable(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelTableById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateTableById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceTableById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;

  // User: "core/user"
  virtual errors::Error FindUserQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindUserById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveUser(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelUserById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateUserById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceUserById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;

  // Warn: "warning/warning"
  virtual errors::Error FindWarnQuery(Headers& headers, bool archive, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindWarnById(Headers& headers, const std::string& id, bool archive, json::Value* result) = 0;
  virtual errors::Error SaveWarn(Headers& headers, const json::Value& data, bool archive, json::Value* result) = 0;
  virtual errors::Error DelWarnById(Headers& headers, const std::string& id, bool archive, json::Value* result) = 0;
  virtual errors::Error UpdateWarnById(Headers& headers, const std::string& id, bool archive, const json::Value& data,
                                       json::Value* result) = 0;
  virtual errors::Error ReplaceWarnById(Headers& headers, const std::string& id, bool archive, const json::Value& data,
                                        json::Value* result) = 0;
  // Gateway: "gateway/gateway"
  virtual errors::Error FindGatewayQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindGatewayById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveGateway(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelGatewayById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateGatewayById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceGatewayById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;
  virtual errors::Error FindGatewayByType(Headers& headers, const std::string& typeName, json::Value* result) = 0;

  // Log: "core/log"
  virtual errors::Error FindLogQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindLogById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveLog(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelLogById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateLogById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceLogById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;

  // Flow: "flow/flow"
  virtual errors::Error FindFlowQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindFlowById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveFlow(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelFlowById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateFlowById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceFlowById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;

  // SystemVariable: "core/systemVariable"
  virtual errors::Error FindSystemVariableQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error FindSystemVariableById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveSystemVariable(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelSystemVariableById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateSystemVariableById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceSystemVariableById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;

  // FlowTask: "flow/flowTask"
  virtual errors::Error FindFlowTaskQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  // Status code and error: token failure or no answer 400; 200-204 that status
  // and no error; any other status that status and the trimmed body as error.
  virtual errors::Result<int> FindFlowTaskById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error SaveFlowTask(Headers& headers, const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelFlowTaskById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error UpdateFlowTaskById(Headers& headers, const std::string& id, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error ReplaceFlowTaskById(Headers& headers, const std::string& id, const json::Value& data,
                                     json::Value* result) = 0;
  // ---- Other operations.
  virtual errors::Error FindDepartmentById(Headers& headers, const std::string& id, json::Value* result) = 0;
  virtual errors::Error GetLatest(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error PostLatest(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error GetQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error PostQuery(Headers& headers, const json::Value& query, json::Value* result) = 0;
  virtual errors::Error ChangeCommand(Headers& headers, const std::string& id, const json::Value& data,
                                      json::Value* result) = 0;
  virtual errors::Error BatchCommand(Headers& headers, const json::Value& data, json::Value* result) = 0;
  // GET "driver/driver/<driverId>/<serviceId>/config". The default headers
  // replace the caller's same-named ones. Only status 200 succeeds and returns
  // the body; any other status gives "请求状态:%d,响应:%s" (status, trimmed body).
  virtual errors::Result<std::string> DriverConfig(Headers& headers, const std::string& driverId,
                                                   const std::string& serviceId) = 0;
  virtual errors::Error FindExtQuery(Headers& headers, const std::string& tableName, const json::Value& query,
                                     json::Value* result) = 0;
  virtual errors::Error FindExtById(Headers& headers, const std::string& tableName, const std::string& id,
                                    json::Value* result) = 0;
  virtual errors::Error SaveExt(Headers& headers, const std::string& tableName, const json::Value& data,
                                json::Value* result) = 0;
  // POST "ext/ext/<tableName>/many".
  virtual errors::Error SaveManyExt(Headers& headers, const std::string& tableName, const json::Value& data,
                                    json::Value* result) = 0;
  virtual errors::Error DelExtById(Headers& headers, const std::string& tableName, const std::string& id,
                                   json::Value* result) = 0;
  // DELETE "ext/ext/<tableName>"; a String table name is used as it is, any
  // other value as its JSON text (a number 12 -> "12").
  virtual errors::Error DelExtAll(Headers& headers, const json::Value& tableName, json::Value* result) = 0;
  virtual errors::Error UpdateExtById(Headers& headers, const std::string& tableName, const std::string& id,
                                      const json::Value& data, json::Value* result) = 0;
  virtual errors::Error ReplaceExtById(Headers& headers, const std::string& tableName, const std::string& id,
                                       const json::Value& data, json::Value* result) = 0;
  // PATCH / DELETE "ext/ext/many/<tableName>" with "query".
  virtual errors::Error UpdateManyExt(Headers& headers, const std::string& tableName, const json::Value& query,
                                      const json::Value& data, json::Value* result) = 0;
  virtual errors::Error DelManyExt(Headers& headers, const std::string& tableName, const json::Value& query,
                                   json::Value* result) = 0;
  // GET "spm/project" with "query", authenticated with the platform-level token
  // (field "baseToken"). No such token: {200, no error} and nothing is sent.
  // Other token failures: 400. Sends exactly the caller's headers plus
  // "Authorization" (no project, no defaults) with `timeout` as the whole
  // request's limit (zero or less: none). Transport failure: 500. Only status
  // 200 succeeds; any other returns that status and the trimmed body as error.
  virtual errors::Result<int> FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                               const json::Value& query, json::Value* result) = 0;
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
