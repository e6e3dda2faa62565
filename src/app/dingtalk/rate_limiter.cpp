#include "app/dingtalk/rate_limiter.h"

#include <chrono>
#include <random>

namespace app::dingtalk {

namespace errors = service::errors;
namespace redisdb = service::redisdb;

namespace {

constexpr int64_t kWindowMs = 60000;
// Short random pauses before a refused caller gives up on the current minute:
// the refusal may have come from callers that step back themselves.
constexpr int kCollisionRetries = 3;

int64_t RandomBetween(int64_t lo, int64_t hi) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

}  // namespace

RedisSendRateLimiter::RedisSendRateLimiter(std::shared_ptr<redisdb::Client> redis, RedisRateLimitOptions opts)
    : redis_(std::move(redis)), opts_(std::move(opts)) {}

int64_t RedisSendRateLimiter::NowMs() const {
  if (opts_.now_ms) return opts_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

errors::Error RedisSendRateLimiter::Acquire(const service::Context& ctx, const std::string& agent_id,
                                            int64_t recipients) {
  const int64_t limit = opts_.recipients_per_minute;
  if (recipients <= 0 || limit <= 0) return {};
  if (recipients > limit) {
    return errors::Errorf("钉钉应用[{}]每分钟最多发送给{}人, 一次发送{}人超出限制", agent_id, limit, recipients);
  }
  const std::string key = Key(agent_id);
  int collisions = 0;
  int64_t last_window = -1;
  for (;;) {
    if (auto err = ctx.Err()) return errors::Transient(err);
    const int64_t now = NowMs();
    const int64_t window = now / kWindowMs;
    if (window != last_window) collisions = 0;
    last_window = window;
    const std::string field = std::to_string(window);

    // One round trip: count this send in, drop the counters of the minutes
    // just past and keep the hash only as long as a minute can still be
    // counted (an idle application's hash goes away by itself).
    auto pipe = redis_->Pipeline();
    auto used = pipe->HIncrBy(key, field, recipients);
    pipe->HDel(key, {std::to_string(window - 1), std::to_string(window - 2), std::to_string(window - 3)});
    pipe->PExpire(key, std::chrono::milliseconds(2 * kWindowMs));
    (void)pipe->Exec(ctx);  // the counter carries any error that matters
    if (used->Err()) {
      return errors::Transient(errors::Wrapf(used->Err(), "钉钉发送频率计数错误: {}", used->Err().Text()));
    }
    if (used->Val() <= limit) return {};

    // Over the limit: give the recipients back. Left counted they would only
    // make this minute stricter.
    if (auto err = redis_->HIncrBy(ctx, key, field, -recipients).Err()) {
      return errors::Transient(errors::Wrapf(err, "钉钉发送频率计数错误: {}", err.Text()));
    }
    std::chrono::milliseconds pause;
    if (collisions < kCollisionRetries) {
      ++collisions;
      pause = std::chrono::milliseconds(RandomBetween(5, 50));
    } else {
      // The next minute, plus a little so that waiting instances spread out.
      pause = std::chrono::milliseconds((window + 1) * kWindowMs - now + RandomBetween(0, 200));
    }
    if (auto left = ctx.Remaining(); left && *left < pause) {
      return errors::Transient(errors::Errorf("钉钉应用[{}]本分钟的发送人数已达上限{}", agent_id, limit));
    }
    if (ctx.WaitFor(pause)) return errors::Transient(ctx.Err());
  }
}

}  // namespace app::dingtalk
