// Records the engine commands a job handler sends about its job.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/zeebe/client.h"

namespace jobtest {

namespace errors = service::errors;
using service::Context;

struct Command {
  std::string kind;  // "complete" or "fail"
  int64_t key = 0;
  std::string variables;
  int32_t retries = 0;
  std::string message;
  std::chrono::milliseconds backoff{0};
  bool ctxLive = false;  // the command's context was not done when sent
  std::optional<std::chrono::milliseconds> remaining;
};

// Records every command; answers with the configured errors.
class FakeJobClient : public service::zeebe::JobClient {
 public:
  errors::Error completeErr;
  errors::Error failErr;

  errors::Error CompleteJob(const Context& ctx, int64_t key, const std::string& variables) override {
    return Record({"complete", key, variables, 0, "", {}, !ctx.Err(), ctx.Remaining()}, ctx, completeErr);
  }
  errors::Error FailJob(const Context& ctx, int64_t key, int32_t retries, const std::string& message,
                        std::chrono::milliseconds backoff) override {
    return Record({"fail", key, "", retries, message, backoff, !ctx.Err(), ctx.Remaining()}, ctx, failErr);
  }
  std::vector<Command> Commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }

 private:
  errors::Error Record(Command c, const Context& ctx, const errors::Error& answer) {
    std::lock_guard lk(mu_);
    commands_.push_back(std::move(c));
    if (ctx.Err()) return ctx.Err();
    return answer;
  }
  std::mutex mu_;  // guards commands_
  std::vector<Command> commands_;
};

}  // namespace jobtest
