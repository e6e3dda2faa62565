// Recipient filter of filter-mode DingTalk tasks.
#include <optional>
#include <string>
#include <string_view>

#include "app/notify/notify_task.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/timex/timex.h"

namespace app::notify {

namespace errors = service::errors;
namespace json = service::json;
namespace logger = service::logger;
namespace tx = service::timex;

namespace {

// What a createTime text stands for: a period [start, end), or one point in
// time (start == end, point set).
struct Period {
  tx::TimePoint start;
  tx::TimePoint end;
  bool point = false;
};

std::optional<Period> ReadPeriod(const std::string& text, tx::TimePoint now) {
  if (auto r = tx::WordRangeAt(text, now)) return Period{r->start, r->end, false};
  const tx::Pattern pattern = tx::FormatTimeFormat(text);
  auto t = tx::ConvertStringToTime(pattern, text, tx::Zone::Local);
  if (t.err) return std::nullopt;
  if (pattern.DateOnly()) {
    // The whole local day: its midnight to the next midnight.
    return Period{t.value, tx::GetUnixToNewTimeDayAt(t.value, 1), false};
  }
  return Period{t.value, t.value, true};
}

json::Value RangeValue(const Period& p) {
  return json::Object{{"$gte", tx::FormatRFC3339(p.start)}, {"$lt", tx::FormatRFC3339(p.end)}};
}

// Rewrites the bounds of an operator object in place.
void ConvertOperators(json::Object& ops, tx::TimePoint now) {
  // Collected first: renaming while walking would move members.
  struct Change {
    std::string key;
    std::string new_key;
    std::string value;
  };
  std::vector<Change> changes;
  for (const auto& [key, v] : ops) {
    if (!v.IsString()) continue;
    if (key != "$gte" && key != "$gt" && key != "$lt" && key != "$lte") continue;
    auto p = ReadPeriod(v.AsString(), now);
    if (!p) continue;
    if (p->point) {
      changes.push_back({key, key, tx::FormatRFC3339(p->start)});
    } else if (key == "$gte" || key == "$lt") {
      changes.push_back({key, key, tx::FormatRFC3339(p->start)});
    } else {
      // After a period = from its end on; up to and including it = before its end.
      changes.push_back({key, key == "$gt" ? "$gte" : "$lt", tx::FormatRFC3339(p->end)});
    }
  }
  for (auto& c : changes) {
    std::string key = c.key;
    if (c.new_key != c.key && !ops.Contains(c.new_key)) {
      ops.Rename(c.key, c.new_key);
      key = c.new_key;
    }
    ops.Set(key, json::Value(std::move(c.value)));
  }
}

// Converts the "createTime" member of `obj`, when it has one.
void ConvertCreateTime(json::Object& obj, tx::TimePoint now) {
  json::Value* v = obj.Find("createTime");
  if (v == nullptr) return;
  if (v->IsString()) {
    if (auto p = ReadPeriod(v->AsString(), now)) {
      *v = p->point ? json::Value(tx::FormatRFC3339(p->start)) : RangeValue(*p);
    }
  } else if (v->IsObject()) {
    ConvertOperators(v->AsObject(), now);
  }
}

// An operator key as the filter reads it: "$..." or the "@#$..." spelling.
bool IsOperatorKey(std::string_view key) { return key.starts_with("$") || key.starts_with("@#$"); }

// The first operator key in `v` that `text` (the template that made it) does
// not spell out; nullptr when none.
const std::string* UnwrittenOperator(const json::Value& v, std::string_view text) {
  if (v.IsObject()) {
    for (const auto& [key, member] : v.AsObject()) {
      if (IsOperatorKey(key) && text.find(key) == std::string_view::npos) return &key;
      if (const std::string* found = UnwrittenOperator(member, text)) return found;
    }
  } else if (v.IsArray()) {
    for (const auto& element : v.AsArray()) {
      if (const std::string* found = UnwrittenOperator(element, text)) return found;
    }
  }
  return nullptr;
}

// Walks the configuration as written beside it resolved (the templating
// keeps every key and element in place and only replaces texts): where a
// text became an object or a list, that value must not bring an operator its
// template does not spell out.
errors::Error CheckWrittenOperators(const json::Value& written, const json::Value& resolved, std::string& path) {
  if (written.IsString()) {
    if (const std::string* key = UnwrittenOperator(resolved, written.AsString())) {
      return errors::Errorf("用户筛选条件错误: {} 的变量值带有操作符 \"{}\"", path.empty() ? "config" : path, *key);
    }
    return {};
  }
  if (written.IsObject() && resolved.IsObject()) {
    const auto& w = written.AsObject().Members();
    const auto& r = resolved.AsObject().Members();
    for (size_t i = 0; i < w.size() && i < r.size(); ++i) {
      const size_t mark = path.size();
      path += (path.empty() ? "" : ".") + w[i].first;
      if (auto err = CheckWrittenOperators(w[i].second, r[i].second, path)) return err;
      path.resize(mark);
    }
  } else if (written.IsArray() && resolved.IsArray()) {
    const auto& w = written.AsArray();
    const auto& r = resolved.AsArray();
    for (size_t i = 0; i < w.size() && i < r.size(); ++i) {
      const size_t mark = path.size();
      path += (path.empty() ? "" : ".") + std::to_string(i);
      if (auto err = CheckWrittenOperators(w[i], r[i], path)) return err;
      path.resize(mark);
    }
  }
  return {};
}

}  // namespace

errors::Error CheckFilterOperators(const json::Value& written, const json::Value& resolved) {
  std::string path;
  return CheckWrittenOperators(written, resolved, path);
}

errors::Result<json::Object> BuildUserFilter(const json::Object& query) {
  auto text = json::Marshal(json::Value(query));
  if (text.err) {
    logger::Errorf("流程中序列化过滤参数失败:{}", text.err.Text());
    return {{}, text.err};
  }
  std::string replaced;
  replaced.reserve(text.value.size());
  const std::string_view from = "@#$";
  std::string_view rest = text.value;
  for (size_t pos; (pos = rest.find(from)) != std::string_view::npos;) {
    replaced.append(rest.substr(0, pos));
    replaced.push_back('$');
    rest.remove_prefix(pos + from.size());
  }
  replaced.append(rest);

  json::Value decoded;
  errors::Error err = json::Unmarshal(replaced, decoded);
  if (!err && !decoded.IsObject()) err = errors::Errorf("json: cannot unmarshal {} into map", decoded.KindName());
  if (err) {
    logger::Errorf("流程中解序列化过滤参数失败:{}", err.Text());
    return {{}, err};
  }

  json::Object filter;
  if (json::Value* f = decoded.Find("filter"); f != nullptr && f->IsObject()) {
    filter = std::move(f->AsObject());
  } else {
    filter = std::move(decoded.AsObject());
  }

  // One reading of the clock for every word of the filter: "今天" and "昨天"
  // of one filter never fall on either side of a midnight.
  const tx::TimePoint now = tx::Now();
  ConvertCreateTime(filter, now);
  if (json::Value* ors = filter.Find("$or"); ors != nullptr && ors->IsArray()) {
    for (auto& element : ors->AsArray()) {
      if (element.IsObject()) ConvertCreateTime(element.AsObject(), now);
    }
  }
  return {std::move(filter), {}};
}

}  // namespace app::notify
