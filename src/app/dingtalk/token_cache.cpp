/*
 * Keeps one access token per project in memory and decides by age whether it may still be used.
 * Store stamps a token with the clock, Live hands it out until its lifetime is over, and Evict
 * removes a rejected one early. Expired entries stay in the map until they are replaced or
 * evicted.
 */
#include "app/dingtalk/token_cache.h"

#include <chrono>
#include <mutex>

namespace app::dingtalk {

namespace {
int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

TokenCache::TokenCache(UnixClock now) : now_(now ? std::move(now) : UnixClock(SystemUnixSeconds)) {}

int64_t TokenCache::Now() const { return now_(); }

std::optional<std::string> TokenCache::Live(const std::string& project) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(project);
  if (it == entries_.end() || it->second.token.empty()) return std::nullopt;
  // A token stored at second 1000 is live up to 8199 and gone at 8200.
  if (Now() >= it->second.created + kTokenLifetime) return std::nullopt;
  return it->second.token;
}

void TokenCache::Store(const std::string& project, std::string token) {
  const int64_t now = Now();
  std::unique_lock lock(mu_);
  entries_[project] = Entry{std::move(token), now};
}

bool TokenCache::Evict(const std::string& project, const std::string& token) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(project);
  // Comparing and erasing under one exclusive lock leaves no gap in which another caller's newer
  // token could be dropped.
  if (it == entries_.end() || it->second.token != token) return false;
  entries_.erase(it);
  return true;
}

std::optional<TokenCache::Entry> TokenCache::Find(const std::string& project) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(project);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace app::dingtalk
