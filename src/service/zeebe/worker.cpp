#include "service/zeebe/worker.h"

#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

#include "service/logger/logger.h"
#include "service/zeebe/rpc_error.h"

namespace service::zeebe {

namespace {

// A stream that the gateway ended for its deadline a moment before this
// side's clock reached it: gRPC keeps deadlines in whole milliseconds on a
// clock of its own, so DEADLINE_EXCEEDED may come with a little time still
// left here. That is the stream's time being up, not a failure.
bool EndedAtItsDeadline(const errors::Error& err, const Context& ctx) {
  constexpr auto kSlack = std::chrono::milliseconds(20);
  auto left = ctx.Remaining();
  return StatusCodeOf(err) == 4 /* DEADLINE_EXCEEDED */ && left && *left <= kSlack;
}

WorkerObserver noObserver;  // stateless: shared by every worker without one
}  // namespace

std::string DefaultWorkerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "default";
  return buf;
}

WorkerOptions FromConfig(const config::Zeebe& section, const std::string& jobType) {
  using std::chrono::milliseconds;
  WorkerOptions o;
  o.jobType = jobType;
  if (!section.WorkerName.empty()) o.workerName = section.WorkerName;
  if (section.MaxJobsActive > 0) o.maxJobsActive = section.MaxJobsActive;
  if (section.Concurrency > 0) o.concurrency = section.Concurrency;
  if (section.PollInterval > 0) o.pollInterval = milliseconds(section.PollInterval);
  if (section.PollThreshold > 0) o.pollThreshold = section.PollThreshold;
  if (section.JobTimeout > 0) o.jobTimeout = milliseconds(section.JobTimeout);
  if (section.RequestTimeout > 0) o.requestTimeout = milliseconds(section.RequestTimeout);
  o.fetchVariables = section.FetchVariables;
  o.tenantIds = section.TenantIds;
  if (section.DrainTimeout > 0) o.drainTimeout = milliseconds(section.DrainTimeout);
  if (section.MaxMessageSize > 0) o.maxMessageBytes = section.MaxMessageSize;
  o.streamEnabled = section.StreamEnabled;
  if (section.StreamTimeout > 0) o.streamTimeout = milliseconds(section.StreamTimeout);
  o.pollBackOff.initial = o.pollInterval;
  o.streamPollBackOff.initial = o.pollInterval;
  if (section.RetryBackOff.Initial > 0) o.retryBackOff.initial = milliseconds(section.RetryBackOff.Initial);
  if (section.RetryBackOff.Factor > 0) o.retryBackOff.factor = section.RetryBackOff.Factor;
  if (section.RetryBackOff.Max > 0) o.retryBackOff.max = milliseconds(section.RetryBackOff.Max);
  return o;
}

int PollThresholdCount(double threshold, int maxJobsActive) {
  if (!(threshold > 0)) return 0;
  return static_cast<int>(std::lround(std::min(threshold, 1.0) * maxJobsActive));
}

std::unique_ptr<JobWorker> JobWorker::Open(std::shared_ptr<Client> client, WorkerOptions options,
                                           JobHandlerFactory factory) {
  std::unique_ptr<JobWorker> w(new JobWorker(std::move(client), std::move(options), std::move(factory)));
  int n = std::max(w->options_.concurrency, 1);
  for (int i = 0; i < n; ++i) w->handlers_.emplace_back([p = w.get(), i] { p->HandleLoop(i); });
  if (w->options_.streamEnabled) w->streamer_ = std::thread([p = w.get()] { p->StreamLoop(); });
  w->poller_ = std::thread([p = w.get()] { p->PollLoop(); });
  return w;
}

JobWorker::JobWorker(std::shared_ptr<Client> client, WorkerOptions options, JobHandlerFactory factory)
    : client_(std::move(client)),
      options_(std::move(options)),
      factory_(std::move(factory)),
      threshold_(PollThresholdCount(options_.pollThreshold, options_.maxJobsActive)),
      pollBackOff_(options_.pollBackOff),
      streamPollBackOff_(options_.streamPollBackOff),
      observer_(options_.observer ? options_.observer.get() : &noObserver),
      pollCtx_(Context::Background()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  pollCtx_ = ctx;
  cancelPolls_ = cancel;
  streaming_ = options_.streamEnabled;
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
  }
  cancelPolls_();
  cvPoll_.notify_all();
  cvStream_.notify_all();
  cvJobs_.notify_all();
}

