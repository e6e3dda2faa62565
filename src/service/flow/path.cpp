#include "service/flow/path.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "service/json/json.h"

namespace service::flow {
namespace {

constexpr size_t npos = std::string_view::npos;

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Index just past the string literal that starts at s[i] == '"', or npos.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// Decodes the string literal starting at s[i] == '"'. Returns the index past
// it, or npos when the literal is malformed. Literals with escapes go through
// the service's JSON codec.
size_t ReadString(std::string_view s, size_t i, std::string& out) {
  size_t end = SkipString(s, i);
  if (end == npos) return npos;
  std::string_view body = s.substr(i + 1, end - i - 2);
  if (body.find('\\') == std::string_view::npos) {
    out.assign(body);
    return end;
  }
  json::Value v;
  if (json::Unmarshal(s.substr(i, end - i), v) || !v.IsString()) return npos;
  out = std::move(v.AsString());
  return end;
}

// Index just past the JSON value that starts at s[i], or npos. Containers are
// skipped by bracket counting (strings honoured), without recursion.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return npos;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        if (i == npos) return npos;
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return npos;
  }
  auto literal = [&](std::string_view word) { return s.substr(i, word.size()) == word ? i + word.size() : npos; };
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t j = i + 1;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.' || s[j] == 'e' || s[j] == 'E' ||
                            s[j] == '+' || s[j] == '-')) {
      ++j;
    }
    return j;
  }
  return npos;
}

bool ParseIndex(std::string_view key, size_t& out) {
  if (key.empty() || key.size() > 18) return false;
  out = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

// Moves `i` from the start of a member's value or an element past it and the
// comma that follows, to the start of the next one; false when no comma follows.
bool SkipItem(std::string_view s, size_t& i) {
  i = SkipValue(s, i);
  if (i == npos) return false;
  i = SkipSpace(s, i);
  if (i >= s.size() || s[i] != ',') return false;
  i = SkipSpace(s, i + 1);
  return true;
}

// Moves `i` from the start of a container to the start of the member or
// element selected by `key`; false when there is none.
bool Step(std::string_view s, size_t& i, std::string_view key) {
  std::string name;
  if (s[i] == '{') {
    i = SkipSpace(s, i + 1);
    if (i < s.size() && s[i] == '}') return false;
    while (i < s.size() && s[i] == '"') {
      i = ReadString(s, i, name);
      if (i == npos) return false;
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != ':') return false;
      i = SkipSpace(s, i + 1);
      if (name == key) return i < s.size();
      if (!SkipItem(s, i)) return false;
    }
    return false;
  }
  if (s[i] == '[') {
    size_t index = 0;
    if (!ParseIndex(key, index)) return false;
    i = SkipSpace(s, i + 1);
    if (i < s.size() && s[i] == ']') return false;
    for (size_t n = 0; i < s.size(); ++n) {
      if (n == index) return true;
      if (!SkipItem(s, i)) return false;
    }
    return false;
  }
  return false;
}

// True when the double nearest to `i` is `i` itself (every integer up to
// 2^53 in size, and some beyond).
bool ExactAsDouble(int64_t i) {
  const double d = static_cast<double>(i);
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<int64_t>(d) == i;
}

// Integers become doubles, except those a double cannot hold: an id or a
// code beyond 2^53 must reach the platform as it was written, not rounded.
void IntsToDoubles(json::Value& v) {
  if (v.IsInt()) {
    if (ExactAsDouble(v.AsInt())) v = json::Value(static_cast<double>(v.AsInt()));
  } else if (v.IsArray()) {
    for (auto& e : v.AsArray()) IntsToDoubles(e);
  } else if (v.IsObject()) {
    for (auto& [k, e] : v.AsObject()) IntsToDoubles(e);
  }
}

bool AllDigits(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value at the dotted `path` in `json`: `step(i, key)` moves `i` from the
// start of a container to the start of the member or element `key` (false
// when there is none); `end(i)` is the end of the value at `i` (npos: none).
template <class StepFn, class EndFn>
PathResult Walk(std::string_view json, std::string_view path, StepFn step, EndFn end) {
  if (path.empty()) return PathResult();
  size_t i = SkipSpace(json, 0);
  if (i >= json.size()) return PathResult();
  while (true) {
    size_t dot = path.find('.');
    if (!step(i, path.substr(0, dot))) return PathResult();
    if (dot == npos) break;
    path.remove_prefix(dot + 1);
  }
  size_t e = end(i);
  if (e == npos) return PathResult();
  return PathResult::FromRaw(std::string(json.substr(i, e - i)));
}

}  // namespace

