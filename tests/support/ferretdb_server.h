// A real MongoDB-wire server for tests: FerretDB (v1.24) with its SQLite
// backend in a temporary directory, on a free 127.0.0.1 port, stopped by PID.
//
// The binary is `ferretdb` on PATH or $HOME/go/bin/ferretdb (scripts/setup.sh
// installs it). Tests call FerretDBServer::Binary() and skip with a clear
// message when it is missing.
#pragma once

#include <memory>
#include <string>

#include "service/errors/result.h"
#include "support/process.h"

namespace testsupport {

class FerretDBServer final : public ServerProcess {
 public:
  // The path of the ferretdb binary, or empty when none is installed.
  static std::string Binary();
  // The message tests skip with when Binary() is empty.
  static const char* MissingMessage();

  static service::errors::Result<std::unique_ptr<FerretDBServer>> Start();

  // "mongodb://127.0.0.1:<port>/"
  std::string URI() const;

 private:
  FerretDBServer() = default;
};

}  // namespace testsupport
