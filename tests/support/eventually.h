// Waiting for something another thread or process does: a condition checked
// every few milliseconds until it holds or the time is up, so a test waits
// for the event rather than for a guessed time. Header only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// True as soon as `cond` holds; false when it still does not after `timeout`
// (checked once more at the end).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace testsupport
