/*
 * Sends the platform's REST calls over HTTP with a per-project token read from Redis. A resource
 * operation goes through Call: URL builds the address, Request adds project, token, default
 * headers and body, Transmit performs the exchange and decodes JSON, and Judge turns the status
 * into an error. The operations that return a whole response skip Judge, and DriverConfig and
 * FindProjectQuery use Transmit directly. The token cache is shared by concurrent calls under a
 * mutex, while the caller's header map is changed along the way.
 */
#include "service/api/client.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "service/core/context.h"
#include "service/core/text.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace service::api {
namespace {

// Key under which Project looks up the caller's project and stores "default" when there is none.
constexpr const char* kProjectHeader = "x-request-project";
constexpr const char* kAuthorization = "Authorization";

// A fixed ASCII set, independent of the locale. Bytes of multi-byte UTF-8 characters never match,
// so Trim cannot cut into Chinese text.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only the view shrinks, and the text is copied once at the end. Blank input gives an empty
// string.
std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// True when the map holds `name` in any letter case.
bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return text::EqualFold(kv.first, name); });
}

// Sets `name` = `value`, removing entries that differ only in letter case so
// that exactly one such header is sent.
void SetHeader(Headers& h, const std::string& name, const std::string& value) {
  for (auto it = h.begin(); it != h.end();) {
    // For the name "Authorization" an entry "authorization" is dropped, while an exact match stays
    // and is overwritten after the loop.
    if (it->first != name && text::EqualFold(it->first, name)) {
      // erase returns the following entry, so this branch must not advance the iterator again.
      it = h.erase(it);
    } else {
      ++it;
    }
  }
  h[name] = value;
}