PathResult PathResult::FromRaw(std::string raw) {
  PathResult r;
  if (raw.empty()) return r;
  std::string_view s = raw;
  switch (s[0]) {
    case '"':
      r.kind_ = Kind::String;
      if (ReadString(s, 0, r.str_) == npos) return PathResult();
      break;
    case 't':
      r.kind_ = Kind::True;
      break;
    case 'f':
      r.kind_ = Kind::False;
      break;
    case 'n':
      r.kind_ = Kind::Null;
      break;
    case '{':
    case '[':
      r.kind_ = Kind::JSON;
      break;
    default:
      r.kind_ = Kind::Number;
      r.num_ = std::strtod(raw.c_str(), nullptr);
      break;
  }
  r.raw_ = std::move(raw);
  return r;
}

std::string PathResult::Text() const {
  switch (kind_) {
    case Kind::Null:
      return "";
    case Kind::False:
      return "false";
    case Kind::True:
      return "true";
    case Kind::Number:
      return AllDigits(raw_) ? raw_ : PlainDecimal(num_);
    case Kind::String:
      return str_;
    case Kind::JSON:
      return raw_;
  }
  return "";
}

json::Value PathResult::Typed() const {
  switch (kind_) {
    case Kind::Null:
      return json::Value();
    case Kind::False:
      return json::Value(false);
    case Kind::True:
      return json::Value(true);
    case Kind::Number: {
      int64_t i = 0;
      if (AllDigits(raw_)) {
        auto [end, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), i);
        if (ec == std::errc() && end == raw_.data() + raw_.size() && !ExactAsDouble(i)) return json::Value(i);
      }
      return json::Value(num_);
    }
    case Kind::String:
      return json::Value(str_);
    case Kind::JSON: {
      json::Value v;
      if (json::Unmarshal(raw_, v)) return json::Value();
      IntsToDoubles(v);
      return v;
    }
  }
  return json::Value();
}

PathResult GetPath(std::string_view json, std::string_view path) {
  return Walk(
      json, path, [&](size_t& i, std::string_view key) { return Step(json, i, key); },
      [&](size_t i) { return SkipValue(json, i); });
}

const PathIndex::Container& PathIndex::Index(size_t start) {
  if (auto it = containers_.find(start); it != containers_.end()) return it->second;
  Container& c = containers_[start];
  const std::string_view s = json_;
  // The members Step would pass, in its order, up to where it would stop.
  size_t i = SkipSpace(s, start + 1);
  if (s[start] == '{') {
    std::string name;
    if (i < s.size() && s[i] == '}') return c;
    while (i < s.size() && s[i] == '"') {
      i = ReadString(s, i, name);
      if (i == npos) break;
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != ':') break;
      i = SkipSpace(s, i + 1);
      if (i >= s.size()) break;
      c.members.emplace(name, i);
      i = End(i);
      if (i == npos) break;
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != ',') break;
      i = SkipSpace(s, i + 1);
    }
  } else {
    if (i < s.size() && s[i] == ']') return c;
    while (i < s.size()) {
      c.elements.push_back(i);
      i = End(i);
      if (i == npos) break;
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != ',') break;
      i = SkipSpace(s, i + 1);
    }
  }
  return c;
}

size_t PathIndex::End(size_t start) {
  auto [it, added] = ends_.try_emplace(start, npos);
  if (added) it->second = SkipValue(json_, start);
  return it->second;
}

PathResult PathIndex::Get(std::string_view path) {
  auto step = [this](size_t& i, std::string_view key) {
    if (json_[i] != '{' && json_[i] != '[') return false;
    const Container& c = Index(i);
    if (json_[i] == '{') {
      auto it = c.members.find(std::string(key));
      if (it == c.members.end()) return false;
      i = it->second;
    } else {
      size_t index = 0;
      if (!ParseIndex(key, index) || index >= c.elements.size()) return false;
      i = c.elements[index];
    }
    return true;
  };
  return Walk(json_, path, step, [this](size_t i) { return End(i); });
}

std::string PlainDecimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::to_string(d);
  return std::string(buf, res.ptr);
}

}  // namespace service::flow
