#include "app/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "app/config/output.h"

namespace app::config {

Config C;

void WriteAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsDebugMode(const Config& c) { return c.RunMode == "debug"; }

bool ConcurrentMap::Load(const std::string& key, std::any& out) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return false;
  out = it->second;
  return true;
}

void ConcurrentMap::Store(const std::string& key, std::any value) {
  std::unique_lock lock(mu_);
  m_[key] = std::move(value);
}

void ConcurrentMap::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  m_.erase(key);
}

size_t ConcurrentMap::Size() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

void ConcurrentMap::Range(const std::function<bool(const std::string&, const std::any&)>& fn) const {
  std::map<std::string, std::any> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot = m_;
  }
  for (const auto& [k, v] : snapshot) {
    if (!fn(k, v)) return;
  }
}

ConcurrentMap& DTTokenMap() {
  static ConcurrentMap* m = new ConcurrentMap();  // lives until the process ends
  return *m;
}

}  // namespace app::config
