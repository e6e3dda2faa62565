#include "support/ferretdb_server.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace testsupport {

namespace errors = service::errors;
using namespace std::chrono_literals;

namespace {

constexpr int kStartAttempts = 5;

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string Tail(const std::string& file, size_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

}  // namespace

std::string FerretDBServer::Binary() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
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
  errors::Error last;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto dir = MakeTempDir("ferretdb-");
    if (dir.err) return {{}, dir.err};
    std::unique_ptr<FerretDBServer> server(new FerretDBServer());
    server->dir_ = dir.value;
    server->port_ = FreePort();
    std::vector<std::string> argv = {binary,
                                     "--handler=sqlite",
                                     "--sqlite-url=file:" + dir.value + "/",
                                     "--state-dir=" + dir.value,
                                     "--listen-addr=127.0.0.1:" + std::to_string(server->port_),
                                     "--telemetry=disable",
                                     "--debug-addr=127.0.0.1:0",
                                     "--log-level=WARN"};
    ProcessOptions opts;
    opts.output_file = dir.value + "/ferretdb.log";
    auto p = Process::Start(argv, opts);
    if (p.err) {
      RemoveAll(dir.value);
      return {{}, p.err};
    }
    server->process_ = std::move(p.value);
    if (WaitForPort(server->port_, 20s, server->process_.get())) return {std::move(server), {}};
    last = errors::Errorf("ferretdb did not start on port {}: {}", server->port_, Tail(opts.output_file, 2000));
    server->Stop();  // port taken meanwhile, or a failed start: try another port
  }
  return {{}, last};
}

FerretDBServer::~FerretDBServer() { Stop(); }

std::string FerretDBServer::URI() const { return "mongodb://127.0.0.1:" + std::to_string(port_) + "/"; }

void FerretDBServer::Stop() {
  if (process_) {
    process_->Stop();
    process_.reset();
  }
  if (!dir_.empty()) {
    RemoveAll(dir_);
    dir_.clear();
  }
}

}  // namespace testsupport
