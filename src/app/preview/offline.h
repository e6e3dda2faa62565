// The platform and the settings store of a preview run with no platform at
// all: records, system variables, users and the project's settings given in
// one JSON document (the --records file of `dingtalk render --offline`):
//
//   {
//     "records": {"node/n1": {...}, "user/u1": {...}, "model/m1": {...},
//                 "department/d1": {...}},
//     "systemVariables": [{"uid": "limit", "type": "number", "value": 80}],
//     "users": [{"id": "u1", "name": "张三", "dduserid": "zhangsan01"}],
//     "settings": {"dingtalk": {"agentid": "4711", "appKey": "k", "appSecret": "s"}}
//   }
//
// Every member is optional. A record is found by "<table>/<id>"; a system
// variable by its "uid"; the settings are the project's settings record for
// whatever project asks. The user directory applies no filter: it answers the
// users whose "id" is in the query's "filter"."_id"."$in" list, or every user
// for any other query, and leaves a note saying so.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "service/api/record_source.h"
#include "service/api/user_directory.h"
#include "service/cache/settings_source.h"
#include "service/errors/result.h"
#include "service/json/value.h"

namespace app::preview {

class OfflinePeers final : public service::api::RecordSource,
                           public service::api::UserDirectory,
                           public service::cache::SettingsSource {
 public:
  // Errors: "--records: %s" when the text is no JSON object, a member has
  // the wrong kind or a user is no object.
  static service::errors::Result<std::unique_ptr<OfflinePeers>> Parse(const std::string& text);
  // No records, no users, empty settings.
  OfflinePeers();

  service::errors::Error FindNodeById(const service::Context& ctx, service::api::Headers& headers,
                                      const std::string& id, service::json::Value* result) override;
  service::errors::Error FindUserById(const service::Context& ctx, service::api::Headers& headers,
                                      const std::string& id, service::json::Value* result) override;
  service::errors::Error FindModelById(const service::Context& ctx, service::api::Headers& headers,
                                       const std::string& id, service::json::Value* result) override;
  service::errors::Error FindDepartmentById(const service::Context& ctx, service::api::Headers& headers,
                                            const std::string& id, service::json::Value* result) override;
  service::errors::Error FindSystemVariableQuery(const service::Context& ctx, service::api::Headers& headers,
                                                 const service::json::Value& query,
                                                 service::json::Value* result) override;
  service::errors::Error FindUserQuery(const service::Context& ctx, service::api::Headers& headers,
                                       const service::json::Value& query, service::json::Value* result) override;
  service::errors::Result<service::cache::entity::Setting> ProjectSettings(const service::Context& ctx,
                                                                           const std::string& project) override;

  // What the peers want the reader of a preview to know.
  std::vector<std::string> Notes() const;

 private:
  service::errors::Error Find(const std::string& table, const std::string& id, service::json::Value* result);
  void Note(std::string text);
  // Decodes the settings document once; every ProjectSettings hands out the
  // record (or the error) of that one decoding.
  void DecodeSettings(const service::json::Value& settings);

  service::json::Object records_;
  service::json::Array system_variables_;
  service::json::Array users_;
  service::cache::entity::Setting settings_;
  service::errors::Error settings_err_;  // "offline settings: %s" when the document does not decode
  mutable std::mutex mu_;  // guards notes_ (the rest is written only while constructing and by Parse)
  std::vector<std::string> notes_;
};

}  // namespace app::preview
