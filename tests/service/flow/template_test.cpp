// Template substitution and reference lookups, through the real platform
// client: a real redis-server holds the service tokens and a loopback HTTP
// server stands in for the platform's REST services.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>

#include "service/flow/flow.h"
#include "service/http/loopback_server.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/redisdb/redisdb.h"
#include "support/redis_server.h"
#include "support/json_text.h"

namespace service::json {
void PrintTo(const Value& v, std::ostream* os) {
  auto text = Marshal(v);
  *os << (text.err ? "<" + text.err.Text() + ">" : text.value) << " (type " << static_cast<int>(v.type()) << ")";
}
}  // namespace service::json

namespace service::flow {
namespace {

using testsupport::LoopbackServer;
using testsupport::RecordedRequest;

constexpr auto Parse = testsupport::ParseJson;

std::string LocalNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Keeps the log records written while a test runs.
class CapturedLog : public logger::Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  // Levels of the records whose message begins with `prefix`.
  std::vector<std::string> Levels(const std::string& prefix) { return Find(prefix, "level"); }
  std::vector<std::string> Messages(const std::string& prefix) { return Find(prefix, "msg"); }

 private:
  std::vector<std::string> Find(const std::string& prefix, const char* field) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      json::Value v;
      if (json::Unmarshal(r, v)) continue;
      const json::Value* msg = v.Find("msg");
      const json::Value* level = v.Find("level");
      if (msg && msg->IsString() && level && level->IsString() && msg->AsString().rfind(prefix, 0) == 0) {
        out.push_back(v.Find(field)->AsString());
      }
    }
    return out;
  }

 public:
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<std::string> records_;
};

const char* kVariables = R"({
  "a": 5, "x": "text", "nul": null, "obj": {"b": [1, 2]}, "t": 30, "f": 1.50, "$a": 7,
  "#project": "p1",
  "#$dev": {"id": "n1", "_tableName": "node"},
  "#$usr": {"id": "u1", "_tableName": "user"},
  "#$mod": {"id": "m1", "_tableName": "model"},
  "#$dep": {"id": "d1", "_tableName": "department"},
  "#$warn": {"id": "w1", "_tableName": "warning"},
  "#$noid": {"_tableName": "node"},
  "#$notable": {"id": "x1"},
  "#$bad": {"id": "bad", "_tableName": "node"},
  "order": {"id": "u2", "_tableName": "user"}
})";

class TemplateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testsupport::RedisServer::Start();
    ASSERT_FALSE(started.err) << started.err.Text();
    redis_ = std::move(started.value).release();
    config::Redis rc;
    rc.Addrs = std::vector<std::string>{redis_->Addr()};
    auto db = redisdb::NewRedisDB(rc);
    ASSERT_FALSE(db.err) << db.err.Text();
    rdb_ = new redisdb::RedisDB(std::move(db));
    auto set = rdb_->client->HSet(Context::Background(), api::kAuthTokenKey,
                                  {{"p1", R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"tok-p1"})"}});
    ASSERT_FALSE(set.err) << set.err.Text();
    log_ = std::make_shared<CapturedLog>();
    logger::SetOutput(log_);
    logger::SetFormatter("json");
    logger::SetLevel(static_cast<int>(logger::Level::Debug));
  }
  static void TearDownTestSuite() {
    if (rdb_) {
      if (rdb_->cleanup) rdb_->cleanup();
      delete rdb_;
      rdb_ = nullptr;
    }
    delete redis_;
    redis_ = nullptr;
  }

  TemplateTest()
      : platform_([](const RecordedRequest& r, httplib::Response& res) { Answer(r, res); }) {}

  void SetUp() override {
    ASSERT_NE(rdb_, nullptr);
    api::Config cfg;
    cfg.Host = platform_.Addr();
    client_ = api::NewClient(rdb_->client, cfg);
    log_->Clear();
  }

  // The platform stand-in: records by path; system variables by the uid of
  // the query's filter.
  static void Answer(const RecordedRequest& r, httplib::Response& res) {
    static const std::map<std::string, std::string> records = {
        {"/core/node/_id/n1", R"({"id": "n1", "name": "Pump", "limits": {"max": 10, "unit": "bar"}})"},
        {"/core/user/u1", R"({"id": "u1", "name": "Ann"})"},
        {"/core/user/u2", R"({"id": "u2", "owner": {"name": "Bob"}})"},
        {"/core/model/m1", R"({"id": "m1", "name": "Model A"})"},
        {"/core/department/d1", R"({"id": "d1", "name": "Ops"})"},
        {"/core/node/_id/listy", R"([{"name": "not one record"}])"},
        {"/core/node/_id/nothing", "null"},
    };
    if (r.path == "/core/systemVariable") {
      std::string query = httplib::detail::decode_url(r.query.substr(r.query.find('=') + 1), true);
      json::Value q = Parse(query);
      const json::Value* uid = q.Find("filter") ? q.Find("filter")->Find("uid") : nullptr;
      std::string body = "[]";
      if (uid && uid->IsString() && uid->AsString() == "rate") {
        body = R"([{"uid": "rate", "type": "number", "value": 0.5, "extra": 1}, {"uid": "rate", "value": 9}])";
      } else if (uid && uid->IsString() && uid->AsString() == "notalist") {
        body = R"({"uid": "notalist"})";
      } else if (uid && uid->IsString() && uid->AsString() == "novalue") {
        body = R"([{"uid": "novalue", "type": "text"}])";
      }
      res.set_content(body, "application/json");
      return;
    }
    auto it = records.find(r.path);
    if (it == records.end()) {
      res.status = 500;
      res.set_content("boom\n", "text/plain");
      return;
    }
    res.set_content(it->second, "application/json");
  }

  errors::Result<json::Value> Template(const std::string& text, const std::string& variables = kVariables) {
    return TemplateVariableFlowBytes(Context::Background(), *client_, text, variables);
  }

  static inline testsupport::RedisServer* redis_ = nullptr;
  static inline redisdb::RedisDB* rdb_ = nullptr;
  static inline std::shared_ptr<CapturedLog> log_;
  LoopbackServer platform_;
  std::shared_ptr<api::Client> client_;
};

