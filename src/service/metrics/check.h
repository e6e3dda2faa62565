// The client side of the health endpoints, for `dingtalk health`: one GET,
// judged by its status.
#pragma once

#include <chrono>
#include <string>

#include "service/core/context.h"

namespace service::metrics {

inline constexpr const char* kDefaultCheckURL = "http://127.0.0.1:9464/readyz";

struct CheckResult {
  bool ok = false;   // the answer was 200
  // One line for the operator: "<url>: 200 ready", "<url>: 503 <reasons>", or
  // the request error (`Get "<url>": <why>`).
  std::string line;
};

// GETs `url` within `timeout` (and ctx's deadline).
CheckResult CheckURL(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout);

}  // namespace service::metrics
