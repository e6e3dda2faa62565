// Context: cancellation, a deadline and key/value items carried through every
// operation that may wait. Cheap to copy; children see their parents' state.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "service/errors/error.h"

namespace service {

using Clock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// The errors a context reports once it is done.
const errors::Error& Canceled();          // "context canceled"
const errors::Error& DeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that is never cancelled and has no deadline or items.
  static Context Background();

  // Child contexts. The parent's cancellation and earlier deadline still apply.
  Context WithDeadline(SteadyClock::time_point deadline) const;
  Context WithTimeout(std::chrono::milliseconds timeout) const;
  Context WithValue(const void* key, std::any value) const;
  // The returned function cancels the child (and only the child and its descendants).
  std::pair<Context, std::function<void()>> WithCancel() const;

  // The earliest deadline along the chain, if any.
  std::optional<SteadyClock::time_point> Deadline() const;
  // Time left until the deadline (zero when passed); nullopt without a deadline.
  std::optional<std::chrono::milliseconds> Remaining() const;
  // No error while the context is live; Canceled() or DeadlineExceeded() once done.
  errors::Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(std::chrono::milliseconds d) const;

  // The nearest item stored under `key`, or nullptr.
  const std::any* Value(const void* key) const;

 private:
  struct CancelState {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
  };
  struct Node {
    std::shared_ptr<const Node> parent;
    std::optional<SteadyClock::time_point> deadline;
    std::shared_ptr<CancelState> cancel;
    const void* key = nullptr;
    std::any value;
  };
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace service
