// The process-wide logger, its records kept, put back to its defaults around
// each test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "support/log_capture.h"

namespace loggertest {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.emplace();
    service::logger::SetLevel(4);
    service::logger::SetFormatter("text");
    service::logger::SetVersion("v3.0.3");
  }
  void TearDown() override {
    capture_.reset();
    service::logger::SetLevel(4);
    service::logger::SetFormatter("text");
    service::logger::SetVersion("");
  }
  std::vector<std::string> Records() { return (*capture_)->Records(); }

  std::optional<testsupport::ScopedLogCapture> capture_;
};

}  // namespace loggertest
