// Checks of an installation (`dingtalk doctor`): the configuration and every
// peer the service needs, each check with its time and, on failure, the
// reason. Secrets (passwords, tokens, the DingTalk application secret) are
// never part of a check's text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/config/config.h"

namespace app::doctor {

enum class Status { Ok, Fail, Skip };

struct Check {
  std::string name;  // "configuration", "gateway", "redis", "mongodb", "platform token", ...
  Status status = Status::Ok;
  std::string detail;  // what was found, or why it failed
  std::chrono::milliseconds elapsed{0};
};

struct Options {
  std::string conf;     // the configuration file
  std::string project;  // empty: the project's checks are skipped
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // per check
};

// The settings that differ from the defaults, as "Name=value" texts (secrets
// masked as in the configuration print-out).
std::vector<std::string> ChangedSettings(const config::Config& cfg);

// Loads the configuration as the service does, then checks, in order:
// configuration, gateway (Topology), redis (PING; a cluster: every slot
// served), mongodb (ping; the project's "setting" collection readable),
// platform token (hash "authToken", field = project), platform (a user
// query), dingtalk settings (the project's application), dingtalk token (a
// real "/gettoken"; nothing is ever sent). `on_check` is told of each check
// as it ends.
std::vector<Check> Run(const Options& options, const std::function<void(const Check&)>& on_check);

// The connection string the mongodb check connects with: `uri` with
// serverSelectionTimeoutMS and connectTimeoutMS set to `limit`, each when
// that is shorter than the driver's default and the string sets none, so a
// server that does not answer fails the check within its time limit, with
// the driver's reason, and closing the client does not wait longer.
std::string WithCheckLimits(const std::string& uri, std::chrono::milliseconds limit);

// One line: "ok   gateway          12ms  1 broker(s), ..." (FAIL / skip).
std::string FormatLine(const Check& check);

}  // namespace app::doctor
