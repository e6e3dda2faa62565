// The service's one configuration record, filled once at start from the file
// named on the command line (with environment values laid over the file's)
// and read-only afterwards. Only start-up reads it: the assembly hands each
// setting to the object that uses it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/api/config.h"
#include "service/config/sections.h"
#include "service/errors/error.h"
#include "service/json/record.h"

namespace app::config {

// DingTalk open platform address (a setting so tests and the demo can use a
// local stand-in).
struct DingTalk {
  std::string BaseURL = "https://oapi.dingtalk.com";
  // Most user ids in one work notification (DingTalk's limit of userid_list).
  int MaxRecipientsPerSend = 100;
  // Recipients per minute per DingTalk application (agent id), shared by all
  // instances through Redis; 0: no limit.
  int RecipientsPerMinute = 0;
  // Look up each send's per-recipient result later and log the recipients
  // DingTalk found invalid, refused or could not reach.
  bool CheckDelivery = false;
  // Seconds between a send and its delivery check.
  int CheckDeliveryDelaySeconds = 30;

  template <class V>
  void Fields(V& v) {
    v("BaseURL", BaseURL);
    v("MaxRecipientsPerSend", MaxRecipientsPerSend);
    v("RecipientsPerMinute", RecipientsPerMinute);
    v("CheckDelivery", CheckDelivery);
    v("CheckDeliveryDelaySeconds", CheckDeliveryDelaySeconds);
  }
};

// Limits of one template script evaluation.
struct Script {
  int TimeoutMs = 1000;
  int MaxMemoryMB = 64;
  int MaxResultKB = 1024;  // largest value one script may give

  template <class V>
  void Fields(V& v) {
    v("TimeoutMs", TimeoutMs);
    v("MaxMemoryMB", MaxMemoryMB);
    v("MaxResultKB", MaxResultKB);
  }
};

struct Config {
  std::string RunMode;  // "debug" makes IsDebugMode true
  bool PrintConfig = false;
  bool Swagger = false;
  std::string FileServer;
  std::string SVG;
  std::string FlowTypeName;  // job type the job worker subscribes to
  service::config::Log Log;
  service::config::Mongo Mongo;
  service::config::Influx Influx;
  service::config::Redis Redis;
  service::config::HTTP HTTP;
  service::config::Root Root;
  service::config::CORS CORS;
  service::config::GZIP GZIP;
  service::config::RateLimiter RateLimiter;
  service::config::MQ MQ;
  service::config::MQTT MQTT;
  service::config::RabbitMQ RabbitMQ;
  service::config::JWTAuth JWTAuth;
  service::api::Config API;
  service::config::Zeebe Zeebe;
  app::config::DingTalk DingTalk;
  app::config::Script Script;
  service::config::Metrics Metrics;

  template <class V>
  void Fields(V& v) {
    v("RunMode", RunMode);
    v("PrintConfig", PrintConfig);
    v("Swagger", Swagger);
    v("FileServer", FileServer);
    v("SVG", SVG);
    v("FlowTypeName", FlowTypeName);
    v("Log", Log);
    v("Mongo", Mongo);
    v("Influx", Influx);
    v("Redis", Redis);
    v("HTTP", HTTP);
    v("Root", Root);
    v("CORS", CORS);
    v("GZIP", GZIP);
    v("RateLimiter", RateLimiter);
    v("MQ", MQ);
    v("MQTT", MQTT);
    v("RabbitMQ", RabbitMQ);
    v("JWTAuth", JWTAuth);
    v("API", API);
    v("Zeebe", Zeebe);
    v("DingTalk", DingTalk);
    v("Script", Script);
    v("Metrics", Metrics);
  }
};

// The process-wide configuration record. Written only by the first MustLoad
// (on the main thread, before any other thread starts); read-only afterwards.
extern Config C;

// Fills C from the configuration file(s) on its first call; later calls do
// nothing. Each path contributes its directory (only "/" separates; no "/"
// means no directory), base name and extension (the format). The file is
// looked for in every directory given as base name + each known extension
// ("json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl",
// "dotenv", "env", "ini"), then the bare base name, and parsed in the format
// of the path's extension. JSON, YAML ("yaml", "yml") and TOML are read; the
// other known extensions are refused as unsupported. Keys match field names
// without regard to case; an environment variable named after a key's full
// dotted upper-case path (ZEEBE.GATEWAYADDRESS) with a non-empty value
// replaces that key's value, for keys present in the file only.
// On failure writes "YYYY/MM/DD hh:mm:ss Fatal error config file:  <reason>"
// (or "... unable to decode into struct:  <reason>") to standard error and
// ends the process with status 1.
void MustLoad(const std::vector<std::string>& paths);

// The loading steps of MustLoad without the once-only guard and the exit: on
// failure returns the whole fatal text ("Fatal error config file:  ..." or
// "unable to decode into struct:  ..."), without the date prefix.
// When `not_read` is given it receives the settings of the file that no field
// takes, as dotted paths written as in the file (a misspelt key, or one meant
// for another service sharing the file: reported, never refused).
service::errors::Error Load(const std::vector<std::string>& paths, Config& out,
                            std::vector<std::string>* not_read = nullptr);

// Writes C as indented JSON (one blank per level) to standard output when
// PrintConfig is set. Secrets are masked: Redis.Password, Influx.Password,
// MQTT.Password, RabbitMQ.Password, JWTAuth.SigningKey, Zeebe.ClientSecret and the user
// information inside Mongo.Addr.
void PrintWithJSON();
// The text PrintWithJSON writes for `c` (ignoring PrintConfig).
std::string FormatWithJSON(const Config& c);
// Mask of secrets in the print-out: a non-empty value becomes this text.
inline constexpr const char* kSecretMask = "******";
// Mongo URI with its user information masked: all before the last '@' that
// precedes the host list, as the driver reads it (a '?', '@' or escaped '/'
// may stand in a password; the database and options are kept).
std::string MaskURICredentials(const std::string& uri);

// True exactly when RunMode is "debug".
bool IsDebugMode(const Config& c);

}  // namespace app::config
