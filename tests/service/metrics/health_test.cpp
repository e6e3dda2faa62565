/*
 * Checks whether a process counts as alive and as ready, mostly with a clock moved by hand. Being
 * alive depends on watched threads: Register gives each a handle, and its last report decides how
 * long it may stay silent. Being ready depends on the last poll, on the added probes and on
 * whether the process is stopping. The two are separate, so an unreachable gateway makes the
 * process not ready but leaves it alive. Each answer holds a flag and a detail text that names the
 * causes. The last test turns settings into options.
 */
#include "service/metrics/health.h"
#include "service/metrics/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using service::Context;
using service::SteadyClock;
using service::metrics::Health;
using service::metrics::HealthOptions;
namespace errors = service::errors;

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<int64_t> ms{1000000};
  void Advance(std::chrono::milliseconds d) { ms += d.count(); }
  SteadyClock::time_point Now() const { return SteadyClock::time_point(std::chrono::milliseconds(ms.load())); }
};

HealthOptions Manual(ManualClock& clock) {
  HealthOptions o;
  o.StallAfter = 30s;
  o.BudgetGrace = 10s;
  o.ReadyPollWindow = 20s;
  o.ProbeTimeout = 2s;
  // Holds a reference, so the clock must outlive the Health object. The tests declare the clock
  // first, which destroys it last.
  o.Now = [&clock] { return clock.Now(); };
  return o;
}

TEST(Health, AliveWithoutWatchedThreads) {
  ManualClock clock;
  Health h(Manual(clock));
  EXPECT_TRUE(h.Alive().ok);
  clock.Advance(24h);
  EXPECT_TRUE(h.Alive().ok);
}

// What a thread last reported, how much time passes after it, and whether
// the process still counts as alive.
TEST(Health, EachKindOfReportKeepsAThreadAliveForItsOwnTime) {
  enum class Report { Registered, Beat, Busy60s, BusyNegative, Idle, Leave };
  struct Case {
    const char* name;
    Report report;
    std::chrono::milliseconds after;
    bool alive;
    const char* reason;  // start of the detail line when not alive
  };
  // Limits include their last moment: 30 s of silence is accepted, 30 s and 1 ms is not. A busy
  // thread has its budget plus the grace, so 60 s and 10 s make 70 s pass and 71 s fail. A
  // negative budget counts as zero, which leaves the 10 s of grace.
  const Case cases[] = {
      {"registered, within the stall time", Report::Registered, 30s, true, ""},
      {"registered, silent too long", Report::Registered, 30s + 1ms, false, "poller: no progress for 30.0s"},
      {"beat, within the stall time", Report::Beat, 30s, true, ""},
      {"beat, silent too long", Report::Beat, 31s, false, "poller: no progress for 31.0s"},
      {"busy, past the stall time but within its budget", Report::Busy60s, 65s, true, ""},
      {"busy, within budget plus grace", Report::Busy60s, 70s, true, ""},
      {"busy, beyond budget plus grace", Report::Busy60s, 71s, false,
       "poller: busy for 71.0s, beyond its budget of 60.0s"},
      {"busy with a negative budget: only the grace", Report::BusyNegative, 11s, false,
       "poller: busy for 11.0s, beyond its budget of 0.0s"},
      {"idle, however long", Report::Idle, 240h, true, ""},
      {"left, however long", Report::Leave, 240h, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Health h(Manual(clock));
    auto other = h.Register("handler-1");
    auto beat = h.Register("poller");
    // Puts 5 s between registration and report, so a report that failed to restart the count would
    // show in the result.
    clock.Advance(5s);
    switch (c.report) {
      // Takes the 5 s back, so that here the silence is counted from registration alone.
      case Report::Registered: clock.Advance(-5s); break;
      case Report::Beat: beat->Beat(); break;
      case Report::Busy60s: beat->Busy(60s); break;
      case Report::BusyNegative: beat->Busy(-5s); break;
      case Report::Idle: beat->Idle(); break;
      case Report::Leave: beat->Leave(); break;
    }
    // An idle thread is not expected to report, so the detail must name the poller and not this
    // one.
    other->Idle();
    clock.Advance(c.after);
    auto st = h.Alive();
    EXPECT_EQ(st.ok, c.alive) << st.detail;
    if (!c.alive) {
      // Searching backwards from position 0 can match only there, so this tests how the detail
      // begins.
      EXPECT_EQ(st.detail.rfind(c.reason, 0), 0u) << st.detail;
      EXPECT_EQ(st.detail.find("handler-1"), std::string::npos) << st.detail;
    }
    // Any new report brings the thread back.
    beat->Beat();
    EXPECT_TRUE(h.Alive().ok);
  }
}

TEST(Health, AFailingPollLoopIsAliveButNotReady) {
  ManualClock clock;
  Health h(Manual(clock));
  auto poller = h.Register("poller");
  // The gateway is away for ten minutes; the poller retries every 2 s.
  for (int i = 0; i < 300; ++i) {
    poller->Busy(20s);
    clock.Advance(2s);
    h.PollFailed("connection refused");
    poller->Beat();
    ASSERT_TRUE(h.Alive().ok) << i;
  }
  auto ready = h.Ready(Context::Background());
  EXPECT_FALSE(ready.ok);
  EXPECT_EQ(ready.detail, "gateway: last poll failed: connection refused\n");
}

TEST(Health, ReadinessFollowsThePollOutcomes) {
  ManualClock clock;
  Health h(Manual(clock));
  auto ctx = Context::Background();
  EXPECT_EQ(h.Ready(ctx).detail, "gateway: no successful poll yet\n");
  h.PollSucceeded();
  EXPECT_TRUE(h.Ready(ctx).ok);
  // Exactly 20 s, the whole window, still counts as ready; one second more does not.
  clock.Advance(20s);
  EXPECT_TRUE(h.Ready(ctx).ok);
  clock.Advance(1s);
  EXPECT_EQ(h.Ready(ctx).detail, "gateway: last successful poll 21.0s ago\n");
  h.PollSucceeded();
  EXPECT_TRUE(h.Ready(ctx).ok);
  // A failure counts at once, even though the last success is still inside the window.
  h.PollFailed("Deadline Exceeded");
  EXPECT_EQ(h.Ready(ctx).detail, "gateway: last poll failed: Deadline Exceeded\n");
  h.PollSucceeded();
  EXPECT_TRUE(h.Ready(ctx).ok);
  // Stopping outweighs the successful poll just before it.
  h.SetStopping();
  auto st = h.Ready(ctx);
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.detail, "stopping\n");
}

