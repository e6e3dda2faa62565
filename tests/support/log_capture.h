// Keeps the log records written while it lives: installed as the logger's
// output on construction, standard error put back on destruction.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "service/logger/logger.h"
#include "service/logger/output.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<Output>()) { service::logger::SetOutput(out_); }
  ~LogCapture() { service::logger::SetOutput(service::logger::NewFdOutput(2)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return out_->Text(); }
  void Clear() { out_->Clear(); }

 private:
  class Output final : public service::logger::Output {
   public:
    void Write(std::string_view record) override {
      std::lock_guard lock(mu_);
      text_.append(record);
    }
    std::string Text() {
      std::lock_guard lock(mu_);
      return text_;
    }
    void Clear() {
      std::lock_guard lock(mu_);
      text_.clear();
    }

   private:
    std::mutex mu_;  // guards text_: records come from any thread
    std::string text_;
  };
  std::shared_ptr<Output> out_;
};

}  // namespace testsupport
