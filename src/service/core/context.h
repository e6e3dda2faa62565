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
#include <thread>
#include <utility>
#include <vector>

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
  struct CancelState;

 public:
  // What OnCancel returns: while it lives, `f` may be called; its destruction
  // unregisters `f` and waits for a call in progress on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::vector<std::pair<std::shared_ptr<CancelState>, uint64_t>> entries_;
  };
  // Calls `f` once when the context is cancelled through a cancel function
  // along its chain (a deadline passing does not count), on the cancelling
  // thread; at once on this thread when it already is. No thread waits for
  // it, unlike WaitFor: a call in flight can be aborted at no cost while it runs.
  [[nodiscard]] Registration OnCancel(std::function<void()> f) const;

 private:
  struct CancelState {
    // mu guards callbacks, nextId and firing; cv wakes WaitFor and a
    // Registration waiting for callbacks to finish.
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> cancelled{false};
    std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> callbacks;
    uint64_t nextId = 0;
    bool firing = false;     // the cancelling thread runs the callbacks (outside mu)
    std::thread::id firer;   // that thread, while firing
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
