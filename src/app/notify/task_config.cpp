// The task configuration decoded from the resolved value. A job used to write
// the value as JSON text and read the text into the record (json::CopyByJson);
// that text is the one definition of what is accepted, so the value is read
// directly only when doing so cannot tell from reading its text: no number
// JSON cannot write, no leaf that JSON writes as a text, only valid UTF-8, no
// key twice, no record order, and no member that the case-blind look-up
// could find under two names. Anything else takes the round trip, which
// also writes its error texts.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "app/notify/notify_task.h"
#include "service/core/text.h"
#include "service/json/json.h"

namespace app::notify {

namespace errors = service::errors;
namespace json = service::json;

namespace {

// Far below the codec's own nesting limit: deeper values take the round trip,
// which reports that limit with its own text.
constexpr int kMaxDirectDepth = 64;

bool HasRepeatedKey(const json::Object& o) {
  const auto& m = o.Members();
  if (m.size() <= 16) {
    for (size_t i = 1; i < m.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (m[i].first == m[j].first) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(m.size());
  for (const auto& member : m) keys.emplace_back(member.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// True when `v` reads back from its JSON text as itself, but maybe for the
// order of object members and integral doubles read back as integers: the
// two things Normalize puts right.
bool ReadsBackAsItself(const json::Value& v, int depth) {
  if (depth > kMaxDirectDepth) return false;
  switch (v.type()) {
    case json::Value::Type::Null:
    case json::Value::Type::Bool:
    case json::Value::Type::Int:
      return true;
    case json::Value::Type::Double:
      return std::isfinite(v.AsDouble());
    case json::Value::Type::String:
      return json::ValidUTF8(v.AsString());
    case json::Value::Type::Array:
      for (const auto& e : v.AsArray()) {
        if (!ReadsBackAsItself(e, depth + 1)) return false;
      }
      return true;
    case json::Value::Type::Object: {
      const json::Object& o = v.AsObject();
      if (o.IsRecord() || (o.size() > 1 && HasRepeatedKey(o))) return false;
      for (const auto& [k, e] : o) {
        if (!json::ValidUTF8(k) || !ReadsBackAsItself(e, depth + 1)) return false;
      }
      return true;
    }
    case json::Value::Type::ObjectId:
    case json::Value::Type::DateTime:
    case json::Value::Type::Binary:
      return false;
  }
  return false;
}

// Collects a record's member names.
struct Names {
  std::vector<const char*> names;
  template <class F>
  void operator()(const char* name, F&) {
    names.push_back(name);
  }
  template <class F>
  void operator()(const char* name, F&, json::OmitEmptyTag) {
    names.push_back(name);
  }
};

template <class R>
const std::vector<const char*>& NamesOf() {
  static const std::vector<const char*> names = [] {
    Names n;
    R r;
    r.Fields(n);
    return n.names;
  }();
  return names;
}

// False when a member name of the record is not in `o` as written while two
// of its keys match it but for case: which of them the look-up takes depends
// on the order of the keys, which the JSON text changes (it sorts them).
bool FindsEachNameOnce(const json::Object& o, const std::vector<const char*>& names) {
  for (const char* name : names) {
    if (o.Find(name) != nullptr) continue;
    int matches = 0;
    for (const auto& m : o) {
      if (service::text::EqualFold(m.first, name) && ++matches > 1) return false;
    }
  }
  return true;
}

// The look-ups of the configuration and of the elements of its lists of
// names and identifiers (users, departments, roles) find what they would
// find in the JSON text.
bool LookUpsAgree(const json::Value& config) {
  if (!config.IsObject()) return true;
  const json::Object& o = config.AsObject();
  if (!FindsEachNameOnce(o, NamesOf<entity::DingtalkHandlerConfig>())) return false;
  for (const auto& m : o) {
    if (!m.second.IsArray()) continue;
    for (const auto& e : m.second.AsArray()) {
      if (e.IsObject() && !FindsEachNameOnce(e.AsObject(), NamesOf<entity::GeneralIDName>())) return false;
    }
  }
  return true;
}

// What reading the JSON text changes in a value that ReadsBackAsItself:
// objects come back with their keys in ascending byte order, and a double
// written without a fraction or exponent that fits 64 bits comes back as an
// integer (-0 stays a double).
void Normalize(json::Value& v) {
  if (v.IsDouble()) {
    const double d = v.AsDouble();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0 && !(d == 0 && std::signbit(d))) {
      v = json::Value(static_cast<int64_t>(d));
    }
  } else if (v.IsArray()) {
    for (auto& e : v.AsArray()) Normalize(e);
  } else if (v.IsObject()) {
    auto& members = v.AsObject().Members();
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& m : members) Normalize(m.second);
  }
}

}  // namespace

errors::Error DecodeTaskConfig(const json::Value& config, entity::DingtalkHandlerConfig& out) {
  if (!ReadsBackAsItself(config, 0) || !LookUpsAgree(config)) return json::CopyByJson(&out, &config);
  if (auto err = json::FromValue(config, out)) return errors::Errorf("unable to unmarshal into dst: {}", err.Text());
  // The query is the one member kept as a value: it goes to the platform.
  json::Value query(std::move(out.Query));
  Normalize(query);
  out.Query = std::move(query.AsObject());
  return {};
}

}  // namespace app::notify
