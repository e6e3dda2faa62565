// Typed records <-> Value. A record lists its fields once, in declaration
// order, with their JSON keys:
//
//   struct Dingtalk {
//     std::string AgentID, AppKey, AppSecret;
//     template <class V> void Fields(V& v) {
//       v("agentid", AgentID);
//       v("appKey", AppKey);
//       v("appSecret", AppSecret);
//     }
//   };
//
// Pass json::OmitEmpty as a third argument to leave a field out of the written
// form when it is empty (false, 0, "", nullopt, empty list or map).
//
// Field types: std::string, bool, integers, double, Value, Object, Array,
// std::optional<T>, std::vector<T>, std::map<std::string, T> and records.
// Decoding follows the usual JSON-to-record rules: member names are matched to
// keys exactly first, then without regard to case; unknown members are
// ignored; null leaves a field as it is (an optional becomes empty); a member
// of the wrong JSON kind is an error naming the field.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "service/core/text.h"
#include "service/errors/error.h"
#include "service/json/value.h"

namespace service::json {

struct OmitEmptyTag {};
inline constexpr OmitEmptyTag OmitEmpty{};

struct DecodeOptions {
  // Lenient conversions for configuration files: a text that reads as a
  // number or boolean fills such a field, a boolean fills a number field as
  // 1 or 0, and a single text given for a list is split at ",".
  bool weak = false;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Probe used to tell records apart: a visitor that accepts anything.
struct AnyVisitor {
  template <class F>
  void operator()(const char*, F&) {}
  template <class F>
  void operator()(const char*, F&, OmitEmptyTag) {}
};

template <class T>
concept HasFields = requires(T& t, AnyVisitor& v) { t.Fields(v); };

errors::Error TypeError(const Value& v, const std::string& path, const char* type_name);
bool ParseIntText(const std::string& s, int64_t& out);
bool ParseDoubleText(const std::string& s, double& out);
std::vector<std::string> SplitComma(const std::string& s);

}  // namespace detail

template <class T>
Value ToValue(const T& v);
template <class T>
errors::Error FromValue(const Value& v, T& out, const DecodeOptions& opts = {}, const std::string& path = "");

template <class T>
bool IsEmptyField(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (detail::IsOptional<T>::value) return !v.has_value();
  else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Value>) return v.IsNull();
  else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) return v.empty();
  else return false;
}

namespace detail {

struct Writer {
  Object obj;
  template <class F>
  void operator()(const char* key, const F& field) {
    obj.Set(key, ToValue(field));
  }
  template <class F>
  void operator()(const char* key, const F& field, OmitEmptyTag) {
    if (!IsEmptyField(field)) obj.Set(key, ToValue(field));
  }
};

struct Reader {
  const Object& src;
  const DecodeOptions& opts;
  const std::string& path;
  errors::Error err;

  const Value* Lookup(const char* key) const {
    if (const Value* v = src.Find(key)) return v;
    for (const auto& [k, v] : src) {
      if (service::text::EqualFold(k, key)) return &v;
    }
    return nullptr;
  }
  template <class F>
  void operator()(const char* key, F& field) {
    if (err) return;
    if (const Value* v = Lookup(key)) err = FromValue(*v, field, opts, path.empty() ? key : path + "." + key);
  }
  template <class F>
  void operator()(const char* key, F& field, OmitEmptyTag) {
    (*this)(key, field);
  }
};

}  // namespace detail

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Object> || std::is_same_v<T, Array>) {
    return Value(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? ToValue(*v) : Value();
  } else if constexpr (detail::IsVector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToValue(e));
    return Value(std::move(a));
  } else if constexpr (detail::IsMap<T>::value) {
    Object o;
    for (const auto& [k, e] : v) o.Set(k, ToValue(e));
    return Value(std::move(o));
  } else {
    static_assert(detail::HasFields<T>, "type has no Fields(visitor) and is not a JSON value type");
    detail::Writer w;
    const_cast<T&>(v).Fields(w);  // Fields only reads through the writer
    w.obj.SetRecord(true);
    return Value(std::move(w.obj));
  }
}

