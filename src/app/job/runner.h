// The route of one job, top to bottom:
//
//   ReadJob (header "config", variables, "#project")
//   -> Templater::Resolve (the `${...}` templates of the configuration)
//   -> NotifyTask::Handle (recipients, one DingTalk notification)
//   -> CompleteJob with the variables as they arrived,
//      or FailJob with the error's text and one retry less.
//
// One Runner per handler thread: it owns that thread's templater (and so its
// script engine). Every job runs under a fresh context of `budget`; when the
// budget is spent (or nearly so) by the time the outcome is known, the
// complete or fail command gets a short budget of its own, so the engine
// always hears of the outcome.
#pragma once

#include <chrono>
#include <memory>

#include "app/notify/notify_task.h"
#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/flow/templater.h"
#include "service/zeebe/client.h"
#include "service/zeebe/job.h"
#include "service/zeebe/worker.h"

namespace app::job {

struct RunnerOptions {
  std::chrono::milliseconds budget{10000};  // each job's time budget
};

// Budget of a complete or fail command sent when the job's own budget is
// spent or has less than kCommandMinimum left.
inline constexpr std::chrono::milliseconds kCommandGrace{5000};
inline constexpr std::chrono::milliseconds kCommandMinimum{1000};

// The context for a command about the job's outcome: the job's own, or a
// fresh one of kCommandGrace when that one is (nearly) used up.
service::Context CommandContext(const service::Context& jobCtx);

// `parent` with the job's identity as log fields: jobKey, processInstanceKey,
// bpmnProcessId, elementId and retries on every record written under it.
service::Context JobContext(const service::Context& parent, const service::zeebe::ActivatedJob& job);

class Runner final : public service::zeebe::JobHandler {
 public:
  Runner(RunnerOptions options, std::unique_ptr<service::flow::Templater> templater, notify::NotifyTask& notify);

  // Runs the job under a fresh context of the budget.
  void Handle(service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job) override;

  // Runs the job under `ctx`; a failure is logged and fails the job.
  void Run(const service::Context& ctx, service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job);

  // The route's steps; no error when the job was completed. Errors:
  // ReadJob's; "变量替换错误: %s"; "处理结果错误: %s" (the notification
  // step's); "创建请求错误: %s"; "发请求错误: %s" (CompleteJob's).
  service::errors::Error Execute(const service::Context& ctx, service::zeebe::JobClient& client,
                                 const service::zeebe::ActivatedJob& job);

 private:
  const RunnerOptions options_;
  std::unique_ptr<service::flow::Templater> templater_;
  notify::NotifyTask& notify_;
};

}  // namespace app::job