struct Case {
  std::string text;
  json::Value want;
};

TEST_F(TemplateTest, ValuesOfTemplateTexts) {
  const Case cases[] = {
      // exactly one placeholder: the typed value, numbers as doubles
      {"${a}", json::Value(5.0)},
      {"${x}", json::Value("text")},
      {"${nul}", json::Value()},
      {"${obj}", Parse(R"({"b": [1.0, 2.0]})")},
      {"${f}", json::Value(1.5)},
      // substitution, then the script
      {"${a}+1", json::Value(int64_t{6})},
      {"${f}*2", json::Value(int64_t{3})},
      {"温度 ${t} 度", json::Value("温度 30 度")},
      {"'${x}' + '-' + '${x}'", json::Value("text-text")},
      {"${a} and ${a}", json::Value("5 and 5")},
      {"(${obj}).b.length", json::Value(int64_t{2})},  // an object is written as its JSON text
      {"${a}+${t}", json::Value(int64_t{35})},
      // no placeholder: the script decides
      {"设备告警 通知", json::Value("设备告警 通知")},
      {"123", json::Value(int64_t{123})},
      {"true", json::Value(true)},
      {"null", json::Value()},
      {"", json::Value()},
      {"moment.version", json::Value("2.29.1")},
      // the two path rules: one placeholder trims "$" and "{" characters, several remove "${" and "}"
      {"${$a}", json::Value(5.0)},
      {"${$a}+1", json::Value(int64_t{6})},
      {"${$a}+${a}", json::Value(int64_t{12})},
      {"${$a} ${$a}", json::Value("7 7")},
      // time values
      {"${#$time,date}", json::Value(LocalNow("%Y-%m-%d"))},
      {"${#$time,a.b}", json::Value()},
      {"当前${#$time,a.b}", json::Value("当前")},
      // references
      {"${#$dev.uid}", json::Value("n1")},
      {"${#$dev.name}", json::Value("Pump")},
      {"${#$dev.limits}", Parse(R"({"max": 10.0, "unit": "bar"})")},
      {"上限 ${#$dev.limits}", json::Value(R"(上限 {"max":10,"unit":"bar"})")},
      {"${#$dev.limits.max}*2", json::Value(int64_t{20})},
      {"${#$usr.name}", json::Value("Ann")},
      {"${#$mod.name}", json::Value("Model A")},
      {"${#$dep.name}", json::Value("Ops")},
      {"${#$systemVariable.rate}", json::Value(0.5)},
      {"${#$systemVariable.rate.extra}", json::Value(0.5)},
      {"${#$systemVariable.novalue}", json::Value()},
      {"${#$usr.name}/${order.owner.name}", json::Value("Ann/Bob")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Template(c.text);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
}

TEST_F(TemplateTest, DateTimeTextOfTimeValues) {
  for (const char* text : {"${#$time}", "${#$time,anything}", "${#$time,datex,date}"}) {
    SCOPED_TRACE(text);
    std::string before = LocalNow("%Y-%m-%d %H:%M:%S");
    auto r = Template(text);
    std::string after = LocalNow("%Y-%m-%d %H:%M:%S");
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.value.IsString());
    EXPECT_EQ(r.value.AsString().size(), 19u);
    EXPECT_GE(r.value.AsString(), before);
    EXPECT_LE(r.value.AsString(), after);
  }
  auto r = Template("${#$time,date,x}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, json::Value(LocalNow("%Y-%m-%d")));
}

TEST_F(TemplateTest, FailuresOfTemplateTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"${missing}", "变量值不存在"},
      {"${a.b}", "变量值不存在"},
      {"${a} ${missing}", "配置格式不正确"},  // several placeholders: the reference lookup's own message
      {"${#$time.date}", "查询数据库数据错误: 系统时间变量格式不正确"},
      {"${#$timestamp}", "查询数据库数据错误: 系统时间变量格式不正确"},
      {"${#$user}", "查询数据库数据错误: 配置格式不正确"},
      {"${#$warn.name}", "查询数据库数据错误: 变量不存在"},
      {"${#$noid.name}", "查询数据库数据错误: ID变量为空"},
      {"${#$notable.name}", "查询数据库数据错误: 表名变量为空"},
      {"${#$dev.missing}", "查询数据库数据错误: 变量不存在"},
      {"${#$systemVariable.none}", "查询数据库数据错误: 项目 [p1] 系统变量 [none] 未找到"},
      {"${#$bad.name}", "查询数据库数据错误: 查询资产错误: boom"},
      {"x ${a} ${#$bad.name}", "查询资产错误: boom"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = Template(text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), message);
  }
}

