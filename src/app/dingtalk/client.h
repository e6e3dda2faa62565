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
// DingTalk's answers are judged by their "errcode" (the HTTP status only
// where no JSON came):
//  - a token rejection (40014, 42001, 40001, 33001, or 88 with one of these or
//    a token-related sub_code) drops the cached token; the request is sent
//    once more with a new one, never more often;
//  - transient (errors::IsTransient): no answer (a transport error, kept with
//    its cause chain: the context's error, and for a send the HTTP layer's
//    mark that the request may have reached DingTalk), -1 (system busy), the
//    call-frequency limits 90001-90014, 90018 and 90019, a body that is no
//    JSON (DingTalk's HTML page for an address over its call rate, a proxy's
//    error page; "钉钉服务错误: HTTP <status>: <why it is no JSON>"), and a
//    JSON body without errcode under a 5xx or 429 status;
//  - a JSON body without errcode under any other status is not DingTalk's
//    answer and never an accepted request: "钉钉应答无errcode: HTTP <status>";
//  - everything else is permanent: the text is DingTalk's "errmsg", followed
//    by " (<sub_code>: <sub_msg>)" when a sub_code came.
//
// Error texts that carry a request URL have the "appsecret" and
// "access_token" values masked, because callers log them and report them to
// the workflow engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/dingtalk/rate_limiter.h"
#include "app/dingtalk/sender.h"
#include "app/dingtalk/token_cache.h"
#include "service/http/client.h"

namespace app::dingtalk {

inline constexpr const char* kDefaultBaseURL = "https://oapi.dingtalk.com";
// Replaces secrets in error texts.
inline constexpr const char* kMask = "******";

// The later look at a send's per-recipient result ("getsendresult"), which
// only logs: recipients DingTalk found invalid, refused (forbidden) or could
// not reach are written at warning level. It never changes a job's outcome.
struct DeliveryCheckOptions {
  bool enabled = false;
  // Time between the send and the check: DingTalk delivers asynchronously.
  std::chrono::milliseconds delay{30000};
  // Checks waiting at most; further sends are not checked (and say so in the log).
  size_t max_queued = 10000;
  // Limit of one check (token and query).
  std::chrono::milliseconds timeout{10000};
};

struct Options {
  std::string base_url = kDefaultBaseURL;       // scheme://host[:port], no trailing path
  std::shared_ptr<service::http::Client> http;  // empty: a new pooled client
  UnixClock now;                                // empty: the system clock
  std::shared_ptr<SendRateLimiter> rate_limiter{};  // empty: no limit of recipients per minute
  DeliveryCheckOptions delivery{};
  // Told DingTalk's "errcode" of every JSON answer to a POST (metrics); empty: nobody.
  std::function<void(int64_t errcode)> on_answer{};
};

class Client final : public Sender {
 public:
  explicit Client(Options opts = {});
  // Stops the delivery checker; checks still waiting are dropped.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The project's access token: the cached one while it lives, otherwise a
  // new one from "/gettoken" with the application's key and secret, stored in
  // the cache. Errors: a transport error (transient, and never of unknown
  // outcome: a token request sends nothing) or a body that is no JSON
  // (transient); a reply of another shape (decoding error); the reply's
  // "errmsg" when "errcode" is not 0 (transient for busy and rate limits);
  // "access_token不存在或类型错误". A failed request leaves the cached entry
  // as it was.
  service::errors::Result<std::string> AccessToken(const service::Context& ctx, const std::string& project,
                                                   const AppCredentials& app);

  // Waits for the rate limiter when there is one, then sends (see the top of
  // this file for how answers are judged). With delivery checks on, an
  // accepted send with a task id is queued for its check.
  service::errors::Result<SendReceipt> SendMarkdown(const service::Context& ctx, const std::string& project,
                                                    const AppCredentials& app, const service::json::Value& title,
                                                    const service::json::Value& text,
                                                    const std::string& userid_list) override;

  const std::string& BaseURL() const { return base_url_; }
  const TokenCache& Tokens() const { return tokens_; }
  // Delivery checks ended so far (answered or failed), for tests and diagnostics.
  uint64_t DeliveryChecksDone() const;

 private:
  struct Check {
    std::string project;
    AppCredentials app;
    std::string task_id;
    std::chrono::steady_clock::time_point due;
  };

  // POSTs `body` to `path` with the project's token and decodes the answer
  // into `reply` (a record with the errcode fields). A token rejection evicts
  // the token and repeats the request once. `sends` counts the POSTs.
  template <class Reply>
  service::errors::Error PostWithToken(const service::Context& ctx, const std::string& project,
                                       const AppCredentials& app, const std::string& path, const std::string& body,
                                       Reply& reply, int& sends);
  void Enqueue(Check check);
  void CheckLoop();
  void RunCheck(const Check& check);

  std::string base_url_;
  std::shared_ptr<service::http::Client> http_;
  TokenCache tokens_;
  std::shared_ptr<SendRateLimiter> limiter_;
  DeliveryCheckOptions delivery_;
  std::function<void(int64_t)> on_answer_;

  // The delivery checker: one thread, started with the client when checks are
  // on, stopped by the destructor (it cancels stop_ctx_, which ends a running
  // check's requests).
  mutable std::mutex check_mu_;       // guards checks_, stopping_ and checks_done_
  std::condition_variable check_cv_;  // a check queued, or stopping
  std::deque<Check> checks_;          // in order of due time (the delay is the same for all)
  bool stopping_ = false;
  uint64_t checks_done_ = 0;
  service::Context stop_ctx_ = service::Context::Background();
  std::function<void()> stop_;
  std::thread checker_;  // last: joined before the members above go away
};

}  // namespace app::dingtalk
