// Applies the Log section of the configuration to the process-wide logger.
#pragma once

#include <functional>

#include "service/config/sections.h"
#include "service/errors/result.h"

namespace service::logger {

// Sets the level, the record form ("json" exactly: JSON records) and the
// output ("stdout", "stderr", or "file" with OutputFile: the rotating log
// file; anything else keeps the current output). Returns a cleanup that does
// nothing (the log output lives until the process ends), or the error of the
// rotating file's set-up; level and form stay applied in that case.
errors::Result<std::function<void()>> NewLogger(const config::Log& c);

}  // namespace service::logger
