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
// One request per connection. Connections are read and written on a few
// threads, each within a time limit for the whole request and a cap on its
// size, so a client that sends slowly, sends nothing or sends without end
// holds only its own connection for a bounded time and never a scrape or a
// stop. The answers themselves are computed one at a time (serve_mu_): the
// endpoints are for a scraper and a supervisor, and each is cheap (readiness
// probes are bounded by HealthOptions::ProbeTimeout).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

struct ListenerOptions {
  // Time a client has to send its whole request once a serving thread took
  // up its connection; a client still sending then is cut off.
  std::chrono::milliseconds RequestTime{2000};
  // Time the whole answer may take to be written.
  std::chrono::milliseconds WriteTime{5000};
  // Most bytes read of one request, head and body; a longer one is cut off.
  size_t MaxRequestBytes = 64 * 1024;
  // Connections read and written at once.
  int Threads = 4;
};

class Listener {
 public:
  // Binds `addr` (port 0: any free port) and starts serving. `metrics` and
  // `health` must outlive the listener.
  static errors::Result<std::unique_ptr<Listener>> Start(const std::string& addr, const Metrics& metrics,
                                                         const Health& health, ListenerOptions options = {});
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Closes the port, ends readiness probes and the reading or writing of
  // connections in progress and waits for the serving threads. Idempotent.
  void Stop();
  // The bound port (the chosen one when started with port 0).
  int Port() const { return port_; }

 private:
  Listener(const Metrics& metrics, const Health& health, const ListenerOptions& options);

  const Metrics& metrics_;
  const Health& health_;
  // An eventfd, readable once Stop() began: connections being read or
  // written wait on it beside their socket and give up.
  int stop_fd_ = -1;
  std::unique_ptr<httplib::Server> server_;
  // serve_mu_ is held while an answer is computed, so answers are computed
  // one at a time whichever thread read the request.
  std::mutex serve_mu_;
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
