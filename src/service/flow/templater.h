// Template substitution in task configurations.
//
// Every text of a configuration may be a template. Its "${path}" placeholders
// are looked up in the process variables (then, for references, through the
// platform: FindExtra in flow.h); a text that is exactly one placeholder
// becomes the looked-up value with its JSON type; any other text, after
// substitution, is evaluated as a script (see script.h) and replaced by the
// script's value, or kept as text when the evaluation fails.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/api/record_source.h"
#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/flow/script.h"
#include "service/json/value.h"

namespace service::flow {

// One script evaluation of a template text, as observers see it.
struct ScriptEvaluation {
  std::string text;  // the text as evaluated (placeholders already substituted)
  ScriptPath path = ScriptPath::None;
  ScriptOutcome outcome = ScriptOutcome::Value;
  json::Value value;   // the value the template got (the text itself when kept)
  std::string error;   // the engine's error text when not Value
  std::chrono::microseconds elapsed{0};
};

// Told of every evaluation, on the evaluating thread.
class ScriptObserver {
 public:
  virtual ~ScriptObserver() = default;
  virtual void OnEvaluation(const ScriptEvaluation& evaluation) = 0;
};

class Templater {
 public:
  // Thread-confined: one Templater per thread that resolves templates (the
  // job worker makes one per handler thread); it owns that thread's script
  // engine, made on first use with these limits (EffectiveLimits) and
  // destroyed with the Templater, on that thread.
  Templater(api::RecordSource& records, ScriptLimits limits, ScriptMode mode = ScriptMode::Service);
  ~Templater();
  Templater(const Templater&) = delete;
  Templater& operator=(const Templater&) = delete;

  // Resolves every text of `config` in place (maps and lists keep their
  // identity, each text is replaced by its value) from the job's variables
  // (a JSON object text) and the platform; returns the resolved value. The
  // first failing text stops the walk with "替换变量数据错误: %s"; texts
  // resolved before it stay resolved in `config`.
  errors::Result<json::Value> Resolve(const Context& ctx, const std::string& variables, json::Value& config,
                                      ScriptObserver* observer = nullptr);
  // The value of one template text.
  errors::Result<json::Value> ResolveText(const Context& ctx, const std::string& text, const std::string& variables,
                                          ScriptObserver* observer = nullptr);

  // Of its engine (zeros before the first evaluation).
  ScriptStats Stats() const;
  // The limits its engine applies.
  const ScriptLimits& Limits() const { return limits_; }

 private:
  struct Pass;
  errors::Error Walk(Pass& pass, json::Value& v);
  errors::Result<json::Value> Text(Pass& pass, const std::string& text);
  json::Value RunScript(Pass& pass, std::string text, bool one_placeholder);

  api::RecordSource& records_;
  const ScriptLimits limits_;
  const ScriptMode mode_;
  std::unique_ptr<ScriptEngine> engine_;  // made on first use
};

}  // namespace service::flow