void JobWorker::AwaitClose() {
  std::lock_guard join(joinMu_);
  if (poller_.joinable()) poller_.join();
  {
    std::unique_lock lk(mu_);
    if (!cvIdle_.wait_for(lk, options_.drainTimeout, [this] { return running_.empty(); })) {
      logger::Warnf("job worker '{}': {} job(s) still running {} ms after close (keys {}); waiting for them",
                    options_.jobType, running_.size(), options_.drainTimeout.count(), fmt::join(running_, ", "));
    }
  }
  for (auto& t : handlers_) {
    if (t.joinable()) t.join();
  }
}

void JobWorker::QueueChangedLocked() {
  observer_->QueueChanged(static_cast<int>(queue_.size()), static_cast<int>(running_.size()));
}

void JobWorker::HandBack() {
  std::deque<ActivatedJob> jobs;
  {
    std::lock_guard lk(mu_);
    jobs.swap(queue_);
    inHand_ -= static_cast<int>(jobs.size());
    if (!jobs.empty()) QueueChangedLocked();
  }
  if (jobs.empty()) return;
  // One budget for them all: a gateway that is gone does not hold up the stop.
  auto ctx = Context::Background().WithTimeout(options_.drainTimeout);
  size_t failed = 0;
  for (const auto& job : jobs) {
    if (auto err = client_->FailJob(ctx, job.key, job.retries, kHandBackMessage, std::chrono::milliseconds(0))) {
      ++failed;
      logger::Warnf("job worker '{}': handing back job {} failed: {}", options_.jobType, job.key, err.Text());
    }
  }
  logger::Infof("job worker '{}': handed back {} job(s) not yet started", options_.jobType, jobs.size() - failed);
  observer_->JobsHandedBack(static_cast<int>(jobs.size() - failed));
}

void JobWorker::HandBackBusy(const ActivatedJob& job, int64_t leftMs) {
  // Within what is left of the lock: after it the job is no longer ours.
  auto ctx = Context::Background().WithTimeout(
      std::min(options_.drainTimeout, std::chrono::milliseconds(std::max<int64_t>(leftMs, 1))));
  if (auto err = client_->FailJob(ctx, job.key, job.retries, kBusyHandBackMessage, std::chrono::milliseconds(0))) {
    logger::Warnf("job worker '{}': handing back job {} failed: {}", options_.jobType, job.key, err.Text());
    return;
  }
  logger::Warnf("job worker '{}': job {} handed back: {} ms of its lock left, less than the {} ms one run may take "
                "(more jobs in hand than the handler threads finish within the lock)",
                options_.jobType, job.key, leftMs, options_.minLockLeftToStart.count());
  observer_->JobsHandedBack(1);
}