// "application/json", "application/problem+json", ... with any parameters.
bool IsJSONContentType(std::string_view ct) {
  // Without a semicolon `semi` is npos, and substr then takes the whole text.
  auto semi = ct.find(';');
  std::string media = Trim(ct.substr(0, semi));
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and passes by its
  // suffix; "text/json" does not pass.
  return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

// An id, table name or type inserted into a path: it must not be empty and no
// "/"-separated piece of it may be "." or "..", which would make the request
// address another resource than the operation's.
errors::Error CheckPathValue(const std::string& v) {
  // An empty value is bad from the start, and the loop is then skipped.
  bool bad = v.empty();
  size_t start = 0;
  while (!bad) {
    size_t end = v.find('/', start);
    // Piece by piece: "a/../b" gives "a" and then "..", which is refused. "a..b" is one piece and
    // passes, and so does "a/b".
    std::string_view seg(v.data() + start, (end == std::string::npos ? v.size() : end) - start);
    if (seg == "." || seg == "..") bad = true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!bad) return {};
  return errors::Errorf("路径参数错误: \"{}\"", v);
}

// A string or binary value is sent as its raw bytes, so a caller may pass text that is already
// encoded; the string abc goes out without quotes. Every other kind of value is marshalled to
// JSON.
errors::Result<std::string> EncodeBody(const json::Value& data) {
  if (data.IsString()) return {data.AsString(), {}};
  if (data.IsBinary()) {
    const auto& b = data.AsBinary();
    return {b.data, {}};
  }
  return json::Marshal(data);
}

// The clock used when the options bring none. Whole seconds, the unit ExpiresAt is compared in.
int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One finished exchange: `answered` tells whether an HTTP answer arrived;
// `err` is the failure before it (token, body, transport) or the decoding error after it.
struct Answer {
  http::Response resp;
  errors::Error err;
  // While this is false, `err` is set and `resp` holds nothing received. When it is true and `err`
  // is set, the body could not be decoded but the status is still usable.
  bool answered = false;
};

// Calls from several threads share one instance: the token map is guarded by `mu_`, and the
// configuration and default headers do not change after construction. The header map passed to a
// call is written to, so two concurrent calls must not share one.
class client final : public Client {
 public:
  client(std::shared_ptr<redisdb::Client> cli, Config cfg, Options opts)
      : cli_(std::move(cli)), cfg_(std::move(cfg)), now_(std::move(opts.now)), http_(std::move(opts.http)) {
    if (cfg_.Schema.empty()) cfg_.Schema = "http";
    // Zero means not configured and becomes 60 seconds. A negative value is kept, and
    // RequestTimeout turns it into a zero limit.
    if (cfg_.Timeout == 0) cfg_.Timeout = 60;
    defaults_ = {{"Content-Type", "application/json"}, {"Request-Type", "service"}};
    // A clock or HTTP client given in the options is kept; the defaults fill only the gaps.
    if (!now_) now_ = SystemUnixSeconds;
    if (!http_) http_ = std::make_shared<http::Client>();
  }

  // Returns the cached token while it is fresh, and otherwise reads the project's field of the
  // Redis hash and stores the result. A failed read or a text that does not parse leaves the cache
  // as it was.
  errors::Result<AuthToken> FindToken(const Context& ctx, const std::string& project) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = tokens_.find(project); it != tokens_.end()) {
        // Used until 5 seconds before expiry (a far-past ExpiresAt must not overflow).
        const int64_t exp = it->second.ExpiresAt;
        // With ExpiresAt 1000 the cached token serves up to second 995, and from 996 on Redis is
        // read. The first comparison comes first because `exp - 5` would overflow for values next
        // to the smallest int64.
        if (exp >= std::numeric_limits<int64_t>::min() + 5 && now_() <= exp - 5) return {it->second, {}};
      }
    }
    // Read without the lock: each caller waits only for its own read, within its own deadline.
    redisdb::StringCmd cmd = cli_->HGet(ctx, kAuthTokenKey, project);
    if (cmd.err) {
      // Nil, meaning that no token is stored, is passed on unwrapped so that FindProjectQuery can
      // recognise it. Other read failures are marked transient, since the same call may work
      // later.
      if (cmd.err == redisdb::Nil() || cmd.err.Is(redisdb::Nil())) return {{}, cmd.err};
      return {{}, errors::Transient(errors::Wrapf(cmd.err, "token查询错误: {}", cmd.err.Text()))};
    }
    AuthToken tok;
    // Not marked transient: the stored text itself is malformed, and asking again gives the same
    // text until it is rewritten.
    if (auto err = json::Unmarshal(cmd.val, tok)) return {{}, errors::Errorf("token解析错误: {}", err.Text())};
    // The lock is taken a second time for the store alone; the one above ended with its block
    // before the read.
    std::lock_guard lock(mu_);
    tokens_[project] = tok;
    return {tok, {}};
  }

  // ---- request operations
  errors::Error Get(const Context& ctx, const std::string& url, Headers& h, json::Value* result) override {
    // The five plain operations differ in method and body only. A null body pointer means no body
    // is sent, and Judge reduces the answer to an error.
    return Judge(Request(ctx, "GET", url, h, nullptr, result));
  }
  errors::Error Post(const Context& ctx, const std::string& url, Headers& h, const json::Value& data,
                     json::Value* result) override {
    return Judge(Request(ctx, "POST", url, h, &data, result));
  }
  errors::Error Put(const Context& ctx, const std::string& url, Headers& h, const json::Value& data,
                    json::Value* result) override {
    return Judge(Request(ctx, "PUT", url, h, &data, result));
  }
  errors::Error Patch(const Context& ctx, const std::string& url, Headers& h, const json::Value& data,
                      json::Value* result) override {
    return Judge(Request(ctx, "PATCH", url, h, &data, result));
  }
  errors::Error Delete(const Context& ctx, const std::string& url, Headers& h, json::Value* result) override {
    return Judge(Request(ctx, "DELETE", url, h, nullptr, result));
  }
  // The variants ending in Resp hand back the response whatever its status: a 404 is a result
  // here, not an error. Their error is set for token, body, transport and decoding failures.
  errors::Result<http::Response> GetResp(const Context& ctx, const std::string& url, Headers& h,
                                         json::Value* result) override {
    return Unjudged(Request(ctx, "GET", url, h, nullptr, result));
  }
  errors::Result<http::Response> PostResp(const Context& ctx, const std::string& url, Headers& h,
                                          const json::Value& data,
                                          json::Value* result) override {
    return Unjudged(Request(ctx, "POST", url, h, &data, result));
  }
  errors::Result<http::Response> PutResp(const Context& ctx, const std::string& url, Headers& h,
                                         const json::Value& data,
                                         json::Value* result) override {
    return Unjudged(Request(ctx, "PUT", url, h, &data, result));
  }
  errors::Result<http::Response> PatchResp(const Context& ctx, const std::string& url, Headers& h,
                                           const json::Value& data,
                                           json::Value* result) override {
    return Unjudged(Request(ctx, "PATCH", url, h, &data, result));
  }
  errors::Result<http::Response> DeleteResp(const Context& ctx, const std::string& url, Headers& h,
                                            json::Value* result) override {
    return Unjudged(Request(ctx, "DELETE", url, h, nullptr, result));
  }

  // ---- resource operations
#define API_FIND_QUERY(R, B)                                                                          \
  errors::Error Find##R##Query(const Context& ctx, Headers& h, const json::Value& query, json::Value* result) \
      override {                                                                                        \
    return Call(ctx, "GET", B, {}, &query, std::nullopt, h, nullptr, result);                           \
  }
