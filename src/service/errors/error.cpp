/*
 * Builds immutable error values that link to a cause, and walks those links to answer Is and
 * Unwrap. Each kind of error is a private class here, reached through the factory functions at the
 * end. Errors made with New or WithStack record raw program counters, which are turned into
 * function names and lines only when Detailed() is called.
 */
#include "service/errors/error.h"

#include <backtrace.h>
#include <execinfo.h>

#include <mutex>

namespace service::errors {
namespace {

class PlainError final : public ErrorImpl {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Program counters of the caller's stack, resolved to text only when the
// detailed form is asked for.
class Stack {
 public:
  // `skip` drops the innermost frames, this function's own being the first. At most 32 frames are
  // read, so a skip of 2 leaves up to 30, and the outermost calls of a deeper stack are lost.
  static Stack Capture(int skip) {
    Stack s;
    void* frames[32];
    int n = ::backtrace(frames, 32);
    for (int i = skip; i < n; ++i) s.pcs_.push_back(reinterpret_cast<uintptr_t>(frames[i]));
    return s;
  }
  std::string Format() const;

 private:
  std::vector<uintptr_t> pcs_;
};

backtrace_state* BacktraceState() {
  // Created once and shared by all threads, hence the threaded flag of 1. The empty error callback
  // makes failed lookups silent; such frames are then left out or named "?".
  static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string Stack::Format() const {
  std::string out;
  for (uintptr_t pc : pcs_) {
    struct Frame {
      std::string function, file;
      int line = 0;
    } frame;
    // Return addresses point after the call; step back into it for the line.
    // The first report is the innermost (possibly inlined) function.
    backtrace_pcinfo(
        BacktraceState(), pc - 1,
        [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
          auto* f = static_cast<Frame*>(data);
          if (f->file.empty() && file) {
            f->function = function ? function : "";
            f->file = file;
            f->line = line;
          }
          // Zero asks for the enclosing functions of an inlined call too; the test on file keeps
          // them from overwriting the first report.
          return 0;
        },
        [](void*, const char*, int) {}, &frame);
    if (frame.file.empty()) continue;  // frames without debug information
    // Line tables without function entries (clang's -gline-tables-only):
    // the name comes from the symbol table.
    if (frame.function.empty()) {
      backtrace_syminfo(
          BacktraceState(), pc - 1,
          [](void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
            if (symbol) static_cast<Frame*>(data)->function = symbol;
          },
          [](void*, const char*, int) {}, &frame);
    }
    if (frame.function.empty()) frame.function = "?";
    out += "\n" + frame.function + "\n\t" + frame.file + ":" + std::to_string(frame.line);
  }
  return out;
}

class FundamentalError final : public ErrorImpl {
 public:
  FundamentalError(std::string text, Stack stack) : text_(std::move(text)), stack_(std::move(stack)) {}
  std::string Text() const override { return text_; }
  std::string Detailed() const override { return text_ + stack_.Format(); }

 private:
  std::string text_;
  Stack stack_;
};

class WithStackError final : public ErrorImpl {
 public:
  WithStackError(Error cause, Stack stack) : cause_(std::move(cause)), stack_(std::move(stack)) {}
  std::string Text() const override { return cause_.Text(); }
  // Stacks add up from the inside out: for a New error passed to WithStack, the text comes first,
  // then the stack of New, then this one.
  std::string Detailed() const override { return cause_.Detailed() + stack_.Format(); }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  Stack stack_;
};

}  // namespace

Error Error::Unwrap() const {
  if (!impl_) return {};
  const Error* c = impl_->Cause();
  // Returns a copy that shares ownership, so the cause outlives the error it was taken from.
  return c ? *c : Error();
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, that is, success compared with success.
  if (!target) return !impl_;
  for (Error e = *this; e; e = e.Unwrap()) {
    // Equality is by implementation pointer, so two errors with the same text are different.
    if (e == target || e.impl_->Is(target)) return true;
  }
  return false;
}

namespace {

// Its own text in front of a kept cause.
class WrappedError final : public ErrorImpl {
 public:
  WrappedError(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  // The cause's text is not added, and Detailed() falls back to this text, so a stack recorded in
  // the cause is not printed through this wrapper.
  std::string Text() const override { return text_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string text_;
};

// The cause's text, marked as worth another try.
class TransientError final : public ErrorImpl {
 public:
  explicit TransientError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  std::string Detailed() const override { return cause_.Detailed(); }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
};

}  // namespace

Error Plain(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

Error Wrap(const Error& cause, std::string text) {
  // Keeps success as success, so a result can be wrapped without testing it first.
  if (!cause) return {};
  return Error(std::make_shared<WrappedError>(cause, std::move(text)));
}

Error Transient(const Error& err) {
  if (!err) return {};
  return Error(std::make_shared<TransientError>(err));
}

// The type itself is the mark: As searches the chain for it, so wrapping a transient error again
// does not hide it.
bool IsTransient(const Error& err) { return err.As<TransientError>() != nullptr; }

Error New(std::string text) {
  // The 2 stands for the frames of Capture and New, so the trace starts at the caller. A helper
  // put between them would shift that start; WithStack counts the same way.
  return Error(std::make_shared<FundamentalError>(std::move(text), Stack::Capture(2)));
}

Error WithStack(const Error& err) {
  if (!err) return {};
  return Error(std::make_shared<WithStackError>(err, Stack::Capture(2)));
}

}  // namespace service::errors
