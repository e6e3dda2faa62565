// The back-off shared by failed polls and job retries.
#include "service/zeebe/backoff.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using service::zeebe::Backoff;
using service::zeebe::BackoffOptions;
using namespace std::chrono_literals;

TEST(BackoffTest, CeilingGrowsByTheFactorUpToTheCap) {
  const struct {
    BackoffOptions options;
    int attempt;
    std::chrono::milliseconds want;
  } cases[] = {
      {{100ms, 2, 2000ms, 0.5}, 0, 0ms},       {{100ms, 2, 2000ms, 0.5}, -3, 0ms},
      {{100ms, 2, 2000ms, 0.5}, 1, 100ms},     {{100ms, 2, 2000ms, 0.5}, 2, 200ms},
      {{100ms, 2, 2000ms, 0.5}, 5, 1600ms},    {{100ms, 2, 2000ms, 0.5}, 6, 2000ms},
      {{100ms, 2, 2000ms, 0.5}, 1'000'000, 2000ms},
      {{5000ms, 3, 60000ms, 0.5}, 3, 45000ms}, {{5000ms, 3, 60000ms, 0.5}, 4, 60000ms},
      {{0ms, 2, 2000ms, 0}, 1, 1ms},                // at least 1 ms
      {{8000ms, 2, 2000ms, 0}, 5, 8000ms},          // a cap below the start is raised to it
      {{300ms, 0.5, 2000ms, 0}, 4, 300ms},          // a shrinking factor is taken as 1
  };
  for (const auto& c : cases) {
    Backoff b(c.options);
    EXPECT_EQ(b.Ceiling(c.attempt), c.want) << c.options.initial.count() << " ms x" << c.options.factor << ", attempt "
                                            << c.attempt;
    if (c.options.jitter == 0) {
      EXPECT_EQ(b.Delay(c.attempt), c.want);
    }
  }
}

TEST(BackoffTest, JitterTakesUpToItsShareAtRandom) {
  for (double jitter : {0.5, 1.0}) {
    Backoff b({1000ms, 2, 60000ms, jitter});
    std::set<int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      auto d = b.Delay(3);  // ceiling 4 s
      EXPECT_LE(d, 4000ms);
      EXPECT_GE(d.count(), static_cast<int64_t>(4000 * (1 - jitter)));
      seen.insert(d.count());
    }
    EXPECT_GT(seen.size(), 20u) << "delays are drawn, not fixed";
  }
}

TEST(BackoffTest, DefaultRetryBackOffOutlastsAThirtySecondOutage) {
  Backoff b(service::zeebe::kDefaultRetryBackOff);
  auto least = [&](int n) { return b.Ceiling(n).count() * (1 - b.Options().jitter); };
  // A job with the usual three retries waits twice before its last try.
  EXPECT_GT(least(1) + least(2), 30000);
  EXPECT_EQ(b.Ceiling(10), 300000ms);
}

}  // namespace