void JobWorker::PollLoop() {
  std::unique_lock lk(mu_);
  int failures = 0;   // failed polls in a row
  std::chrono::milliseconds retryDelay{0};  // the wait after the last failed poll
  int empty = 0;      // empty back-fill polls in a row
  bool first = true;  // the first poll goes out at once
  for (;;) {
    // After a failed poll the next one waits out the retry delay; otherwise
    // a finished job wakes the poller early, unless the stream brings the
    // jobs: then empty polls space out the next ones.
    if (first) {
      first = false;
    } else if (failures > 0) {
      cvPoll_.wait_for(lk, retryDelay, [this] { return closing_; });
    } else if (streamOpen_ && empty > 0) {
      cvPoll_.wait_for(lk, streamPollBackOff_.Delay(empty), [this] { return closing_; });
    } else if (streamOpen_) {
      cvPoll_.wait_for(lk, options_.pollInterval, [this] { return closing_; });
    } else {
      pollerAwaitsJob_ = true;
      cvPoll_.wait_for(lk, options_.pollInterval, [this] { return closing_ || jobFinished_; });
      pollerAwaitsJob_ = false;
    }
    jobFinished_ = false;
    if (closing_) break;
    observer_->PollerAlive();
    if (inHand_ >= threshold_ && inHand_ > 0) continue;
    int count = options_.maxJobsActive - inHand_;
    if (count <= 0) continue;
    if (oneAtATime_ && SteadyClock::now() < oneAtATimeUntil_) count = 1;
    bool backFill = streaming_;
    pollReserved_ = count;
    lk.unlock();
    int received = 0;
    auto err = Poll(count, backFill, &received);
    lk.lock();
    pollReserved_ = 0;
    cvStream_.notify_all();
    if (closing_) break;
    if (err) observer_->PollFailed(err);
    empty = !err && backFill && received == 0 ? empty + 1 : 0;
    if (!err) {
      if (failures > 0) {
        logger::Infof("Activating jobs for worker '{}' (job type '{}') again after {} failed poll(s)",
                      options_.workerName, options_.jobType, failures);
      }
      failures = 0;
      continue;
    }
    int64_t size = 0, limit = 0;
    if (IsMessageTooLarge(err, &size, &limit)) {
      // Not the gateway's failure: the next poll goes out as usual, for one
      // job. Every job of the failed response stays locked for the job
      // timeout, the large one included; until that has passed the large
      // one may come back in any response, so polls stay at one job.
      bool entering = !oneAtATime_ || SteadyClock::now() >= oneAtATimeUntil_;
      oneAtATime_ = true;
      oneAtATimeUntil_ = SteadyClock::now() + options_.jobTimeout;
      logger::Warnf("job worker '{}': a job of type '{}' is too large to receive ({} bytes, limit {}){}",
                    options_.workerName, options_.jobType, size, limit ? limit : options_.maxMessageBytes,
                    entering ? fmt::format("; activating one job at a time for the next {} ms",
                                           options_.jobTimeout.count())
                             : std::string());
      failures = 0;
      continue;
    }
    ++failures;
    retryDelay = pollBackOff_.Delay(failures);
    // Polls are spaced by the back-off, so this is one record per step.
    logger::Entry({{"attempt", std::to_string(failures)}, {"retryInMs", std::to_string(retryDelay.count())}})
        .Warnf("Failed to activate jobs for worker '{}' (job type '{}'): {}", options_.workerName, options_.jobType,
               err.Text());
  }
  lk.unlock();
  // The poll in flight and the stream were aborted: no more jobs arrive.
  if (streamer_.joinable()) streamer_.join();
  HandBack();
}

errors::Error JobWorker::Poll(int count, bool backFill, int* received) {
  ActivateJobsRequest req;
  req.type = options_.jobType;
  req.worker = options_.workerName;
  req.timeout = options_.jobTimeout.count();
  req.maxJobsToActivate = count;
  req.fetchVariable = options_.fetchVariables;
  // A back-fill poll only collects what is there: waiting at the gateway
  // would hold room in hand that the stream needs.
  req.requestTimeout = backFill ? -1 : options_.requestTimeout.count();
  req.tenantIds = options_.tenantIds;
  auto ctx = pollCtx_.WithTimeout((backFill ? std::chrono::milliseconds(0) : options_.requestTimeout) +
                                  options_.requestTimeoutOffset);
  auto err = client_->ActivateJobs(ctx, req, [this, received](ActivatedJob job) {
    // Counted before a handler can take it, so that no reader of the
    // counters sees a job handled that was not yet activated.
    observer_->JobsActivated(1);
    // Once closing, a job that still arrives is queued to be handed back.
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    ++inHand_;
    ++*received;
    QueueChangedLocked();
    cvJobs_.notify_one();
  });
  // A poll cut after it brought jobs (the worker closing, a dropped
  // connection) still activated them: it counts with them, and its error is
  // reported as well unless the worker is closing.
  if (!err || *received > 0) observer_->PollSucceeded(*received);
  return err;
}

void JobWorker::TakePushed(ActivatedJob job) {
  {
    std::unique_lock lk(mu_);
    // Back-pressure: the stream is not read until there is room in hand
    // (with room left for the jobs a poll in flight asked for).
    cvStream_.wait(lk, [this] { return closing_ || inHand_ + pollReserved_ < options_.maxJobsActive; });
    observer_->JobsActivated(1);  // before a handler can take it (see Poll)
    // Once closing, a job that still arrives is queued to be handed back.
    queue_.push_back(std::move(job));
    ++inHand_;
    QueueChangedLocked();
  }
  cvJobs_.notify_one();
  observer_->PollSucceeded(1);
  observer_->PollerAlive();
}