// `B "/"` joins two string literals while compiling, so B must be a literal. The id is a separate
// part so that URL checks it.
#define API_FIND_BY_ID(R, B)                                                                           \
  errors::Error Find##R##ById(const Context& ctx, Headers& h, const std::string& id, json::Value* result) \
      override {                                                                                        \
    return Call(ctx, "GET", B "/", {id}, nullptr, std::nullopt, h, nullptr, result);                    \
  }
#define API_SAVE(R, B)                                                                                  \
  errors::Error Save##R(const Context& ctx, Headers& h, const json::Value& data, json::Value* result) override { \
    return Call(ctx, "POST", B, {}, nullptr, std::nullopt, h, &data, result);                           \
  }
// An id that CheckPathValue refuses, such as an empty one, ends the call before anything is sent.
// Otherwise the DELETE would address the whole collection.
#define API_DEL_BY_ID(R, B)                                                                            \
  errors::Error Del##R##ById(const Context& ctx, Headers& h, const std::string& id, json::Value* result) \
      override {                                                                                        \
    return Call(ctx, "DELETE", B "/", {id}, nullptr, std::nullopt, h, nullptr, result);                 \
  }
// Differs from the replace macro below in the method only: PATCH here, PUT there.
#define API_UPDATE_BY_ID(R, B)                                                                         \
  errors::Error Update##R##ById(const Context& ctx, Headers& h, const std::string& id, const json::Value& data, \
                                json::Value* result) override {                                         \
    return Call(ctx, "PATCH", B "/", {id}, nullptr, std::nullopt, h, &data, result);                    \
  }
#define API_REPLACE_BY_ID(R, B)                                                                        \
  errors::Error Replace##R##ById(const Context& ctx, Headers& h, const std::string& id, const json::Value& data, \
                                 json::Value* result) override {                                        \
    return Call(ctx, "PUT", B "/", {id}, nullptr, std::nullopt, h, &data, result);                      \
  }
// The full set of six operations. A resource with a different path or signature lists the single
// macros instead and writes the rest by hand.
#define API_STANDARD(R, B) \
  API_FIND_QUERY(R, B)     \
  API_FIND_BY_ID(R, B)     \
  API_SAVE(R, B)           \
  API_DEL_BY_ID(R, B)      \
  API_UPDATE_BY_ID(R, B)   \
  API_REPLACE_BY_ID(R, B)

  // This line defines FindEventQuery, FindEventById, SaveEvent, DelEventById, UpdateEventById and
  // ReplaceEventById. The part of the path before the first "/" also names the service whose host
  // is used when no common host is configured.
  API_STANDARD(Event, "event/event")
  API_STANDARD(Handler, "event/eventHandler")
  API_STANDARD(Model, "core/model")
  API_STANDARD(Table, "ext/table")
  API_STANDARD(User, "core/user")
  API_STANDARD(Gateway, "gateway/gateway")
  API_STANDARD(Log, "core/log")
  API_STANDARD(Flow, "flow/flow")
  API_STANDARD(SystemVariable, "core/systemVariable")

  // Node: records are read by "_id"; tags have their own path.
  API_FIND_QUERY(Node, "core/node")
  API_SAVE(Node, "core/node")
  API_DEL_BY_ID(Node, "core/node")
  API_UPDATE_BY_ID(Node, "core/node")
  API_REPLACE_BY_ID(Node, "core/node")
  errors::Error FindNodeById(const Context& ctx, Headers& h, const std::string& id, json::Value* result) override {
    // The id "n1" gives the path "core/node/_id/n1", where the standard macro would leave out
    // "_id".
    return Call(ctx, "GET", "core/node/_id/", {id}, nullptr, std::nullopt, h, nullptr, result);
  }
  errors::Error FindTagsById(const Context& ctx, Headers& h, const std::string& id, json::Value* result) override {
    return Call(ctx, "GET", "core/node/tag/", {id}, nullptr, std::nullopt, h, nullptr, result);
  }
  errors::Error FindGatewayByType(const Context& ctx, Headers& h, const std::string& typeName,
                                  json::Value* result) override {
    return Call(ctx, "GET", "gateway/gateway/type/", {typeName}, nullptr, std::nullopt, h, nullptr, result);
  }

  // Setting: the project's one settings record is updated and replaced without an id.
  API_FIND_QUERY(Setting, "core/setting")
  API_FIND_BY_ID(Setting, "core/setting")
  API_SAVE(Setting, "core/setting")
  API_DEL_BY_ID(Setting, "core/setting")
  errors::Error UpdateSettingById(const Context& ctx, Headers& h, const json::Value& data,
                                  json::Value* result) override {
    // No parts follow the base, so nothing in this path comes from the caller.
    return Call(ctx, "PATCH", "core/setting", {}, nullptr, std::nullopt, h, &data, result);
  }
  errors::Error ReplaceSettingById(const Context& ctx, Headers& h, const json::Value& data,
                                   json::Value* result) override {
    return Call(ctx, "PUT", "core/setting", {}, nullptr, std::nullopt, h, &data, result);
  }

  // Warn: every operation names the live or the archived warnings.
  errors::Error FindWarnQuery(const Context& ctx, Headers& h, bool archive, const json::Value& query,
                              json::Value* result) override {
    // `archive` is sent for both values: false gives "archive=false&query=...", not a missing
    // parameter.
    return Call(ctx, "GET", "warning/warning", {}, &query, archive, h, nullptr, result);
  }
  errors::Error FindWarnById(const Context& ctx, Headers& h, const std::string& id, bool archive,
                             json::Value* result) override {
    return Call(ctx, "GET", "warning/warning/", {id}, nullptr, archive, h, nullptr, result);
  }
  errors::Error SaveWarn(const Context& ctx, Headers& h, const json::Value& data, bool archive,
                         json::Value* result) override {
    // The flag travels in the URL, so the body holds the record alone.
    return Call(ctx, "POST", "warning/warning", {}, nullptr, archive, h, &data, result);
  }
  errors::Error DelWarnById(const Context& ctx, Headers& h, const std::string& id, bool archive,
                            json::Value* result) override {
    return Call(ctx, "DELETE", "warning/warning/", {id}, nullptr, archive, h, nullptr, result);
  }
  errors::Error UpdateWarnById(const Context& ctx, Headers& h, const std::string& id, bool archive,
                               const json::Value& data,
                               json::Value* result) override {
    return Call(ctx, "PATCH", "warning/warning/", {id}, nullptr, archive, h, &data, result);
  }
  errors::Error ReplaceWarnById(const Context& ctx, Headers& h, const std::string& id, bool archive,
                                const json::Value& data,
                                json::Value* result) override {
    return Call(ctx, "PUT", "warning/warning/", {id}, nullptr, archive, h, &data, result);
  }

  // FlowTask: reading one reports the status code too.
  API_FIND_QUERY(FlowTask, "flow/flowTask")
  API_SAVE(FlowTask, "flow/flowTask")
  API_DEL_BY_ID(FlowTask, "flow/flowTask")
  API_UPDATE_BY_ID(FlowTask, "flow/flowTask")
  API_REPLACE_BY_ID(FlowTask, "flow/flowTask")

