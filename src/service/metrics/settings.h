// The "Metrics" section of a service configuration and the options it gives.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "service/config/sections.h"
#include "service/metrics/health.h"
#include "service/metrics/metrics.h"

namespace service::metrics {

// The "Metrics" section (service/config/sections.h).
using Settings = config::Metrics;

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
