/*
 * Judges liveness from deadlines that threads publish, and readiness from poll outcomes and
 * probes. A thread's report goes through Heartbeat::Report, which stores the time until which it
 * counts as alive; Alive only compares those times with the clock, so it needs no help from a
 * thread that hangs. Ready reads the poll atomics and then runs the probes on the calling thread.
 */
#include "service/metrics/health.h"

#include <fmt/format.h>

#include <exception>
#include <limits>

namespace service::metrics {

namespace {

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// Stops at kForever instead of overflowing. b must not be negative, or the subtraction itself
// could overflow; Busy clamps its budget for that.
int64_t Saturating(int64_t a, int64_t b) { return a > kForever - b ? kForever : a + b; }

int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }

std::string Seconds(int64_t ns) { return fmt::format("{:.1f}s", static_cast<double>(ns) / 1e9); }

}  // namespace

// Starts with a full StallAfter allowance, so a thread that registers and then never reports is
// flagged too.
Heartbeat::Heartbeat(const Health& health, std::string name)
    : health_(health),
      name_(std::move(name)),
      alive_until_(Saturating(health.NowNs(), Ns(health.options_.StallAfter))),
      since_(health.NowNs()),
      state_(static_cast<int>(State::Ticking)) {}

void Heartbeat::Report(State state, int64_t alive_until, std::chrono::milliseconds budget) {
  since_.store(health_.NowNs(), std::memory_order_relaxed);
  budget_ms_.store(budget.count(), std::memory_order_relaxed);
  state_.store(static_cast<int>(state), std::memory_order_relaxed);
  // Stored last with release, matching the acquire load in Alive: a check that sees this deadline
  // also sees a state at least as new.
  alive_until_.store(alive_until, std::memory_order_release);
}

void Heartbeat::Beat() {
  Report(State::Ticking, Saturating(health_.NowNs(), Ns(health_.options_.StallAfter)), {});
}

void Heartbeat::Busy(std::chrono::milliseconds budget) {
  if (budget.count() < 0) budget = {};
  // A budget of 60 s with the default 10 s grace keeps the thread alive for 70 s from now.
  int64_t until = Saturating(health_.NowNs(), Saturating(Ns(budget), Ns(health_.options_.BudgetGrace)));
  Report(State::Busy, until, budget);
}

void Heartbeat::Idle() { Report(State::Idle, kForever, {}); }

// The entry stays in beats_; its endless deadline makes Alive pass over it.
void Heartbeat::Leave() { Report(State::Left, kForever, {}); }

Health::Health(HealthOptions options) : options_(std::move(options)) {}

int64_t Health::NowNs() const { return Ns(options_.Now().time_since_epoch()); }

std::shared_ptr<Heartbeat> Health::Register(std::string name) {
  std::shared_ptr<Heartbeat> beat(new Heartbeat(*this, std::move(name)));
  std::lock_guard lock(mu_);
  beats_.push_back(beat);
  return beat;
}

void Health::AddProbe(std::string name, Probe probe) {
  std::lock_guard lock(mu_);
  probes_.emplace_back(std::move(name), std::move(probe));
}

void Health::PollSucceeded() {
  last_success_ns_.store(NowNs(), std::memory_order_relaxed);
  last_poll_failed_.store(false, std::memory_order_relaxed);
}

void Health::PollFailed(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    failure_reason_ = reason;
  }
  // Set after the reason is stored, so that Ready finds a text when it sees the flag.
  last_poll_failed_.store(true, std::memory_order_relaxed);
}

void Health::SetStopping() { stopping_.store(true); }

HealthStatus Health::Alive() const {
  HealthStatus st;
  int64_t now = NowNs();
  std::lock_guard lock(mu_);
  for (const auto& b : beats_) {
    int64_t until = b->alive_until_.load(std::memory_order_acquire);
    if (now <= until) continue;
    st.ok = false;
    auto state = static_cast<Heartbeat::State>(b->state_.load(std::memory_order_relaxed));
    int64_t for_ns = now - b->since_.load(std::memory_order_relaxed);
    // Idle and Left have endless deadlines, so what gets here is normally Busy or Ticking. The
    // time shown counts from the last report, and the budget shown leaves out the grace.
    if (state == Heartbeat::State::Busy) {
      st.detail += fmt::format("{}: busy for {}, beyond its budget of {}\n", b->name_, Seconds(for_ns),
                               Seconds(b->budget_ms_.load(std::memory_order_relaxed) * 1000000));
    } else {
      st.detail += fmt::format("{}: no progress for {}\n", b->name_, Seconds(for_ns));
    }
  }
  return st;
}

HealthStatus Health::Ready(const Context& ctx) const {
  HealthStatus st;
  auto fail = [&st](const std::string& line) {
    st.ok = false;
    st.detail += line + "\n";
  };
  if (stopping_.load()) fail("stopping");

  int64_t now = NowNs();
  int64_t success = last_success_ns_.load(std::memory_order_relaxed);
  // A failed poll outweighs a recent success, until PollSucceeded clears the flag.
  if (last_poll_failed_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mu_);
    // INT64_MIN marks "no success yet" and has to be ruled out before the subtraction below, which
    // would overflow on it.
    fail("gateway: last poll failed: " + failure_reason_);
  } else if (success == INT64_MIN) {
    fail("gateway: no successful poll yet");
  } else if (now - success > Ns(options_.ReadyPollWindow)) {
    fail("gateway: last successful poll " + Seconds(now - success) + " ago");
  }

  std::vector<std::pair<std::string, Probe>> probes;
  {
    std::lock_guard lock(mu_);
    // Probes run on a copy, because holding mu_ while they block would stall Alive and Register.
    probes = probes_;
  }
  for (const auto& [name, probe] : probes) {
    errors::Error err;
    try {
      // The timeout starts anew for each probe and they run in turn, so three that use up the
      // default 2 s take 6 s together.
      err = probe(ctx.WithTimeout(options_.ProbeTimeout));
    } catch (const std::exception& e) {
      // An exception counts as that probe's failure, and the remaining probes still run.
      err = errors::Plain(e.what());
    } catch (...) {
      err = errors::Plain("unknown exception");
    }
    if (err) fail(name + ": " + err.Text());
  }
  return st;
}

}  // namespace service::metrics
