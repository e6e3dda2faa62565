/*
 * Maps the Log configuration section onto the logger's process-wide setters, which are meant for
 * start-up, so this should run before other threads log.
 */
#include "service/logger/setup.h"

#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/logger/rotate.h"

namespace service::logger {

errors::Result<std::function<void()>> NewLogger(const config::Log& c) {
  SetLevel(c.Level);
  SetFormatter(c.Format);
  if (c.Output == "stdout") {
    SetOutput(NewFdOutput(1));
  } else if (c.Output == "stderr") {
    SetOutput(NewFdOutput(2));
  } else if (c.Output == "file" && !c.OutputFile.empty()) {
    RotateOptions opts;
    opts.link_name = c.OutputFile;
    opts.rotation_size = c.RotationSize;
    opts.rotation_count = c.RotationCount;
    opts.max_age_minutes = c.MaxAge;
    opts.rotation_time_minutes = c.RotationTime;
    auto file = RotatingFile::New(std::move(opts));
    // Returning before SetOutput leaves the previous output in place, so the caller can still log
    // the error.
    if (file.err) return {nullptr, file.err};
    SetOutput(std::move(file.value));
  }
  // The output stays open until the process ends.
  return {[] {}, {}};
}

}  // namespace service::logger