TEST_F(TemplateTest, ScriptFailuresAreLoggedAtTheirLevel) {
  ASSERT_EQ(Template("温度 ${t} 度").value, json::Value("温度 30 度"));
  EXPECT_EQ(log_->Levels("执行js错误: "), std::vector<std::string>{"warning"});
  log_->Clear();
  ASSERT_EQ(Template("设备 ${a} ${t}").value, json::Value("设备 5 30"));
  ASSERT_EQ(Template("设备告警").value, json::Value("设备告警"));
  EXPECT_EQ(log_->Levels("执行js错误: "), (std::vector<std::string>{"debug", "debug"}));
  log_->Clear();
  ASSERT_EQ(Template("${a}").value, json::Value(5.0));  // no script at all
  ASSERT_EQ(Template("${a}+1").value, json::Value(int64_t{6}));
  EXPECT_TRUE(log_->Levels("执行js错误: ").empty());
}

TEST_F(TemplateTest, ScriptsStopAtTheJobDeadline) {
  const Context expired = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  auto r = TemplateVariableFlowBytes(expired, *client_, "${a}; for (;;) {}", kVariables);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, json::Value("5; for (;;) {}"));
  EXPECT_EQ(log_->Messages("执行js错误: "), std::vector<std::string>{"执行js错误: script timed out after 0 ms"});
}

TEST_F(TemplateTest, ReferenceRequestsCarryTheProjectAndItsToken) {
  ASSERT_EQ(Template("${#$dev.name}").value, json::Value("Pump"));
  ASSERT_EQ(Template("${#$systemVariable.rate}").value, json::Value(0.5));
  auto requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/core/node/_id/n1");
  EXPECT_EQ(requests[1].path, "/core/systemVariable");
  EXPECT_EQ(httplib::detail::decode_url(requests[1].query, true),
            R"(query={"filter":{"uid":"rate"},"project":{"type":1,"uid":1,"value":1}})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("x-request-project"), "p1");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-p1");
  }
}

TEST_F(TemplateTest, LookupsThatNeedNoRequest) {
  for (const char* text : {"${#$dev.uid}", "${#$warn.name}", "${#$time}", "${a}", "${#$noid.name}", "x ${#$dev.uid}"}) {
    SCOPED_TRACE(text);
    (void)Template(text);
  }
  EXPECT_EQ(platform_.Count(), 0u);
}

