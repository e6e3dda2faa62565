// Printing the configuration: indented JSON with its secrets masked.
#include "app/config/config.h"
#include "app/config/output.h"
#include "service/json/json.h"

namespace app::config {

namespace json = service::json;

std::string MaskURICredentials(const std::string& uri) {
  size_t start = 0;
  if (auto scheme = uri.find("://"); scheme != std::string::npos) start = scheme + 3;
  size_t end = uri.find('?', start);
  if (end == std::string::npos) end = uri.size();
  size_t at = uri.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return uri;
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
