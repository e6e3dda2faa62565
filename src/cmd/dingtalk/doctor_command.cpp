// `dingtalk doctor`: checks an installation, one line per check.
#include <iostream>

#include "app/doctor/doctor.h"
#include "cmd/dingtalk/commands.h"
#include "service/logger/setup.h"

namespace cmd {

namespace {

// Footer of `dingtalk doctor --help`. Its last rule, status 0 when no check failed, is what
// RunDoctor computes from Status::Fail alone.
const char* const kDoctorHelp =
    "检查安装 / check an installation: loads the configuration as the service does and checks every peer,\n"
    "one line per check (ok / FAIL / skip, its time, what was found or why it failed):\n"
    "  configuration      loads; names the gateway, Redis, MongoDB and the job type; settings that differ\n"
    "                     from the defaults (secrets masked); keys of the file the service does not read\n"
    "                     (a misspelt key sets nothing; listed, not failed: services may share a file)\n"
    "  gateway            the Topology call answers\n"
    "  redis              PING; a cluster: every one of the 16384 slots is served (CLUSTER SLOTS)\n"
    "  mongodb            ping; with --project: the project's \"setting\" collection is readable\n"
    "  platform token     with --project: the Redis hash \"authToken\" holds an unexpired token for it\n"
    "  platform           the platform answers a user query\n"
    "  dingtalk settings  the project's DingTalk agentid, appKey and appSecret are set\n"
    "  dingtalk token     DingTalk hands out an access token (\"/gettoken\"; nothing is ever sent)\n"
    "Exit status 0 when no check failed, 1 otherwise. Secrets are never printed.\n"
    "\n"
    "Examples:\n"
    "  dingtalk doctor --conf /etc/dingtalk/dingtalk.yaml --project p1\n"
    "  dingtalk doctor -c configs/dingtalk.yaml -t 3\n";

}  // namespace

// The options are bound by reference, so `o` must outlive the parsing; RunDoctor reads it
// afterwards.
CLI::App* AddDoctorCommand(CLI::App& cli, DoctorOptions& o) {
  auto* c = cli.add_subcommand("doctor", "检查安装: check the configuration and every peer of an installation");
  c->footer(kDoctorHelp);
  c->add_option("-c,--conf", o.conf, "配置文件(.json,.yaml,.toml)")->required();
  c->add_option("--project", o.project, "the project whose token, settings and DingTalk application are checked");
  // The default shown in the help is the value `o.timeout` holds now, 10 unless the caller changed
  // it. Values outside 1 to 600 are refused while parsing.
  c->add_option("-t,--timeout", o.timeout, "time limit of each check (seconds)")
      ->capture_default_str()
      ->check(CLI::Range(1, 600));
  return c;
}

// This load of the configuration serves the log set-up only; app::doctor::Run gets the path, not
// `cfg`.
int RunDoctor(const DoctorOptions& o) {
  // Log records as the configuration sets them, but on standard error (or
  // the service's log file): standard output holds the check lines alone. A
  // configuration that does not load is the first check's failure.
  app::config::Config cfg;
  if (!app::config::Load({o.conf}, cfg)) {
    // A copy, so `cfg` keeps the output it was loaded with.
    service::config::Log log = cfg.Log;
    if (log.Output != "file") log.Output = "stderr";
    (void)service::logger::NewLogger(log);
  }
  app::doctor::Options options;
  options.conf = o.conf;
  options.project = o.project;
  options.timeout = std::chrono::seconds(o.timeout);
  // Written by the callback below and read after Run returns.
  bool failed = false;
  // Each line is flushed as its check is reported, so a slow later check does not hold back
  // earlier results.
  app::doctor::Run(options, [&](const app::doctor::Check& c) {
    // A skipped check leaves the flag alone: ok, skip, ok still ends in status 0.
    if (c.status == app::doctor::Status::Fail) failed = true;
    std::cout << app::doctor::FormatLine(c) << std::endl;
  });
  std::cout << (failed ? "some checks failed" : "all checks passed") << std::endl;
  return failed ? 1 : 0;
}

}  // namespace cmd
