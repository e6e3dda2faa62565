// The dingtalk command line with a start-up stage controlled by the tests:
//   PROBE_STARTUP_WAIT_FILE   the stage waits until this file exists
//   PROBE_STARTUP_FAIL        the stage fails with this text
//   PROBE_TEARDOWN_WAIT_FILE  the teardown waits until this file exists
// Each step writes a plain info record so the tests can follow it.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cmd/dingtalk/cli.h"
#include "service/logger/logger.h"

namespace {

void WaitForFile(const char* path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st {};
  while (::stat(path, &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

service::errors::Result<std::function<void()>> ProbeStartup(const app::config::Config&) {
  service::logger::Infof("probe-startup-begun");
  if (const char* f = std::getenv("PROBE_STARTUP_WAIT_FILE")) WaitForFile(f);
  if (const char* e = std::getenv("PROBE_STARTUP_FAIL")) {
    service::logger::Infof("probe-startup-failed");
    return {nullptr, service::errors::Plain(e)};
  }
  service::logger::Infof("probe-startup-done");
  return {[] {
            service::logger::Infof("probe-teardown-begun");
            if (const char* f = std::getenv("PROBE_TEARDOWN_WAIT_FILE")) WaitForFile(f);
            service::logger::Infof("probe-teardown-done");
          },
          {}};
}

}  // namespace

int main(int argc, char** argv) { return cmd::Main(argc, argv, ProbeStartup); }
