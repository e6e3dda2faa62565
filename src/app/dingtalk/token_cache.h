// The DingTalk access tokens of the projects, one per project, each used for
// kTokenLifetime seconds from the moment it was fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace app::dingtalk {

// Lifetime given to every cached token, whatever DingTalk's reply said.
inline constexpr int64_t kTokenLifetime = 7200;

// Whole seconds since the epoch.
using UnixClock = std::function<int64_t()>;

class TokenCache {
 public:
  struct Entry {
    std::string token;
    int64_t created = 0;  // Unix seconds when it was stored
  };

  explicit TokenCache(UnixClock now);

  // The project's token while now < created + kTokenLifetime.
  std::optional<std::string> Live(const std::string& project) const;
  // Stores a token fetched now, replacing the project's entry.
  void Store(const std::string& project, std::string token);
  // Drops the project's entry when it still holds `token` (one DingTalk
  // rejected); a newer token stored meanwhile by another caller is kept.
  // True when an entry was dropped.
  bool Evict(const std::string& project, const std::string& token);
  // The entry as stored, live or not (for tests and diagnostics).
  std::optional<Entry> Find(const std::string& project) const;
  int64_t Now() const;

 private:
  UnixClock now_;
  mutable std::shared_mutex mu_;  // guards entries_: shared for reads, exclusive for Store and Evict
  std::map<std::string, Entry> entries_;
};

}  // namespace app::dingtalk
