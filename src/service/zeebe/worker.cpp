#include "service/zeebe/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace service::zeebe {

std::unique_ptr<JobWorker> JobWorker::Open(std::shared_ptr<Client> client, JobWorkerConfig config,
                                           JobHandler handler) {
  std::unique_ptr<JobWorker> w(new JobWorker(std::move(client), std::move(config), std::move(handler)));
  int n = w->config_.concurrency < 1 ? 1 : w->config_.concurrency;
  for (int i = 0; i < n; ++i) w->handlers_.emplace_back([p = w.get()] { p->HandleLoop(); });
  w->poller_ = std::thread([p = w.get()] { p->PollLoop(); });
  return w;
}

JobWorker::JobWorker(std::shared_ptr<Client> client, JobWorkerConfig config, JobHandler handler)
    : client_(std::move(client)),
      config_(std::move(config)),
      handler_(std::move(handler)),
      pollCtx_(Context::Background()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  pollCtx_ = ctx;
  cancelPolls_ = cancel;
}

JobWorker::~JobWorker() {
  Close();
  AwaitClose();
}

void JobWorker::Close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
    queue_.clear();
  }
  cancelPolls_();
  cvPoll_.notify_all();
  cvJobs_.notify_all();
}

void JobWorker::AwaitClose() {
  std::lock_guard lk(joinMu_);
  if (poller_.joinable()) poller_.join();
  for (auto& t : handlers_) {
    if (t.joinable()) t.join();
  }
}

std::chrono::milliseconds PollRetryDelay(std::chrono::milliseconds pollInterval, int failures) {
  auto delay = std::max(pollInterval, std::chrono::milliseconds(1));
  for (int i = 1; i < failures && delay < kMaxPollRetryDelay; ++i) delay *= 2;
  return std::min(delay, std::max(kMaxPollRetryDelay, pollInterval));
}

void JobWorker::PollLoop() {
  std::unique_lock lk(mu_);
  int failures = 0;       // failed polls in a row
  bool first = true;      // the first poll goes out at once
  for (;;) {
    // After a failed poll the next one waits out the retry delay; otherwise
    // a finished job wakes the poller early.
    if (first) {
      first = false;
    } else if (failures == 0) {
      cvPoll_.wait_for(lk, config_.pollInterval, [this] { return closing_ || jobFinished_; });
    } else {
      cvPoll_.wait_for(lk, PollRetryDelay(config_.pollInterval, failures), [this] { return closing_; });
    }
    jobFinished_ = false;
    if (closing_) return;
    if (inHand_ > config_.pollThreshold) continue;
    int count = config_.maxJobsActive - inHand_;
    if (count <= 0) continue;
    lk.unlock();
    bool ok = Poll(count);
    lk.lock();
    failures = ok ? 0 : failures + 1;
  }
}

bool JobWorker::Poll(int count) {
  ActivateJobsRequest req;
  req.type = config_.jobType;
  req.worker = config_.workerName;
  req.timeout = config_.timeout;
  req.maxJobsToActivate = count;
  req.fetchVariable = config_.fetchVariables;
  req.requestTimeout = config_.requestTimeout;
  auto ctx = pollCtx_.WithTimeout(std::chrono::milliseconds(config_.requestTimeout) + config_.requestTimeoutOffset);
  auto err = client_->ActivateJobs(ctx, req, [this](ActivatedJob job) {
    std::lock_guard lk(mu_);
    if (closing_) return;
    queue_.push_back(std::move(job));
    ++inHand_;
    cvJobs_.notify_one();
  });
  if (!err) return true;
  std::lock_guard lk(mu_);
  if (closing_) return true;
  fmt::print(stderr, "Failed to activate jobs for worker '{}' (job type '{}'): {}\n", config_.workerName,
             config_.jobType, err.Text());
  std::fflush(stderr);
  return false;
}

void JobWorker::HandleLoop() {
  for (;;) {
    ActivatedJob job;
    {
      std::unique_lock lk(mu_);
      cvJobs_.wait(lk, [this] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      handler_(*client_, job);
    } catch (const std::exception& e) {
      fmt::print(stderr, "job handler for job {} threw: {}\n", job.key, e.what());
    } catch (...) {
      fmt::print(stderr, "job handler for job {} threw\n", job.key);
    }
    {
      std::lock_guard lk(mu_);
      --inHand_;
      jobFinished_ = true;
    }
    cvPoll_.notify_one();
  }
}

}  // namespace service::zeebe
