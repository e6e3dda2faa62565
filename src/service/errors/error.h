// Error values returned beside results. An empty Error means success.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace service::errors {

class Error;

// The behaviour behind an Error. Implementations are immutable once made.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The plain text ("%s", "%v").
  virtual std::string Text() const = 0;
  // The detailed form ("%+v"): the text and, where recorded, the call stack.
  virtual std::string Detailed() const { return Text(); }
  // The wrapped error, if any.
  virtual const Error* Cause() const { return nullptr; }
  // True when this error also counts as the sentinel `target`, beside the
  // one it wraps: the wrap chain holds a single cause, and an error may stand
  // for two sentinels at once (a context's deadline and an HTTP request's
  // unknown outcome).
  virtual bool Is(const Error& /*target*/) const { return false; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Empty text when there is no error.
  std::string Text() const { return impl_ ? impl_->Text() : std::string(); }
  std::string Detailed() const { return impl_ ? impl_->Detailed() : std::string(); }
  const ErrorImpl* Impl() const { return impl_.get(); }
  Error Unwrap() const;

  // Identity comparison: the same error value (sentinels such as redis::Nil()).
  bool operator==(const Error& other) const { return impl_ == other.impl_; }
  // True when this error or any error it wraps is `target` itself, or says
  // that it counts as `target` (ErrorImpl::Is).
  bool Is(const Error& target) const;
  // The first error along the wrap chain whose implementation is a T.
  template <class T>
  const T* As() const {
    for (const ErrorImpl* e = impl_.get(); e;) {
      if (auto* t = dynamic_cast<const T*>(e)) return t;
      const Error* c = e->Cause();
      e = c ? c->Impl() : nullptr;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with exactly this text and no call stack.
Error Plain(std::string text);

// A plain error from a format ("{}" placeholders, fmt syntax).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Plain(fmt::format(format, std::forward<Args>(args)...));
}

// An error with this text that records the call stack where it was made.
Error New(std::string text);

// The same text, the call stack of this call recorded, `err` kept as the cause.
// An empty error stays empty.
Error WithStack(const Error& err);

// An error with `text` that keeps `cause`, so Is/As and IsTransient see
// through it. An empty cause gives an empty error.
Error Wrap(const Error& cause, std::string text);
// Wrap with a message made from a format; "{}" placeholders, fmt syntax.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// Marks `err` (same text) as transient: the operation failed for a reason
// that may pass (a peer unreachable, busy or too slow), so trying again later
// may succeed. An empty error stays empty.
Error Transient(const Error& err);
// True when `err` or an error it wraps was marked transient.
bool IsTransient(const Error& err);

}  // namespace service::errors

template <>
struct fmt::formatter<service::errors::Error> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const service::errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
