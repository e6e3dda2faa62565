// The error of a platform request answered with a refusing status, part of
// the narrow interfaces so that readers behind them can tell the status.
#pragma once

#include <string>
#include <utility>

#include "service/errors/error.h"

namespace service::api {

// The error of a plain operation answered with a status outside 200-204: its
// text is the trimmed answer body, which may well be empty (a 401 of an
// expired token, a gateway's 502), so the status is kept beside it.
class StatusError : public errors::ErrorImpl {
 public:
  StatusError(int status, std::string text) : status_(status), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int Status() const { return status_; }

 private:
  int status_;
  std::string text_;
};

}  // namespace service::api
