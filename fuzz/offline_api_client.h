// A platform API client for fuzz targets: nothing goes to the network. Every
// operation fails with "offline: <operation>", except the record reads that
// template lookups make (FindNodeById, FindUserById, FindModelById,
// FindDepartmentById, FindSystemVariableQuery): while an answer is set they
// hand a copy of it back, so lookups run on fuzzed platform records too.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "service/api/client.h"

namespace service::api::fuzzing {

class OfflineClient : public Client {
 public:
  // The record every answering read returns; nullopt makes them fail as well.
  void SetAnswer(std::optional<json::Value> answer) { answer_ = std::move(answer); }

  errors::Result<AuthToken> FindToken(const std::string& /*project*/) override { return {{}, Fail("FindToken")}; }
  errors::Error Get(const std::string& /*url*/, Headers& /*headers*/, json::Value* /*result*/) override { return Fail("Get"); }
  errors::Error Post(const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("Post"); }
  errors::Error Put(const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("Put"); }
  errors::Error Patch(const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("Patch"); }
  errors::Error Delete(const std::string& /*url*/, Headers& /*headers*/, json::Value* /*result*/) override { return Fail("Delete"); }
  errors::Result<http::Response> GetResp(const std::string& /*url*/, Headers& /*headers*/, json::Value* /*result*/) override { return {{}, Fail("GetResp")}; }
  errors::Result<http::Response> PostResp(const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return {{}, Fail("PostResp")}; }
  errors::Result<http::Response> PutResp(const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return {{}, Fail("PutResp")}; }
  errors::Result<http::Response> PatchResp(const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return {{}, Fail("PatchResp")}; }
  errors::Result<http::Response> DeleteResp(const std::string& /*url*/, Headers& /*headers*/, json::Value* /*result*/) override { return {{}, Fail("DeleteResp")}; }
  errors::Error FindEventQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindEventQuery"); }
  errors::Error FindEventById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindEventById"); }
  errors::Error SaveEvent(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveEvent"); }
  errors::Error DelEventById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelEventById"); }
  errors::Error UpdateEventById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateEventById"); }
  errors::Error ReplaceEventById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceEventById"); }
  errors::Error FindHandlerQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindHandlerQuery"); }
  errors::Error FindHandlerById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindHandlerById"); }
  errors::Error SaveHandler(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveHandler"); }
  errors::Error DelHandlerById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelHandlerById"); }
  errors::Error UpdateHandlerById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateHandlerById"); }
  errors::Error ReplaceHandlerById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceHandlerById"); }
  errors::Error FindModelQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindModelQuery"); }
  errors::Error FindModelById(Headers& /*headers*/, const std::string& /*id*/, json::Value* result) override { return Answer("FindModelById", result); }
  errors::Error SaveModel(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveModel"); }
  errors::Error DelModelById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelModelById"); }
  errors::Error UpdateModelById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateModelById"); }
  errors::Error ReplaceModelById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceModelById"); }
  errors::Error FindNodeQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindNodeQuery"); }
  errors::Error FindNodeById(Headers& /*headers*/, const std::string& /*id*/, json::Value* result) override { return Answer("FindNodeById", result); }
  errors::Error SaveNode(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveNode"); }
  errors::Error DelNodeById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelNodeById"); }
  errors::Error UpdateNodeById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateNodeById"); }
  errors::Error ReplaceNodeById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceNodeById"); }
  errors::Error FindTagsById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindTagsById"); }
  errors::Error FindSettingQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindSettingQuery"); }
  errors::Error FindSettingById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindSettingById"); }
  errors::Error SaveSetting(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveSetting"); }
  errors::Error DelSettingById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelSettingById"); }
  errors::Error UpdateSettingById(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateSettingById"); }
  errors::Error ReplaceSettingById(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceSettingById"); }
  errors::Error FindTableQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindTableQuery"); }
  errors::Error FindTableById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindTableById"); }
  errors::Error SaveTable(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveTable"); }
  errors::Error DelTableById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelTableById"); }
  errors::Error UpdateTableById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateTableById"); }
  errors::Error ReplaceTableById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceTableById"); }
  errors::Error FindUserQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindUserQuery"); }
  errors::Error FindUserById(Headers& /*headers*/, const std::string& /*id*/, json::Value* result) override { return Answer("FindUserById", result); }
  errors::Error SaveUser(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveUser"); }
  errors::Error DelUserById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelUserById"); }
  errors::Error UpdateUserById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateUserById"); }
  errors::Error ReplaceUserById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceUserById"); }
  errors::Error FindWarnQuery(Headers& /*headers*/, bool /*archive*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindWarnQuery"); }
  errors::Error FindWarnById(Headers& /*headers*/, const std::string& /*id*/, bool /*archive*/, json::Value* /*result*/) override { return Fail("FindWarnById"); }
  errors::Error SaveWarn(Headers& /*headers*/, const json::Value& /*data*/, bool /*archive*/, json::Value* /*result*/) override { return Fail("SaveWarn"); }
  errors::Error DelWarnById(Headers& /*headers*/, const std::string& /*id*/, bool /*archive*/, json::Value* /*result*/) override { return Fail("DelWarnById"); }
  errors::Error UpdateWarnById(Headers& /*headers*/, const std::string& /*id*/, bool /*archive*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateWarnById"); }
  errors::Error ReplaceWarnById(Headers& /*headers*/, const std::string& /*id*/, bool /*archive*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceWarnById"); }
  errors::Error FindGatewayQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindGatewayQuery"); }
  errors::Error FindGatewayById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindGatewayById"); }
  errors::Error SaveGateway(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveGateway"); }
  errors::Error DelGatewayById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelGatewayById"); }
  errors::Error UpdateGatewayById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateGatewayById"); }
  errors::Error ReplaceGatewayById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceGatewayById"); }
  errors::Error FindGatewayByType(Headers& /*headers*/, const std::string& /*typeName*/, json::Value* /*result*/) override { return Fail("FindGatewayByType"); }
  errors::Error FindLogQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindLogQuery"); }
  errors::Error FindLogById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindLogById"); }
  errors::Error SaveLog(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveLog"); }
  errors::Error DelLogById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelLogById"); }
  errors::Error UpdateLogById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateLogById"); }
  errors::Error ReplaceLogById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceLogById"); }
  errors::Error FindFlowQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindFlowQuery"); }
  errors::Error FindFlowById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindFlowById"); }
  errors::Error SaveFlow(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveFlow"); }
  errors::Error DelFlowById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelFlowById"); }
  errors::Error UpdateFlowById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateFlowById"); }
  errors::Error ReplaceFlowById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceFlowById"); }
  errors::Error FindSystemVariableQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* result) override { return Answer("FindSystemVariableQuery", result); }
  errors::Error FindSystemVariableById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindSystemVariableById"); }
  errors::Error SaveSystemVariable(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveSystemVariable"); }
  errors::Error DelSystemVariableById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelSystemVariableById"); }
  errors::Error UpdateSystemVariableById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateSystemVariableById"); }
  errors::Error ReplaceSystemVariableById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceSystemVariableById"); }
  errors::Error FindFlowTaskQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindFlowTaskQuery"); }
  errors::Result<int> FindFlowTaskById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return {{}, Fail("FindFlowTaskById")}; }
  errors::Error SaveFlowTask(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveFlowTask"); }
  errors::Error DelFlowTaskById(Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelFlowTaskById"); }
  errors::Error UpdateFlowTaskById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateFlowTaskById"); }
  errors::Error ReplaceFlowTaskById(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceFlowTaskById"); }
  errors::Error FindDepartmentById(Headers& /*headers*/, const std::string& /*id*/, json::Value* result) override { return Answer("FindDepartmentById", result); }
  errors::Error GetLatest(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("GetLatest"); }
  errors::Error PostLatest(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("PostLatest"); }
  errors::Error GetQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("GetQuery"); }
  errors::Error PostQuery(Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("PostQuery"); }
  errors::Error ChangeCommand(Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ChangeCommand"); }
  errors::Error BatchCommand(Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("BatchCommand"); }
  errors::Result<std::string> DriverConfig(Headers& /*headers*/, const std::string& /*driverId*/, const std::string& /*serviceId*/) override { return {{}, Fail("DriverConfig")}; }
  errors::Error FindExtQuery(Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindExtQuery"); }
  errors::Error FindExtById(Headers& /*headers*/, const std::string& /*tableName*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindExtById"); }
  errors::Error SaveExt(Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveExt"); }
  errors::Error SaveManyExt(Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveManyExt"); }
  errors::Error DelExtById(Headers& /*headers*/, const std::string& /*tableName*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelExtById"); }
  errors::Error DelExtAll(Headers& /*headers*/, const json::Value& /*tableName*/, json::Value* /*result*/) override { return Fail("DelExtAll"); }
  errors::Error UpdateExtById(Headers& /*headers*/, const std::string& /*tableName*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateExtById"); }
  errors::Error ReplaceExtById(Headers& /*headers*/, const std::string& /*tableName*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceExtById"); }
  errors::Error UpdateManyExt(Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*query*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateManyExt"); }
  errors::Error DelManyExt(Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("DelManyExt"); }
  errors::Result<int> FindProjectQuery(Headers& /*headers*/, std::chrono::milliseconds /*timeout*/, const json::Value& /*query*/, json::Value* /*result*/) override { return {{}, Fail("FindProjectQuery")}; }

 private:
  static errors::Error Fail(const char* operation) { return errors::Plain(std::string("offline: ") + operation); }
  errors::Error Answer(const char* operation, json::Value* result) {
    if (!answer_) return Fail(operation);
    if (result != nullptr) *result = *answer_;
    return {};
  }

  std::optional<json::Value> answer_;
};

}  // namespace service::api::fuzzing
