// Configuration sections shared by the service library's components. Each is
// a plain record; the service's configuration file fills them at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/json/record.h"

namespace service::config {

// Kind of log hook named in the configuration (accepted; no hook is installed).
struct LogHook {
  std::string value;
  bool IsGorm() const { return value == "gorm"; }
  bool IsMongo() const { return value == "mongo"; }
};

struct Log {
  int Level = 0;               // 0 panic .. 6 trace
  std::string Format;          // "json" or text
  std::string Output;          // "stdout", "stderr" or "file"
  std::string OutputFile;      // log file path with Output "file"
  int MaxAge = 0;              // minutes a rotated file is kept
  int RotationTime = 0;        // minutes per file
  int64_t RotationSize = 0;    // bytes per file
  uint64_t RotationCount = 0;  // files kept
  bool EnableHook = false;
  std::optional<std::vector<std::string>> HookLevels;
  std::string Hook;
  int HookMaxThread = 0;
  int HookMaxBuffer = 0;

  template <class V>
  void Fields(V& v) {
    v("Level", Level);
    v("Format", Format);
    v("Output", Output);
    v("OutputFile", OutputFile);
    v("MaxAge", MaxAge);
    v("RotationTime", RotationTime);
    v("RotationSize", RotationSize);
    v("RotationCount", RotationCount);
    v("EnableHook", EnableHook);
    v("HookLevels", HookLevels);
    v("Hook", Hook);
    v("HookMaxThread", HookMaxThread);
    v("HookMaxBuffer", HookMaxBuffer);
  }
};

struct Mongo {
  std::string Addr;  // connection URI (may carry credentials: never print it unmasked)
  std::string DBName;
  uint64_t PoolSize = 0;
  uint16_t HeartbeatInterval = 0;  // seconds
  uint16_t MaxConnIdleTime = 0;    // seconds

  template <class V>
  void Fields(V& v) {
    v("Addr", Addr);
    v("DBName", DBName);
    v("PoolSize", PoolSize);
    v("HeartbeatInterval", HeartbeatInterval);
    v("MaxConnIdleTime", MaxConnIdleTime);
  }
};

struct Redis {
  std::string Type;  // "cluster" (any case) or single server
  std::optional<std::vector<std::string>> Addrs;
  std::string Password;  // secret
  int PoolSize = 0;

  template <class V>
  void Fields(V& v) {
    v("Type", Type);
    v("Addrs", Addrs);
    v("Password", Password);
    v("PoolSize", PoolSize);
  }
};

// The job retry back-off; zero or missing values take the defaults of
// zeebe::kDefaultRetryBackOff (5 s, x3, up to 60 s).
struct ZeebeRetryBackOff {
  int64_t Initial = 0;  // milliseconds
  double Factor = 0;
  int64_t Max = 0;  // milliseconds

  template <class V>
  void Fields(V& v) {
    v("Initial", Initial);
    v("Factor", Factor);
    v("Max", Max);
  }
};

// The operations listener: Prometheus metrics and the health endpoints.
struct Metrics {
  // host:port of the listener serving /metrics, /healthz and /readyz
  // (":9464" for every IPv4 address); empty: no listener.
  std::string Addr;
  // Constant labels type=<job type> and worker=<worker name> on every series.
  bool ProjectLabels = false;
  // Seconds since the last successful poll within which the worker is ready.
  int ReadyPollWindow = 30;

  template <class V>
  void Fields(V& v) {
    v("Addr", Addr);
    v("ProjectLabels", ProjectLabels);
    v("ReadyPollWindow", ReadyPollWindow);
  }
};

// The engine gateway and the job worker. Zero or missing values take the
// defaults of zeebe::WorkerOptions and zeebe::ClientOptions.
struct Zeebe {
  std::string GatewayAddress;  // host:port
  bool UsePlaintextConnection = false;

  std::string WorkerName;   // default: the host name
  int MaxJobsActive = 0;    // 32
  int Concurrency = 0;      // 4 handler threads
  int64_t PollInterval = 0;    // milliseconds; 100
  double PollThreshold = 0;    // 0.3
  int64_t JobTimeout = 0;      // milliseconds; 60 000
  int64_t RequestTimeout = 0;  // milliseconds; 10 000
  std::vector<std::string> FetchVariables;  // empty: all
  std::vector<std::string> TenantIds;       // empty: none sent
  int64_t DrainTimeout = 0;    // milliseconds; 10 000
  int64_t MaxMessageSize = 0;  // bytes received in one message; 64 MB
  ZeebeRetryBackOff RetryBackOff;
  bool StreamEnabled = false;  // jobs pushed over a stream as well (gateway 8.3+)
  int64_t StreamTimeout = 0;   // milliseconds a stream is kept before it is re-opened; 300 000