template <class T>
errors::Error FromValue(const Value& v, T& out, const DecodeOptions& opts, const std::string& path) {
  using detail::TypeError;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto err = FromValue(v, inner, opts, path)) return err;
    out = std::move(inner);
    return {};
  } else {
    if (v.IsNull()) return {};  // null leaves the field as it is
    if constexpr (std::is_same_v<T, bool>) {
      if (v.IsBool()) {
        out = v.AsBool();
        return {};
      }
      if (opts.weak && v.IsString()) {
        const auto& s = v.AsString();
        if (s == "true" || s == "1" || s == "TRUE" || s == "True" || s == "t" || s == "T") { out = true; return {}; }
        if (s == "false" || s == "0" || s == "FALSE" || s == "False" || s == "f" || s == "F" || s.empty()) { out = false; return {}; }
      }
      if (opts.weak && v.IsNumber()) {
        out = v.AsDouble() != 0;
        return {};
      }
      return TypeError(v, path, "bool");
    } else if constexpr (std::is_integral_v<T>) {
      int64_t i = 0;
      if (v.IsInt()) {
        i = v.AsInt();
      } else if (v.IsDouble()) {
        double d = v.AsDouble();
        if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return TypeError(v, path, std::is_signed_v<T> ? "int" : "uint");
        i = static_cast<int64_t>(d);
      } else if (opts.weak && v.IsBool()) {
        i = v.AsBool() ? 1 : 0;
      } else if (opts.weak && v.IsString() && (detail::ParseIntText(v.AsString(), i) || v.AsString().empty())) {
        if (v.AsString().empty()) i = 0;
      } else {
        return TypeError(v, path, std::is_signed_v<T> ? "int" : "uint");
      }
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (std::numeric_limits<T>::max() < static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
           i > static_cast<int64_t>(std::numeric_limits<T>::max()))) {
        return TypeError(v, path, std::is_signed_v<T> ? "int" : "uint");
      }
      out = static_cast<T>(i);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.IsNumber()) {
        out = static_cast<T>(v.AsDouble());
        return {};
      }
      double d = 0;
      if (opts.weak && v.IsBool()) {
        out = v.AsBool() ? 1 : 0;
        return {};
      }
      if (opts.weak && v.IsString() && detail::ParseDoubleText(v.AsString(), d)) {
        out = static_cast<T>(d);
        return {};
      }
      return TypeError(v, path, "float64");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.IsString()) {
        out = v.AsString();
        return {};
      }
      // Lenient: a number or boolean fills a text field with its plain form
      // (true/false as "1"/"0"), e.g. a numeric password in a YAML or TOML file.
      if (opts.weak && v.IsBool()) {
        out = std::string(v.AsBool() ? "1" : "0");
        return {};
      }
      if (opts.weak && v.IsInt()) {
        out = std::to_string(v.AsInt());
        return {};
      }
      if (opts.weak && v.IsDouble()) {
        out = fmt::format("{}", v.AsDouble());
        return {};
      }
      return TypeError(v, path, "string");
    } else if constexpr (std::is_same_v<T, Object>) {
      if (!v.IsObject()) return TypeError(v, path, "object");
      out = v.AsObject();
      return {};
    } else if constexpr (std::is_same_v<T, Array>) {
      if (!v.IsArray()) return TypeError(v, path, "array");
      out = v.AsArray();
      return {};
    } else if constexpr (detail::IsVector<T>::value) {
      if (opts.weak && v.IsString()) {
        T list;
        for (const auto& piece : detail::SplitComma(v.AsString())) {
          typename T::value_type e{};
          if (auto err = FromValue(Value(piece), e, opts, path)) return err;
          list.push_back(std::move(e));
        }
        out = std::move(list);
        return {};
      }
      if (!v.IsArray()) return TypeError(v, path, "array");
      T list;
      list.reserve(v.AsArray().size());
      for (const auto& e : v.AsArray()) {
        typename T::value_type item{};
        if (auto err = FromValue(e, item, opts, path)) return err;
        list.push_back(std::move(item));
      }
      out = std::move(list);
      return {};
    } else if constexpr (detail::IsMap<T>::value) {
      if (!v.IsObject()) return TypeError(v, path, "map");
      for (const auto& [k, e] : v.AsObject()) {
        typename T::mapped_type item{};
        if (auto err = FromValue(e, item, opts, path.empty() ? k : path + "." + k)) return err;
        out[k] = std::move(item);
      }
      return {};
    } else {
      static_assert(detail::HasFields<T>, "type has no Fields(visitor) and is not a JSON value type");
      if (!v.IsObject()) return TypeError(v, path, "object");
      detail::Reader r{v.AsObject(), opts, path, {}};
      out.Fields(r);
      return r.err;
    }
  }
}

}  // namespace service::json
