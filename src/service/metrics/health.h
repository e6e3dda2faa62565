// The process's health as the job path reports it, for /healthz, /readyz and
// the systemd watchdog.
//
// Liveness asks "is every watched thread still getting somewhere?". Each
// thread of the job path (the poller, every handler thread) registers once
// and keeps one Heartbeat, on which it reports what it is doing:
//  - Beat():      it made progress and will report again within StallAfter
//                 (a loop iteration; a failed poll is progress too, so an
//                 absent gateway never makes the process look dead);
//  - Busy(b):     it starts work that may block for up to the budget b (a long
//                 poll, a job with its deadline); it counts as alive until b
//                 plus BudgetGrace have passed;
//  - Idle():      it waits for work another thread hands it (a handler thread
//                 with no job queued); alive until its next report.
// Every report stores just the point in time until which the thread counts
// as alive (one atomic), so reports are cheap enough for every loop turn. The
// process is alive while no registered thread is past that point.
//
// Readiness asks "would a job taken now get through?": a poll succeeded
// within ReadyPollWindow and no poll failed since, the process is not
// stopping, and every readiness probe (a ping of Redis, of MongoDB, ...)
// passes within ProbeTimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/core/context.h"
#include "service/errors/error.h"

namespace service::metrics {

// A readiness check of one dependency; an empty Error when it is usable.
using Probe = std::function<errors::Error(const Context&)>;

struct HealthOptions {
  // A thread that last called Beat() is stalled when it reports nothing for
  // longer than this.
  std::chrono::milliseconds StallAfter{30000};
  // Time allowed beyond the budget a thread declared with Busy().
  std::chrono::milliseconds BudgetGrace{10000};
  // Ready only when a poll succeeded within this window. It must be longer
  // than the gateway's long-poll time (Zeebe request timeout), since an idle
  // worker's polls succeed only that often.
  std::chrono::milliseconds ReadyPollWindow{30000};
  // Time limit of each readiness probe.
  std::chrono::milliseconds ProbeTimeout{2000};
  // The clock (tests give a manual one).
  std::function<SteadyClock::time_point()> Now = [] { return SteadyClock::now(); };
};

// The answer of a check: ok, else one line per reason in `detail`.
struct HealthStatus {
  bool ok = true;
  std::string detail;
};

class Health;

// One watched thread's reports; held by that thread, made by Health::Register.
class Heartbeat {
 public:
  void Beat();
  void Busy(std::chrono::milliseconds budget);
  void Idle();
  // The thread ends: it is no longer watched.
  void Leave();

  const std::string& Name() const { return name_; }

 private:
  friend class Health;
  enum class State : int { Ticking, Busy, Idle, Left };
  Heartbeat(const Health& health, std::string name);
  void Report(State state, int64_t alive_until, std::chrono::milliseconds budget);

  const Health& health_;
  const std::string name_;
  // Written only by the owning thread, read by checks. alive_until_ decides;
  // the others only word the reason, so a check that sees them a report
  // apart says nothing wrong about life or death.
  std::atomic<int64_t> alive_until_;  // steady-clock nanoseconds
  std::atomic<int64_t> since_;        // when the current state began
  std::atomic<int64_t> budget_ms_{0};
  std::atomic<int> state_;
};

class Health {
 public:
  explicit Health(HealthOptions options = {});
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // A new watched thread, ticking from now on. The Heartbeat stays valid as
  // long as this Health object.
  std::shared_ptr<Heartbeat> Register(std::string name);
  // Adds a readiness probe; call before the first Ready().
  void AddProbe(std::string name, Probe probe);

  // The poller's outcomes (a job stream reports PollSucceeded for every batch
  // it receives).
  void PollSucceeded();
  void PollFailed(const std::string& reason);
  // The process drains and stops: not ready from now on.
  void SetStopping();

  // Cheap; safe from any thread.
  HealthStatus Alive() const;
  // Runs the probes (each under ProbeTimeout and `ctx`); safe from any thread.
  HealthStatus Ready(const Context& ctx) const;

 private:
  friend class Heartbeat;
  int64_t NowNs() const;

  const HealthOptions options_;
  // mu_ guards beats_, probes_ and failure_reason_; the poll outcome is in
  // atomics so the poller's reports of success take no lock.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Heartbeat>> beats_;
  std::vector<std::pair<std::string, Probe>> probes_;
  std::string failure_reason_;
  std::atomic<int64_t> last_success_ns_{INT64_MIN};
  std::atomic<bool> last_poll_failed_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace service::metrics
