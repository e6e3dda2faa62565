// Result<T>: a value and the error beside it, for operations that return both.
#pragma once

#include "service/errors/error.h"

namespace service::errors {

template <class T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return !err; }
};

}  // namespace service::errors
