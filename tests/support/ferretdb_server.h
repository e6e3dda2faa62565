// A real MongoDB-wire server for tests: FerretDB (v1.24) with its SQLite
// backend in a temporary directory, on a free 127.0.0.1 port, stopped by PID.
//
// The binary is `ferretdb` on PATH or $HOME/go/bin/ferretdb (scripts/setup.sh
// installs it). Tests call FerretDBServer::Binary() and skip with a clear
// message when it is missing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/errors/result.h"
#include "support/process.h"

namespace testsupport {

class FerretDBServer {
 public:
  // The path of the ferretdb binary, or empty when none is installed.
  static std::string Binary();
  // The message tests skip with when Binary() is empty.
  static const char* MissingMessage();

  static service::errors::Result<std::unique_ptr<FerretDBServer>> Start();
  ~FerretDBServer();
  FerretDBServer(const FerretDBServer&) = delete;
  FerretDBServer& operator=(const FerretDBServer&) = delete;

  int Port() const { return port_; }
  // "mongodb://127.0.0.1:<port>/"
  std::string URI() const;
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  const std::string& Dir() const { return dir_; }

  void Pause() { if (process_) process_->Pause(); }   // SIGSTOP: stops answering
  void Resume() { if (process_) process_->Resume(); }  // SIGCONT
  void Stop();  // stops the server and removes its directory

 private:
  FerretDBServer() = default;
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport
