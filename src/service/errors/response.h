// Error responses: an error with an application code and an HTTP status.
#pragma once

#include <string>

#include "service/errors/error.h"

namespace service::errors {

class ResponseError : public ErrorImpl {
 public:
  ResponseError(int code, std::string message, int status_code, Error err = {}, std::string key = {})
      : Code(code), Message(std::move(message)), StatusCode(status_code), ERR(std::move(err)), Key(std::move(key)) {}

  int Code;
  std::string Message;
  int StatusCode;
  Error ERR;        // when present, it decides the text
  std::string Key;  // empty in every error made here

  std::string Text() const override { return ERR ? ERR.Text() : Message; }
  const Error* Cause() const override { return ERR ? &ERR : nullptr; }
};

Error NewResponse(int code, int status_code, std::string message);
Error New400Response(std::string message);

// Predefined errors: shared values, compared against and never changed.
extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace service::errors
