// Test helpers: an output that keeps the records, and the process-wide logger
// put back to its defaults around each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/logger/logger.h"
#include "service/logger/output.h"

namespace loggertest {

// Keeps the records in writing order. One mutex covers writing and reading, so threads may log
// while the test looks.
class CaptureOutput final : public service::logger::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  // Returns a copy taken under the lock, so the caller can walk through it while records still
  // arrive.
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new capture per test starts without records. The fixture keeps its own share, so Records()
    // reads the same object the logger was given.
    out_ = std::make_shared<CaptureOutput>();
    service::logger::SetOutput(out_);
    service::logger::SetLevel(4);
    service::logger::SetFormatter("text");
    service::logger::SetVersion("v3.0.3");
  }
  void TearDown() override {
    service::logger::SetOutput(service::logger::NewFdOutput(2));
    service::logger::SetLevel(4);
    service::logger::SetFormatter("text");
    service::logger::SetVersion("");
  }
  std::vector<std::string> Records() { return out_->Records(); }

  std::shared_ptr<CaptureOutput> out_;
};

}  // namespace loggertest
