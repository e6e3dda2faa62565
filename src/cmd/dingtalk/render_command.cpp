// `dingtalk render`: the preview of one task, offline or against the
// configured stores and platform. Nothing is ever sent.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>

#include "app/injector.h"
#include "app/preview/offline.h"
#include "app/preview/preview.h"
#include "cmd/dingtalk/commands.h"
#include "service/cache/settings_source.h"
#include "service/json/json.h"
#include "service/logger/setup.h"

namespace cmd {

namespace errors = service::errors;
namespace json = service::json;
namespace preview = app::preview;

namespace {

// Shown below the options by `dingtalk render --help`, with preview::kExitStatusRule appended in
// AddRenderCommand.
const char* const kRenderHelp =
    "预览任务 / preview a notification: resolves a task configuration exactly as a job would (the same\n"
    "job reading, templating, user filter and recipient look-up) and prints what would be sent. Nothing\n"
    "is sent and no gateway is needed.\n"
    "\n"
    "Examples:\n"
    "  dingtalk render --offline --header task.json --variables vars.json --project p1\n"
    "  dingtalk render --offline --records records.json --header job.json --json\n"
    "  dingtalk render --conf ./dingtalk.yaml --header task.json --variables vars.json --html > preview.html\n"
    "  echo '{\"title\":\"${device}\"}' | dingtalk render --offline --header - --variables vars.json\n"
    "\n"
    "--header holds the \"config\" custom header text, or a whole job: {\"customHeaders\": {...} or text,\n"
    "\"variables\": {...} or text}. --records (offline) holds {\"records\": {\"node/n1\": {...}}, \"systemVariables\":\n"
    "[...], \"users\": [{\"id\",\"dduserid\"}], \"settings\": {\"dingtalk\": {...}}}; offline, a filter query is not\n"
    "applied: every user of the file is taken as found.\n"
    "\n"
    "--json writes one document: exitStatus, error (the job's failure text, \"\" when none), project, title,\n"
    "content, mode (\"users\"/\"filter\"), userQuery (the platform query), recipients [{id, name, dduserid,\n"
    "missingDingtalkId}], dingtalkIds, usersNotFound, usersWithoutDingtalkId, app {agentid, appKey},\n"
    "evaluations [{text, path, outcome, keptAsText, value, error, elapsedUs}], notes, config, resolved.\n"
    "\n";

// The whole text of a file, or of standard input for "-". A read that fails
// is an error, not a short text: a directory opens, and then reads as nothing.
errors::Result<std::string> ReadInput(const std::string& name) {
  // An empty name is not special here: callers test for an omitted option before they call.
  const bool standard_input = name == "-";
  std::FILE* f = standard_input ? stdin : std::fopen(name.c_str(), "rb");
  if (!f) return {{}, errors::Errorf("cannot read {}: {}", name, std::strerror(errno))};
  std::string text;
  // Read in blocks until fread returns 0, which means either the end or an error; ferror tells the
  // two apart afterwards.
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may set errno itself. The value is used only when the read failed.
  const int e = errno;
  if (!standard_input) std::fclose(f);
  if (failed) {
    return {{}, errors::Errorf("cannot read {}: {}", standard_input ? "standard input" : name, std::strerror(e))};
  }
  // A UTF-8 byte order mark, which some editors write first, marks the
  // file's encoding and is no part of the text the file holds.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return {std::move(text), {}};
}

// Returns the exit status, so that callers can write `return Fail(...)`. The text goes to standard
// error and standard output stays free for the preview.
int Fail(const std::string& text) {
  std::cerr << "render: " << text << std::endl;
  return 1;
}

}  // namespace

// The options write into `o` during parsing, through references and the --project callback, so `o`
// must outlive the parser's run.
CLI::App* AddRenderCommand(CLI::App& cli, RenderOptions& o) {
  auto* c = cli.add_subcommand("render", "预览任务: resolve a task configuration as a job would and print what would be sent");
  c->footer(std::string(kRenderHelp) + preview::kExitStatusRule);
  c->add_option("--header", o.header, "the \"config\" header text or a whole job as JSON (FILE, or - for stdin)")
      ->required();
  c->add_option("--variables", o.variables, "the process variables, a JSON object (FILE or -)");
  // A callback rather than a bound string, so that `--project ""` sets the optional to an empty
  // text while leaving the option out keeps it unset.
  c->add_option_function<std::string>(
      "--project", [&o](const std::string& id) { o.project = id; }, "the project id (sets \"#project\")");
  c->add_option("-c,--conf", o.conf, "configuration file: stores, platform, script limits, logging");
  c->add_flag("--offline", o.offline, "no platform, no stores: records, users and settings from --records");
  c->add_option("--records", o.records, "offline records, users and settings (FILE)");
  auto* html = c->add_flag("--html", o.html, "write a self-contained HTML page");
  // CLI11 applies the exclusion both ways: giving --html and --json together is a parse error in
  // either order.
  c->add_flag("--json", o.json, "write one JSON document")->excludes(html);
  return c;
}

// Option conflicts are checked first, then the inputs are read, then the configuration, and only
// then are stores opened. A mistake in the command line or the job is thus reported without any
// connection.
int RunRender(const RenderOptions& o) {
  // Standard input is one text: the first option to read it would take it all.
  const std::pair<const char*, const std::string*> inputs[] = {
      {"--header", &o.header}, {"--variables", &o.variables}, {"--records", &o.records}};
  const char* reads_stdin = nullptr;
  // With `--header - --variables -` the first round remembers "--header" and the second fails,
  // naming both options.
  for (const auto& [option, name] : inputs) {
    if (*name != "-") continue;
    if (reads_stdin) return Fail(std::string(reads_stdin) + " and " + option + " cannot both read standard input");
    reads_stdin = option;
  }
  // --conf together with --offline is allowed: the file then supplies the script limits and
  // logging, and no store is opened.
  if (!o.offline && o.conf.empty()) return Fail("either --conf (stores and platform) or --offline is needed");
  if (!o.offline && !o.records.empty()) return Fail("--records needs --offline");

  preview::Input in;
  auto header = ReadInput(o.header);
  if (header.err) return Fail("--header: " + header.err.Text());
  in.header = std::move(header.value);
  // Without --variables the input keeps its default here, and JobFromInput decides what the job
  // runs with.
  if (!o.variables.empty()) {
    auto vars = ReadInput(o.variables);
    if (vars.err) return Fail("--variables: " + vars.err.Text());
    in.variables = std::move(vars.value);
  }
  in.project = o.project;
  auto job = preview::JobFromInput(in);
  if (job.err) return Fail(job.err.Text());

  // The configuration as the service reads it; the log goes to standard
  // error, so standard output holds the preview alone.
  app::config::Config cfg;
  // The path can be empty only offline, and `cfg` then keeps its built-in defaults.
  if (!o.conf.empty()) {
    if (auto err = app::config::Load({o.conf}, cfg)) {
      // The service looks only in the directory a path names, and a bare
      // file name names none: say how to name the file that is right here.
      std::error_code ec;
      // The overload with an error code does not throw; a path that cannot be examined counts as
      // no regular file. For "dingtalk.yaml" in the current directory the message suggests
      // "./dingtalk.yaml".
      if (o.conf.find('/') == std::string::npos && std::filesystem::is_regular_file(o.conf, ec)) {
        return Fail(err.Text() + " (a path without a directory is not searched: name it ./" + o.conf + ")");
      }
      return Fail(err.Text());
    }
    service::config::Log log = cfg.Log;
    if (log.Output != "file") log.Output = "stderr";
    // A logger that cannot be set up ends the command, while the doctor command goes on without
    // it.
    if (auto r = service::logger::NewLogger(log); r.err) return Fail(r.err.Text());
  }

  // Either `offline` is set, or `platform` and `settings` are. The code below tests `offline`
  // alone to choose, so each branch must fill its own side or return.
  std::unique_ptr<preview::OfflinePeers> offline;
  std::shared_ptr<service::api::Client> platform;
  std::shared_ptr<service::cache::SettingsCache> settings;
  std::function<void()> mongo_cleanup, redis_cleanup;
  if (o.offline) {
    // Without --records the peers are default-constructed, and templates resolve against no
    // records from a file.
    if (o.records.empty()) {
      offline = std::make_unique<preview::OfflinePeers>();
    } else {
      auto text = ReadInput(o.records);
      if (text.err) return Fail("--records: " + text.err.Text());
      auto parsed = preview::OfflinePeers::Parse(text.value);
      if (parsed.err) return Fail(parsed.err.Text());
      offline = std::move(parsed.value);
    }
  } else {
    // The service's own constructors, minus the engine client.
    app::Constructors ctors;
    auto mongo = ctors.InitMongoDB(cfg.Mongo);
    if (mongo.err) {
      // A constructor that failed may still hand back a cleanup for what it had already opened.
      if (mongo.cleanup) mongo.cleanup();
      return Fail(mongo.err.Text());
    }
    mongo_cleanup = mongo.cleanup;
    // Opened after MongoDB, so a failure here must also undo the MongoDB connection.
    auto redis = ctors.InitRedisDB(cfg.Redis);
    if (redis.err) {
      if (redis.cleanup) redis.cleanup();
      mongo_cleanup();
      return Fail(redis.err.Text());
    }
    redis_cleanup = redis.cleanup;
    platform = ctors.InitAPIClient(redis.client, cfg.API);
    settings = std::make_shared<service::cache::SettingsCache>(redis.client, mongo.client);
  }

  preview::Preview p;
  {
    // The casts give both arms of the conditional one base type, so it yields a reference to the
    // existing object. The offline peers play all three roles; online, the platform client serves
    // records and users, and the settings cache the third.
    service::api::RecordSource& records = offline ? static_cast<service::api::RecordSource&>(*offline) : *platform;
    service::api::UserDirectory& users = offline ? static_cast<service::api::UserDirectory&>(*offline) : *platform;
    service::cache::SettingsSource& source =
        offline ? static_cast<service::cache::SettingsSource&>(*offline) : *settings;
    // The templater holds on to the record source, so this block ends its life before `platform`
    // is reset below.
    service::flow::Templater templater(records, app::ScriptLimitsFrom(cfg.Script));
    // The time limit is the default budget of a job runner, the same type a job's options come
    // from, so a preview is cut off after that default.
    auto ctx = service::Context::Background().WithTimeout(app::job::RunnerOptions{}.budget);
    p = preview::Run(ctx, job.value, templater, users, source);
  }
  // Replaces the notes of the preview; it has to follow Run, during which the peers are asked.
  if (offline) p.notes = offline->Notes();

  if (o.json) {
    auto text = preview::JSONText(p, true);
    if (text.err) return Fail(text.err.Text());
    std::cout << text.value << "\n";
  } else if (o.html) {
    std::cout << preview::ToHTML(p);
  } else {
    std::cout << preview::ToText(p);
  }
  // Output is written out before the teardown, so a slow cleanup does not delay it.
  std::cout.flush();

  // The objects that use the Redis and MongoDB clients are released before the connections are
  // closed, in the reverse order of opening. Offline the pointers and cleanups are empty, hence
  // the tests.
  platform.reset();
  settings.reset();
  if (redis_cleanup) redis_cleanup();
  if (mongo_cleanup) mongo_cleanup();
  // The status comes from the preview itself, so a task that was printed can still exit with a
  // failure.
  return p.ExitStatus();
}

}  // namespace cmd