#undef API_STANDARD
#undef API_FIND_QUERY
#undef API_FIND_BY_ID
#undef API_SAVE
#undef API_DEL_BY_ID
#undef API_UPDATE_BY_ID
#undef API_REPLACE_BY_ID

  errors::Result<int> FindFlowTaskById(const Context& ctx, Headers& h, const std::string& id,
                                       json::Value* result) override {
    // Failures before any HTTP answer, from the address, the token or the transport, are reported
    // with the status 400.
    auto url = URL("flow/flowTask/", {id}, nullptr, std::nullopt);
    if (url.err) return {400, url.err};
    Answer a = Request(ctx, "GET", url.value, h, nullptr, result);
    if (!a.answered) return {400, a.err};
    int status = a.resp.status;
    // The answer arrived but its JSON did not decode: the real status goes back together with the
    // decoding error.
    if (a.err) return {status, a.err};
    if (status >= 200 && status <= 204) return {status, {}};
    // A plain error with the body's text, without the StatusError and the transient mark that
    // Judge would add; the caller has the status beside it.
    return {status, errors::New(Trim(a.resp.body))};
  }

  errors::Error FindDepartmentById(const Context& ctx, Headers& h, const std::string& id,
                                   json::Value* result) override {
    return Call(ctx, "GET", "core/department/", {id}, nullptr, std::nullopt, h, nullptr, result);
  }
  errors::Error GetLatest(const Context& ctx, Headers& h, const json::Value& query, json::Value* result) override {
    // The query travels in the URL here. PostLatest sends the same kind of value as the body,
    // which keeps a long query out of the address. GetQuery and PostQuery differ in the same way.
    return Call(ctx, "GET", "core/data/latest", {}, &query, std::nullopt, h, nullptr, result);
  }
  errors::Error PostLatest(const Context& ctx, Headers& h, const json::Value& query, json::Value* result) override {
    return Call(ctx, "POST", "core/data/latest", {}, nullptr, std::nullopt, h, &query, result);
  }
  errors::Error GetQuery(const Context& ctx, Headers& h, const json::Value& query, json::Value* result) override {
    return Call(ctx, "GET", "core/data/query", {}, &query, std::nullopt, h, nullptr, result);
  }
  errors::Error PostQuery(const Context& ctx, Headers& h, const json::Value& query, json::Value* result) override {
    return Call(ctx, "POST", "core/data/query", {}, nullptr, std::nullopt, h, &query, result);
  }
  errors::Error ChangeCommand(const Context& ctx, Headers& h, const std::string& id, const json::Value& data,
                              json::Value* result) override {
    // For the id "d1" the path is "driver/driver/d1/command".
    return Call(ctx, "POST", "driver/driver/", {id, "/command"}, nullptr, std::nullopt, h, &data, result);
  }
  errors::Error BatchCommand(const Context& ctx, Headers& h, const json::Value& data, json::Value* result) override {
    return Call(ctx, "POST", "driver/driver/batchRun", {}, nullptr, std::nullopt, h, &data, result);
  }

  // Returns the body as text, undecoded. It has its own sequence because its header rule and its
  // accepted status differ from those of Request.
  errors::Result<std::string> DriverConfig(const Context& ctx, Headers& h, const std::string& driverId,
                                           const std::string& serviceId) override {
    // Checked here because both ids are joined into the base, and URL checks only the separate
    // parts.
    if (auto err = CheckPathValue(driverId)) return {{}, err};
    if (auto err = CheckPathValue(serviceId)) return {{}, err};
    auto url = URL("driver/driver/" + driverId + "/" + serviceId + "/config", {}, nullptr, std::nullopt);
    if (url.err) return {{}, url.err};
    // Must come before the token look-up, which needs the project, and it may write "default" into
    // the headers.
    std::string project = Project(h);
    auto tok = FindToken(ctx, project);
    if (tok.err) return {{}, tok.err};
    // Here the client's defaults win over the caller's same-named headers.
    for (const auto& [k, v] : defaults_) SetHeader(h, k, v);
    SetHeader(h, kAuthorization, AuthValue(tok.value));
    // Without a result pointer nothing is decoded, so an answer never comes with an error. A 401
    // is not retried on this path.
    Answer a = Transmit(ctx, "GET", url.value, h, nullptr, RequestTimeout(), nullptr);
    if (!a.answered) return {{}, a.err};
    // Only 200 counts as success; 201 to 204, which Judge accepts, are errors here.
    if (a.resp.status != 200) {
      return {{}, errors::New(fmt::format("请求状态:{},响应:{}", a.resp.status, Trim(a.resp.body)))};
    }
    return {std::move(a.resp.body), {}};
  }

  errors::Error FindExtQuery(const Context& ctx, Headers& h, const std::string& tableName, const json::Value& query,
                             json::Value* result) override {
    return Call(ctx, "GET", "ext/ext/", {tableName}, &query, std::nullopt, h, nullptr, result);
  }
  errors::Error FindExtById(const Context& ctx, Headers& h, const std::string& tableName, const std::string& id,
                            json::Value* result) override {
    // Table "t1" and id "7" give "ext/ext/t1/7". The table and the id are separate parts, so each
    // is checked by itself.
    return Call(ctx, "GET", "ext/ext/", {tableName, "/", id}, nullptr, std::nullopt, h, nullptr, result);
  }
  errors::Error SaveExt(const Context& ctx, Headers& h, const std::string& tableName, const json::Value& data,
                        json::Value* result) override {
    return Call(ctx, "POST", "ext/ext/", {tableName}, nullptr, std::nullopt, h, &data, result);
  }
  errors::Error SaveManyExt(const Context& ctx, Headers& h, const std::string& tableName, const json::Value& data,
                            json::Value* result) override {
    // The suffix makes the path "ext/ext/t1/many" for table "t1", and the records go in the body.
    return Call(ctx, "POST", "ext/ext/", {tableName, "/many"}, nullptr, std::nullopt, h, &data, result);
  }
  errors::Error DelExtById(const Context& ctx, Headers& h, const std::string& tableName, const std::string& id,
                           json::Value* result) override {
    return Call(ctx, "DELETE", "ext/ext/", {tableName, "/", id}, nullptr, std::nullopt, h, nullptr, result);
  }
  // The table name comes as a JSON value. A string is used without quotes, and any other value is
  // put into the path as its JSON text.
  errors::Error DelExtAll(const Context& ctx, Headers& h, const json::Value& tableName, json::Value* result) override {
    std::string name;
    if (tableName.IsString()) {
      name = tableName.AsString();
    } else {
      auto text = json::Marshal(tableName);
      if (text.err) return text.err;
      name = std::move(text.value);
    }
    // An empty name is refused by the path check, so the request is not sent without a table.
    return Call(ctx, "DELETE", "ext/ext/", {name}, nullptr, std::nullopt, h, nullptr, result);
  }
  errors::Error UpdateExtById(const Context& ctx, Headers& h, const std::string& tableName, const std::string& id,
                              const json::Value& data, json::Value* result) override {
    return Call(ctx, "PATCH", "ext/ext/", {tableName, "/", id}, nullptr, std::nullopt, h, &data, result);
  }
  errors::Error ReplaceExtById(const Context& ctx, Headers& h, const std::string& tableName, const std::string& id,
                               const json::Value& data, json::Value* result) override {
    return Call(ctx, "PUT", "ext/ext/", {tableName, "/", id}, nullptr, std::nullopt, h, &data, result);
  }
  errors::Error UpdateManyExt(const Context& ctx, Headers& h, const std::string& tableName, const json::Value& query,
                              const json::Value& data, json::Value* result) override {
    // Both are used: the query in the URL selects the records and the body holds the change.
    return Call(ctx, "PATCH", "ext/ext/many/", {tableName}, &query, std::nullopt, h, &data, result);
  }
  errors::Error DelManyExt(const Context& ctx, Headers& h, const std::string& tableName, const json::Value& query,
                           json::Value* result) override {
    return Call(ctx, "DELETE", "ext/ext/many/", {tableName}, &query, std::nullopt, h, nullptr, result);
  }

  // Asks with the platform-level token instead of a project's, so it does not call Project and
  // adds neither the project header nor the default headers. The time limit is the caller's and
  // not the configured one.
  errors::Result<int> FindProjectQuery(const Context& ctx, Headers& h, std::chrono::milliseconds timeout,
                                       const json::Value& query,
                                       json::Value* result) override {
    auto url = URL("spm/project", {}, &query, std::nullopt);
    if (url.err) return {400, url.err};
    auto tok = FindToken(ctx, kBaseTokenField);
    if (tok.err) {
      // No platform-level token stored: there is nothing to ask, and nothing is wrong.
      if (tok.err == redisdb::Nil() || tok.err.Is(redisdb::Nil())) return {200, {}};
      return {400, tok.err};
    }
    SetHeader(h, kAuthorization, AuthValue(tok.value));
    // A negative limit is passed on as zero.
    auto limit = timeout > std::chrono::milliseconds::zero() ? timeout : std::chrono::milliseconds::zero();
    // Decoded aside because Transmit fills its target for other 2xx answers too, 201 for instance,
    // while here only 200 may change `result`.
    json::Value decoded;
    Answer a = Transmit(ctx, "GET", url.value, h, nullptr, limit, result ? &decoded : nullptr);
    // 500 stands for a request that got no answer; 400 above stands for one that was never sent.
    if (!a.answered) return {500, a.err};
    int status = a.resp.status;
    // Tested before the decoding error, so an unexpected status is reported with its body text.
    if (status != 200) return {status, errors::New(Trim(a.resp.body))};
    if (a.err) return {status, a.err};
    // For any other content type Transmit decoded nothing, and moving the still empty value would
    // wipe the caller's `result`.
    if (result && IsJSONContentType(a.resp.Header("Content-Type"))) *result = std::move(decoded);
    return {200, {}};
  }

 private:
  // The project of a request; "default" is written into the map when it names none.
  static std::string Project(Headers& h) {
    // The default is stored in the map, not just returned, so that the header sent names the same
    // project the token was looked up for.
    auto it = h.find(kProjectHeader);
    if (it != h.end()) return it->second;
    h[kProjectHeader] = "default";
    return "default";
  }

  // The type "Bearer" and the token "abc" give "Bearer abc".
  static std::string AuthValue(const AuthToken& t) { return t.TokenType + " " + t.AccessToken; }

  std::chrono::milliseconds RequestTimeout() const {
    // Widened before the multiplication: 3000000 seconds are 3000000000 milliseconds, more than a
    // 32-bit int can hold.
    return cfg_.Timeout > 0 ? std::chrono::milliseconds(int64_t{cfg_.Timeout} * 1000)
                            : std::chrono::milliseconds::zero();
  }

  // scheme://host/<escaped path>[?archive=..&query=..]. `parts` are the
  // caller's values (checked, see CheckPathValue) and fixed suffixes ("/",
  // "/command", "/many"), appended to `base` in order.
  errors::Result<std::string> URL(const std::string& base, std::initializer_list<std::string> parts,
                                  const json::Value* query, std::optional<bool> archive) const {
    // Built unescaped; the whole path is escaped once at the end, after the service name has been
    // taken from it.
    std::string path = base;
    for (const auto& p : parts) {
      if (!p.starts_with("/")) {
        if (auto err = CheckPathValue(p)) return {{}, err};
      }
      path += p;
    }
    std::string params;
    // An unset optional leaves the parameter out altogether, which is what every resource but the
    // warnings passes.
    if (archive) params = std::string("archive=") + (*archive ? "true" : "false");
    if (query) {
      auto text = json::Marshal(*query);
      if (text.err) return {{}, text.err};
      if (!params.empty()) params += "&";
      // The query is one parameter holding JSON text, escaped because that text may contain "&" or
      // "=", which would otherwise split it.
      params += "query=" + http::QueryEscape(text.value);
    }
    // A configured host serves every service. Without one, "core/user/7" is cut at its first "/"
    // to "core", and ServiceAddress turns that into "core:9000" unless a host is set for it.
    std::string host = cfg_.Host;
    if (host.empty()) host = ServiceAddress(cfg_, path.substr(0, path.find('/')));
    // "host:port/" is the same server; its slash would start the path with
    // an empty segment ("//core/user"), which servers route elsewhere.
    while (!host.empty() && host.back() == '/') host.pop_back();
    std::string url = cfg_.Schema + "://" + host + "/" + http::PathEscape(path);
    if (!params.empty()) url += "?" + params;
    return {std::move(url), {}};
  }

  // Composes the URL and sends through the plain request operation of `method`.
  errors::Error Call(const Context& ctx, const char* method, const std::string& base,
                     std::initializer_list<std::string> parts,
                     const json::Value* query, std::optional<bool> archive, Headers& h, const json::Value* data,
                     json::Value* result) {
    // A failing address returns before Request, so the caller's headers are still unchanged.
    auto url = URL(base, parts, query, archive);
    if (url.err) return url.err;
    return Judge(Request(ctx, method, url.value, h, data, result));
  }

  // Steps shared by the ten request operations: project, token, headers, body, send.
  Answer Request(const Context& ctx, const char* method, const std::string& url, Headers& h, const json::Value* data,
                 json::Value* result) {
    Answer a;
    // Kept in a variable because the token look-up, Forget and the second look-up must all use the
    // same project.
    std::string project = Project(h);
    auto tok = FindToken(ctx, project);
    if (tok.err) {
      a.err = tok.err;
      return a;
    }
    // Replaces any Authorization entry the caller set. The project, token and default headers stay
    // in the map after the call, and the token is replaced on the next one.
    SetHeader(h, kAuthorization, AuthValue(tok.value));
    for (const auto& [k, v] : defaults_) {
      // A default is added only when the caller has no such header in any letter case, so a
      // caller's "content-type" prevails.
      if (!HasHeader(h, k)) h[k] = v;
    }
    std::string body;
    // The body is encoded once and kept here, since the repeated request needs it again.
    if (data) {
      auto enc = EncodeBody(*data);
      if (enc.err) {
        a.err = enc.err;
        return a;
      }
      body = std::move(enc.value);
    }
    a = Transmit(ctx, method, url, h, data ? &body : nullptr, RequestTimeout(), result);
    // Every outcome except 401 is final, including a transport failure.
    if (!a.answered || a.resp.status != 401) return a;
    // The platform refused the token: it may have renewed it in Redis while
    // the old one, not yet expired, was cached here. Read it again and repeat
    // the request once with a different one; a refused request was not
    // carried out, so repeating it does nothing twice.
    Forget(project, tok.value.AccessToken);
    auto renewed = FindToken(ctx, project);
    // Without a different token a repeat would be refused again, so the first 401 answer is
    // returned, and an error of this second look-up is dropped in its favour.
    if (renewed.err || renewed.value.AccessToken == tok.value.AccessToken) return a;
    SetHeader(h, kAuthorization, AuthValue(renewed.value));
    // The repeat is not examined again: a second 401 goes to the caller, so a call makes at most
    // two requests. It has the full time limit anew, within the same context.
    return Transmit(ctx, method, url, h, data ? &body : nullptr, RequestTimeout(), result);
  }

  // Drops the project's cached token if it is still `access`.
  void Forget(const std::string& project, const std::string& access) {
    std::lock_guard lock(mu_);
    // The comparison covers concurrent refusals: when two calls get a 401 for token A and the
    // first has already stored B, the second finds B and leaves it in place.
    if (auto it = tokens_.find(project); it != tokens_.end() && it->second.AccessToken == access) tokens_.erase(it);
  }

  // Sends and, for a 2xx answer other than 204 with a JSON content type,
  // decodes the body into `result` (left untouched when decoding fails). The
  // HTTP client ends the request at `timeout` or ctx's deadline, whichever
  // comes first, and at once when ctx is cancelled.
  Answer Transmit(const Context& ctx, const char* method, const std::string& url, const Headers& h,
                  const std::string* body, std::chrono::milliseconds timeout, json::Value* result) {
    http::Request req;
    req.method = method;
    req.url = url;
    // The map becomes a list of name and value pairs. SetHeader has removed the other spellings of
    // the names it set.
    req.headers.assign(h.begin(), h.end());
    if (body) req.body = *body;
    req.timeout = timeout;
    auto r = http_->Do(ctx, req);
    Answer a;
    // `answered` stays false here, which tells callers that there is no status to look at.
    if (r.err) {
      // No answer (unreachable, too slow): a passing fault for the caller.
      a.err = errors::Transient(r.err);
      return a;
    }
    a.answered = true;
    a.resp = std::move(r.value);
    int s = a.resp.status;
    // A 204 has no body to decode. Other answers, error pages included, keep their text in
    // `resp.body` for the callers that build a message from it.
    if (result && s >= 200 && s <= 299 && s != 204 && IsJSONContentType(a.resp.Header("Content-Type"))) {
      // Decoded into a local first, so a body broken halfway cannot leave a partial value in
      // `result`.
      json::Value v;
      if (auto err = json::Unmarshal(a.resp.body, v)) {
        // The error does not clear `answered`: the status remains valid, and FindFlowTaskById
        // returns it.
        a.err = err;
      } else {
        *result = std::move(v);
      }
    }
    return a;
  }

  // Plain operations: 200-204 succeed, any other status is the trimmed body.
  static errors::Error Judge(Answer a) {
    // Comes before the status: a token failure or a 200 with undecodable JSON is an error, and
    // without an answer the status means nothing.
    if (a.err) return a.err;
    // 204 is the last accepted status; a 206, though decoded by Transmit, becomes an error.
    if (a.resp.status >= 200 && a.resp.status <= 204) return {};
    // StatusError keeps the numeric status next to the text, so it is not lost when only an error
    // is returned.
    auto err = errors::WithStack(errors::Error(std::make_shared<StatusError>(a.resp.status, Trim(a.resp.body))));
    // A platform that fails on its side may be back shortly; a refusal is final.
    if (a.resp.status >= 500) return errors::Transient(err);
    return err;
  }

  // Response and error are both passed on, so after a decoding failure the caller still has the
  // status and the raw body.
  static errors::Result<http::Response> Unjudged(Answer a) { return {std::move(a.resp), std::move(a.err)}; }

  // Guards tokens_ only, and is held just for a map look-up, store or
  // removal, never across the Redis read: a caller whose token is cached
  // never waits behind another caller's slow read, and a caller on a miss
  // waits only for its own read under its own context. Callers that miss the
  // same project at once each read Redis (a few reads when a token is
  // renewed); the last store wins, which is harmless since every stored
  // token was current when read.
  std::mutex mu_;
  // Read in FindToken only, and outside the lock.
  std::shared_ptr<redisdb::Client> cli_;
  Headers defaults_;  // default request headers; read-only after construction
  Config cfg_;        // after defaults; read-only
  std::map<std::string, AuthToken> tokens_;  // project id -> token; removed when the platform refuses it
  // Called while `mu_` is held, so a clock given through the options must not call back into this
  // client.
  UnixClock now_;
  // Shared ownership: a client passed in the options may also be used elsewhere, and this object
  // keeps it alive.
  std::shared_ptr<http::Client> http_;
};

}  // namespace

