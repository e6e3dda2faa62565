// GCC 12 reports JS::Rooted's registration on the context's root list as a
// dangling pointer; the root is unregistered by its destructor.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

#include "service/flow/script_convert.h"

#include <js/Array.h>
#include <js/BigInt.h>
#include <js/CallAndConstruct.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/Exception.h>
#include <js/PropertyAndElement.h>
#include <js/RegExp.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <cmath>

#include "service/flow/script_modules.h"

namespace service::flow {
namespace {

// Bounds the native recursion of Value and Members, which call each other once per nesting level.
constexpr int kMaxDepth = 100;
constexpr size_t kMaxNodes = 1'000'000;  // values in one converted result

const char* ErrorName(int16_t type) {
  switch (type) {
    case JSEXN_INTERNALERR: return "InternalError";
    case JSEXN_AGGREGATEERR: return "AggregateError";
    case JSEXN_EVALERR: return "EvalError";
    case JSEXN_RANGEERR: return "RangeError";
    case JSEXN_REFERENCEERR: return "ReferenceError";
    case JSEXN_SYNTAXERR: return "SyntaxError";
    case JSEXN_TYPEERR: return "TypeError";
    case JSEXN_URIERR: return "URIError";
    default: return "Error";
  }
}

}  // namespace

// An Error is described from its report. Anything else goes through ToString, which may run the
// thrown object's own toString and may itself throw; that second exception stays pending for the
// caller to clear.
std::string DescribeException(JSContext* cx, JS::HandleValue exn, std::string* undefined_name) {
  std::string text;
  if (exn.isObject()) {
    JS::RootedObject obj(cx, &exn.toObject());
    // The report belongs to the error object, so `obj` must stay rooted while the report and the
    // view `message` are in use.
    if (JSErrorReport* report = JS_ErrorFromException(cx, obj)) {
      text = ErrorName(report->exnType);
      std::string_view message = report->message() ? report->message().c_str() : "";
      if (report->message()) text.append(": ").append(message);
      constexpr std::string_view kNotDefined = " is not defined";
      // The strict comparison keeps the name from being empty. For "Hello is not defined" (20
      // characters, suffix 15) the name is "Hello", which lets the engine treat a one-word text as
      // plain words.
      if (report->exnType == JSEXN_REFERENCEERR && message.size() > kNotDefined.size() &&
          message.substr(message.size() - kNotDefined.size()) == kNotDefined) {
        *undefined_name = message.substr(0, message.size() - kNotDefined.size());
      }
      if (report->filename && std::string_view(report->filename) == "template") {
        text += " (template line " + std::to_string(report->lineno) + ")";
      }
    }
  }
  // Reached for thrown primitives and for objects without an error report. ToString fails on a
  // symbol, for example, hence the fixed text.
  if (text.empty()) {
    JS::RootedString s(cx, JS::ToString(cx, exn));
    text = s ? ToUtf8(cx, s) : "uncaught exception";
  }
  return text;
}

bool ValueConverter::Fail(std::string text) {
  error_ = std::move(text);
  return false;
}

// The flag, not the text, is what makes the engine report the outcome TooLarge instead of Failed.
bool ValueConverter::TooLarge() {
  too_large_ = true;
  return Fail("script value too large");
}

// Compares with the room left instead of adding first, so a huge `n` cannot overflow the sum. With
// a limit of 100 and 90 used, 10 more fit and 11 are refused. The min keeps the subtraction from
// wrapping once bytes_ is past the limit.
bool ValueConverter::Weigh(size_t n) {
  if (n > max_bytes_ - std::min(bytes_, max_bytes_)) {
    bytes_ = max_bytes_ + 1;
    return TooLarge();
  }
  bytes_ += n;
  return true;
}

bool ValueConverter::Text(JSString* str, std::string& out) {
  JS::RootedString s(cx_, str);
  // Before the string is made flat: a long one may still be a cheap tree of
  // pieces that flattening would copy out in full.
  if (JS::GetStringLength(s) > max_bytes_ - std::min(bytes_, max_bytes_)) return Weigh(JS::GetStringLength(s));
  JSLinearString* linear = JS_EnsureLinearString(cx_, s);
  if (!linear) return false;
  // The exact weight, as the length check above counts characters: with 10 bytes left, six "é"
  // pass it as 6 but weigh 12 here and are refused.
  const size_t n = JS::GetDeflatedUTF8StringLength(linear);
  if (!Weigh(n)) return false;
  out.assign(n, '\0');
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
  return true;
}

bool ValueConverter::Value(JS::HandleValue v, json::Value& out, int depth) {
  JSContext* cx = cx_;
  // Leaves error_ empty, so the engine's TakeError finds the fired watchdog and reports a timeout.
  if (watchdog_.Fired()) return false;
  if (++nodes_ > kMaxNodes) return TooLarge();
  // Strings are weighed in Text instead. A RegExp, or a BigInt that becomes text, pays these 8
  // bytes and its text's bytes as well.
  if (!v.isString() && !Weigh(8)) return false;
  // An undefined member keeps its key in the result, unlike in JSON.stringify, which drops it.
  if (v.isUndefined() || v.isNull() || v.isSymbol()) {
    out = json::Value();
    return true;
  }
  if (v.isBoolean()) {
    out = json::Value(v.toBoolean());
    return true;
  }
  if (v.isInt32()) {
    out = json::Value(int64_t{v.toInt32()});
    return true;
  }
  if (v.isDouble()) {
    out = Number(v.toDouble());
    return true;
  }
  if (v.isString()) {
    std::string text;
    if (!Text(v.toString(), text)) return false;
    out = json::Value(std::move(text));
    return true;
  }
  if (v.isBigInt()) {
    int64_t i = 0;
    // 2n ** 62n fits and stays an integer; 2n ** 70n does not and becomes the text
    // "1180591620717411303424", which keeps every digit.
    if (JS::BigIntFits(v.toBigInt(), &i)) {
      out = json::Value(i);
      return true;
    }
    JS::Rooted<JS::BigInt*> bi(cx, v.toBigInt());
    JSString* s = JS::BigIntToString(cx, bi, 10);
    std::string text;
    if (!s || !Text(s, text)) return false;
    out = json::Value(std::move(text));
    return true;
  }
  if (!v.isObject()) {
    out = json::Value();
    return true;
  }
  JS::RootedObject obj(cx, &v.toObject());
  if (JS::IsCallable(obj)) {
    out = json::Value();
    return true;
  }
  bool is = false;
  if (!JS::ObjectIsDate(cx, obj, &is)) return false;
  if (is) {
    double ms = 0;
    if (!js::DateGetMsecSinceEpoch(cx, obj, &ms)) return false;
    // An invalid Date holds NaN, which must not reach the integer cast.
    out = std::isfinite(ms) ? json::Value(json::DateTime{static_cast<int64_t>(ms)}) : json::Value();
    return true;
  }
  if (!JS::ObjectIsRegExp(cx, obj, &is)) return false;
  if (is) {
    JS::RootedString s(cx, JS::ToString(cx, v));
    std::string text;
    if (!s || !Text(s, text)) return false;
    out = json::Value(std::move(text));
    return true;
  }
  // Tested after the leaf types: the outermost container has depth 0, so 100 nested containers
  // pass, a number inside the innermost still converts, and a 101st container is refused.
  if (depth >= kMaxDepth) return Fail("script value nested too deeply");
  JS::RootedVector<JSObject*> ancestors(cx);
  // Only the outermost container's vector is used; nested calls find path_ set and share it. It is
  // rooted, so its pointers stay comparable with `obj` when the collector moves objects.
  if (!path_) path_ = &ancestors;
  // Only ancestors count as a circle: [a, a] converts `a` twice, while an object that contains
  // itself is refused.
  for (JSObject* a : *path_) {
    if (a == obj) return Fail("script value is circular");
  }
  if (!path_->append(obj)) return false;
  bool ok = Members(obj, out, depth);
  path_->popBack();
  // The vector ends with this frame, so the pointer to it must not outlive it.
  if (path_ == &ancestors) path_ = nullptr;
  return ok;
}

// Reading elements and members can run getters, so script may still run, throw or change the
// object during conversion.
bool ValueConverter::Members(JS::HandleObject obj, json::Value& out, int depth) {
  JSContext* cx = cx_;
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) return false;
  if (is_array) {
    uint32_t len = 0;
    if (!JS::GetArrayLength(cx, obj, &len)) return false;
    // Refuses a huge sparse array before looping over its holes. A length of exactly 1,000,000
    // passes here but fails at its last element, because the array itself is a node too.
    if (len > kMaxNodes) return TooLarge();
    json::Array arr;
    JS::RootedValue e(cx);
    for (uint32_t i = 0; i < len; ++i) {
      if (!JS_GetElement(cx, obj, i, &e)) return false;
      json::Value item;
      if (!Value(e, item, depth + 1)) return false;
      arr.push_back(std::move(item));
    }
    out = json::Value(std::move(arr));
    return true;
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  // Lists own enumerable properties only, so a Map or Set comes out as an empty object.
  if (!JS_Enumerate(cx, obj, &ids)) return false;
  json::Object map;
  JS::RootedId id(cx);
  JS::RootedValue key(cx), member(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    id = ids[i];
    if (id.isSymbol()) continue;
    if (!JS_IdToValue(cx, id, &key)) return false;
    JS::RootedString ks(cx, JS::ToString(cx, key));
    std::string name;
    // Keys add to the weight but not to the node count: {a: 1} weighs 8 + 1 + 8 = 17 bytes and is
    // two nodes.
    if (!ks || !Text(ks, name)) return false;
    if (!JS_GetPropertyById(cx, obj, id, &member)) return false;
    json::Value item;
    if (!Value(member, item, depth + 1)) return false;
    // Own property names are distinct: appended without Set's look-up,
    // which would make a large object cost quadratic time.
    map.Members().emplace_back(std::move(name), std::move(item));
  }
  out = json::Value(std::move(map));
  return true;
}

json::Value ValueConverter::Number(double d) {
  if (!std::isfinite(d)) return json::Value();
  // The upper bound is exclusive because 2^63 does not fit int64_t and casting it would be
  // undefined. So 3.0 becomes the integer 3 and -0 becomes 0, while 0.5 and 1e19 stay doubles.
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return json::Value(static_cast<int64_t>(d));
  }
  return json::Value(d);
}

}  // namespace service::flow
