/*
 * Defines the shared configuration record, a descriptor write that continues after partial writes,
 * and a case-sensitive debug-mode test.
 */
#include "app/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "app/config/output.h"

namespace app::config {

Config C;

void WriteAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or zero bytes written, drops the remaining text without telling the caller.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsDebugMode(const Config& c) { return c.RunMode == "debug"; }

}  // namespace app::config
