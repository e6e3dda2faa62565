// Client of the DingTalk open platform: the application's access token (kept
// per project in the process-wide token map for 7200 seconds) and the
// asynchronous markdown work notification.
//
// The application's credentials come from the project's settings, read
// through the settings cache at every use. Requests go to the base address
// given at construction (https://oapi.dingtalk.com in production; tests and
// the demo use a stand-in on loopback) and are bound to the caller's context:
// a DingTalk that stops answering fails the request at the context's deadline.
//
// Error texts that carry a request URL have the "appsecret" and
// "access_token" values masked, because callers log them and report them to
// the workflow engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/entity/entity.h"
#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/http/client.h"
#include "service/json/value.h"

namespace service::redisdb {
class Client;
}
namespace service::mongodb {
class Client;
}

namespace app::dingtalk {

inline constexpr const char* kDefaultBaseURL = "https://oapi.dingtalk.com";
// Lifetime given to every cached token, whatever DingTalk's reply said.
inline constexpr int64_t kTokenLifetime = 7200;
// Suffix of the token map key after the project id.
inline constexpr const char* kTokenKeySuffix = "|access_token";
// Replaces secrets in error texts.
inline constexpr const char* kMask = "******";

// Whole seconds since the epoch.
using UnixClock = std::function<int64_t()>;

struct Options {
  std::string base_url = kDefaultBaseURL;  // scheme://host[:port], no trailing path
  std::shared_ptr<service::http::Client> http;  // empty: a new pooled client
  UnixClock now;                                // empty: the system clock
};

class Client {
 public:
  explicit Client(Options opts = {});

  // The project's access token: the cached one while now < Created + 7200,
  // otherwise a new one from "/gettoken" (appkey/appsecret from the settings),
  // stored in the token map. Errors: "获取系统配置缓存失败:%s"; transport
  // and reply-decoding errors unchanged; the reply's "errmsg" when "errcode"
  // is not 0; "access_token不存在或类型错误". A failed request leaves the
  // cached entry as it was.
  service::errors::Result<std::string> GetDingTalkAccessToken(const service::Context& ctx,
                                                              service::redisdb::Client& rdb,
                                                              const std::shared_ptr<service::mongodb::Client>& mongo,
                                                              const std::string& project);

  // Sends one markdown work notification to the DingTalk users in
  // `userid_list` (ids joined by ","). Errors: those of the token request;
  // "获取系统配置缓存失败:%s"; transport and decoding errors unchanged; the
  // reply's "errmsg" when "errcode" is not 0. The HTTP status is not judged.
  service::errors::Error SendDingTalkMarkdownMsg(const service::Context& ctx, service::redisdb::Client& rdb,
                                                 const std::shared_ptr<service::mongodb::Client>& mongo,
                                                 const std::string& project, const service::json::Value& title,
                                                 const service::json::Value& text, const std::string& userid_list);

  const std::string& BaseURL() const { return base_url_; }

 private:
  int64_t Now() const;

  std::string base_url_;
  std::shared_ptr<service::http::Client> http_;
  UnixClock now_;
};

// The token map key of a project: project + "|access_token".
std::string TokenKey(const std::string& project);

}  // namespace app::dingtalk
