// The dingtalk command line: parses the options and runs the service with
// the given start-up stage.
#pragma once

#include "app/app.h"

namespace cmd {

// Returns the process exit status: 0 after --help or --version, 1 after
// invalid or missing options or a start-up failure (logged at error level
// through the root context). After a stop signal the process ends inside
// app::Run with status 0.
int Main(int argc, char** argv, app::StartupStage stage);

}  // namespace cmd
