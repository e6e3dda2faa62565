// A preview of one DingTalk task: the task configuration resolved exactly as
// a job would resolve it (ReadJob, Templater::Resolve, NotifyTask::Prepare),
// with every script evaluation recorded, and nothing sent. The send goes to a
// Sender that refuses, so a preview can never notify anybody.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/dingtalk/sender.h"
#include "app/notify/notify_task.h"
#include "service/api/record_source.h"
#include "service/api/user_directory.h"
#include "service/cache/settings_source.h"
#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/flow/script.h"
#include "service/flow/templater.h"
#include "service/json/value.h"
#include "service/zeebe/job.h"

namespace app::preview {

// Exit statuses of `dingtalk render`.
inline constexpr int kResolved = 0;      // every template resolved, the recipients found
inline constexpr int kJobWouldFail = 2;  // a placeholder or a look-up failed: the job would fail
inline constexpr int kScriptKept = 3;    // a script failed while running: its text would be sent as it is

// What a preview starts from.
struct Input {
  // The "config" custom header text, or a whole job as JSON: an object with
  // "customHeaders" (an object, or its JSON text) and "variables" (an object,
  // or its JSON text).
  std::string header;
  // The variables (a JSON object text); when set, they replace the job's.
  std::optional<std::string> variables;
  // When set, "#project" of the variables becomes this text.
  std::optional<std::string> project;
};

// The job the input stands for, as the gateway would hand it out. Texts that
// are no JSON are kept for the job reading to fail on, as a job would.
// Error: "--variables: %s" when the variables with "#project" set cannot be
// written again.
service::errors::Result<service::zeebe::ActivatedJob> JobFromInput(const Input& in);

// The preview of one task.
struct Preview {
  std::string project;
  service::json::Value config;    // the configuration as the header held it
  service::json::Value resolved;  // after templating (null when templating failed)
  std::vector<service::flow::ScriptEvaluation> evaluations;
  // What a job would send; empty when a step before the send failed.
  std::optional<notify::Notification> notification;
  // Users asked for by id (users mode) that the platform did not return, and
  // returned users without a DingTalk id.
  std::vector<std::string> users_not_found;
  std::vector<std::string> users_without_dingtalk_id;
  // Remarks of the peers (e.g. the offline user directory's way of answering).
  std::vector<std::string> notes;
  // The error the job would fail with ("变量替换错误: ...", "处理结果错误: ..."),
  // empty when it would not fail.
  std::string error;

  // kResolved, kJobWouldFail or kScriptKept (the rule: kExitStatusRule).
  int ExitStatus() const;
};

// The exit-status rule, as the help text states it.
extern const char* const kExitStatusRule;

// True for outcomes where a text meant as a script was kept unevaluated:
// Failed, TimeLimit, MemoryLimit, TooLarge (not Value, not PlainText).
bool ScriptFellBack(service::flow::ScriptOutcome outcome);

const char* PathName(service::flow::ScriptPath path);
const char* OutcomeName(service::flow::ScriptOutcome outcome);

// A Sender that refuses every send: what a preview hands NotifyTask.
class RefusingSender final : public dingtalk::Sender {
 public:
  service::errors::Result<dingtalk::SendReceipt> SendMarkdown(const service::Context& ctx, const std::string& project,
                                                              const dingtalk::AppCredentials& app,
                                                              const service::json::Value& title,
                                                              const service::json::Value& text,
                                                              const std::string& userid_list) override;
  int Attempts() const { return attempts_; }

 private:
  int attempts_ = 0;
};

// Runs the job route up to the send. The peers are the job's own (online) or
// in-memory ones (offline); `templater` is the calling thread's.
Preview Run(const service::Context& ctx, const service::zeebe::ActivatedJob& job, service::flow::Templater& templater,
            service::api::UserDirectory& users, service::cache::SettingsSource& settings);

// Output forms.
service::json::Value ToJSON(const Preview& p);  // see the README ("preview a notification")
// The document's text written straight from the preview's parts: what
// json::Marshal (or, `indented`, json::MarshalIndent with "" and "  ") writes
// of ToJSON(p), with its errors, without building that value.
service::errors::Result<std::string> JSONText(const Preview& p, bool indented);
std::string ToText(const Preview& p);
// A small self-contained HTML page: title, content rendered from markdown
// (cmark, raw HTML in the content kept as the job would send it), recipients.
std::string ToHTML(const Preview& p);

}  // namespace app::preview
