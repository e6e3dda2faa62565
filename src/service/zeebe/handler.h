// The task-handler type of the job envelope: the project id and the resolved
// task configuration in; an optional result map (stored in the process
// variables under the job's element id when it has entries) and an error out.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/errors/result.h"
#include "service/json/value.h"

namespace service::zeebe {

using Handler =
    std::function<errors::Result<std::optional<json::Object>>(const std::string& project, json::Value& config)>;

}  // namespace service::zeebe
