// Printing the configuration: indented JSON with its secrets masked.
#include <algorithm>
#include <string_view>

#include "app/config/config.h"
#include "app/config/output.h"
#include "service/json/json.h"

namespace app::config {

namespace json = service::json;

namespace {

// The driver reads user information and hosts from the text before the first
// '/' after the scheme (a backslash escapes the next character), or from all
// of it when there is no '/'.
size_t AuthorityEnd(const std::string& uri, size_t start) {
  size_t i = start;
  while (i < uri.size() && uri[i] != '/') i += uri[i] == '\\' ? 2 : 1;
  return std::min(i, uri.size());
}

// True when every comma-separated part reads as a host with an optional
// numeric port ("h", "h:1", "[::1]:1"). A ':' followed by anything else means
// a password whose unescaped '/' made the driver end the host list early.
bool LooksLikeHosts(std::string_view hosts) {
  while (true) {
    size_t comma = hosts.find(',');
    std::string_view host = hosts.substr(0, comma);
    size_t colon = host.find(':', host.starts_with('[') ? host.find(']') : 0);
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
    if (comma == std::string_view::npos) return true;
    hosts.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string MaskURICredentials(const std::string& uri) {
  size_t start = 0;
  if (auto scheme = uri.find("://"); scheme != std::string::npos) start = scheme + 3;
  const size_t end = AuthorityEnd(uri, start);
  // The user information ends at the last '@' before the host list; a '?' or
  // a second '@' in a password does not end it. '@' may also stand in the
  // database name or the options after the '/', which are not secret.
  size_t at = end > start ? uri.rfind('@', end - 1) : std::string::npos;
  if (at == std::string::npos || at < start) {
    at = std::string::npos;
    // No '@' before the '/' and no valid host list either: the driver refuses
    // the URI, but the print-out still must not show what reads as a password.
    if (!LooksLikeHosts(std::string_view(uri).substr(start, end - start))) at = uri.rfind('@');
    if (at == std::string::npos || at < start) return uri;
  }
  return uri.substr(0, start) + kSecretMask + uri.substr(at);
}

std::string FormatWithJSON(const Config& c) {
  Config masked = c;
  auto mask = [](std::string& s) {
    if (!s.empty()) s = kSecretMask;
  };
  mask(masked.Redis.Password);
  mask(masked.Influx.Password);
  mask(masked.MQTT.Password);
  mask(masked.RabbitMQ.Password);
  mask(masked.JWTAuth.SigningKey);
  mask(masked.Zeebe.ClientSecret);
  masked.Mongo.Addr = MaskURICredentials(masked.Mongo.Addr);
  auto text = json::MarshalIndent(json::ToValue(masked), "", " ");
  if (text.err) return "[CONFIG] JSON marshal error: " + text.err.Text();
  return text.value + "\n";
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  WriteAll(1, FormatWithJSON(C));
}

}  // namespace app::config
