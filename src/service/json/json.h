// The service's JSON codec: one set of settings for every JSON text the
// service writes or reads.
//  - object keys written in ascending byte order (records: declaration order)
//  - "<", ">", "&" written as \u003c, \u003e, \u0026 (also U+2028, U+2029 escaped)
//  - numbers: integers exactly; doubles in the shortest form that reads back
//    the same, exponent form below 1e-6 and from 1e21 up (1e+21, 1e-7);
//    NaN and infinities are refused
//  - decoding: integer literals that fit 64 bits become Int, every other
//    number Double, correctly rounded ("-0" is the Double -0.0); a number too
//    small for a double reads as zero with its sign, one too large is an
//    error; invalid UTF-8 in texts becomes U+FFFD
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/errors/result.h"
#include "service/json/record.h"
#include "service/json/value.h"

namespace service::json {

errors::Result<std::string> Marshal(const Value& v);
errors::Result<std::string> MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);
errors::Error Unmarshal(std::string_view text, Value& out);
// The JSON text of `v` for messages and log records, or "<kind>" (KindName)
// when `v` has none (a number JSON cannot write).
std::string Compact(const Value& v);

// Typed records (see record.h): encoded and decoded through Value.
template <class T>
  requires(!std::is_same_v<T, Value>)
errors::Result<std::string> Marshal(const T& record) {
  return Marshal(ToValue(record));
}
template <class T>
  requires(!std::is_same_v<T, Value>)
errors::Error Unmarshal(std::string_view text, T& out) {
  Value v;
  if (auto err = Unmarshal(text, v)) return err;
  return FromValue(v, out);
}

// Converts `src` into the shape of `dst` by a JSON round trip. `dst` or `src`
// given as nullptr means "absent": "dst cannot be nil" / "src cannot be nil";
// then "unable to marshal src: %s" and "unable to unmarshal into dst: %s".
template <class D, class S>
errors::Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return errors::Plain("dst cannot be nil");
  if (src == nullptr) return errors::Plain("src cannot be nil");
  auto text = Marshal(*src);
  if (text.err) return errors::Errorf("unable to marshal src: {}", text.err.Text());
  if (auto err = Unmarshal(text.value, *dst)) return errors::Errorf("unable to unmarshal into dst: {}", err.Text());
  return {};
}

// Appends the JSON text of `v` as it stands at nesting level `depth` of a
// larger document that is written by hand: compact as Marshal writes, or
// (`pretty`) as MarshalIndent with `prefix` and `indent`, its lines indented
// for that level; the nesting limit counts from the document's top. On an
// error `out` may hold part of the text.
errors::Error AppendJSON(std::string& out, const Value& v, int depth, bool pretty, std::string_view prefix = {},
                         std::string_view indent = {});

// Writes a string as a JSON string literal (with the escaping rules above).
void AppendQuoted(std::string& out, std::string_view s);
// True when `s` is valid UTF-8 as the codec reads it (shortest forms, no
// surrogates, nothing above U+10FFFF): every byte is written as it stands.
bool ValidUTF8(std::string_view s);
// A double in the codec's number form; false for NaN and infinities.
bool FormatDouble(double d, std::string& out);

}  // namespace service::json
