// What the job route reads from an activated job before templating: the task
// configuration from the custom header "config", the process variables and
// the project id ("#project").
#pragma once

#include <string>

#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/json/value.h"
#include "service/zeebe/job.h"

namespace app::job {

struct JobInput {
  service::json::Value variables;  // the variables object, integers kept exact
  std::string variables_text;      // its JSON text, keys sorted (what templating reads)
  std::string project;             // "#project" as text (see ProjectText)
  service::json::Value config;     // the "config" header decoded, templates not yet resolved
};

// Reads the job (debug records through ctx). Errors, in the order checked: "获取header错误: %s" (headers
// not a JSON object of texts), "未找到配置字段", "获取变量错误: %s",
// "未找到项目ID", "项目ID不合法: ..." (an id that cannot name a database),
// "转换配置信息错误: %s".
service::errors::Result<JobInput> ReadJob(const service::Context& ctx, const service::zeebe::ActivatedJob& job);

// The project id as text: a text as it is, a number in plain decimal form,
// true/false as words, an object or array as JSON text, null as "".
std::string ProjectText(const service::json::Value& v);

}  // namespace app::job