// Gives "host:port" for a service, adding port 9000 where the configured host has none. A service
// without an entry, or with an empty one, is reached by its own name: "core" becomes "core:9000".
std::string ServiceAddress(const Config& cfg, const std::string& service) {
  auto it = cfg.ServiceHosts.find(service);
  std::string host = (it != cfg.ServiceHosts.end() && !it->second.empty()) ? it->second : service;
  if (host.starts_with("[")) {
    // "[v6]" or "[v6]:port"
    return host.find("]:") != std::string::npos ? host : host + ":9000";
  }
  // The number of colons tells the forms apart: "db:8080" has one and is complete, while "::1" has
  // two and becomes "[::1]:9000", since a port can follow an IPv6 address only after brackets.
  auto colons = std::count(host.begin(), host.end(), ':');
  if (colons == 1) return host;                      // "name:port"
  if (colons > 1) return "[" + host + "]:9000";      // a bare IPv6 address
  return host + ":9000";
}

// Empty options select the system clock and a new HTTP client.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  return NewClient(std::move(cli), std::move(cfg), Options{});
}

// The concrete class is private to this source, so callers hold it through the Client interface.
// The configuration is taken by value, and later changes to the caller's copy have no effect.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Options opts) {
  return std::make_shared<client>(std::move(cli), std::move(cfg), std::move(opts));
}

}  // namespace service::api
