// The platform reads that templating makes: one record by id, and the
// project's system variables. The platform REST client implements it; tests
// put a small in-memory fake behind it.
#pragma once

#include <map>
#include <string>

#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/json/value.h"

namespace service::api {

// The caller's request headers, written in place by every operation.
using Headers = std::map<std::string, std::string>;

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Each read ends at the context's deadline at the latest. `headers` carries
  // "x-request-project"; `result` receives the decoded answer.
  virtual errors::Error FindNodeById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) = 0;
  virtual errors::Error FindUserById(const Context& ctx, Headers& headers, const std::string& id,
                                     json::Value* result) = 0;
  virtual errors::Error FindModelById(const Context& ctx, Headers& headers, const std::string& id,
                                      json::Value* result) = 0;
  virtual errors::Error FindDepartmentById(const Context& ctx, Headers& headers, const std::string& id,
                                           json::Value* result) = 0;
  virtual errors::Error FindSystemVariableQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                                json::Value* result) = 0;
};

}  // namespace service::api
