// Shared pieces of the DingTalk tests: a real redis-server holding the
// project settings cache, the Redis client of the service on it, and helpers
// to read the DingTalk stand-in's requests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "service/config/sections.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"
#include "support/redis_server.h"

namespace dttest {

// One redis-server for the whole test program, with the service's client on
// it: started by the test environment, stopped (by PID) at its tear-down.
class Redis : public ::testing::Environment {
 public:
  static Redis& Get() {
    static Redis* r = [] {
      auto* env = new Redis();
      ::testing::AddGlobalTestEnvironment(env);  // owned by gtest from here on
      return env;
    }();
    return *r;
  }
  void SetUp() override {
    auto s = testsupport::RedisServer::Start();
    if (s.err) {
      error_ = s.err.Text();
      return;
    }
    server_ = std::move(s.value);
    service::config::Redis cfg;
    cfg.Addrs = std::vector<std::string>{server_->Addr()};
    auto db = service::redisdb::NewRedisDB(cfg);
    cleanup_ = db.cleanup;
    if (db.err) {
      error_ = db.err.Text();
      return;
    }
    client_ = db.client;
  }
  void TearDown() override {
    client_.reset();
    if (cleanup_) cleanup_();
    cleanup_ = nullptr;
    if (server_) server_->Stop();
    server_.reset();
  }

  testsupport::RedisServer& Server() { return *server_; }
  std::shared_ptr<service::redisdb::Client> Client() { return client_; }
  bool Ok() const { return server_ && client_; }
  const std::string& Error() const { return error_; }

  // Caches the project's settings record (one field of "<project>/setting").
  void PutSettings(const std::string& project, const std::string& record_json) {
    auto r = server_->Cli({"HSET", project + "/setting", "s1", record_json});
    ASSERT_FALSE(r.err) << r.err.Text();
  }
  void PutDingtalk(const std::string& project, const std::string& agent, const std::string& key,
                   const std::string& secret) {
    service::json::Object dt{{"agentid", agent}, {"appKey", key}, {"appSecret", secret}};
    service::json::Object rec{{"id", "s1"}, {"name", "setting"}, {"dingtalk", dt}};
    auto text = service::json::Marshal(service::json::Value(rec));
    ASSERT_FALSE(text.err);
    PutSettings(project, text.value);
  }

 private:
  Redis() = default;
  std::unique_ptr<testsupport::RedisServer> server_;
  std::shared_ptr<service::redisdb::Client> client_;
  std::function<void()> cleanup_;
  std::string error_;
};

// Registers the environment before main runs the tests.
inline const bool kRedisRegistered = (Redis::Get(), true);

// Decoded query parameters of a raw query text.
inline std::map<std::string, std::string> Params(const std::string& raw_query) {
  httplib::Params p;
  httplib::detail::parse_query_text(raw_query, p);
  return {p.begin(), p.end()};
}

inline service::json::Value Parse(const std::string& text) {
  service::json::Value v;
  auto err = service::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Text() << " in " << text;
  return v;
}

}  // namespace dttest
