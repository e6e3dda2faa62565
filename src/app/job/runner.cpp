#include "app/job/runner.h"

#include "app/job/job_input.h"

#include <algorithm>

#include "service/zeebe/rpc_error.h"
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
    : options_(options), backoff_(options.retry_backoff), templater_(std::move(templater)), notify_(notify) {}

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
  // The completion's body before anything is sent: it cannot fail later.
  auto body = json::Marshal(input.value.variables);
  if (body.err) return errors::Errorf("创建请求错误: {}", body.err.Text());

  // The configuration as written: the notification step tells the
  // designer's filter operators from values the templates brought.
  const json::Value written = input.value.config;
  JobObserver* obs = options_.observer;
  auto t0 = std::chrono::steady_clock::now();
  auto resolved = templater_->Resolve(ctx, input.value.variables_text, input.value.config, obs);
  auto t1 = std::chrono::steady_clock::now();
  if (obs) obs->StageDone(JobObserver::Stage::Templating, t1 - t0);
  if (resolved.err) return errors::Wrapf(resolved.err, "变量替换错误: {}", resolved.err.Text());
  if (logger::Enabled(logger::Level::Debug)) {
    auto text = json::Marshal(resolved.value);
    logger::WithContext(ctx).Debugf("处理后的数据: {}", text.err ? text.err.Text() : text.value);
  }

  auto prepared = notify_.Prepare(ctx, input.value.project, resolved.value, &written);
  auto t2 = std::chrono::steady_clock::now();
  if (obs) obs->StageDone(JobObserver::Stage::Platform, t2 - t1);
  if (prepared.err) return errors::Wrapf(prepared.err, "处理结果错误: {}", prepared.err.Text());
  auto sent = notify_.Send(ctx, std::to_string(job.key), input.value.project, prepared.value);
  if (obs && !prepared.value.Empty()) obs->StageDone(JobObserver::Stage::DingTalk, std::chrono::steady_clock::now() - t2);
  if (sent) return errors::Wrapf(sent, "处理结果错误: {}", sent.Text());
  Complete(ctx, client, job, body.value);
  return {};
}

void Runner::Complete(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                      const std::string& variables) {
  constexpr int kNotFound = 5, kDeadlineExceeded = 4, kResourceExhausted = 8, kUnavailable = 14;
  const Context cmd = CommandContext(ctx);
  for (int attempt = 1;; ++attempt) {
    auto err = client.CompleteJob(cmd, job.key, variables);
    if (!err) {
      if (logger::Enabled(logger::Level::Debug)) {
        logger::WithContext(ctx).Debugf("执行任务 [{}] 成功", job.bpmnProcessId);
      }
      return;
    }
    const int code = zeebe::StatusCodeOf(err);
    if (code == kNotFound) {
      // Completed by another run, or cancelled: nothing is left to do.
      logger::WithContext(ctx).Infof("流程 [{}] 任务已不存在: {}", job.bpmnProcessId, err.Text());
      return;
    }
    const bool passing = code == kUnavailable || code == kDeadlineExceeded || code == kResourceExhausted;
    if (!passing || attempt >= options_.complete_attempts || cmd.Err()) {
      // Never failed after the notification went out: the next activation
      // finds it sent and completes the job without sending again.
      logger::WithContext(ctx).Errorf("流程 [{}] 发请求错误: {}", job.bpmnProcessId, err.Text());
      return;
    }
    cmd.WaitFor(std::chrono::milliseconds(100 << attempt));
  }
}

std::chrono::milliseconds Runner::RetryBackOff(const errors::Error& err, const Context& ctx, int32_t retries) const {
  // A job that ran out of its budget met a slow peer: worth another try.
  const bool passing = errors::IsTransient(err) || err.Is(service::DeadlineExceeded()) ||
                       (ctx.Err() && ctx.Err().Is(service::DeadlineExceeded()));
  if (!passing) return std::chrono::milliseconds(0);
  // The engine tells no attempt number: the back-off grows as the retries
  // run down (three left: the first step, two: the second, ...).
  const int attempt = std::max(1, 4 - retries);
  return backoff_.Delay(attempt);
}

void Runner::Run(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
  const auto start = std::chrono::steady_clock::now();
  auto err = Execute(ctx, client, job);
  if (!err) {
    if (options_.observer) {
      options_.observer->JobDone(JobObserver::Outcome::Completed, std::chrono::steady_clock::now() - start);
    }
    return;
  }
  logger::WithContext(ctx).Errorf("流程 [{}] {}", job.bpmnProcessId, err.Text());
  // The message goes to the engine as it is: a "%" in it is no directive.
  const auto backoff = RetryBackOff(err, ctx, job.retries);
  if (options_.observer) {
    options_.observer->JobDone(backoff.count() > 0 ? JobObserver::Outcome::FailedTransient
                                                   : JobObserver::Outcome::FailedPermanent,
                               std::chrono::steady_clock::now() - start);
  }
  if (auto ferr = client.FailJob(CommandContext(ctx), job.key, job.retries - 1, err.Text(), backoff)) {
    logger::WithContext(ctx).Errorf("流程 [{}] 失败请求错误: {}", job.bpmnProcessId,
                                    errors::Errorf("fail job {}: {}", job.key, ferr.Text()).Text());
  }
}

}  // namespace app::job
