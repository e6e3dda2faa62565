// The job worker: one polling thread that activates jobs of one job type and
// a fixed number of handler threads that run them, one job at a time each.
//
// Polling: whenever no more than `pollThreshold` jobs are in hand (activated
// and not yet finished) the poller asks for `maxJobsActive - in hand` more, so
// at most `maxJobsActive` are ever held. It checks every `pollInterval` and
// after each finished job. A failed poll is reported on standard error and
// tried again after PollRetryDelay: one poll interval after the first
// failure, doubling with each failure in a row up to kMaxPollRetryDelay (a
// gateway that is down is neither hammered nor floods the log).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/core/context.h"
#include "service/zeebe/client.h"
#include "service/zeebe/job.h"

namespace service::zeebe {

// Called on a handler thread for every activated job.
using JobHandler = std::function<void(JobClient& client, const ActivatedJob& job)>;

struct JobWorkerConfig {
  std::string jobType;
  std::string workerName = "default";
  int maxJobsActive = 32;
  int concurrency = 4;
  std::chrono::milliseconds pollInterval{100};
  int pollThreshold = 10;  // round(0.3 * 32): poll again with no more than this in hand
  int64_t timeout = 300000;          // job lock sent to the gateway, milliseconds
  int64_t requestTimeout = 10000;    // long poll sent to the gateway, milliseconds
  std::chrono::milliseconds requestTimeoutOffset{10000};  // call deadline = requestTimeout + offset
  std::vector<std::string> fetchVariables;                // empty: all variables
};

inline constexpr std::chrono::milliseconds kMaxPollRetryDelay{2000};

// The wait before the next poll after `failures` failed polls in a row (>= 1).
std::chrono::milliseconds PollRetryDelay(std::chrono::milliseconds pollInterval, int failures);

class JobWorker {
 public:
  // Starts polling at once.
  static std::unique_ptr<JobWorker> Open(std::shared_ptr<Client> client, JobWorkerConfig config, JobHandler handler);
  ~JobWorker();  // Close() and AwaitClose()
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Stops polling (aborting a poll in flight) and dispatching; jobs activated
  // but not yet taken by a handler thread are dropped. Does not wait.
  void Close();
  // Returns once the poller and every handler thread have finished.
  void AwaitClose();

 private:
  JobWorker(std::shared_ptr<Client> client, JobWorkerConfig config, JobHandler handler);
  void PollLoop();
  void HandleLoop();
  bool Poll(int count);  // false when the poll failed

  std::shared_ptr<Client> client_;
  const JobWorkerConfig config_;
  const JobHandler handler_;
  Context pollCtx_;                    // cancelled by Close()
  std::function<void()> cancelPolls_;

  // mu_ guards every member below it; cvPoll_ wakes the poller (job finished,
  // closing), cvJobs_ wakes handler threads (job queued, closing).
  std::mutex mu_;
  std::condition_variable cvPoll_;
  std::condition_variable cvJobs_;
  std::deque<ActivatedJob> queue_;
  int inHand_ = 0;          // activated and not yet finished
  bool jobFinished_ = false;
  bool closing_ = false;

  std::mutex joinMu_;  // serialises AwaitClose
  std::thread poller_;
  std::vector<std::thread> handlers_;
};

}  // namespace service::zeebe
