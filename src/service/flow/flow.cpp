/*
 * Resolves the "${...}" placeholders in a configuration by walking its JSON tree and templating
 * each string value. Each placeholder is looked up in the variables first and through FindExtra
 * when they lack it. A string that is exactly one placeholder takes the typed value; any other
 * string has the texts substituted and is then run as a script on the calling thread's engine.
 */
#include "service/flow/flow.h"

#include "service/logger/logger.h"

namespace service::flow {
namespace {

// Script step: the value of the text as a script, or the text itself when the
// evaluation fails (logged, not an error of the templating).
json::Value RunScript(const Context& ctx, const std::string& text, logger::Level failure_level) {
  // No evaluation outlives the job's deadline.
  auto remaining = ctx.Remaining();
  // Without a deadline the budget is the maximum, which leaves the engine's own time limit in
  // force.
  ScriptResult r = ThreadScriptEngine().Evaluate(text, remaining ? *remaining : std::chrono::milliseconds::max());
  if (r.ok()) return std::move(r.value);
  logger::WithContext(ctx).Logf(failure_level, "执行js错误: {}", r.error);
  return json::Value(text);
}

// Works in place and stops at the first error, so members visited earlier stay converted. Object
// keys are not templated.
errors::Error Convert(const Context& ctx, api::Client& apiClient, const std::string& variables, json::Value& v) {
  if (v.IsObject()) {
    for (auto& [key, member] : v.AsObject()) {
      if (auto err = Convert(ctx, apiClient, variables, member)) return err;
    }
  } else if (v.IsArray()) {
    for (auto& element : v.AsArray()) {
      if (auto err = Convert(ctx, apiClient, variables, element)) return err;
    }
  } else if (v.IsString()) {
    auto r = TemplateVariableFlowBytes(ctx, apiClient, v.AsString(), variables);
    if (r.err) return errors::Errorf("替换变量数据错误: {}", r.err.Text());
    // The new value may be of another type and is not walked again, so placeholders inside it are
    // not expanded by this pass.
    v = std::move(r.value);
  }
  return {};
}

}  // namespace

errors::Result<json::Value> ConvertVariable(const Context& ctx, api::Client& apiClient, const std::string& variables,
                                            json::Value& config) {
  if (auto err = Convert(ctx, apiClient, variables, config)) return {{}, err};
  // Returns a copy; the caller's `config` has been changed as well.
  return {config, {}};
}

errors::Result<json::Value> TemplateVariableFlowBytes(const Context& ctx, api::Client& apiClient,
                                                      const std::string& text, const std::string& variables) {
  std::vector<std::string_view> matches = FindPlaceholders(text);

  if (matches.size() == 1) {
    const std::string match(matches[0]);
    const std::string path = TrimSymbol(match);
    PathResult value = GetPath(variables, path);
    if (!value.Exists()) {
      // Without "#$" a lone path can only mean a variable, so it fails here without a platform
      // read.
      if (path.find("#$") == std::string::npos) return {{}, errors::Plain("变量值不存在")};
      auto extra = FindExtra(ctx, apiClient, path, variables);
      if (extra.err) return {{}, errors::Errorf("查询数据库数据错误: {}", extra.err.Text())};
      value = std::move(extra.value);
    }
    // Skips the script: with n = 5, "${n}" gives the number 5, while "${n}+1" goes on as "5+1" and
    // evaluates to 6.
    if (text == match) return {value.Typed(), {}};
    return {RunScript(ctx, ReplaceAll(text, match, value.Text()), logger::Level::Warning), {}};
  }

  // Also reached with no placeholders at all: "1+2" still evaluates to 3, and text that fails as a
  // script comes back unchanged.
  std::string working = text;
  for (std::string_view m : matches) {
    const std::string match(m);  // `m` views the original text, which stays alive
    const std::string path = ReplaceAll(ReplaceAll(match, "${", ""), "}", "");
    PathResult value = GetPath(variables, path);
    std::string replacement;
    if (value.Exists()) {
      replacement = value.Text();
    } else {
      auto extra = FindExtra(ctx, apiClient, path, variables);
      if (extra.err) return {{}, extra.err};
      replacement = extra.value.Text();
    }
    // Replaces all occurrences at once, so a repeated placeholder finds nothing left on its next
    // turn.
    working = ReplaceAll(working, match, replacement);
  }
  return {RunScript(ctx, working, logger::Level::Debug), {}};
}

}  // namespace service::flow
