// The dingtalk command line: parses the options and runs the service with
// the given start-up stage.
#pragma once

#include "app/app.h"

namespace cmd {

// Returns the process exit status: 0 after --help or --version, 1 after
// invalid or missing options (logged at error level through the root
// context). Otherwise the process ends here: with status 1 after a start-up
// failure (logged the same way), with status 0 inside app::Run after a stop
// signal.
int Main(int argc, char** argv, app::StartupStage stage);

}  // namespace cmd
