// What loading and printing the configuration share.
#pragma once

#include <string>

namespace app::config {

// Writes all of `text` to the file descriptor `fd` (unbuffered, so nothing is
// lost when the process exits right after).
void WriteAll(int fd, const std::string& text);

}  // namespace app::config
