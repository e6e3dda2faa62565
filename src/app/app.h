// Start-up, the signal wait loop and the teardown of the dingtalk service.
//
// Run subscribes to the stop signals, runs Init (configuration, its print-out,
// the start record, logging, then the service start-up stage), waits for a
// stop signal, tears everything down in reverse order and ends the process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"

namespace app {

// The build's version: shown by --version, written in the start record and
// carried by every contextual log record.
inline constexpr const char* VERSION = "v3.0.3";

// The service start-up stage: builds the service objects from the loaded
// configuration, opens the job worker and returns the service teardown
// (worker first, then the connections). On error it has already released
// what it built.
using StartupStage = std::function<service::errors::Result<std::function<void()>>(const config::Config&)>;

// Start-up settings.
struct options {
  std::string ConfigFile;  // path of the configuration file
  std::string Version;     // version text for the start record
  std::string Dir;         // set by no option, read by nothing
  StartupStage Startup;    // the service start-up stage; none: nothing to start
};

using Option = std::function<void(options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);
Option SetStartupStage(StartupStage stage);

// Runs start-up: loads the configuration (a failure ends the process with
// status 1), prints it when asked, writes the start record through `ctx`,
// sets up logging and runs the start-up stage. Returns the teardown function
// (service teardown, then logging cleanup), or the error with no teardown.
service::errors::Result<std::function<void()>> Init(const service::Context& ctx, const std::vector<Option>& opts);

// Subscribes to hang-up, interrupt, terminate and quit (a queue with room for
// one signal, so a signal arriving during start-up waits; further ones are
// dropped while it is full), runs Init, then takes signals: hang-up is logged
// and ignored, the others are logged and end the wait. Then runs the
// teardown, writes "服务退出", waits one second and ends the process with
// status 0. Returns only Init's error.
service::errors::Error Run(const service::Context& ctx, const std::vector<Option>& opts);

// Conventional name of a signal: "hangup", "interrupt", "terminated", "quit".
std::string SignalName(int sig);

}  // namespace app
