// A limit of recipients per minute for each DingTalk application (agent id),
// shared by every instance of the service. DingTalk limits how many work
// notifications an application may send; keeping under a configured rate
// ourselves turns its refusals into a short wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/redisdb/redisdb.h"

namespace app::dingtalk {

class SendRateLimiter {
 public:
  virtual ~SendRateLimiter() = default;
  // Takes `recipients` from the application's allowance, waiting for the
  // next minute while the current one is used up. Errors (all transient
  // unless said otherwise): the context ends, or would end, before room is
  // free; the store fails; `recipients` alone exceeds the limit (permanent).
  virtual service::errors::Error Acquire(const service::Context& ctx, const std::string& agent_id,
                                         int64_t recipients) = 0;
};

struct RedisRateLimitOptions {
  int64_t recipients_per_minute = 0;  // > 0
  std::string key_prefix = "dingtalk:send-rate:";  // key of an application: prefix + agent id
  std::function<int64_t()> now_ms{};               // Unix milliseconds; empty: the system clock
};

// A fixed one-minute window per application, in one Redis hash per agent id
// (only single-key commands, so it works on a cluster too) whose field
// "<minute>" counts the recipients of that minute. Every Acquire adds its
// recipients with HINCRBY and keeps them when the total it got back is within
// the limit, otherwise it takes them back and waits. Whatever the
// interleaving, the kept recipients of a minute never exceed the limit: the
// last caller that kept its share saw a total holding every share kept
// before it. Callers that collide on the last room may both step back, so a
// refused caller tries again after a short random pause before it waits for
// the next minute. The counters of the minutes just past are removed by
// every caller, and the hash expires when no caller came for two minutes.
// Safe for concurrent use.
class RedisSendRateLimiter final : public SendRateLimiter {
 public:
  RedisSendRateLimiter(std::shared_ptr<service::redisdb::Client> redis, RedisRateLimitOptions opts);

  service::errors::Error Acquire(const service::Context& ctx, const std::string& agent_id,
                                 int64_t recipients) override;

  std::string Key(const std::string& agent_id) const { return opts_.key_prefix + agent_id; }

 private:
  int64_t NowMs() const;

  std::shared_ptr<service::redisdb::Client> redis_;
  RedisRateLimitOptions opts_;
};

}  // namespace app::dingtalk