TEST_F(TemplateTest, FindExtraDirectly) {
  const Context ctx = Context::Background();
  // A path without any "#$" key reads through the reference at its first key.
  auto owner = FindExtra(ctx, *client_, "order.owner.name", kVariables);
  ASSERT_FALSE(owner.err) << owner.err.Text();
  EXPECT_EQ(owner.value.kind(), PathResult::Kind::String);
  EXPECT_EQ(owner.value.Text(), "Bob");
  // A record field holding an object is a JSON result.
  auto limits = FindExtra(ctx, *client_, "#$dev.limits", kVariables);
  ASSERT_FALSE(limits.err);
  EXPECT_EQ(limits.value.kind(), PathResult::Kind::JSON);
  EXPECT_EQ(limits.value.Raw(), R"({"max":10,"unit":"bar"})");
  // #$time,a.b: nothing found, no error.
  auto none = FindExtra(ctx, *client_, "#$time,a.b", kVariables);
  ASSERT_FALSE(none.err);
  EXPECT_FALSE(none.value.Exists());

  const std::tuple<std::string, std::string, std::string> failures[] = {
      {"name", kVariables, "配置格式不正确"},
      {"#$user", kVariables, "配置格式不正确"},
      {"#$dev.name", R"({"#$dev": {"id": "n1", "_tableName": "node"}})", "项目ID变量为空"},
      {"#$dev.name", R"({"#project": "", "#$dev": {"id": "n1", "_tableName": "node"}})", "项目ID变量为空"},
      {"#$dev.name", R"({"#project": "p2", "#$dev": {"id": "n1", "_tableName": "node"}})", "查询资产错误: redis: nil"},
      {"#$u.name", R"({"#project": "p1", "#$u": {"id": "zz", "_tableName": "user"}})", "查询用户错误: boom"},
      {"#$m.name", R"({"#project": "p1", "#$m": {"id": "zz", "_tableName": "model"}})", "查询模型错误: boom"},
      {"#$d.name", R"({"#project": "p1", "#$d": {"id": "zz", "_tableName": "department"}})", "查询部门错误: boom"},
      {"#$systemVariable.rate", R"({"#project": "p2"})", "查询资产错误: redis: nil"},
      {"#$n.name", R"({"#project": "p1", "#$n": {"id": "listy", "_tableName": "node"}})",
       "查询资产错误: answer is array, not an object"},
      {"#$n.name", R"({"#project": "p1", "#$n": {"id": "nothing", "_tableName": "node"}})", "变量不存在"},
      {"#$n.name", R"({"#project": "p1", "#$n": {"id": 7, "_tableName": ""}})", "表名变量为空"},
  };
  for (const auto& [path, variables, message] : failures) {
    SCOPED_TRACE(path + " in " + variables);
    auto r = FindExtra(ctx, *client_, path, variables);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), message);
  }
}

TEST_F(TemplateTest, SystemVariableAnswerThatIsNotAListFails) {
  auto r = FindExtra(Context::Background(), *client_, "#$systemVariable.notalist", kVariables);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("查询资产错误: ", 0), 0u) << r.err.Text();
}

TEST_F(TemplateTest, ConvertVariableWalksTheConfigurationInPlace) {
  json::Value config = Parse(R"({
    "title": "告警 ${x}",
    "count": "${a}",
    "sum": "${a}+1",
    "flag": "true",
    "n": 3,
    "none": null,
    "users": [{"name": "${x}", "id": "${#$dev.uid}"}, {"age": "${t}"}],
    "list": ["${x}", "1+1", 4, ["${a}"]],
    "nested": {"deep": "${obj}", "when": "${#$time,date}"}
  })");
  auto r = ConvertVariable(Context::Background(), *client_, kVariables, config);
  ASSERT_FALSE(r.err) << r.err.Text();
  json::Value want = Parse(R"({
    "title": "告警 text",
    "count": 5.0,
    "sum": 6,
    "flag": true,
    "n": 3,
    "none": null,
    "users": [{"name": "text", "id": "n1"}, {"age": 30.0}],
    "list": ["text", 2, 4, [5.0]],
    "nested": {"deep": {"b": [1.0, 2.0]}}
  })");
  want.AsObject().Find("nested")->AsObject().Set("when", json::Value(LocalNow("%Y-%m-%d")));
  EXPECT_EQ(r.value, want);
  EXPECT_EQ(config, want);  // converted in place as well
  EXPECT_TRUE(config.Find("sum")->IsInt());
  EXPECT_TRUE(config.Find("count")->IsDouble());

  // A bare text and a bare number.
  json::Value text("${a}+1");
  EXPECT_EQ(ConvertVariable(Context::Background(), *client_, kVariables, text).value, json::Value(int64_t{6}));
  json::Value number(1.25);
  EXPECT_EQ(ConvertVariable(Context::Background(), *client_, kVariables, number).value, json::Value(1.25));
}

TEST_F(TemplateTest, ConvertVariableStopsAtTheFirstFailure) {
  json::Value config = Parse(R"({"first": "${a}", "bad": "${x} ${nope}", "later": "${a}"})");
  // Members are visited in insertion order here; only the failing text's own message counts.
  auto r = ConvertVariable(Context::Background(), *client_, kVariables, config);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "替换变量数据错误: 配置格式不正确");
  EXPECT_EQ(*config.Find("first"), json::Value(5.0));    // converted before the failure
  EXPECT_EQ(*config.Find("later"), json::Value("${a}"));  // never reached

  json::Value missing = Parse(R"({"list": [{"x": "${x}"}, {"y": "${missing}"}]})");
  auto m = ConvertVariable(Context::Background(), *client_, kVariables, missing);
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err.Text(), "替换变量数据错误: 变量值不存在");
  EXPECT_EQ(missing.Find("list")->AsArray()[0], Parse(R"({"x": "text"})"));
}

}  // namespace
}  // namespace service::flow
