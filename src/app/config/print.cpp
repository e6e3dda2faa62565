// Printing the configuration: indented JSON with its secrets masked.
#include <algorithm>
#include <string_view>

#include "app/config/config.h"
#include "app/config/output.h"
#include "service/config/mongo_uri.h"
#include "service/json/json.h"

namespace app::config {

namespace json = service::json;

std::string MaskURICredentials(const std::string& uri) {
  const auto info = service::config::FindMongoUserInfo(uri);
  if (!info.found) return uri;
  // The range from `begin` up to, but not including, `end` is replaced; the text around it stays
  // as it was.
  return uri.substr(0, info.begin) + kSecretMask + uri.substr(info.end);
}

std::string FormatWithJSON(const Config& c) {
  // Masking happens on a copy, so the configuration in use keeps its real secrets.
  Config masked = c;
  auto mask = [](std::string& s) {
    // An empty secret stays empty, which lets the output show that it is not set. A new secret
    // field in Config needs its own line below, or it is printed in the clear.
    if (!s.empty()) s = kSecretMask;
  };
  mask(masked.Redis.Password);
  mask(masked.Influx.Password);
  mask(masked.MQTT.Password);
  mask(masked.RabbitMQ.Password);
  mask(masked.JWTAuth.SigningKey);
  mask(masked.Zeebe.ClientSecret);
  masked.Mongo.Addr = MaskURICredentials(masked.Mongo.Addr);
  // The URLs the service calls may carry a user and password as well.
  masked.Zeebe.AuthorizationServerURL = MaskURICredentials(masked.Zeebe.AuthorizationServerURL);
  masked.DingTalk.BaseURL = MaskURICredentials(masked.DingTalk.BaseURL);
  auto text = json::MarshalIndent(json::ToValue(masked), "", " ");
  // A failure comes back as the text itself, so the caller prints it like a normal result.
  if (text.err) return "[CONFIG] JSON marshal error: " + text.err.Text();
  return text.value + "\n";
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  WriteAll(1, FormatWithJSON(C));
}

}  // namespace app::config
