#include "service/flow/templater.h"

#include "service/flow/flow.h"
#include "service/flow/path.h"
#include "service/flow/placeholder.h"
#include "service/logger/logger.h"

namespace service::flow {

// What one Resolve or ResolveText works with.
struct Templater::Pass {
  const Context& ctx;
  PathIndex variables;  // read once however many placeholders look into it
  ScriptObserver* observer;
};

Templater::Templater(api::RecordSource& records, ScriptLimits limits, ScriptMode mode)
    : records_(records), limits_(EffectiveLimits(limits)), mode_(mode) {}

Templater::~Templater() = default;

ScriptStats Templater::Stats() const { return engine_ ? engine_->Stats() : ScriptStats{}; }

errors::Result<json::Value> Templater::Resolve(const Context& ctx, const std::string& variables, json::Value& config,
                                               ScriptObserver* observer) {
  Pass pass{ctx, PathIndex(variables), observer};
  if (auto err = Walk(pass, config)) return {{}, err};
  return {config, {}};
}

errors::Result<json::Value> Templater::ResolveText(const Context& ctx, const std::string& text,
                                                   const std::string& variables, ScriptObserver* observer) {
  Pass pass{ctx, PathIndex(variables), observer};
  return Text(pass, text);
}

errors::Error Templater::Walk(Pass& pass, json::Value& v) {
  if (v.IsObject()) {
    for (auto& [key, member] : v.AsObject()) {
      if (auto err = Walk(pass, member)) return err;
    }
  } else if (v.IsArray()) {
    for (auto& element : v.AsArray()) {
      if (auto err = Walk(pass, element)) return err;
    }
  } else if (v.IsString()) {
    // The job's deadline bounds the whole walk, not only each script.
    if (auto err = pass.ctx.Err()) return errors::Wrapf(err, "替换变量数据错误: {}", err.Text());
    auto r = Text(pass, v.AsString());
    // Wrapped, so the job route still tells a passing failure (the platform
    // unavailable, the deadline) from one of the template.
    if (r.err) return errors::Wrapf(r.err, "替换变量数据错误: {}", r.err.Text());
    v = std::move(r.value);
  }
  return {};
}

errors::Result<json::Value> Templater::Text(Pass& pass, const std::string& text) {
  std::vector<std::string_view> matches = FindPlaceholders(text);

  if (matches.size() == 1) {
    const std::string match(matches[0]);
    const std::string path = TrimSymbol(match);
    PathResult value = pass.variables.Get(path);
    if (!value.Exists()) {
      if (path.find("#$") == std::string::npos) return {{}, errors::Plain("变量值不存在")};
      auto extra = FindExtra(pass.ctx, records_, path, pass.variables);
      if (extra.err) return {{}, errors::Wrapf(extra.err, "查询数据库数据错误: {}", extra.err.Text())};
      value = std::move(extra.value);
    }
    if (text == match) return {value.Typed(), {}};
    return {RunScript(pass, ReplaceAll(text, match, value.Text()), true), {}};
  }

  std::string working = text;
  for (std::string_view m : matches) {
    const std::string match(m);  // `m` views the original text, which stays alive
    const std::string path = ReplaceAll(ReplaceAll(match, "${", ""), "}", "");
    PathResult value = pass.variables.Get(path);
    std::string replacement;
    if (value.Exists()) {
      replacement = value.Text();
    } else {
      auto extra = FindExtra(pass.ctx, records_, path, pass.variables);
      if (extra.err) return {{}, extra.err};
      replacement = extra.value.Text();
    }
    working = ReplaceAll(working, match, replacement);
  }
  return {RunScript(pass, std::move(working), false), {}};
}

// The value of the text as a script, or the text itself when the evaluation
// fails (logged, not an error of the templating): at warning level for a
// text around one placeholder, at debug level otherwise (mostly plain words).
json::Value Templater::RunScript(Pass& pass, std::string text, bool one_placeholder) {
  if (!engine_) engine_ = NewScriptEngine(mode_, limits_);
  // No evaluation outlives the job's deadline.
  auto remaining = pass.ctx.Remaining();
  const auto start = std::chrono::steady_clock::now();
  ScriptResult r = engine_->Evaluate(text, remaining ? *remaining : std::chrono::milliseconds::max());
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  if (!r.ok()) {
    logger::WithContext(pass.ctx)
        .Logf(one_placeholder ? logger::Level::Warning : logger::Level::Debug, "执行js错误: {}", r.error);
    r.value = json::Value(text);
  }
  if (pass.observer) {
    // The text and the value pass through the observer's record, not copied.
    ScriptEvaluation evaluation{std::move(text), r.path, r.outcome, std::move(r.value), std::move(r.error), elapsed};
    pass.observer->OnEvaluation(evaluation);
    return std::move(evaluation.value);
  }
  return std::move(r.value);
}

}  // namespace service::flow
