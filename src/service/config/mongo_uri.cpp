#include "service/config/mongo_uri.h"

#include <algorithm>

namespace service::config {

namespace {

// The driver reads user information and hosts from the text before the first
// '/' after the scheme (a backslash escapes the next character), or from all
// of it when there is no '/'.
std::size_t AuthorityEnd(std::string_view uri, std::size_t start) {
  std::size_t i = start;
  while (i < uri.size() && uri[i] != '/') i += uri[i] == '\\' ? 2 : 1;
  return std::min(i, uri.size());
}

// True when every comma-separated part reads as a host with an optional
// numeric port ("h", "h:1", "[::1]:1"). A ':' followed by anything else means
// a password whose unescaped '/' made the driver end the host list early.
bool LooksLikeHosts(std::string_view hosts) {
  while (true) {
    std::size_t comma = hosts.find(',');
    std::string_view host = hosts.substr(0, comma);
    std::size_t colon = host.find(':', host.starts_with('[') ? host.find(']') : 0);
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    if (comma == std::string_view::npos) return true;
    hosts.remove_prefix(comma + 1);
  }
}

}  // namespace

MongoUserInfo FindMongoUserInfo(std::string_view uri) {
  std::size_t start = 0;
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  const std::size_t end = AuthorityEnd(uri, start);
  std::size_t at = end > start ? uri.rfind('@', end - 1) : std::string_view::npos;
  if (at == std::string_view::npos || at < start) {
    // No '@' before the '/' and no valid host list either: the driver refuses
    // the string, but what reads as a password still is one.
    if (LooksLikeHosts(uri.substr(start, end - start))) return {};
    at = uri.rfind('@');
    if (at == std::string_view::npos || at < start) return {};
  }
  return {true, start, at};
}

bool MongoUserInfoHasUnescapedAt(std::string_view uri) {
  const MongoUserInfo info = FindMongoUserInfo(uri);
  return info.found && uri.substr(info.begin, info.end - info.begin).find('@') != std::string_view::npos;
}

}  // namespace service::config
