// Test doubles for the engine's job commands and a log capture.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/core/context.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/zeebe/client.h"

namespace zeebetest {

struct Command {
  std::string kind;  // "complete" or "fail"
  int64_t key = 0;
  std::string variables;
  int32_t retries = 0;
  std::string message;
  bool ctxLive = false;  // the command's context was not done when sent
  std::optional<std::chrono::milliseconds> remaining;
  std::chrono::milliseconds retryBackOff{0};
};

// Records every command; answers with the configured errors.
class FakeJobClient : public service::zeebe::JobClient {
 public:
  service::errors::Error completeErr;
  service::errors::Error failErr;

  service::errors::Error CompleteJob(const service::Context& ctx, int64_t key, const std::string& variables) override {
    Command c{"complete", key, variables, 0, "", !ctx.Err(), ctx.Remaining()};
    std::lock_guard lk(mu_);
    commands_.push_back(c);
    if (ctx.Err()) return ctx.Err();
    return completeErr;
  }
  service::errors::Error FailJob(const service::Context& ctx, int64_t key, int32_t retries, const std::string& message,
                                 std::chrono::milliseconds retryBackOff) override {
    Command c{"fail", key, "", retries, message, !ctx.Err(), ctx.Remaining(), retryBackOff};
    std::lock_guard lk(mu_);
    commands_.push_back(c);
    if (ctx.Err()) return ctx.Err();
    return failErr;
  }
  std::vector<Command> Commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }

 private:
  std::mutex mu_;
  std::vector<Command> commands_;
};

// Collects log records (installed for the lifetime of the object).
class LogCapture : public service::logger::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    text_ += record;
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace zeebetest
