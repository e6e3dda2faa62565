// The operations listener: one HTTP port serving
//   GET /metrics  the Prometheus text exposition of a Metrics object,
//   GET /healthz  200 "ok" while Health::Alive(), else 503 with the reasons,
//   GET /readyz   200 "ready" while Health::Ready(), else 503 with the reasons.
//
// It is built on cpp-httplib rather than prometheus-cpp's pull Exposer: the
// Exposer (civetweb) serves only registries on its own paths, and the health
// endpoints would then need a second port; one small server serves all three
// and the registry is serialised with prometheus-cpp's TextSerializer.
//
// Requests are served one at a time on one thread, one request per connection.
// The endpoints are for a scraper and a supervisor, each request is cheap
// (readiness probes are bounded by HealthOptions::ProbeTimeout), and a single
// serving thread keeps the library's lazily built internals on one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"

namespace httplib {
class Server;
}

namespace service::metrics {

// Splits "host:port", ":port" (host "0.0.0.0") or "[v6-address]:port".
errors::Error SplitHostPort(const std::string& addr, std::string& host, int& port);

class Listener {
 public:
  // Binds `addr` (port 0: any free port) and starts serving. `metrics` and
  // `health` must outlive the listener.
  static errors::Result<std::unique_ptr<Listener>> Start(const std::string& addr, const Metrics& metrics,
                                                         const Health& health);
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Closes the port, ends readiness probes in progress and waits for the
  // serving thread. Idempotent.
  void Stop();
  // The bound port (the chosen one when started with port 0).
  int Port() const { return port_; }

 private:
  Listener(const Metrics& metrics, const Health& health);

  const Metrics& metrics_;
  const Health& health_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  Context ctx_;  // cancelled by Stop(): readiness probes in progress end
  std::function<void()> cancel_;
  std::thread thread_;
  // mu_ guards finished_ (set when the serving loop returned); cv_ signals it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

}  // namespace service::metrics
