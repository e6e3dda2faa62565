// A platform without records for the benchmark programs: the texts they
// evaluate read none, and a read that happens anyway fails.
#pragma once

#include <string>

#include "service/api/record_source.h"
#include "service/errors/error.h"

namespace flowbench {

class NoRecords : public service::api::RecordSource {
 public:
  using Headers = service::api::Headers;
  using Error = service::errors::Error;
  using Value = service::json::Value;
  Error FindNodeById(const service::Context&, Headers&, const std::string&, Value*) override { return No(); }
  Error FindUserById(const service::Context&, Headers&, const std::string&, Value*) override { return No(); }
  Error FindModelById(const service::Context&, Headers&, const std::string&, Value*) override { return No(); }
  Error FindDepartmentById(const service::Context&, Headers&, const std::string&, Value*) override { return No(); }
  Error FindSystemVariableQuery(const service::Context&, Headers&, const Value&, Value*) override { return No(); }

 private:
  static Error No() { return service::errors::Plain("no platform in the benchmark"); }
};

}  // namespace flowbench
