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

  errors::Result<AuthToken> FindToken(const Context& /*ctx*/, const std::string& /*project*/) override { return {{}, Fail("FindToken")}; }
  errors::Error Get(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, json::Value* /*result*/) override { return Fail("Get"); }
  errors::Error Post(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("Post"); }
  errors::Error Put(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("Put"); }
  errors::Error Patch(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("Patch"); }
  errors::Error Delete(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, json::Value* /*result*/) override { return Fail("Delete"); }
  errors::Result<http::Response> GetResp(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, json::Value* /*result*/) override { return {{}, Fail("GetResp")}; }
  errors::Result<http::Response> PostResp(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return {{}, Fail("PostResp")}; }
  errors::Result<http::Response> PutResp(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return {{}, Fail("PutResp")}; }
  errors::Result<http::Response> PatchResp(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return {{}, Fail("PatchResp")}; }
  errors::Result<http::Response> DeleteResp(const Context& /*ctx*/, const std::string& /*url*/, Headers& /*headers*/, json::Value* /*result*/) override { return {{}, Fail("DeleteResp")}; }
  errors::Error FindEventQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindEventQuery"); }
  errors::Error FindEventById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindEventById"); }
  errors::Error SaveEvent(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveEvent"); }
  errors::Error DelEventById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelEventById"); }
  errors::Error UpdateEventById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateEventById"); }
  errors::Error ReplaceEventById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceEventById"); }
  errors::Error FindHandlerQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindHandlerQuery"); }
  errors::Error FindHandlerById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindHandlerById"); }
  errors::Error SaveHandler(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveHandler"); }
  errors::Error DelHandlerById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelHandlerById"); }
  errors::Error UpdateHandlerById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateHandlerById"); }
  errors::Error ReplaceHandlerById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceHandlerById"); }
  errors::Error FindModelQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindModelQuery"); }
  errors::Error FindModelById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* result) override { return Answer("FindModelById", result); }
  errors::Error SaveModel(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveModel"); }
  errors::Error DelModelById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelModelById"); }
  errors::Error UpdateModelById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateModelById"); }
  errors::Error ReplaceModelById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceModelById"); }
  errors::Error FindNodeQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindNodeQuery"); }
  errors::Error FindNodeById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* result) override { return Answer("FindNodeById", result); }
  errors::Error SaveNode(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveNode"); }
  errors::Error DelNodeById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelNodeById"); }
  errors::Error UpdateNodeById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateNodeById"); }
  errors::Error ReplaceNodeById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceNodeById"); }
  errors::Error FindTagsById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindTagsById"); }
  errors::Error FindSettingQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindSettingQuery"); }
  errors::Error FindSettingById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindSettingById"); }
  errors::Error SaveSetting(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveSetting"); }
  errors::Error DelSettingById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelSettingById"); }
  errors::Error UpdateSettingById(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateSettingById"); }
  errors::Error ReplaceSettingById(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceSettingById"); }
  errors::Error FindTableQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindTableQuery"); }
  errors::Error FindTableById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindTableById"); }
  errors::Error SaveTable(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveTable"); }
  errors::Error DelTableById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelTableById"); }
  errors::Error UpdateTableById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateTableById"); }
  errors::Error ReplaceTableById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceTableById"); }
  errors::Error FindUserQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindUserQuery"); }
  errors::Error FindUserById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* result) override { return Answer("FindUserById", result); }
  errors::Error SaveUser(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveUser"); }
  errors::Error DelUserById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelUserById"); }
  errors::Error UpdateUserById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateUserById"); }
  errors::Error ReplaceUserById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceUserById"); }
  errors::Error FindWarnQuery(const Context& /*ctx*/, Headers& /*headers*/, bool /*archive*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindWarnQuery"); }
  errors::Error FindWarnById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, bool /*archive*/, json::Value* /*result*/) override { return Fail("FindWarnById"); }
  errors::Error SaveWarn(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, bool /*archive*/, json::Value* /*result*/) override { return Fail("SaveWarn"); }
  errors::Error DelWarnById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, bool /*archive*/, json::Value* /*result*/) override { return Fail("DelWarnById"); }
  errors::Error UpdateWarnById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, bool /*archive*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateWarnById"); }
  errors::Error ReplaceWarnById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, bool /*archive*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceWarnById"); }
  errors::Error FindGatewayQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindGatewayQuery"); }
  errors::Error FindGatewayById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindGatewayById"); }
  errors::Error SaveGateway(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveGateway"); }
  errors::Error DelGatewayById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelGatewayById"); }
  errors::Error UpdateGatewayById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateGatewayById"); }
  errors::Error ReplaceGatewayById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceGatewayById"); }
  errors::Error FindGatewayByType(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*typeName*/, json::Value* /*result*/) override { return Fail("FindGatewayByType"); }
  errors::Error FindLogQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindLogQuery"); }
  errors::Error FindLogById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindLogById"); }
  errors::Error SaveLog(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveLog"); }
  errors::Error DelLogById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelLogById"); }
  errors::Error UpdateLogById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateLogById"); }
  errors::Error ReplaceLogById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceLogById"); }
  errors::Error FindFlowQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindFlowQuery"); }
  errors::Error FindFlowById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindFlowById"); }
  errors::Error SaveFlow(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveFlow"); }
  errors::Error DelFlowById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelFlowById"); }
  errors::Error UpdateFlowById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateFlowById"); }
  errors::Error ReplaceFlowById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceFlowById"); }
  errors::Error FindSystemVariableQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* result) override { return Answer("FindSystemVariableQuery", result); }
  errors::Error FindSystemVariableById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindSystemVariableById"); }
  errors::Error SaveSystemVariable(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveSystemVariable"); }
  errors::Error DelSystemVariableById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelSystemVariableById"); }
  errors::Error UpdateSystemVariableById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateSystemVariableById"); }
  errors::Error ReplaceSystemVariableById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceSystemVariableById"); }
  errors::Error FindFlowTaskQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindFlowTaskQuery"); }
  errors::Result<int> FindFlowTaskById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return {{}, Fail("FindFlowTaskById")}; }
  errors::Error SaveFlowTask(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveFlowTask"); }
  errors::Error DelFlowTaskById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelFlowTaskById"); }
  errors::Error UpdateFlowTaskById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateFlowTaskById"); }
  errors::Error ReplaceFlowTaskById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceFlowTaskById"); }
  errors::Error FindDepartmentById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, json::Value* result) override { return Answer("FindDepartmentById", result); }
  errors::Error GetLatest(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("GetLatest"); }
  errors::Error PostLatest(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("PostLatest"); }
  errors::Error GetQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("GetQuery"); }
  errors::Error PostQuery(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("PostQuery"); }
  errors::Error ChangeCommand(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ChangeCommand"); }
  errors::Error BatchCommand(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("BatchCommand"); }
  errors::Result<std::string> DriverConfig(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*driverId*/, const std::string& /*serviceId*/) override { return {{}, Fail("DriverConfig")}; }
  errors::Error FindExtQuery(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("FindExtQuery"); }
  errors::Error FindExtById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("FindExtById"); }
  errors::Error SaveExt(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveExt"); }
  errors::Error SaveManyExt(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("SaveManyExt"); }
  errors::Error DelExtById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const std::string& /*id*/, json::Value* /*result*/) override { return Fail("DelExtById"); }
  errors::Error DelExtAll(const Context& /*ctx*/, Headers& /*headers*/, const json::Value& /*tableName*/, json::Value* /*result*/) override { return Fail("DelExtAll"); }
  errors::Error UpdateExtById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateExtById"); }
  errors::Error ReplaceExtById(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const std::string& /*id*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("ReplaceExtById"); }
  errors::Error UpdateManyExt(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*query*/, const json::Value& /*data*/, json::Value* /*result*/) override { return Fail("UpdateManyExt"); }
  errors::Error DelManyExt(const Context& /*ctx*/, Headers& /*headers*/, const std::string& /*tableName*/, const json::Value& /*query*/, json::Value* /*result*/) override { return Fail("DelManyExt"); }
  errors::Result<int> FindProjectQuery(const Context& /*ctx*/, Headers& /*headers*/, std::chrono::milliseconds /*timeout*/, const json::Value& /*query*/, json::Value* /*result*/) override { return {{}, Fail("FindProjectQuery")}; }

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
