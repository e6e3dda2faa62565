/*
 * Turns preview input into a job and takes that job through the steps of a real one, stopping
 * before the send. JobFromInput builds the job. Run then reads it, resolves the templates and
 * prepares the notification, and each step needs the result of the one before. The Preview is
 * filled along the way, so after a failure it keeps what the earlier steps stored, plus the error
 * text. ExitStatus derives its number from that error and the recorded script outcomes.
 */
#include "app/preview/preview.h"

#include <set>
#include <string_view>
#include <utility>

#include "app/job/job_input.h"
#include "service/json/json.h"

namespace app::preview {

namespace errors = service::errors;
namespace flow = service::flow;
namespace json = service::json;
using service::Context;

// The numbers 0, 2 and 3 must stay in step with kResolved, kJobWouldFail and kScriptKept.
// ExitStatus has no path that returns 1.
const char* const kExitStatusRule =
    "退出码 / exit status:\n"
    "  0  everything resolved: every placeholder and look-up found its value (texts that are plain words,\n"
    "     i.e. do not parse as JavaScript or are one name that names nothing, are ordinary text that every\n"
    "     job keeps; users the platform does not know or that have no DingTalk id are listed, and skipped\n"
    "     as a job skips them);\n"
    "  2  the job would fail: the job could not be read, a placeholder or a platform look-up failed, or\n"
    "     the project's settings or the user query failed;\n"
    "  3  the job would send a script unevaluated: a text parsed as JavaScript and then failed while\n"
    "     running (it threw, e.g. a TypeError, or hit the time or memory limit, or its value was too\n"
    "     large), so the text after substitution is kept. 2 wins over 3.\n"
    "  1  the command itself failed (bad options, unreadable files, stores not reachable).";

bool ScriptFellBack(flow::ScriptOutcome outcome) {
  switch (outcome) {
    case flow::ScriptOutcome::Failed:
    case flow::ScriptOutcome::TimeLimit:
    case flow::ScriptOutcome::MemoryLimit:
    case flow::ScriptOutcome::TooLarge:
      return true;
    case flow::ScriptOutcome::Value:
    case flow::ScriptOutcome::PlainText:
      return false;
  }
  // Reached only by a value outside the listed outcomes; it counts as not fallen back, so it
  // cannot cause kScriptKept.
  return false;
}

const char* PathName(flow::ScriptPath path) {
  switch (path) {
    case flow::ScriptPath::None: return "none";
    case flow::ScriptPath::LongLived: return "long-lived";
    case flow::ScriptPath::Fresh: return "fresh";
    case flow::ScriptPath::Naive: return "naive";
  }
  return "unknown";
}

const char* OutcomeName(flow::ScriptOutcome outcome) {
  switch (outcome) {
    case flow::ScriptOutcome::Value: return "value";
    case flow::ScriptOutcome::PlainText: return "plain-text";
    case flow::ScriptOutcome::Failed: return "failed";
    case flow::ScriptOutcome::TimeLimit: return "time-limit";
    case flow::ScriptOutcome::MemoryLimit: return "memory-limit";
    case flow::ScriptOutcome::TooLarge: return "too-large";
  }
  return "unknown";
}

// The error is tested first, which makes 2 win over 3: an error together with a TimeLimit
// evaluation gives 2, the same evaluation without an error gives 3. The lists of users not found
// or without an id have no influence.
int Preview::ExitStatus() const {
  if (!error.empty()) return kJobWouldFail;
  for (const auto& e : evaluations) {
    if (ScriptFellBack(e.outcome)) return kScriptKept;
  }
  return kResolved;
}

errors::Result<dingtalk::SendReceipt> RefusingSender::SendMarkdown(const Context&, const std::string&,
                                                                   const dingtalk::AppCredentials&,
                                                                   const json::Value&, const json::Value&,
                                                                   const std::string&) {
  // Counted before the refusal, so Attempts() also covers sends that got the error back.
  ++attempts_;
  return {{}, errors::Plain("a preview sends nothing")};
}

namespace {

// A string gives its bare characters and anything else its JSON, so an object and a string holding
// that object's JSON can both serve as input. A value that cannot be written gives an empty text.
std::string TextOf(const json::Value& v) {
  if (v.IsString()) return v.AsString();
  auto r = json::Marshal(v);
  return r.err ? std::string() : r.value;
}

// Collects the evaluations of one preview.
class Recorder final : public flow::ScriptObserver {
 public:
  // Holds a reference, so the vector must outlive the recorder.
  explicit Recorder(std::vector<flow::ScriptEvaluation>& out) : out_(out) {}
  void OnEvaluation(const flow::ScriptEvaluation& evaluation) override { out_.push_back(evaluation); }

