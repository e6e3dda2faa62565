#include "app/job/job_input.h"

#include "service/json/json.h"
#include "service/mongodb/client.h"
#include "service/logger/logger.h"

namespace app::job {

namespace errors = service::errors;
namespace json = service::json;
namespace logger = service::logger;

namespace {

std::string Text(const json::Value& v) {
  auto r = json::Marshal(v);
  return r.err ? r.err.Text() : r.value;
}

}  // namespace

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

errors::Result<JobInput> ReadJob(const service::Context& ctx, const service::zeebe::ActivatedJob& job) {
  const bool debug = logger::Enabled(logger::Level::Debug);
  JobInput in;

  // The custom headers, an object of texts, must hold "config".
  json::Value headers;
  if (auto err = json::Unmarshal(job.customHeaders, headers)) {
    return {{}, errors::Errorf("获取header错误: {}", err.Text())};
  }
  if (!headers.IsObject()) {
    return {{}, errors::Errorf("获取header错误: custom headers are {}, not an object", headers.KindName())};
  }
  for (const auto& [k, v] : headers.AsObject()) {
    if (!v.IsString()) {
      return {{}, errors::Errorf("获取header错误: custom header \"{}\" is {}, not a text", k, v.KindName())};
    }
  }
  const json::Value* configText = headers.Find("config");
  if (!configText) return {{}, errors::Plain("未找到配置字段")};
  if (debug) logger::WithContext(ctx).Debugf("流程 [{}] 头数据: {}", job.bpmnProcessId, Text(headers));

  // The variables, integers kept exact, and their JSON text (keys sorted).
  if (auto err = json::Unmarshal(job.variables, in.variables)) {
    return {{}, errors::Errorf("获取变量错误: {}", err.Text())};
  }
  if (!in.variables.IsObject()) {
    return {{}, errors::Errorf("获取变量错误: variables are {}, not an object", in.variables.KindName())};
  }
  if (debug) logger::WithContext(ctx).Debugf("流程 [{}] 变量数据: {}", job.bpmnProcessId, Text(in.variables));
  auto varsText = json::Marshal(in.variables);
  if (varsText.err) return {{}, varsText.err};
  in.variables_text = std::move(varsText.value);

  // The project id ("#project" may be null: the empty id).
  const json::Value* project = in.variables.Find("#project");
  if (!project) return {{}, errors::Plain("未找到项目ID")};
  in.project = ProjectText(*project);
  // An id that cannot name a database would reach another project's data
  // (the driver stops at a NUL) or fail somewhere inside: refused here.
  if (auto err = service::mongodb::CheckProjectID(in.project)) return {{}, err};

  if (auto err = json::Unmarshal(configText->AsString(), in.config)) {
    return {{}, errors::Errorf("转换配置信息错误: {}", err.Text())};
  }
  return {std::move(in), {}};
}

}  // namespace app::job
