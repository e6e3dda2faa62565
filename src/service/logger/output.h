// Where log records go: one process-wide output, standard error by default.
#pragma once

#include <memory>
#include <string_view>

namespace service::logger {

class Output {
 public:
  virtual ~Output() = default;
  // Writes one whole record (ending in a line feed). Called under the logger's lock.
  virtual void Write(std::string_view record) = 0;
};

// Standard output (fd 1) or standard error (fd 2), unbuffered: every record
// reaches the file descriptor when it is written.
std::shared_ptr<Output> NewFdOutput(int fd);

// Replaces the process-wide output (start-up only).
void SetOutput(std::shared_ptr<Output> out);

}  // namespace service::logger
