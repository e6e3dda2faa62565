// The route of one job, top to bottom:
//
//   ReadJob (header "config", variables, "#project")
//   -> Templater::Resolve (the `${...}` templates of the configuration)
//   -> NotifyTask::Handle (recipients, one DingTalk notification)
//   -> CompleteJob with the variables as they arrived,
//      or FailJob with the error's text and one retry less: with a back-off
//      when the failure may pass (a peer unreachable, busy or too slow),
//      without one when another try cannot mend it.
//
// Once the notification went out the job is completed, never failed: a
// completion that fails for a passing reason is tried again within the job's
// lock; NOT_FOUND means the job is gone (completed elsewhere, cancelled); a
// completion never accepted is left to the job's next activation, where the
// delivery ledger completes it without a second send.
//
// One Runner per handler thread: it owns that thread's templater (and so its
// script engine). Every job runs under a fresh context of `budget`; when the
// budget is spent (or nearly so) by the time the outcome is known, the
// complete or fail command gets a short budget of its own, so the engine
// always hears of the outcome.
#pragma once

#include <chrono>
#include <memory>

#include "app/job/job_observer.h"
#include "app/notify/notify_task.h"
#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/flow/templater.h"
#include "service/zeebe/backoff.h"
#include "service/zeebe/client.h"
#include "service/zeebe/job.h"
#include "service/zeebe/worker.h"

namespace app::job {

struct RunnerOptions {
  std::chrono::milliseconds budget{10000};  // each job's time budget
  // The wait before a job that failed for a passing reason is handed out
  // again (FailJob's retryBackOff); failures that another try cannot mend
  // carry none.
  service::zeebe::BackoffOptions retry_backoff = service::zeebe::kDefaultRetryBackOff;
  // Tries of a CompleteJob that fails for a passing reason after the
  // notification went out (within the job's lock).
  int complete_attempts = 4;
  // Told of every job's outcome, stages and scripts; null: nobody. Outlives the runner.
  JobObserver* observer = nullptr;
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

  // The route's steps; an error when the job is to be failed. Errors:
  // ReadJob's; "创建请求错误: %s"; "变量替换错误: %s"; "处理结果错误: %s"
  // (the notification step's).
  service::errors::Error Execute(const service::Context& ctx, service::zeebe::JobClient& client,
                                 const service::zeebe::ActivatedJob& job);

  // The back-off of a failure (zero when it is not worth another try).
  std::chrono::milliseconds RetryBackOff(const service::errors::Error& err, const service::Context& ctx,
                                         int32_t retries) const;

 private:
  void Complete(const service::Context& ctx, service::zeebe::JobClient& client, const service::zeebe::ActivatedJob& job,
                const std::string& variables);

  const RunnerOptions options_;
  const service::zeebe::Backoff backoff_;
  std::unique_ptr<service::flow::Templater> templater_;
  notify::NotifyTask& notify_;
};

}  // namespace app::job
