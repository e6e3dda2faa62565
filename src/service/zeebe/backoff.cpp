/*
 * Turns a count of consecutive failures into a wait: the constructor repairs the options, Ceiling
 * computes the capped delay from them, and Delay subtracts a random cut drawn from one
 * mutex-guarded generator.
 */
#include "service/zeebe/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace service::zeebe {

namespace {

// A uniform draw in [0, 1) from the process's generator, seeded once.
double Uniform() {
  // mu guards gen (draws come from every worker thread).
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Backoff::Backoff(BackoffOptions options) : options_(options) {
  if (options_.initial.count() < 1) options_.initial = std::chrono::milliseconds(1);
  // Negated so that a NaN factor also becomes 1.
  if (!(options_.factor >= 1)) options_.factor = 1;
  // Runs after initial is corrected, so max never ends up below it.
  if (options_.max < options_.initial) options_.max = options_.initial;
  options_.jitter = std::clamp(options_.jitter, 0.0, 1.0);
  if (options_.jitter != options_.jitter) options_.jitter = 0;  // NaN
}

std::chrono::milliseconds Backoff::Ceiling(int attempt) const {
  if (attempt < 1) return std::chrono::milliseconds(0);
  double d = static_cast<double>(options_.initial.count());
  const double max = static_cast<double>(options_.max.count());
  // Stops once max is reached, so d cannot run away; with 100, 2 and 2000, attempt 6 reaches 3200
  // and yields 2000.
  for (int i = 1; i < attempt && d < max; ++i) d *= options_.factor;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(d, max)));
}

std::chrono::milliseconds Backoff::Delay(int attempt) const {
  auto c = Ceiling(attempt);
  if (c.count() == 0 || options_.jitter == 0) return c;
  // Ceiling 2000, jitter 0.5 and draw 0.5 cut 500, leaving 1500.
  double cut = options_.jitter * Uniform() * static_cast<double>(c.count());
  return c - std::chrono::milliseconds(static_cast<int64_t>(cut));
}

}  // namespace service::zeebe
