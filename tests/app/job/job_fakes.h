// In-memory stand-ins for the peers of the notification step and of
// templating: the platform's record source and user directory, the settings
// source and DingTalk. Each records what it was asked and answers what the
// test set.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "app/dingtalk/sender.h"
#include "service/api/record_source.h"
#include "service/api/user_directory.h"
#include "service/cache/settings_source.h"
#include "support/json_text.h"

namespace jobtest {

namespace errors = service::errors;
namespace json = service::json;
using service::Context;

// Platform records by table and id ("node" records are read by FindNodeById, ...).
class FakeRecordSource : public service::api::RecordSource {
 public:
  std::map<std::string, json::Value> records;  // "<table>/<id>" -> record
  json::Value systemVariables = json::Array{};
  int calls = 0;

  errors::Error FindNodeById(const Context& ctx, service::api::Headers&, const std::string& id,
                             json::Value* out) override {
    return Find(ctx, "node/" + id, out);
  }
  errors::Error FindUserById(const Context& ctx, service::api::Headers&, const std::string& id,
                             json::Value* out) override {
    return Find(ctx, "user/" + id, out);
  }
  errors::Error FindModelById(const Context& ctx, service::api::Headers&, const std::string& id,
                              json::Value* out) override {
    return Find(ctx, "model/" + id, out);
  }
  errors::Error FindDepartmentById(const Context& ctx, service::api::Headers&, const std::string& id,
                                   json::Value* out) override {
    return Find(ctx, "department/" + id, out);
  }
  errors::Error FindSystemVariableQuery(const Context& ctx, service::api::Headers&, const json::Value&,
                                        json::Value* out) override {
    ++calls;
    if (ctx.Err()) return ctx.Err();
    *out = systemVariables;
    return {};
  }

 private:
  errors::Error Find(const Context& ctx, const std::string& key, json::Value* out) {
    ++calls;
    if (ctx.Err()) return ctx.Err();
    auto it = records.find(key);
    if (it == records.end()) return errors::Plain("not found");
    *out = it->second;
    return {};
  }
};

// Answers every user query with `answer` (a JSON text) or `err`; keeps the queries.
class FakeUserDirectory : public service::api::UserDirectory {
 public:
  std::string answer = "[]";
  // When set, the answer to each query (instead of `answer`).
  std::function<json::Value(const json::Value& query)> answer_for;
  errors::Error err;
  std::vector<json::Value> queries;
  std::vector<std::string> projects;

  errors::Error FindUserQuery(const Context& ctx, service::api::Headers& headers, const json::Value& query,
                              json::Value* out) override {
    queries.push_back(query);
    projects.push_back(headers["x-request-project"]);
    if (ctx.Err()) return ctx.Err();
    if (err) return err;
    *out = answer_for ? answer_for(query) : testsupport::ParseJson(answer);
    return {};
  }
};

// One settings record for every project; counts the reads.
class FakeSettings : public service::cache::SettingsSource {
 public:
  service::cache::entity::Setting setting;
  errors::Error err;
  int reads = 0;

  FakeSettings() {
    setting.Dingtalk.AgentID = "4711";
    setting.Dingtalk.AppKey = "appk";
    setting.Dingtalk.AppSecret = "apps";
  }
  errors::Result<service::cache::entity::Setting> ProjectSettings(const Context& ctx, const std::string&) override {
    ++reads;
    if (ctx.Err()) return {{}, ctx.Err()};
    if (err) return {{}, err};
    return {setting, {}};
  }
};

struct Send {
  std::string project;
  std::string agent;
  json::Value title;
  json::Value text;
  std::string users;
};

// Accepts every send (task ids "task-1", "task-2", ...) unless `err` is set.
class FakeSender : public app::dingtalk::Sender {
 public:
  errors::Error err;
  std::vector<Send> sends;

  errors::Result<app::dingtalk::SendReceipt> SendMarkdown(const Context& ctx, const std::string& project,
                                                          const app::dingtalk::AppCredentials& app,
                                                          const json::Value& title, const json::Value& text,
                                                          const std::string& users) override {
    if (ctx.Err()) return {{}, ctx.Err()};
    if (err) return {{}, err};
    sends.push_back({project, app.AgentID, title, text, users});
    return {app::dingtalk::SendReceipt{"task-" + std::to_string(sends.size())}, {}};
  }
};

}  // namespace jobtest
