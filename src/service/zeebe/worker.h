// The job worker: one polling thread that activates jobs of one job type and
// a fixed number of handler threads that run them, one job at a time each.
//
// Handlers: every handler thread makes its own JobHandler with the factory
// when it starts and destroys it when it ends, so per-thread state (a script
// engine, say) lives in the handler and is never shared.
//
// Polling: whenever fewer than round(pollThreshold * maxJobsActive) jobs are
// in hand (activated and not yet finished) the poller asks for
// `maxJobsActive - in hand` more, so at most `maxJobsActive` are ever held.
// It checks every `pollInterval` and after each finished job. A failed poll
// is tried again after the poll back-off (by default one poll interval after
// the first failure, doubling with each failure in a row up to 2 s, less up
// to half at random), and logged once per back-off step: a gateway that is
// down is neither hammered nor floods the log.
//
// A job too large for the client's receive limit makes the whole activation
// response fail, and every job in it stays locked until its timeout. After
// such a failure the worker logs the job type and size and activates one job
// at a time for one job timeout (while the jobs of that response, the large
// one among them, are locked and may come back together), so the other jobs
// keep flowing while the large one only ever costs a failed poll of its own.
//
// Streaming (streamEnabled; gateways 8.3 and later): a stream thread keeps
// one job stream open, to which the engine pushes jobs as they become
// activatable, so a job starts without waiting for a poll. The stream is
// re-opened after errors with the poll back-off, and every streamTimeout so
// that streams spread over the gateways again. When maxJobsActive are in
// hand the stream is not read: gRPC's flow control holds back the gateway,
// and jobs it cannot push stay for polls. Flow control counts bytes, not
// jobs: until the receive window is full the gateway's writes succeed, and
// the jobs in the window wait unread with their locks running (a stop
// leaves them to their locks). The stream's connection therefore has a
// small window of its own (kStreamWindowBytes: a few small jobs; with
// gRPC's usual window, all 200 of 0.6 kB were pushed). Polls back-fill what the stream
// did not take: they do not wait at the gateway (no long poll, which would
// hold room in hand the stream needs), and while the stream is open they
// are not woken by finished jobs and back off on empty answers up to
// streamPollBackOff.max. A gateway that answers Unimplemented is logged once
// and the worker polls (with long polls) only.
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

#include "service/config/sections.h"
#include "service/core/context.h"
#include "service/zeebe/backoff.h"
#include "service/zeebe/client.h"
#include "service/zeebe/job.h"
#include "service/zeebe/worker_observer.h"

namespace service::zeebe {

// Runs one job; lives on one handler thread. It completes or fails its own
// job through the client it is given.
class JobHandler {
 public:
  virtual ~JobHandler() = default;
  virtual void Handle(JobClient& client, const ActivatedJob& job) = 0;
};

// Called once on each handler thread when it starts; the handler it returns
// is used and destroyed on that thread. A thread whose factory returns no
// handler (or throws) logs the fact and takes no jobs.
using JobHandlerFactory = std::function<std::unique_ptr<JobHandler>()>;

// The host name, or "default" when it cannot be read.
std::string DefaultWorkerName();

struct WorkerOptions {
  std::string jobType;
  std::string workerName = DefaultWorkerName();  // shown by the engine as the job's worker
  int maxJobsActive = 32;
  int concurrency = 4;  // handler threads
  std::chrono::milliseconds pollInterval{100};
  // Poll again when fewer than round(pollThreshold * maxJobsActive) jobs are in hand.
  double pollThreshold = 0.3;
  // The job lock sent with each activation: no other worker gets the job
  // before it ends. A job has a 10-second budget, so a minute covers the job
  // and a wait behind the others in hand (with 32 in hand on 4 threads, six
  // rounds of full budgets); a job whose outcome was lost (a crash, a dropped
  // connection) comes back after one minute rather than five. A job whose
  // lock ended while it waited is not started (another worker may hold it).
  std::chrono::milliseconds jobTimeout{60000};
  // A job whose lock has less than this left when a handler thread takes it
  // is handed back (retries kept, kBusyHandBackMessage) instead of started:
  // started, it could outlive its lock, and the engine would hand it to
  // another worker while it still runs. The service sets the most one run of
  // a job may take; zero: only jobs whose lock ended are held back.
  std::chrono::milliseconds minLockLeftToStart{0};
  std::chrono::milliseconds requestTimeout{10000};  // long poll asked of the gateway
  // The call deadline of an activation is requestTimeout plus this.
  std::chrono::milliseconds requestTimeoutOffset{10000};
  std::vector<std::string> fetchVariables;  // empty: all variables
  std::vector<std::string> tenantIds;       // empty: none sent (the gateway's default tenant)
  // How long Close() leaves running jobs to finish before AwaitClose warns.
  std::chrono::milliseconds drainTimeout{10000};
  // The client's receive limit for one message (see ClientOptions), named in
  // the log when a job does not fit.
  int64_t maxMessageBytes = kDefaultMaxMessageBytes;
  // The wait before the next poll after failed polls; the reconnection
  // back-off of the client's channel is at most 2 s as well (client.cpp).
  BackoffOptions pollBackOff{std::chrono::milliseconds(100), 2, std::chrono::milliseconds(2000), 0.5};
  // Not used by the worker: carried for the job handlers, which send
  // Backoff(retryBackOff).Delay(n) with FailJob after n failed attempts.
  BackoffOptions retryBackOff = kDefaultRetryBackOff;
  // Jobs pushed over a stream as well as polled (see above).
  bool streamEnabled = false;
  std::chrono::milliseconds streamTimeout{300000};  // a stream's life before it is re-opened
  // The wait before the next poll after empty polls in a row while the stream is open.
  BackoffOptions streamPollBackOff{std::chrono::milliseconds(100), 2, std::chrono::milliseconds(5000), 0.2};
  // Told about polls, jobs, the queue and the handler threads; null: none.
  std::shared_ptr<WorkerObserver> observer;
};

// The worker options of the configuration section for `jobType`: every zero
// or missing setting takes the default above. The poll back-off starts at the
// poll interval.
WorkerOptions FromConfig(const config::Zeebe& section, const std::string& jobType);

// The error message of a job handed back by a stopping worker.
inline constexpr const char* kHandBackMessage = "worker stopped: job handed back";
// The FailJob text (retries kept) of a job handed back because too little of
// its lock was left to run it (see minLockLeftToStart).
inline constexpr const char* kBusyHandBackMessage = "worker busy: job handed back before its lock ran out";

// round(threshold * maxJobsActive): polls go out with fewer than this in hand.
int PollThresholdCount(double threshold, int maxJobsActive);

class JobWorker {
 public:
  // Starts the handler threads and polling at once.
  static std::unique_ptr<JobWorker> Open(std::shared_ptr<Client> client, WorkerOptions options,
                                         JobHandlerFactory factory);
  ~JobWorker();  // Close() and AwaitClose()
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Stops polling (aborting a poll in flight) and dispatching. Every job
  // activated but not yet taken by a handler thread is handed back to the
  // engine at once (failed with its retries unchanged, no back-off and
  // kHandBackMessage) so that another worker can take it immediately,
  // instead of it waiting out its lock. Does not wait.
  void Close();
  // After Close(): returns once the jobs were handed back and every handler
  // thread has finished. Running jobs are left to finish; one still running
  // after drainTimeout is logged, and still waited for, as its handler uses
  // the client and its thread's state until it returns.
  void AwaitClose();