  // TLS (without UsePlaintextConnection): trusted roots (PEM file; empty:
  // the system's) and the name the gateway's certificate is checked against.
  std::string CACertificatePath;
  std::string OverrideAuthority;
  // OAuth client credentials; used when ClientId is set.
  std::string ClientId;
  std::string ClientSecret;  // secret
  std::string AuthorizationServerURL;
  std::string TokenAudience;
  std::string Scope;

  template <class V>
  void Fields(V& v) {
    v("GatewayAddress", GatewayAddress);
    v("UsePlaintextConnection", UsePlaintextConnection);
    v("WorkerName", WorkerName);
    v("MaxJobsActive", MaxJobsActive);
    v("Concurrency", Concurrency);
    v("PollInterval", PollInterval);
    v("PollThreshold", PollThreshold);
    v("JobTimeout", JobTimeout);
    v("RequestTimeout", RequestTimeout);
    v("FetchVariables", FetchVariables);
    v("TenantIds", TenantIds);
    v("DrainTimeout", DrainTimeout);
    v("MaxMessageSize", MaxMessageSize);
    v("RetryBackOff", RetryBackOff);
    v("StreamEnabled", StreamEnabled);
    v("StreamTimeout", StreamTimeout);
    v("CACertificatePath", CACertificatePath);
    v("OverrideAuthority", OverrideAuthority);
    v("ClientId", ClientId);
    v("ClientSecret", ClientSecret);
    v("AuthorizationServerURL", AuthorizationServerURL);
    v("TokenAudience", TokenAudience);
    v("Scope", Scope);
  }
};

// Sections that a service configuration may carry without this service using
// them: they are read, printed with the rest of the record and otherwise ignored.

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;  // secret
  std::optional<int64_t> Timeout;

  template <class V>
  void Fields(V& v) {
    v("Protocol", Protocol);
    v("Addr", Addr);
    v("Username", Username);
    v("Password", Password);
    v("Timeout", Timeout);
  }
};

struct HTTP {
  std::string Host;
  int Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int MaxLoggerLength = 0;

  template <class V>
  void Fields(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("CertFile", CertFile);
    v("KeyFile", KeyFile);
    v("ShutdownTimeout", ShutdownTimeout);
    v("MaxContentLength", MaxContentLength);
    v("MaxLoggerLength", MaxLoggerLength);
  }
};

struct Root {
  std::string UserName;

  template <class V>
  void Fields(V& v) {
    v("UserName", UserName);
  }
};

struct CORS {
  bool Enable = false;
  std::optional<std::vector<std::string>> AllowOrigins;
  std::optional<std::vector<std::string>> AllowMethods;
  std::optional<std::vector<std::string>> AllowHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;

  template <class V>
  void Fields(V& v) {
    v("Enable", Enable);
    v("AllowOrigins", AllowOrigins);
    v("AllowMethods", AllowMethods);
    v("AllowHeaders", AllowHeaders);
    v("AllowCredentials", AllowCredentials);
    v("MaxAge", MaxAge);
  }
};

struct GZIP {
  bool Enable = false;
  std::optional<std::vector<std::string>> ExcludedExtentions;
  std::optional<std::vector<std::string>> ExcludedPaths;

  template <class V>
  void Fields(V& v) {
    v("Enable", Enable);
    v("ExcludedExtentions", ExcludedExtentions);
    v("ExcludedPaths", ExcludedPaths);
  }
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int RedisDB = 0;

  template <class V>
  void Fields(V& v) {
    v("Enable", Enable);
    v("Count", Count);
    v("RedisDB", RedisDB);
  }
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;

  template <class V>
  void Fields(V& v) {
    v("MQType", MQType);
    v("TopicPrefix", TopicPrefix);
  }
};

struct MQTT {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;  // secret

  // "tcp://host:port" (no credentials).
  std::string DNS() const;

  template <class V>
  void Fields(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("Username", Username);
    v("Password", Password);
  }
};

struct RabbitMQ {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;  // secret
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // "amqp://user:password@host:port/vhost".
  std::string DNS() const;

  template <class V>
  void Fields(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("Username", Username);
    v("Password", Password);
    v("VHost", VHost);
    v("Exchange", Exchange);
    v("Queue", Queue);
  }
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;  // secret
  int Expired = 0;
  std::string Store;
  std::string FilePath;
  int RedisDB = 0;
  std::string RedisPrefix;

  template <class V>
  void Fields(V& v) {
    v("Enable", Enable);
    v("SigningMethod", SigningMethod);
    v("SigningKey", SigningKey);
    v("Expired", Expired);
    v("Store", Store);
    v("FilePath", FilePath);
    v("RedisDB", RedisDB);
    v("RedisPrefix", RedisPrefix);
  }
};

}  // namespace service::config
