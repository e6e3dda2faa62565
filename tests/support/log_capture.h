// The log records written while a test runs. LogCapture is a logger output
// that keeps them; ScopedLogCapture installs a fresh one as the process-wide
// output for its lifetime and puts standard error back afterwards.
//
// Header only: the test program links svc_logger itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/logger/output.h"

namespace testsupport {

class LogCapture final : public service::logger::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  // The records so far, one per write, in order.
  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records so far, one after the other.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& r : records_) text += r;
    return text;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards records_ (the logger writes from any thread)
  std::vector<std::string> records_;
};

// How often `what` stands in `text` (occurrences that do not overlap): how
// many records of a captured log say something.
inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

class ScopedLogCapture {
 public:
  ScopedLogCapture() { service::logger::SetOutput(capture_); }
  ~ScopedLogCapture() { service::logger::SetOutput(service::logger::NewFdOutput(2)); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  LogCapture& operator*() const { return *capture_; }
  LogCapture* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
};

}  // namespace testsupport
