// Platform records for fuzz targets: nothing goes to the network. While an
// answer is set every read hands a copy of it back, so template lookups run
// on fuzzed platform records; without one every read fails with
// "offline: <operation>".
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "service/api/record_source.h"

namespace service::api::fuzzing {

class OfflineRecords : public RecordSource {
 public:
  // The record every read returns; nullopt makes them fail.
  void SetAnswer(std::optional<json::Value> answer) { answer_ = std::move(answer); }

  errors::Error FindNodeById(const Context&, Headers&, const std::string&, json::Value* result) override {
    return Answer("FindNodeById", result);
  }
  errors::Error FindUserById(const Context&, Headers&, const std::string&, json::Value* result) override {
    return Answer("FindUserById", result);
  }
  errors::Error FindModelById(const Context&, Headers&, const std::string&, json::Value* result) override {
    return Answer("FindModelById", result);
  }
  errors::Error FindDepartmentById(const Context&, Headers&, const std::string&, json::Value* result) override {
    return Answer("FindDepartmentById", result);
  }
  errors::Error FindSystemVariableQuery(const Context&, Headers&, const json::Value&, json::Value* result) override {
    return Answer("FindSystemVariableQuery", result);
  }

 private:
  errors::Error Answer(const char* operation, json::Value* result) {
    if (!answer_) return errors::Plain(std::string("offline: ") + operation);
    *result = *answer_;
    return {};
  }

  std::optional<json::Value> answer_;
};

}  // namespace service::api::fuzzing
