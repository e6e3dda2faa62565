#include "service/flow/script_watchdog.h"

#include <js/Interrupt.h>
#include <jsapi.h>

namespace service::flow {

Watchdog::Watchdog(JSContext* cx) : cx_(cx), thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    quit_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void Watchdog::Arm(std::chrono::milliseconds timeout) {
  epoch_.fetch_add(1);
  deadline_.store(Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  if (idle_.load()) {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_one();
  }
}

void Watchdog::Disarm() {
  deadline_.store(0);
  last_used_.store(Now());
}

int64_t Watchdog::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Watchdog::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!quit_) {
    if (deadline_.load() == 0 && Now() - last_used_.load() > kIdleAfter.count()) {
      idle_.store(true);
      cv_.wait(lk, [this] { return quit_ || deadline_.load() != 0; });
      idle_.store(false);
      continue;
    }
    cv_.wait_for(lk, kTick, [this] { return quit_; });
    // Arm moves to the next number before it stores the deadline: a number
    // read with a later evaluation's deadline is an earlier evaluation's,
    // which no longer counts (the next tick sees the right one).
    uint64_t epoch = epoch_.load();
    int64_t deadline = deadline_.load();
    if (quit_ || deadline == 0) continue;
    if (Now() >= deadline) fired_epoch_.store(epoch);
    JS_RequestInterruptCallback(cx_);
  }
}

}  // namespace service::flow
