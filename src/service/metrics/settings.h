// The "Metrics" section of a service configuration and the options it gives.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "service/metrics/health.h"
#include "service/metrics/metrics.h"

namespace service::metrics {

struct Settings {
  // host:port of the listener serving /metrics, /healthz and /readyz
  // (":9464" for every IPv4 address); empty: no listener.
  std::string Addr;
  // Constant labels type=<job type> and worker=<worker name> on every series.
  bool ProjectLabels = false;
  // Seconds since the last successful poll within which the worker is ready.
  int ReadyPollWindow = 30;

  template <class V>
  void Fields(V& v) {
    v("Addr", Addr);
    v("ProjectLabels", ProjectLabels);
    v("ReadyPollWindow", ReadyPollWindow);
  }
};

inline Options MetricsOptions(const Settings& s, std::string version, std::string job_type, std::string worker_name) {
  Options o;
  o.Version = std::move(version);
  o.ProjectLabels = s.ProjectLabels;
  o.JobType = std::move(job_type);
  o.WorkerName = std::move(worker_name);
  return o;
}

inline HealthOptions HealthOptionsFrom(const Settings& s) {
  HealthOptions o;
  if (s.ReadyPollWindow > 0) o.ReadyPollWindow = std::chrono::seconds(s.ReadyPollWindow);
  return o;
}

}  // namespace service::metrics
