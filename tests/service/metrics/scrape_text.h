// Reading samples out of a Prometheus text exposition in tests.
#pragma once

#include <optional>
#include <sstream>
#include <string>

namespace testsupport {

// The value of the sample whose name and labels are exactly `series` (as
// written in the exposition, e.g. `x_total{action="completed"}`); nullopt when
// there is no such line.
inline std::optional<double> SampleValue(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// Number of sample lines (lines that are neither empty nor comments).
inline size_t SampleCount(const std::string& exposition) {
  std::istringstream in(exposition);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += !line.empty() && line[0] != '#';
  return n;
}

}  // namespace testsupport
