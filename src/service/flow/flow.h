// Reference lookups of templates (templater.h): time values, system
// variables and fields of platform records.
#pragma once

#include <string>
#include <string_view>

#include "service/api/record_source.h"
#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/flow/path.h"
#include "service/flow/placeholder.h"
#include "service/flow/script.h"
#include "service/json/value.h"

namespace service::flow {

// One system variable as the core service returns it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  json::Value Value;

  template <class V>
  void Fields(V& v) {
    v("uid", Uid);
    v("type", Type);
    v("value", Value);
  }
};

// Resolves a path that the variables do not hold: "#$time[,date]", a
// project system variable ("#$systemVariable.<uid>") or a field of the
// platform record a reference object in the variables points to
// ("<keys to the reference>.<field path>"). Platform reads end at ctx's
// deadline.
errors::Result<PathResult> FindExtra(const Context& ctx, api::RecordSource& records, const std::string& param,
                                     const std::string& variables);
// The same, with the variables already indexed.
errors::Result<PathResult> FindExtra(const Context& ctx, api::RecordSource& records, const std::string& param,
                                     PathIndex& variables);

}  // namespace service::flow
