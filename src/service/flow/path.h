// Path lookups over JSON text.
//
// A path is a sequence of keys separated by "."; each key selects the member
// of that name of an object (matched literally, so "#" and "$" may appear in
// keys) or, when it is a decimal number, the element at that index of a list.
// The lookup reads the document as text and keeps the found value's text as
// it stands in the document.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/json/value.h"

namespace service::flow {

class PathResult {
 public:
  enum class Kind { Null, False, Number, String, True, JSON };

  PathResult() = default;
  // A result made from a value's JSON text (the text must be one valid JSON value).
  static PathResult FromRaw(std::string raw);

  Kind kind() const { return kind_; }
  // The value's JSON text as it stands in the document; empty when nothing was found.
  const std::string& Raw() const { return raw_; }
  // For kind String: the text with its JSON escapes resolved.
  const std::string& Str() const { return str_; }
  // For kind Number: the value as a double.
  double Num() const { return num_; }

  // Present in the document; a JSON null that is present exists.
  bool Exists() const { return !(kind_ == Kind::Null && raw_.empty()); }

  // Text form, used for substitution inside a longer text: "" for null and
  // nothing found, "true"/"false", integers as written, other numbers in the
  // shortest plain decimal form without exponent, strings unescaped, objects
  // and lists as their raw text.
  std::string Text() const;

  // Typed form, used when a text is exactly one placeholder: null, booleans,
  // numbers as doubles (also integral ones, except integers a double cannot
  // hold exactly, which stay exact integers), texts, objects as maps and
  // lists as lists of typed forms.
  json::Value Typed() const;

 private:
  Kind kind_ = Kind::Null;
  std::string raw_;
  std::string str_;
  double num_ = 0;
};

// Looks `path` up in the JSON document `json`. A malformed document or a path
// that leads nowhere gives a result that does not exist.
PathResult GetPath(std::string_view json, std::string_view path);

// Many lookups in one document: each object or list is read once, when a
// path first goes through it, and remembered (its members' names and where
// their values start); results are exactly GetPath's, also for documents
// that are malformed past some point. The document must outlive the index.
// Not safe for concurrent use.
class PathIndex {
 public:
  explicit PathIndex(std::string_view json) : json_(json) {}
  PathResult Get(std::string_view path);
  // Objects and lists read so far (each at most once).
  size_t Scans() const { return containers_.size(); }

 private:
  struct Container {
    std::unordered_map<std::string, size_t> members;  // first occurrence of a name -> its value's start
    std::vector<size_t> elements;                     // each element's start
  };
  const Container& Index(size_t start);
  size_t End(size_t start);  // just past the value that starts there, or npos

  std::string_view json_;
  std::unordered_map<size_t, Container> containers_;  // by start
  std::unordered_map<size_t, size_t> ends_;           // by start
};

// The shortest decimal form of `d` that reads back the same, without exponent
// (1.5, 1000, 0.000001). NaN and infinities give "NaN", "+Inf", "-Inf".
std::string PlainDecimal(double d);

}  // namespace service::flow
