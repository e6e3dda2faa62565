// Conversion of a script's completion value to a json::Value (the rules are
// listed in script.h).
#pragma once

#include <string>

#include <jsapi.h>

#include "service/flow/script_watchdog.h"
#include "service/json/value.h"

namespace service::flow {

// The text of a thrown value: "<ErrorName>: <message>" (plus " (template line
// N)" for the template's own code) for an Error, described from its report
// without running script; otherwise its string conversion. Sets
// `*undefined_name` to <name> for "ReferenceError: <name> is not defined".
std::string DescribeException(JSContext* cx, JS::HandleValue exn, std::string* undefined_name);

class ValueConverter {
 public:
  // Stops (fails without an error text) once `watchdog` fired. A value that
  // weighs more than `max_bytes` is refused (too_large()): strings and keys
  // weigh their UTF-8 bytes, every other value 8 bytes. A string is weighed
  // by its length before it is copied (its UTF-8 form is never shorter).
  ValueConverter(JSContext* cx, const Watchdog& watchdog, size_t max_bytes)
      : cx_(cx), watchdog_(watchdog), max_bytes_(max_bytes) {}

  // False on failure: error() tells a refused value ("script value is
  // circular", ...); empty, the engine's pending exception or the stop does.
  bool Convert(JS::HandleValue v, json::Value& out) { return Value(v, out, 0); }
  const std::string& error() const { return error_; }
  // Whether the value was refused for its size.
  bool too_large() const { return too_large_; }

 private:
  bool Fail(std::string text);
  bool TooLarge();
  // Adds `n` bytes to the weight; false once it is over the limit.
  bool Weigh(size_t n);
  // The UTF-8 text of a string within the weight limit.
  bool Text(JSString* str, std::string& out);
  bool Value(JS::HandleValue v, json::Value& out, int depth);
  bool Members(JS::HandleObject obj, json::Value& out, int depth);
  static json::Value Number(double d);

  JSContext* cx_;
  const Watchdog& watchdog_;
  const size_t max_bytes_;
  size_t bytes_ = 0;
  std::string error_;
  bool too_large_ = false;
  size_t nodes_ = 0;
  JS::RootedVector<JSObject*>* path_ = nullptr;  // the objects being converted, outermost first
};

}  // namespace service::flow
