// What the service's metrics, health endpoints and supervisor hear about the
// worker and the jobs: one adapter from the worker's and the job route's
// observer interfaces to service::metrics and service::systemd.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "app/job/job_observer.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"
#include "service/zeebe/worker_observer.h"

namespace app::observe {

class ServiceWatch final : public job::JobObserver, public service::zeebe::WorkerObserver {
 public:
  // `concurrency` handler threads and one poller are watched for liveness; a
  // busy handler counts as alive for `job_budget`, a poller for `poll_budget`
  // (the longest a poll may wait at the gateway). Both objects outlive this one.
  ServiceWatch(service::metrics::Metrics& metrics, service::metrics::Health& health, int concurrency,
               std::chrono::milliseconds job_budget, std::chrono::milliseconds poll_budget);

  // job::JobObserver
  void JobDone(Outcome outcome, std::chrono::steady_clock::duration took) override;
  void StageDone(Stage stage, std::chrono::steady_clock::duration took) override;
  void OnEvaluation(const service::flow::ScriptEvaluation& evaluation) override;

  // zeebe::WorkerObserver
  void PollSucceeded(int jobs) override;
  void PollFailed(const service::errors::Error& err) override;
  void JobsActivated(int n) override;
  void QueueChanged(int queued, int inFlight) override;
  void HandlerIdle(int thread) override;
  void HandlerBusy(int thread) override;
  void HandlerStopped(int thread) override;
  void PollerAlive() override;
  void JobsHandedBack(int n) override;

  // A DingTalk answer's errcode.
  void DingTalkAnswer(int64_t errcode);

 private:
  service::metrics::Metrics& metrics_;
  service::metrics::Health& health_;
  const std::chrono::milliseconds job_budget_;
  const std::chrono::milliseconds poll_budget_;
  std::vector<std::shared_ptr<service::metrics::Heartbeat>> handlers_;  // fixed after construction
  std::shared_ptr<service::metrics::Heartbeat> poller_;
  std::atomic<bool> ready_told_{false};  // systemd heard READY=1
};

}  // namespace app::observe
