#include "app/dingtalk/rate_limiter.h"

#include <fmt/format.h>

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

// The minute of a field "<minute>:<id>"; -1 when it has no such form.
int64_t FieldWindow(const std::string& field) {
  auto colon = field.find(':');
  if (colon == std::string::npos || colon == 0) return -1;
  int64_t w = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (field[i] < '0' || field[i] > '9') return -1;
    w = w * 10 + (field[i] - '0');
  }
  return w;
}

}  // namespace

RedisSendRateLimiter::RedisSendRateLimiter(std::shared_ptr<redisdb::Client> redis, RedisRateLimitOptions opts)
    : redis_(std::move(redis)), opts_(std::move(opts)) {
  std::random_device rd;
  instance_ = fmt::format("{:08x}{:08x}", rd(), rd());
}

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
  const std::string id = instance_ + "-" + std::to_string(sequence_.fetch_add(1) + 1);
  int collisions = 0;
  int64_t last_window = -1;
  for (;;) {
    if (auto err = ctx.Err()) return errors::Transient(err);
    const int64_t now = NowMs();
    const int64_t window = now / kWindowMs;
    if (window != last_window) collisions = 0;
    last_window = window;
    const std::string field = std::to_string(window) + ":" + id;

    if (auto err = redis_->HSet(ctx, key, {{field, std::to_string(recipients)}}).Err()) {
      return errors::Transient(errors::Wrapf(err, "钉钉发送频率计数错误: {}", err.Text()));
    }
    auto all = redis_->HGetAll(ctx, key);
    if (all.Err()) {
      // Left in place the field only makes this minute stricter.
      return errors::Transient(errors::Wrapf(all.Err(), "钉钉发送频率计数错误: {}", all.Err().Text()));
    }
    int64_t used = 0;
    std::vector<std::string> stale;
    for (const auto& [f, v] : all.Val()) {
      const int64_t w = FieldWindow(f);
      if (w < window) {
        stale.push_back(f);
      } else if (w == window) {
        used += std::strtoll(v.c_str(), nullptr, 10);
      }
    }
    if (!stale.empty()) redis_->HDel(ctx, key, stale);  // tidying only; a failure leaves work for the next reader
    if (used <= limit) return {};

    if (auto err = redis_->HDel(ctx, key, {field}).Err()) {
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
