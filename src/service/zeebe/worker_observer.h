// What the job worker tells an observer (metrics, health checks) about its
// work. QueueChanged and HandlerIdle are called with the worker's lock held, so
// that they arrive in order: an observer must not call back into the worker.
#pragma once

#include "service/errors/error.h"

namespace service::zeebe {

// Told what the worker does; every call comes from a worker thread and must be cheap. Default: nothing.
class WorkerObserver {
 public:
  virtual ~WorkerObserver() = default;
  virtual void PollSucceeded(int /*jobs*/) {}                 // a poll (or a stream message) that went through
  virtual void PollFailed(const errors::Error& /*err*/) {}    // a poll that failed (also a stream that broke)
  virtual void JobsActivated(int /*n*/) {}                    // jobs received (poll or stream)
  virtual void QueueChanged(int /*queued*/, int /*inFlight*/) {}  // activated-not-started, and running
  virtual void HandlerIdle(int /*thread*/) {}                 // handler thread `thread` (0..concurrency-1) waits for a job
  virtual void HandlerBusy(int /*thread*/) {}                 // ... took a job
  virtual void HandlerStopped(int /*thread*/) {}              // ... ended
  virtual void PollerAlive() {}                           // the poller/stream loop turned (liveness)
  virtual void JobsHandedBack(int /*n*/) {}                   // handed back at stop
};

}  // namespace service::zeebe