 private:
  std::vector<flow::ScriptEvaluation>& out_;
};

// False when the text cannot hold a member named "customHeaders": the name
// is not in it, nor a "\u" escape that could spell it. Such a text (the
// "config" header, the usual input) is then not parsed here as well as by
// ReadJob.
bool MayNameCustomHeaders(std::string_view text) {
  // A hit only means "maybe": the name may sit inside some value, and the full parse in
  // JobFromInput decides.
  return text.find("customHeaders") != std::string_view::npos || text.find("\\u") != std::string_view::npos;
}

}  // namespace

errors::Result<service::zeebe::ActivatedJob> JobFromInput(const Input& in) {
  service::zeebe::ActivatedJob job;
  // Key, retries and type keep these values even when a whole job is given; only the process id,
  // variables and headers are taken from it.
  job.key = 1;
  job.retries = 1;
  job.type = "dingtalk";
  job.bpmnProcessId = "render";
  job.variables = "{}";

  json::Value doc;
  // Unmarshal returns an error, so "!" means the text parsed. The order matters: Find is asked
  // only once doc is known to be an object.
  const bool whole_job = MayNameCustomHeaders(in.header) && !json::Unmarshal(in.header, doc) && doc.IsObject() &&
                         doc.Find("customHeaders");
  if (whole_job) {
    job.customHeaders = TextOf(*doc.Find("customHeaders"));
    if (const auto* v = doc.Find("variables")) job.variables = TextOf(*v);
    if (const auto* v = doc.Find("bpmnProcessId"); v && v->IsString()) job.bpmnProcessId = v->AsString();
  } else {
    // The header text is the "config" header itself, kept byte for byte: the
    // headers object {"config": <text>} as the encoder writes it (a text
    // always encodes).
    job.customHeaders.reserve(in.header.size() + 16);
    // A header text of abc becomes {"config":"abc"}. The fixed parts take 13 characters, within
    // the 16 reserved.
    job.customHeaders = "{\"config\":";
    json::AppendQuoted(job.customHeaders, in.header);
    job.customHeaders += '}';
  }
  // Comes after both branches, so given variables win over those of a whole job, even when they
  // are an empty text.
  if (in.variables) job.variables = *in.variables;

  // Variables that are no object fail the job whatever its project: they
  // are left as they are, for the job reading to report as it would.
  json::Value vars;
  if (in.project && !json::Unmarshal(job.variables, vars) && vars.IsObject()) {
    // Set after the replacement above, so the project option also wins over a "#project" in the
    // given variables.
    vars.AsObject().Set("#project", json::Value(*in.project));
    auto text = json::Marshal(vars);
    if (text.err) return {{}, errors::Errorf("--variables: {}", text.err.Text())};
    job.variables = std::move(text.value);
  }
  return {std::move(job), {}};
}

Preview Run(const Context& ctx, const service::zeebe::ActivatedJob& job, flow::Templater& templater,
            service::api::UserDirectory& users, service::cache::SettingsSource& settings) {
  Preview p;
  auto input = job::ReadJob(ctx, job);
  if (input.err) {
    p.error = input.err.Text();
    return p;
  }
  p.project = std::move(input.value.project);
  // Copied, not moved, because Resolve below still reads the configuration from input.
  p.config = input.value.config;

  // The same steps and error texts as job::Runner::Execute, up to the send.
  Recorder recorder(p.evaluations);
  // The recorder writes straight into p.evaluations, so scripts run before a failure stay in the
  // preview.
  auto resolved = templater.Resolve(ctx, input.value.variables_text, input.value.config, &recorder);
  if (resolved.err) {
    p.error = errors::Errorf("变量替换错误: {}", resolved.err.Text()).Text();
    return p;
  }
  p.resolved = std::move(resolved.value);

  RefusingSender refusing;
  notify::NotifyTask task(users, settings, refusing);
  auto prepared = task.Prepare(ctx, p.project, p.resolved, &p.config);
  if (prepared.err) {
    p.error = errors::Errorf("处理结果错误: {}", prepared.err.Text()).Text();
    return p;
  }
  // A reference into prepared, which must stay intact until the move at the end.
  const notify::Notification& n = prepared.value;

  std::set<std::string> returned;
  for (const auto& user : n.users) {
    const json::Value* id = user.Find("id");
    // An id that is no string is compared by its JSON text, so the number 7 matches a requested
    // "7".
    std::string name = id && id->IsString() ? id->AsString() : TextOf(id ? *id : json::Value());
    returned.insert(name);
    const json::Value* dd = user.Find("dduserid");
    if (dd == nullptr || !dd->IsString() || dd->AsString().empty()) p.users_without_dingtalk_id.push_back(name);
  }
  // A filter names no ids, so there is nothing to compare the returned users with.
  if (!n.filter_mode) {
    for (const auto& u : n.task.Users) {
      if (!returned.count(u.ID)) p.users_not_found.push_back(u.ID);
    }
  }
  p.notification = std::move(prepared.value);
  return p;
}

}  // namespace app::preview
