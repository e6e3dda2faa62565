// Errors of gateway calls: the gRPC status code and message, written as
// "rpc error: code = <Name> desc = <message>".
#pragma once

#include <string>

#include "service/errors/error.h"

namespace service::zeebe {

class RpcError : public errors::ErrorImpl {
 public:
  RpcError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override;
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

// "OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound", ...
const char* StatusCodeName(int code);
errors::Error NewRpcError(int code, std::string message);
// The gRPC status code carried by `err` (along its wrap chain); -1 when none.
int StatusCodeOf(const errors::Error& err);

}  // namespace service::zeebe
