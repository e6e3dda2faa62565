// Reference lookups: time values, system variables and platform records.

// GCC 12 at -O2 reports a std::string copy inside json::FromValue as an
// overlapping memcpy (a known false positive of -Wrestrict in libstdc++).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <ctime>
#include <vector>

#include "service/flow/flow.h"
#include "service/json/json.h"

namespace service::flow {
namespace {

// Gives at least one piece, so callers may read element 0 unchecked: an empty text yields one
// empty piece, and "a..b" yields "a", "" and "b".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(sep, pos);
    if (hit == std::string::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, hit - pos));
    pos = hit + 1;
  }
}

// Covers the half-open range [from, to): the key at `to` is left out, and an empty range gives "".
std::string Join(const std::vector<std::string>& keys, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) {
    if (k > from) out += '.';
    out += keys[k];
  }
  return out;
}

std::string LocalTimeText(bool date_only) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

errors::Result<PathResult> TimeValue(const std::string& param) {
  auto pieces = Split(param, ',');
  // The caller tests only the prefix, so "#$times" gets this far and is refused here.
  if (pieces[0] != "#$time") return {{}, errors::Plain("系统时间变量格式不正确")};
  json::Object doc;
  // The text goes through a one-member document keyed by the whole param, so that GetPath can hand
  // back an ordinary String result. "#$time,date" gives the date alone; any other second piece
  // gives date and time.
  doc.Set(param, json::Value(LocalTimeText(pieces.size() > 1 && pieces[1] == "date")));
  auto text = json::Marshal(json::Value(std::move(doc)));
  if (text.err) return {{}, text.err};
  return {GetPath(text.value, param), {}};
}

errors::Result<PathResult> SystemVariableValue(const Context& ctx, api::RecordSource& records,
                                               const std::string& project,
                                               const std::string& uid) {
  api::Headers headers{{"x-request-project", project}};
  json::Object filter{{"uid", json::Value(uid)}};
  json::Object projection{{"uid", json::Value(1)}, {"type", json::Value(1)}, {"value", json::Value(1)}};
  json::Value query(json::Object{{"filter", json::Value(std::move(filter))}, {"project", json::Value(std::move(projection))}});
  json::Value answer;
  if (auto err = records.FindSystemVariableQuery(ctx, headers, query, &answer)) {
    // Wrapping keeps the platform's error underneath, while the decoding failures below become new
    // errors built from the text alone.
    return {{}, errors::Wrapf(err, "查询资产错误: {}", err.Text())};
  }
  std::vector<SystemVariable> list;
  if (auto err = json::FromValue(answer, list)) return {{}, errors::Errorf("查询资产错误: {}", err.Text())};
  if (list.empty()) return {{}, errors::Errorf("项目 [{}] 系统变量 [{}] 未找到", project, uid)};
  // Only the first match counts. It is turned back into JSON text because GetPath works on text
  // and yields the result type the callers expect.
  auto text = json::Marshal(list.front());
  if (text.err) return {{}, errors::Errorf("数据库数据转字节错误: {}", text.err.Text())};
  PathResult value = GetPath(text.value, "value");
  if (!value.Exists()) return {{}, errors::Plain("变量不存在")};
  return {std::move(value), {}};
}

}  // namespace

errors::Result<PathResult> FindExtra(const Context& ctx, api::RecordSource& records, const std::string& param,
                                     const std::string& variables) {
  // Serves this one call only; a caller with many lookups in the same variables saves rescans by
  // passing its own index.
  PathIndex index(variables);
  return FindExtra(ctx, records, param, index);
}

errors::Result<PathResult> FindExtra(const Context& ctx, api::RecordSource& records, const std::string& param,
                                     PathIndex& variables) {
  // Handled before anything else, so time values need neither a project in the variables nor a
  // platform read.
  if (param.size() >= 6 && param.rfind("#$time", 0) == 0) return TimeValue(param);

  auto keys = Split(param, '.');
  // Stays 0 when no key starts with "#$", which makes the first key the reference. Otherwise the
  // first such key wins, and later ones belong to the field path.
  size_t i = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].rfind("#$", 0) == 0) {
      i = k;
      break;
    }
  }
  // A key must follow the reference, since keys[i + 1] is read below: "#$a" alone fails here.
  if (i + 1 >= keys.size()) return {{}, errors::Plain("配置格式不正确")};

  // Text() is "" for a missing member, a null and an empty string alike, so one check covers all
  // three.
  std::string project = variables.Get("#project").Text();
  if (project.empty()) return {{}, errors::Plain("项目ID变量为空")};

  if (keys[i] == "#$systemVariable") return SystemVariableValue(ctx, records, project, keys[i + 1]);

  // For "x.#$ref.data.ip", i is 1: the prefix is "x.#$ref", the id is read at "x.#$ref.id", the
  // table at "x.#$ref._tableName", and "data.ip" is left as the field path.
  std::string prefix = Join(keys, 0, i + 1);
  PathResult id_result = variables.Get(prefix + ".id");
  std::string id = id_result.Text();
  if (id.empty()) return {{}, errors::Plain("ID变量为空")};
  std::string table = variables.Get(prefix + "._tableName").Text();
  if (table.empty()) return {{}, errors::Plain("表名变量为空")};

  // A fresh header map per request: the client writes the token into it.
  api::Headers headers{{"x-request-project", project}};
  // Starts as an empty object, so a table that no branch names reads nothing and ends as a missing
  // variable below. `failure` is then still null, but it is used only when `err` is set, which
  // takes one of the reads.
  json::Value record(json::Object{});
  errors::Error err;
  const char* failure = nullptr;  // message of a failed read of this kind of record
  if (table == "node") {
    // The reference already holds this value, so no read is made, and the result keeps its JSON
    // kind.
    if (keys[i + 1] == "uid") return {std::move(id_result), {}};
    failure = "查询资产错误: {}";
    err = records.FindNodeById(ctx, headers, id, &record);
  } else if (table == "user") {
    failure = "查询用户错误: {}";
    err = records.FindUserById(ctx, headers, id, &record);
  } else if (table == "model") {
    failure = "查询模型错误: {}";
    err = records.FindModelById(ctx, headers, id, &record);
  } else if (table == "department") {
    failure = "查询部门错误: {}";
    err = records.FindDepartmentById(ctx, headers, id, &record);
  }
  // The answer must be one record; null reads as an empty one.
  if (!err && record.IsNull()) record = json::Value(json::Object{});
  if (!err && !record.IsObject()) {
    err = errors::Errorf("answer is {}, not an object", record.KindName());
  }
  // Wrapped: a platform that failed on its side stays a passing failure.
  if (err) return {{}, errors::Wrap(err, fmt::format(fmt::runtime(failure), err.Text()))};
  auto text = json::Marshal(record);
  if (text.err) return {{}, errors::Errorf("数据库数据转字节错误: {}", text.err.Text())};
  PathResult value = GetPath(text.value, Join(keys, i + 1, keys.size()));
  // A field that is present but null exists and is returned as a success.
  if (!value.Exists()) return {{}, errors::Plain("变量不存在")};
  return {std::move(value), {}};
}

}  // namespace service::flow
