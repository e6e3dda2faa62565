// The job envelope: turns one activated job into one call of a task handler,
// and the handler's outcome into a completed or failed job.
//
//   custom headers -> "config"; variables -> "#project" (the project id as text);
//   config -> templating (ConvertVariable) -> handler(project, config)
//   -> complete with the variables as they arrived (+ a non-empty result under
//   the job's element id), or fail with the error's text and retries one less.
//
// Variables keep 64-bit integers exact through the round trip. When the job's
// budget is spent (or nearly so) by the time the outcome is known, the
// complete or fail command gets a short budget of its own, so the engine
// always hears of the outcome.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/json/value.h"
#include "service/zeebe/client.h"
#include "service/zeebe/handler.h"
#include "service/zeebe/job.h"

namespace service::api {
class Client;
}

namespace service::zeebe {

// The templating step: resolves the `${...}` templates of `config` from the
// variables (a JSON object text) and the platform, returning the resolved value.
using ConvertVariableFunc = std::function<errors::Result<json::Value>(
    const Context& ctx, const std::shared_ptr<api::Client>& apiClient, const std::string& variables,
    json::Value& config)>;

// Budget of a complete or fail command sent when the job's own budget is
// spent or has less than kCommandMinimum left.
inline constexpr std::chrono::milliseconds kCommandGrace{5000};
inline constexpr std::chrono::milliseconds kCommandMinimum{1000};

// The context for a command about the job's outcome: the job's own, or a
// fresh one of kCommandGrace when that one is (nearly) used up.
Context CommandContext(const Context& jobCtx);

// The project id as text: a text as it is, a number in plain decimal form,
// true/false as words, an object or array as JSON text, null as "".
std::string ProjectText(const json::Value& v);

// The templating step of the service: flow::ConvertVariable with the
// platform API client (which must be set).
errors::Result<json::Value> ConvertVariable(const Context& ctx, const std::shared_ptr<api::Client>& apiClient,
                                            const std::string& variables, json::Value& config);

// Runs the envelope with the service's templating step.
void Flow(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::shared_ptr<api::Client>& apiClient,
          const Handler& handler);
errors::Error flowHandler(const Context& ctx, JobClient& client, const ActivatedJob& job,
                          const std::shared_ptr<api::Client>& apiClient, const Handler& handler);

// Runs the envelope and reports a failure to the log and to the engine.
void Flow(const Context& ctx, JobClient& client, const ActivatedJob& job, const std::shared_ptr<api::Client>& apiClient,
          const Handler& handler, const ConvertVariableFunc& convert);
// The envelope's steps; no error when the job was completed.
errors::Error flowHandler(const Context& ctx, JobClient& client, const ActivatedJob& job,
                          const std::shared_ptr<api::Client>& apiClient, const Handler& handler,
                          const ConvertVariableFunc& convert);

}  // namespace service::zeebe