 private:
  JobWorker(std::shared_ptr<Client> client, WorkerOptions options, JobHandlerFactory factory);
  void PollLoop();
  void StreamLoop();
  void TakePushed(ActivatedJob job);  // queues a job from the stream once there is room
  void HandleLoop(int thread);
  void QueueChangedLocked();  // tells the observer the counts; mu_ held
  // One activation of up to `count` jobs; a back-fill poll (the stream open)
  // does not long-poll. `received` gets the number of jobs it brought.
  errors::Error Poll(int count, bool backFill, int* received);
  void HandBack();  // fails the queued jobs back to the engine; on the poller thread after polling ended
  // Fails one job back whose lock has `leftMs` to run; on a handler thread.
  void HandBackBusy(const ActivatedJob& job, int64_t leftMs);

  std::shared_ptr<Client> client_;
  const WorkerOptions options_;
  const JobHandlerFactory factory_;
  const int threshold_;  // PollThresholdCount of the options
  const Backoff pollBackOff_;
  const Backoff streamPollBackOff_;
  WorkerObserver* const observer_;  // options_.observer, or a no-op one
  Context pollCtx_;      // cancelled by Close()
  std::function<void()> cancelPolls_;

  // mu_ guards every member below it; cvPoll_ wakes the poller (job finished,
  // closing), cvJobs_ wakes handler threads (job queued, closing), cvIdle_
  // wakes AwaitClose (a job finished), cvStream_ the stream thread (room in
  // hand, closing).
  std::mutex mu_;
  std::condition_variable cvPoll_;
  std::condition_variable cvStream_;
  std::condition_variable cvJobs_;
  std::condition_variable cvIdle_;
  std::deque<ActivatedJob> queue_;  // activated, not yet taken by a handler thread
  std::vector<int64_t> running_;    // keys of the jobs being handled
  int inHand_ = 0;          // activated and not yet finished
  bool jobFinished_ = false;
  // The poller waits for a finished job (no stream, no failed poll): only
  // then does a finished job wake it, not once per job while a stream is open.
  bool pollerAwaitsJob_ = false;
  bool closing_ = false;
  // Streaming on (not refused by the gateway): polls only back-fill, without
  // a long poll, which would hold room in hand that the stream needs.
  bool streaming_ = false;
  bool streamOpen_ = false;  // a stream call is in progress
  int pollReserved_ = 0;     // jobs asked for by the poll in flight: the stream leaves room for them
  // After a response too large to receive, polls ask for one job until
  // oneAtATimeUntil_ (one job timeout after the last such response).
  bool oneAtATime_ = false;
  SteadyClock::time_point oneAtATimeUntil_;

  std::mutex joinMu_;  // serialises AwaitClose
  std::thread poller_;
  std::thread streamer_;  // joined by the poller thread before the hand-back
  std::vector<std::thread> handlers_;
};

}  // namespace service::zeebe
