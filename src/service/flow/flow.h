// Template substitution in task configurations.
//
// Every text of a configuration may be a template. Its "${path}" placeholders
// are looked up in the process variables (then, for references, through the
// platform: FindExtra); a text that is exactly one placeholder becomes the
// looked-up value with its JSON type; any other text, after substitution, is
// evaluated as a script (see script.h) and replaced by the script's value, or
// kept as text when the evaluation fails.
#pragma once

#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/flow/path.h"
#include "service/flow/placeholder.h"
#include "service/flow/script.h"
#include "service/json/value.h"

namespace service::flow {

// Converts every text of `config` in place (maps and lists keep their
// identity, each text is replaced by its value) and returns the converted
// value. The first failing text stops the walk with "替换变量数据错误: %s";
// texts converted before it stay converted in `config`.
errors::Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient, const std::string& variables,
                                            json::Value& config);

// The value of one template text given the variables (JSON text).
errors::Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, api::Client& apiClient,
                                                      const std::string& text, const std::string& variables);

// One system variable as the core service returns it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  json::Value Value;

  template <class V>
  void Fields(V& v) {
    v("uid", Uid);
    v("type", Type);
    v("value", Value);
  }
};

// Resolves a path that the variables do not hold: "#$time[,date]", a
// project system variable ("#$systemVariable.<uid>") or a field of the
// platform record a reference object in the variables points to
// ("<keys to the reference>.<field path>"). `ctx` is not used.
errors::Result<PathResult> FindExtra(const Context& ctx, api::Client& apiClient, const std::string& param,
                                     const std::string& variables);

}  // namespace service::flow
