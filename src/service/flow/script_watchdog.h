// The time limit of a script engine: a thread that stops an evaluation
// running past its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct JSContext;

namespace service::flow {

// Stops an evaluation that runs past its deadline by requesting the
// interrupt callback, which then ends the script; while an evaluation runs it
// also requests the callback every tick so that the engine checks its memory
// use. One thread per engine. Arming and disarming only store the deadline
// (no wake-up per evaluation); the thread ticks while evaluations come and
// sleeps on `cv_` after a second without one. Once an evaluation ran out of
// time the callback is requested on every tick until it is disarmed: one
// request may be taken by script code that swallows the stop (the template
// check), not by the template.
class Watchdog {
 public:
  explicit Watchdog(JSContext* cx);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the limit of a new evaluation.
  void Arm(std::chrono::milliseconds timeout);
  // Ends it; Fired() keeps its answer until the next Arm.
  void Disarm();
  // Whether the armed (or last) evaluation ran out of time.
  bool Fired() const { return fired_epoch_.load() == epoch_.load(); }

 private:
  static int64_t Now();
  void Run();

  static constexpr std::chrono::milliseconds kTick{10};
  static constexpr std::chrono::nanoseconds kIdleAfter{std::chrono::seconds(1)};

  JSContext* cx_;
  std::mutex mu_;  // guards quit_ and the waits on cv_
  std::condition_variable cv_;
  bool quit_ = false;
  // Atomics, read by the engine's thread and this one without mu_.
  std::atomic<bool> idle_{false};
  std::atomic<int64_t> deadline_{0};      // steady-clock nanoseconds; 0 = disarmed
  std::atomic<int64_t> last_used_{0};
  std::atomic<uint64_t> epoch_{1};        // the armed (or last) evaluation
  std::atomic<uint64_t> fired_epoch_{0};  // the last one that ran out of time
  std::thread thread_;
};

}  // namespace service::flow
