// Client of the DingTalk open platform: the application's access token (one
// per project, kept in the client's token cache for 7200 seconds) and the
// asynchronous markdown work notification.
//
// The application's credentials are handed in by the caller, which reads the
// project's settings once per job. Requests go to the base address given at
// construction (https://oapi.dingtalk.com in production; tests and the demo
// use a stand-in on loopback) and are bound to the caller's context: a
// DingTalk that stops answering fails the request at the context's deadline.
//
// Error texts that carry a request URL have the "appsecret" and
// "access_token" values masked, because callers log them and report them to
// the workflow engine.
#pragma once

#include <memory>
#include <string>

#include "app/dingtalk/sender.h"
#include "app/dingtalk/token_cache.h"
#include "service/http/client.h"

namespace app::dingtalk {

inline constexpr const char* kDefaultBaseURL = "https://oapi.dingtalk.com";
// Replaces secrets in error texts.
inline constexpr const char* kMask = "******";

struct Options {
  std::string base_url = kDefaultBaseURL;       // scheme://host[:port], no trailing path
  std::shared_ptr<service::http::Client> http;  // empty: a new pooled client
  UnixClock now;                                // empty: the system clock
};

class Client final : public Sender {
 public:
  explicit Client(Options opts = {});

  // The project's access token: the cached one while it lives, otherwise a
  // new one from "/gettoken" with the application's key and secret, stored in
  // the cache. Errors: transport and reply-decoding errors unchanged; the
  // reply's "errmsg" when "errcode" is not 0; "access_token不存在或类型错误".
  // A failed request leaves the cached entry as it was.
  service::errors::Result<std::string> AccessToken(const service::Context& ctx, const std::string& project,
                                                   const AppCredentials& app);

  // Errors: those of the token request; transport and decoding errors
  // unchanged; the reply's "errmsg" when "errcode" is not 0. The HTTP status
  // is not judged.
  service::errors::Result<SendReceipt> SendMarkdown(const service::Context& ctx, const std::string& project,
                                                    const AppCredentials& app, const service::json::Value& title,
                                                    const service::json::Value& text,
                                                    const std::string& userid_list) override;

  const std::string& BaseURL() const { return base_url_; }
  const TokenCache& Tokens() const { return tokens_; }

 private:
  std::string base_url_;
  std::shared_ptr<service::http::Client> http_;
  TokenCache tokens_;
};

}  // namespace app::dingtalk
