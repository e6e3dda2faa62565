// Back-off between attempts: exponential growth from `initial` by `factor`
// per attempt up to `max`, with part of each delay drawn at random so that
// many workers failing at the same moment do not retry in lockstep.
//
// One type serves both uses: the wait before the next poll after failed
// polls, and the retry back-off a job handler sends with FailJob (the time
// before the engine hands the job out again).
#pragma once

#include <chrono>

namespace service::zeebe {

struct BackoffOptions {
  std::chrono::milliseconds initial{100};
  double factor = 2;
  std::chrono::milliseconds max{2000};
  // The share of each delay that is drawn at random: the delay lies in
  // [ceiling * (1 - jitter), ceiling]. 0: none; 0.5: "equal jitter"; 1: "full jitter".
  double jitter = 0.5;
};

// The job retry back-off: 10 s, 30 s, 90 s, 270 s, then 300 s (before
// jitter, which takes up to a fifth off). A job with the usual three retries
// fails at most twice before its last try; those two waits span at least
// 8 s + 24 s = 32 s, so a Redis, platform or DingTalk outage of up to 30 s
// ends before the job's last try instead of raising an incident during it.
inline constexpr BackoffOptions kDefaultRetryBackOff{std::chrono::milliseconds(10000), 3,
                                                     std::chrono::milliseconds(300000), 0.2};

class Backoff {
 public:
  Backoff() = default;
  explicit Backoff(BackoffOptions options);

  // The delay without jitter after `attempt` failures in a row:
  // min(max, initial * factor^(attempt - 1)); 0 for attempt < 1.
  std::chrono::milliseconds Ceiling(int attempt) const;
  // The delay to wait after `attempt` failures in a row: the ceiling less a
  // random part of up to `jitter` of it. Random draws are seeded once per
  // process. Safe for concurrent use.
  std::chrono::milliseconds Delay(int attempt) const;

  const BackoffOptions& Options() const { return options_; }

 private:
  BackoffOptions options_;
};

}  // namespace service::zeebe