TEST(Health, EveryFailingProbeIsNamedAndProbesGetTheirTimeLimit) {
  HealthOptions o;
  // Now is left unset, as the probe below really waits for this limit; 50 ms keeps the test short.
  o.ProbeTimeout = 50ms;
  Health h(o);
  std::atomic<int> calls{0};
  std::atomic<bool> mongo_up{true};
  h.AddProbe("redis", [&](const Context&) {
    ++calls;
    return errors::Error();
  });
  h.AddProbe("mongodb", [&](const Context& ctx) -> errors::Error {
    ++calls;
    if (mongo_up) return {};
    // A dependency that does not answer: the probe waits for its context.
    ctx.WaitFor(std::chrono::hours(1));
    return ctx.Err();
  });
  h.AddProbe("thrower", [&](const Context&) -> errors::Error {
    ++calls;
    // An exception from a probe becomes a failure with its text and does not escape from Ready.
    if (!mongo_up) throw std::runtime_error("boom");
    return {};
  });
  h.PollSucceeded();
  EXPECT_TRUE(h.Ready(Context::Background()).ok);
  EXPECT_EQ(calls, 3);
  mongo_up = false;
  auto st = h.Ready(Context::Background());
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.detail, "mongodb: context deadline exceeded\nthrower: boom\n");
  // Three more calls: a failing probe does not keep the others from running.
  EXPECT_EQ(calls, 6);
  // The caller's own context limits the probes too.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Canceled before the check, so the waiting probe ends with "canceled" and not with the 50 ms
  // deadline.
  cancel();
  st = h.Ready(ctx);
  EXPECT_EQ(st.detail, "mongodb: context canceled\nthrower: boom\n");
}

TEST(Health, ReportsAndChecksRunConcurrently) {
  Health h;
  // Must come before the threads start, or the first readiness check could run before any poll had
  // succeeded.
  h.PollSucceeded();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&h, &stop, t] {
      auto beat = h.Register("handler-" + std::to_string(t));
      while (!stop) {
        beat->Busy(1min);
        beat->Beat();
        beat->Idle();
        h.PollSucceeded();
      }
      // Ends the watch on this thread, so its later silence cannot count as a stall.
      beat->Leave();
    });
  }
  bool all_ok = true;
  // The result is collected and checked after the join. An ASSERT here would return while the
  // threads are still joinable, and destroying them then ends the program.
  for (int i = 0; i < 2000; ++i) all_ok = all_ok && h.Alive().ok && h.Ready(Context::Background()).ok;
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_ok);
  EXPECT_TRUE(h.Alive().ok);
}

}  // namespace

namespace {

TEST(Settings, GiveTheOptions) {
  service::metrics::Settings s;
  EXPECT_EQ(service::metrics::HealthOptionsFrom(s).ReadyPollWindow, std::chrono::seconds(30));
  // The setting is a plain number of seconds; the option is a duration.
  s.ReadyPollWindow = 5;
  EXPECT_EQ(service::metrics::HealthOptionsFrom(s).ReadyPollWindow, std::chrono::seconds(5));
  s.ReadyPollWindow = 0;  // unset: the default
  EXPECT_EQ(service::metrics::HealthOptionsFrom(s).ReadyPollWindow, std::chrono::seconds(30));
  s.ProjectLabels = true;
  auto o = service::metrics::MetricsOptions(s, "v3.0.3", "dingtalk", "w1");
  EXPECT_TRUE(o.ProjectLabels);
  EXPECT_EQ(o.Version, "v3.0.3");
  EXPECT_EQ(o.JobType, "dingtalk");
  EXPECT_EQ(o.WorkerName, "w1");
}

}  // namespace