void JobWorker::StreamLoop() {
  StreamJobsRequest req;
  req.type = options_.jobType;
  req.worker = options_.workerName;
  req.timeout = options_.jobTimeout.count();
  req.fetchVariable = options_.fetchVariables;
  req.tenantIds = options_.tenantIds;
  int failures = 0;  // streams in a row that broke without bringing a job
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      streamOpen_ = true;
    }
    observer_->PollerAlive();
    auto ctx = pollCtx_.WithTimeout(options_.streamTimeout);
    bool got = false;
    auto err = client_->StreamJobs(ctx, req, [this, &got](ActivatedJob job) {
      got = true;
      TakePushed(std::move(job));
    });
    std::unique_lock lk(mu_);
    // Until it is open again, a finished job wakes the poller as without a stream.
    streamOpen_ = false;
    if (closing_) return;
    if (got) failures = 0;
    if (err && !pollCtx_.Err() && (ctx.Err() || EndedAtItsDeadline(err, ctx))) continue;  // its time is up: re-opened at once
    if (!err) {
      // Ended by the gateway (a restart, say): re-opened after a poll interval.
      cvStream_.wait_for(lk, options_.pollInterval, [this] { return closing_; });
      continue;
    }
    if (StatusCodeOf(err) == 12) streaming_ = false;  // Unimplemented: polls go back to long polls
    lk.unlock();
    observer_->PollFailed(err);
    if (StatusCodeOf(err) == 12) {
      logger::Warnf("job worker '{}': the gateway does not support job streams ({}); activating jobs of type '{}' by polling only",
                    options_.workerName, err.Text(), options_.jobType);
      cvPoll_.notify_all();
      return;
    }
    ++failures;
    auto delay = pollBackOff_.Delay(failures);
    // Re-opening is spaced by the back-off, so this is one record per step.
    logger::Entry({{"attempt", std::to_string(failures)}, {"retryInMs", std::to_string(delay.count())}})
        .Warnf("Job stream for worker '{}' (job type '{}') broke: {}", options_.workerName, options_.jobType,
               err.Text());
    lk.lock();
    cvStream_.wait_for(lk, delay, [this] { return closing_; });
  }
}

void JobWorker::HandleLoop(int thread) {
  std::unique_ptr<JobHandler> handler;
  try {
    handler = factory_ ? factory_() : nullptr;
  } catch (const std::exception& e) {
    logger::Errorf("job worker '{}': creating a job handler failed: {}", options_.jobType, e.what());
  } catch (...) {
    logger::Errorf("job worker '{}': creating a job handler failed", options_.jobType);
  }
  if (!handler) {
    logger::Errorf("job worker '{}': a handler thread has no job handler and takes no jobs", options_.jobType);
    observer_->HandlerStopped(thread);
    return;
  }
  for (;;) {
    ActivatedJob job;
    {
      std::unique_lock lk(mu_);
      if (!closing_ && queue_.empty()) observer_->HandlerIdle(thread);
      cvJobs_.wait(lk, [this] { return closing_ || !queue_.empty(); });
      if (closing_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      running_.push_back(job.key);
      QueueChangedLocked();
    }
    observer_->HandlerBusy(thread);
    // The engine may have handed a job whose lock ended to another worker:
    // running it here too would tell the users twice. Not failing it either
    // leaves it to the engine, which hands it out again if no one holds it.
    auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    if (job.deadline > 0 && nowMs >= job.deadline) {
      logger::Warnf("job worker '{}': job {} not started: its lock ended {} ms ago while it waited",
                    options_.jobType, job.key, nowMs - job.deadline);
    } else if (job.deadline > 0 && job.deadline - nowMs < options_.minLockLeftToStart.count()) {
      HandBackBusy(job, job.deadline - nowMs);
    } else {
      try {
        handler->Handle(*client_, job);
      } catch (const std::exception& e) {
        logger::Errorf("job handler for job {} threw: {}", job.key, e.what());
      } catch (...) {
        logger::Errorf("job handler for job {} threw", job.key);
      }
    }
    bool wakePoller = false;
    {
      std::lock_guard lk(mu_);
      --inHand_;
      jobFinished_ = true;
      wakePoller = pollerAwaitsJob_;
      std::erase(running_, job.key);
      QueueChangedLocked();
    }
    if (wakePoller) cvPoll_.notify_one();
    cvStream_.notify_one();
    cvIdle_.notify_all();
  }
  // The handler ends on its own thread, as it began.
  handler.reset();
  observer_->HandlerStopped(thread);
}

}  // namespace service::zeebe
