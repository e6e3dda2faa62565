/*
 * Looks for an installed ferretdb binary and runs it through the launch logic inherited from
 * ServerProcess. Start checks for the binary before creating anything, then passes Launch a plan
 * whose argv callback builds the command line from the port and directory of each attempt. URI
 * reads the port that Launch stored, so it is useful only on a server that Start returned.
 */
#include "support/ferretdb_server.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace testsupport {

namespace errors = service::errors;
using namespace std::chrono_literals;

namespace {

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string FerretDBServer::Binary() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      // An empty PATH entry is skipped here, so a ferretdb in the current directory is not picked
      // up through one.
      if (dir.empty()) continue;
      std::string candidate = dir + "/ferretdb";
      if (Executable(candidate)) return candidate;
    }
  }
  if (const char* home = std::getenv("HOME")) {
    std::string candidate = std::string(home) + "/go/bin/ferretdb";
    if (Executable(candidate)) return candidate;
  }
  return {};
}

const char* FerretDBServer::MissingMessage() {
  return "ferretdb not found on PATH or in $HOME/go/bin (scripts/setup.sh installs it); MongoDB tests skipped";
}

errors::Result<std::unique_ptr<FerretDBServer>> FerretDBServer::Start() {
  std::string binary = Binary();
  if (binary.empty()) return {{}, errors::Plain(MissingMessage())};
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<FerretDBServer> server(new FerretDBServer());
  LaunchPlan plan;
  plan.name = "ferretdb";
  plan.ready_within = 20s;
  // Capturing binary by reference works because Launch calls this only before Start returns. No
  // ready check is set, so a port that accepts connections counts as started.
  plan.argv = [&binary](int port, const std::string& dir) {
    return std::vector<std::string>{binary,
                                    "--handler=sqlite",
                                    "--sqlite-url=file:" + dir + "/",
                                    "--state-dir=" + dir,
                                    "--listen-addr=127.0.0.1:" + std::to_string(port),
                                    "--telemetry=disable",
                                    "--debug-addr=127.0.0.1:0",
                                    "--log-level=WARN"};
  };
  if (auto err = server->Launch(plan)) return {{}, err};
  return {std::move(server), {}};
}

std::string FerretDBServer::URI() const { return "mongodb://127.0.0.1:" + std::to_string(Port()) + "/"; }

}  // namespace testsupport
