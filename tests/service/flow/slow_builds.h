// Time limits of tests in builds that run scripts slower: sanitizer builds
// run SpiderMonkey code (and ours) up to ten times slower than a release
// build, on a busy machine slower still.
#pragma once

#include <chrono>

#include "service/flow/script.h"

namespace flowtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr int kSlowdown = 10;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

// A time limit a test relies on firing (a script that never ends), or one
// that must be long enough for the work around it: scaled.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds d) { return d * kSlowdown; }

// Limits for tests that are not about the time limit: a minute, far beyond
// anything a test text takes in any build.
inline service::flow::ScriptLimits Roomy() {
  service::flow::ScriptLimits limits;
  limits.timeout = std::chrono::minutes(1);
  return limits;
}

}  // namespace flowtest
