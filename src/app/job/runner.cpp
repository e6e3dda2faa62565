#include "app/job/runner.h"

#include "app/job/job_input.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace app::job {

namespace errors = service::errors;
namespace json = service::json;
namespace logger = service::logger;
namespace zeebe = service::zeebe;
using service::Context;

Context CommandContext(const Context& jobCtx) {
  auto left = jobCtx.Remaining();
  if (jobCtx.Err() || (left && *left < kCommandMinimum)) return Context::Background().WithTimeout(kCommandGrace);
  return jobCtx;
}

Runner::Runner(RunnerOptions options, std::unique_ptr<service::flow::Templater> templater, notify::NotifyTask& notify)
    : options_(options), templater_(std::move(templater)), notify_(notify) {}

Context JobContext(const Context& parent, const zeebe::ActivatedJob& job) {
  return logger::NewFieldsContext(parent, {{"jobKey", std::to_string(job.key)},
                                           {"processInstanceKey", std::to_string(job.processInstanceKey)},
                                           {"bpmnProcessId", job.bpmnProcessId},
                                           {"elementId", job.elementId},
                                           {"retries", std::to_string(job.retries)}});
}

void Runner::Handle(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  Run(JobContext(Context::Background(), job).WithTimeout(options_.budget), client, job);
}

errors::Error Runner::Execute(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  auto input = ReadJob(ctx, job);
  if (input.err) return input.err;

  auto resolved = templater_->Resolve(ctx, input.value.variables_text, input.value.config);
  if (resolved.err) return errors::Errorf("变量替换错误: {}", resolved.err.Text());
  if (logger::Enabled(logger::Level::Debug)) {
    auto text = json::Marshal(resolved.value);
    logger::WithContext(ctx).Debugf("处理后的数据: {}", text.err ? text.err.Text() : text.value);
  }

  if (auto err = notify_.Handle(ctx, input.value.project, resolved.value)) {
    return errors::Errorf("处理结果错误: {}", err.Text());
  }

  // Completed with the variables as they arrived.
  auto body = json::Marshal(input.value.variables);
  if (body.err) return errors::Errorf("创建请求错误: {}", body.err.Text());
  if (auto err = client.CompleteJob(CommandContext(ctx), job.key, body.value)) {
    return errors::Errorf("发请求错误: {}", err.Text());
  }
  return {};
}

void Runner::Run(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  auto err = Execute(ctx, client, job);
  if (!err) {
    logger::WithContext(ctx).Debugf("执行任务 [{}] 成功", job.bpmnProcessId);
    return;
  }
  logger::WithContext(ctx).Errorf("流程 [{}] {}", job.bpmnProcessId, err.Text());
  // The message goes to the engine as it is: a "%" in it is no directive.
  if (auto ferr = client.FailJob(CommandContext(ctx), job.key, job.retries - 1, err.Text(),
                                 std::chrono::milliseconds(0))) {
    logger::WithContext(ctx).Errorf("流程 [{}] 失败请求错误: {}", job.bpmnProcessId,
                                    errors::Errorf("fail job {}: {}", job.key, ferr.Text()).Text());
  }
}

}  // namespace app::job
