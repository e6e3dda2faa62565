/*
 * Parses a job's custom headers and variables, resolves the task configuration against the
 * variables, calls the handler and completes the job. flowHandler runs these steps in order and
 * returns at the first error, prefixing most errors with the name of the failed step. Flow wraps
 * it and turns a returned error into a log record and a fail command. Both commands take their
 * context from CommandContext at the moment of sending, so the time the handler used is already
 * counted.
 */
#include "service/zeebe/envelope.h"

#include <string>

#include "service/json/json.h"
#include "service/logger/logger.h"

namespace service::zeebe {

namespace {

// Asked before a debug record is built: the arguments of Debugf are evaluated either way, and
// marshalling whole variable sets is wasted work when the level is off.
bool DebugOn() { return logger::Enabled(logger::Level::Debug); }

// A value that cannot be marshalled yields the error's text, so a log record still has something
// to show.
std::string Text(const json::Value& v) {
  auto r = json::Marshal(v);
  return r.err ? r.err.Text() : r.value;
}

}  // namespace

Context CommandContext(const Context& jobCtx) {
  auto left = jobCtx.Remaining();
  // With 800 ms left the command gets a fresh 5000 ms; with exactly 1000 ms it keeps the job's
  // context. A job context without a deadline is kept too, unless it has already ended.
  if (jobCtx.Err() || (left && *left < kCommandMinimum)) return Context::Background().WithTimeout(kCommandGrace);
  return jobCtx;
}

std::string ProjectText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null:
      return "";
    case json::Value::Type::String:
      return v.AsString();
    case json::Value::Type::Bool:
      return v.AsBool() ? "true" : "false";
    case json::Value::Type::Int:
      return std::to_string(v.AsInt());
    case json::Value::Type::Double: {
      std::string out;
      if (!json::FormatDouble(v.AsDouble(), out)) return "";
      return out;
    }
    default:
      return Text(v);
  }
}

errors::Error flowHandler(const Context& ctx, JobClient& client, const ActivatedJob& job,
                          const std::shared_ptr<api::Client>& apiClient, const Handler& handler,
                          const ConvertVariableFunc& convert) {
  // 1-2. The custom headers, an object of texts, must hold "config".
  json::Value headers;
  if (auto err = json::Unmarshal(job.customHeaders, headers)) return errors::Errorf("获取header错误: {}", err.Text());
  if (!headers.IsObject()) {
    return errors::Errorf("获取header错误: custom headers are {}, not an object", headers.KindName());
  }
  for (const auto& [k, v] : headers.AsObject()) {
    if (!v.IsString()) return errors::Errorf("获取header错误: custom header \"{}\" is {}, not a text", k, v.KindName());
  }
  const json::Value* configText = headers.Find("config");
  if (!configText) return errors::Plain("未找到配置字段");
  if (DebugOn()) logger::Debugf("流程 [{}] 头数据: {}", job.bpmnProcessId, Text(headers));

  // 4-6. The variables, integers kept exact, and their JSON text (keys sorted).
  json::Value vars;
  if (auto err = json::Unmarshal(job.variables, vars)) return errors::Errorf("获取变量错误: {}", err.Text());
  if (!vars.IsObject()) return errors::Errorf("获取变量错误: variables are {}, not an object", vars.KindName());
  if (DebugOn()) logger::Debugf("流程 [{}] 变量数据: {}", job.bpmnProcessId, Text(vars));
  // Marshalled before the handler's result is added, so the templates see only the variables the
  // job brought.
  auto varsText = json::Marshal(vars);
  if (varsText.err) return varsText.err;

  // 7. The project id ("#project" may be null: the empty id).
  const json::Value* project = vars.Find("#project");
  if (!project) return errors::Plain("未找到项目ID");
  std::string projectID = ProjectText(*project);

  // 8-10. The task configuration, its templates resolved.
  json::Value config;
  if (auto err = json::Unmarshal(configText->AsString(), config)) {
    return errors::Errorf("转换配置信息错误: {}", err.Text());
  }
  auto resolved = convert(ctx, apiClient, varsText.value, config);
  if (resolved.err) return errors::Errorf("变量替换错误: {}", resolved.err.Text());
  if (DebugOn()) logger::Debugf("处理后的数据: {}", Text(resolved.value));

  // 11-12. The handler; a non-empty result goes under the element id.
  auto result = handler(projectID, resolved.value);
  if (result.err) return errors::Errorf("处理结果错误: {}", result.err.Text());
  // For element id "Task_1" a result {"n":1} adds "Task_1":{"n":1}; no result or an empty one
  // leaves the variables as they were.
  if (result.value && !result.value->empty()) vars.AsObject().Set(job.elementId, json::Value(std::move(*result.value)));

  // 13-14. Complete with the variables as they arrived.
  auto body = json::Marshal(vars);
  if (body.err) return errors::Errorf("创建请求错误: {}", body.err.Text());
  // An error here also goes back to Flow, which then sends a fail command for the same job.
  if (auto err = client.CompleteJob(CommandContext(ctx), job.key, body.value)) {
    return errors::Errorf("发请求错误: {}", err.Text());
  }
  return {};
}

void Flow(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::shared_ptr<api::Client>& apiClient,
          const Handler& handler, const ConvertVariableFunc& convert) {
  auto err = flowHandler(ctx, client, job, apiClient, handler, convert);
  if (!err) {
    logger::Debugf("执行任务 [{}] 成功", job.bpmnProcessId);
    return;
  }
  logger::Errorf("流程 [{}] {}", job.bpmnProcessId, err.Text());
  // The message goes to the engine as it is: a "%" in it is no directive.
  if (auto ferr = FailJob(CommandContext(ctx), client, job, err.Text())) {
    logger::Errorf("流程 [{}] 失败请求错误: {}", job.bpmnProcessId, ferr.Text());
  }
}

}  // namespace service::zeebe
