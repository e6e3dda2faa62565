// The platform's user query, the one platform read of the notification step.
// The platform REST client implements it; tests put a small fake behind it.
#pragma once

#include "service/api/record_source.h"

namespace service::api {

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // GET "core/user" with "query"; ends at the context's deadline at the latest.
  virtual errors::Error FindUserQuery(const Context& ctx, Headers& headers, const json::Value& query,
                                      json::Value* result) = 0;
};

}  // namespace service::api
