// Template substitution and reference lookups through a Templater, with an
// in-memory stand-in for the platform's records.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "service/flow/flow.h"
#include "service/flow/templater.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "slow_builds.h"
#include "support/json_text.h"
#include "support/log_capture.h"

namespace service::json {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// json::Value. The type number follows the JSON text because a failed comparison may hinge on the
// type rather than on the digits shown. A value that cannot be marshalled prints its error in
// angle brackets instead.
void PrintTo(const Value& v, std::ostream* os) {
  auto text = Marshal(v);
  *os << (text.err ? "<" + text.err.Text() + ">" : text.value) << " (type " << static_cast<int>(v.type()) << ")";
}
}  // namespace service::json

namespace service::flow {
namespace {

constexpr auto Parse = testsupport::ParseJson;

// Formats the current time in the local zone, the one the templates' time values are compared in.
// The longest format used here gives 19 characters, well inside the 32 bytes; a longer result
// would make strftime return 0 and leave the buffer unusable, and that return value is not looked
// at.
std::string LocalNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The field `field` ("level", "msg") of the JSON log records whose message
// begins with `prefix`.
std::vector<std::string> FieldOfRecords(const testsupport::LogCapture& log, const std::string& prefix,
                                        const char* field) {
  std::vector<std::string> out;
  for (const auto& r : log.Records()) {
    json::Value v;
    // An error counts as true, so a captured record that is not JSON is passed over and does not
    // fail the test.
    if (json::Unmarshal(r, v)) continue;
    const json::Value* msg = v.Find("msg");
    const json::Value* level = v.Find("level");
    // rfind with position 0 can match at the very start only, which makes it a prefix test that
    // does not search the rest of the message.
    if (msg && msg->IsString() && level && level->IsString() && msg->AsString().rfind(prefix, 0) == 0) {
      // Dereferenced without a check because both fields asked for, "level" and "msg", were just
      // found to be strings. A caller that passes another field name needs a null check here
      // first.
      out.push_back(v.Find(field)->AsString());
    }
  }
  return out;
}
// Levels and messages of the records whose message begins with `prefix`.
std::vector<std::string> Levels(const testsupport::LogCapture& log, const std::string& prefix) {
  return FieldOfRecords(log, prefix, "level");
}
std::vector<std::string> Messages(const testsupport::LogCapture& log, const std::string& prefix) {
  return FieldOfRecords(log, prefix, "msg");
}

// "a" is 5 and "$a" is 7 so that a result shows which key a path ended at. The "#$" entries are
// references made of an id and a table name; some lack one of the two, and "#$warn" names a table
// for which no read exists. "order" is a reference under a key without the "#$" prefix.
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

// The platform's records in memory: node n1, users u1 and u2, model m1,
// department d1, a node "listy" that answers a list and one "nothing" that
// answers null; any other id fails with "boom". Only project p1 has a
// token: reads for another fail as the platform client does ("redis: nil").
// System variables answer by the uid of the query's filter.
class FakeRecords : public api::RecordSource {
 public:
  struct Read {
    std::string what;     // "node/n1", "systemVariable"
    std::string project;  // the "x-request-project" header
    std::string query;    // the query of a system-variable read, as JSON
    bool tagged = false;  // made with the caller's context
  };
  // Contexts are searched by the address of this object, so its value of 0 means nothing; a test
  // has to pass this very address to WithValue for a read to count as tagged.
  static inline const int kTag = 0;  // a context value the reads look for

  // The four record reads differ just in the prefix they put before the id, so equal ids in two
  // tables stay two records, and the prefix shows in the log which method was called.
  errors::Error FindNodeById(const Context& ctx, api::Headers& h, const std::string& id, json::Value* out) override {
    return Find(ctx, h, "node/" + id, out);
  }
  errors::Error FindUserById(const Context& ctx, api::Headers& h, const std::string& id, json::Value* out) override {
    return Find(ctx, h, "user/" + id, out);
  }
  errors::Error FindModelById(const Context& ctx, api::Headers& h, const std::string& id, json::Value* out) override {
    return Find(ctx, h, "model/" + id, out);
  }
  errors::Error FindDepartmentById(const Context& ctx, api::Headers& h, const std::string& id,
                                   json::Value* out) override {
    return Find(ctx, h, "department/" + id, out);
  }
  errors::Error FindSystemVariableQuery(const Context& ctx, api::Headers& h, const json::Value& query,
                                        json::Value* out) override {
    // The query is logged as text before anything can fail, so a refused read still leaves its
    // entry.
    if (auto err = Note(ctx, h, "systemVariable", json::Marshal(query).value)) return err;
    // Stays null when the query has no filter or the filter has no uid; each comparison below
    // tests for that first, and the answer is then the empty list.
    const json::Value* uid = query.Find("filter") ? query.Find("filter")->Find("uid") : nullptr;
    // An unknown uid is answered by an empty list, not by an error; the "not found" message that
    // the tests expect for "none" therefore has to be made by the lookup itself.
    std::string body = "[]";
    if (uid && uid->IsString() && uid->AsString() == "rate") {
      // Two records share the uid, with values 0.5 and 9. The tests expect 0.5, so the first
      // record must win.
      body = R"([{"uid": "rate", "type": "number", "value": 0.5, "extra": 1}, {"uid": "rate", "value": 9}])";
    } else if (uid && uid->IsString() && uid->AsString() == "notalist") {
      // An object where a list is expected, for the test of malformed answers.
      body = R"({"uid": "notalist"})";
    } else if (uid && uid->IsString() && uid->AsString() == "novalue") {
      // A record without a "value" member, which must resolve to null and not to a failure.
      body = R"([{"uid": "novalue", "type": "text"}])";
    }
    *out = testsupport::ParseJson(body);
    return {};
  }

  // Grows by one entry for each call, failed calls included, in call order; tests use it both to
  // inspect reads and to prove that none took place.
  std::vector<Read> reads;

 private:
  // The common entry of all reads: logs the call, then decides whether it may go on. The order of
  // the checks settles which error a test sees.
  errors::Error Note(const Context& ctx, api::Headers& h, std::string what, std::string query = "") {
    // Logged ahead of the checks, so an empty list means that no read was even tried.
    reads.push_back({std::move(what), h["x-request-project"], std::move(query), ctx.Value(&kTag) != nullptr});
    // The context is asked before the project, so a spent context reports its own error whatever
    // project the header names.
    if (auto err = ctx.Err()) return err;
    if (h["x-request-project"] != "p1") return errors::Plain("redis: nil");
    return {};
  }
  // Looks up "table/id" once Note lets the read pass. A wrong project thus hides an unknown id:
  // project p2 with node n1 fails with "redis: nil", while p1 with id "zz" gets as far as "boom".
  errors::Error Find(const Context& ctx, api::Headers& h, const std::string& what, json::Value* out) {
    static const std::map<std::string, std::string> records = {
        {"node/n1", R"({"id": "n1", "name": "Pump", "limits": {"max": 10, "unit": "bar"}})"},
        {"user/u1", R"({"id": "u1", "name": "Ann"})"},
        {"user/u2", R"({"id": "u2", "owner": {"name": "Bob"}})"},
        {"model/m1", R"({"id": "m1", "name": "Model A"})"},
        {"department/d1", R"({"id": "d1", "name": "Ops"})"},
        {"node/listy", R"([{"name": "not one record"}])"},
        {"node/nothing", "null"},
    };
    if (auto err = Note(ctx, h, what)) return err;
    auto it = records.find(what);
    if (it == records.end()) return errors::Plain("boom");
    *out = testsupport::ParseJson(it->second);
    return {};
  }
};

// GoogleTest builds a new fixture object for each test, so the records and the templater start
// fresh, while the log capture is static and shared by the whole suite.
class TemplateTest : public ::testing::Test {
 protected:
  // The logger is set up once for the suite. JSON format is what FieldOfRecords can parse, and the
  // Debug level is needed because some script failures are expected as debug records, which a
  // higher level would drop.
  static void SetUpTestSuite() {
    log_ = std::make_shared<testsupport::LogCapture>();
    logger::SetOutput(log_);
    logger::SetFormatter("json");
    logger::SetLevel(static_cast<int>(logger::Level::Debug));
  }

  // Empties the shared capture, so that a test does not count the records of the one before it.
  void SetUp() override { log_->Clear(); }

  errors::Result<json::Value> Template(const std::string& text, const std::string& variables = kVariables) {
    return templater_.ResolveText(Context::Background(), text, variables);
  }

  static inline std::shared_ptr<testsupport::LogCapture> log_;
  // Must stay declared before templater_: members are initialized in declaration order, and the
  // templater is constructed with this object. Tests later read the calls it made from here.
  FakeRecords records_;
  Templater templater_{records_, flowtest::Roomy()};
};

// The expected result is a json::Value, not text, because the type of the result is part of what a
// case checks.
struct Case {
  std::string text;
  json::Value want;
};

// A lone placeholder gives the variable's value, with numbers as doubles: "${a}" is 5.0. With text
// around it the value is written into the text and the result is run: "${a}+1" becomes "5+1" and
// gives the integer 6, and 1.5*2 gives the integer 3. A text that fails as a script, such as "温度
// 30 度", is kept as it is.
TEST_F(TemplateTest, ValuesOfTemplateTexts) {
  // The "$a" rows show both path rules: "${$a}+1" has one placeholder, loses the inner "$" and
  // reads a, so 5+1 is 6; "${$a}+${a}" has two, keeps it and gives 7+5, which is 12. The
  // parentheses around "${obj}" make the script read the braces as an object, not as a block. In
  // "${#$systemVariable.rate.extra}" the part after the uid does not change the result.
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
    // Ends the test at the first text that returns an error, since its value would mean nothing; a
    // mere mismatch below lets the remaining cases run.
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
}

TEST_F(TemplateTest, DateTimeTextOfTimeValues) {
  // The word "date" counts just when it comes first after the comma, so "datex,date" still gives
  // date and time, while "date,x" further down gives the date alone.
  for (const char* text : {"${#$time}", "${#$time,anything}", "${#$time,datex,date}"}) {
    SCOPED_TRACE(text);
    // The clock may tick during the call, so the result is held between two readings, not compared
    // with one. Comparing them as strings works because the fields have fixed width and run from
    // year to second, which makes text order time order.
    std::string before = LocalNow("%Y-%m-%d %H:%M:%S");
    auto r = Template(text);
    std::string after = LocalNow("%Y-%m-%d %H:%M:%S");
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.value.IsString());
    // Ten characters of date, a space and eight of time.
    EXPECT_EQ(r.value.AsString().size(), 19u);
    EXPECT_GE(r.value.AsString(), before);
    EXPECT_LE(r.value.AsString(), after);
  }
  auto r = Template("${#$time,date,x}");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, json::Value(LocalNow("%Y-%m-%d")));
}

// The number of placeholders decides the wording. A failed reference lookup in a lone placeholder
// gets the prefix "查询数据库数据错误: ", while the same failing read in "x ${a} ${#$bad.name}" comes
// through without it. A missing plain variable also reads differently: "变量值不存在" alone, "配置格式不正确"
// among several.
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
  // The whole list is compared, so this checks that exactly one record was written as well as its
  // level.
  EXPECT_EQ(Levels(*log_, "执行js错误: "), std::vector<std::string>{"warning"});
  log_->Clear();
  ASSERT_EQ(Template("设备 ${a} ${t}").value, json::Value("设备 5 30"));
  ASSERT_EQ(Template("设备告警").value, json::Value("设备告警"));
  EXPECT_EQ(Levels(*log_, "执行js错误: "), (std::vector<std::string>{"debug", "debug"}));
  log_->Clear();
  // The capture was just cleared, so the empty check below covers these two texts alone: one that
  // runs no script and one whose script succeeds.
  ASSERT_EQ(Template("${a}").value, json::Value(5.0));  // no script at all
  ASSERT_EQ(Template("${a}+1").value, json::Value(int64_t{6}));
  EXPECT_TRUE(Levels(*log_, "执行js错误: ").empty());
}

TEST_F(TemplateTest, ScriptsStopAtTheJobDeadline) {
  // A timeout of zero is spent at once. The templater's own limit is a minute, so the "0 ms" in
  // the logged message shows that the context's deadline cut the script short.
  const Context expired = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  auto r = templater_.ResolveText(expired, "${a}; for (;;) {}", kVariables);
  // A script that runs out of time is no error of ResolveText: the substituted text is returned,
  // here with 5 in place of the placeholder. Resolve, in contrast, fails on a context that is
  // already done.
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, json::Value("5; for (;;) {}"));
  EXPECT_EQ(Messages(*log_, "执行js错误: "), std::vector<std::string>{"执行js错误: script timed out after 0 ms"});
}

TEST_F(TemplateTest, ReferenceReadsCarryTheProjectAndTheCallersContext) {
  // The value 1 is arbitrary; the reads merely test that something is stored under this key.
  const Context ctx = Context::Background().WithValue(&FakeRecords::kTag, 1);
  ASSERT_EQ(templater_.ResolveText(ctx, "${#$dev.name}", kVariables).value, json::Value("Pump"));
  ASSERT_EQ(templater_.ResolveText(ctx, "${#$systemVariable.rate}", kVariables).value, json::Value(0.5));
  // Has to be an ASSERT, because the lines below index into the list.
  ASSERT_EQ(records_.reads.size(), 2u);
  EXPECT_EQ(records_.reads[0].what, "node/n1");
  EXPECT_EQ(records_.reads[1].what, "systemVariable");
  // Compared as text, so the order of the members matters too. The query asks for the fields type,
  // uid and value.
  EXPECT_EQ(records_.reads[1].query, R"({"filter":{"uid":"rate"},"project":{"type":1,"uid":1,"value":1}})");
  for (const auto& r : records_.reads) {
    EXPECT_EQ(r.project, "p1");
    EXPECT_TRUE(r.tagged);
  }
  // A read with a spent context fails with the context's error.
  const Context expired = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  auto r = templater_.ResolveText(expired, "${#$dev.name}", kVariables);
  ASSERT_TRUE(r.err);
  // The message has three layers: the context's error from the read, the node lookup's prefix, and
  // the prefix of a lone placeholder.
  EXPECT_EQ(r.err.Text(), "查询数据库数据错误: 查询资产错误: context deadline exceeded");
}

// The uid comes from the reference's own id, and a reference with an unsupported table or no id
// must fail before a request is made. Whether each text succeeds does not matter here; the results
// are checked in other tests.
TEST_F(TemplateTest, LookupsThatNeedNoRequest) {
  for (const char* text : {"${#$dev.uid}", "${#$warn.name}", "${#$time}", "${a}", "${#$noid.name}", "x ${#$dev.uid}"}) {
    SCOPED_TRACE(text);
    (void)Template(text);
  }
  EXPECT_TRUE(records_.reads.empty());
}

TEST_F(TemplateTest, FindExtraDirectly) {
  // The context carries no tag and no deadline, so the failures below come from the paths, the
  // variables and the records.
  const Context ctx = Context::Background();
  // A path without any "#$" key reads through the reference at its first key.
  auto owner = FindExtra(ctx, records_, "order.owner.name", kVariables);
  ASSERT_FALSE(owner.err) << owner.err.Text();
  EXPECT_EQ(owner.value.kind(), PathResult::Kind::String);
  EXPECT_EQ(owner.value.Text(), "Bob");
  // A record field holding an object is a JSON result.
  auto limits = FindExtra(ctx, records_, "#$dev.limits", kVariables);
  ASSERT_FALSE(limits.err);
  EXPECT_EQ(limits.value.kind(), PathResult::Kind::JSON);
  // The variables hold no such object, so this text comes from the record that was read, written
  // without spaces.
  EXPECT_EQ(limits.value.Raw(), R"({"max":10,"unit":"bar"})");
  // #$time,a.b: nothing found, no error.
  auto none = FindExtra(ctx, records_, "#$time,a.b", kVariables);
  ASSERT_FALSE(none.err);
  EXPECT_FALSE(none.value.Exists());

  // Each row is path, variables, expected message. An empty project counts as a missing one, and
  // an empty table name likewise. The "zz" rows let the same "boom" pass through each table's own
  // prefix. An answer that is a list is an error of the read, while a null answer is treated as a
  // record without the field. Called directly, FindExtra adds no "查询数据库数据错误: " prefix.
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
    auto r = FindExtra(ctx, records_, path, variables);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), message);
  }
}

TEST_F(TemplateTest, SystemVariableAnswerThatIsNotAListFails) {
  auto r = FindExtra(Context::Background(), records_, "#$systemVariable.notalist", kVariables);
  ASSERT_TRUE(r.err);
  // Pins just the prefix; the remainder of the message may change without breaking this test, and
  // is printed when the check fails.
  EXPECT_EQ(r.err.Text().rfind("查询资产错误: ", 0), 0u) << r.err.Text();
}

TEST_F(TemplateTest, ResolveWalksTheConfigurationInPlace) {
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
  // Takes the configuration by reference and rewrites it, so the result is checked both in the
  // returned value and in config itself.
  auto r = templater_.Resolve(Context::Background(), kVariables, config);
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
  // The date is not known when the expected text is written, so the member is added afterwards.
  want.AsObject().Find("nested")->AsObject().Set("when", json::Value(LocalNow("%Y-%m-%d")));
  EXPECT_EQ(r.value, want);
  EXPECT_EQ(config, want);  // converted in place as well
  // Pins the kinds of number: "5+1" went through the script and is an integer, while the lone
  // "${a}" is a double.
  EXPECT_TRUE(config.Find("sum")->IsInt());
  EXPECT_TRUE(config.Find("count")->IsDouble());

  // A bare text and a bare number.
  json::Value text("${a}+1");
  // The configuration may itself be a single value, not an object or a list. It is held in a
  // variable because Resolve converts its argument in place.
  EXPECT_EQ(templater_.Resolve(Context::Background(), kVariables, text).value, json::Value(int64_t{6}));
  json::Value number(1.25);
  EXPECT_EQ(templater_.Resolve(Context::Background(), kVariables, number).value, json::Value(1.25));
}

TEST_F(TemplateTest, ResolveStopsAtTheFirstFailure) {
  // "bad" has two placeholders, so its error is the lookup's "配置格式不正确"; the lone "${missing}" in
  // the second part gives "变量值不存在". Resolve puts its own prefix before either.
  json::Value config = Parse(R"({"first": "${a}", "bad": "${x} ${nope}", "later": "${a}"})");
  // Members are visited in insertion order here; only the failing text's own message counts.
  auto r = templater_.Resolve(Context::Background(), kVariables, config);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "替换变量数据错误: 配置格式不正确");
  // A failure does not undo earlier conversions, so after an error the caller holds a
  // half-converted configuration.
  EXPECT_EQ(*config.Find("first"), json::Value(5.0));    // converted before the failure
  EXPECT_EQ(*config.Find("later"), json::Value("${a}"));  // never reached

  json::Value missing = Parse(R"({"list": [{"x": "${x}"}, {"y": "${missing}"}]})");
  auto m = templater_.Resolve(Context::Background(), kVariables, missing);
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err.Text(), "替换变量数据错误: 变量值不存在");
  // The same holds inside a list: element 0 was converted before element 1 failed.
  EXPECT_EQ(missing.Find("list")->AsArray()[0], Parse(R"({"x": "text"})"));
}

// Keeps what the Templater tells of its evaluations.
class Evaluations : public ScriptObserver {
 public:
  // Stores a copy, since the reference is promised just for the length of the call.
  void OnEvaluation(const ScriptEvaluation& e) override { seen.push_back(e); }
  std::vector<ScriptEvaluation> seen;
};

// Every evaluation is reported with the path it took and why it ended; a
// kept text is the template's value and comes with the engine's error.
TEST_F(TemplateTest, ObserversAreToldHowEachTextWasEvaluated) {
  using P = ScriptPath;
  using O = ScriptOutcome;
  // "text" is the template as given and "evaluated" the text after substitution, the one that the
  // observer must be shown.
  struct Row {
    ScriptMode mode;
    std::string text;
    std::string evaluated;
    P path;
    O outcome;
    json::Value value;
  };
  // "设备告警" is a bare undefined name and counts as plain text. The row that throws a ReferenceError
  // with a similar message must still count as Failed, so the message alone may not decide the
  // outcome. "告警.x" fails on an undefined name too but is more than a bare name, so it is Failed
  // as well. In every row except those with outcome Value, the expected value is the evaluated
  // text itself.
  const Row rows[] = {
      {ScriptMode::Service, "${a}+1", "5+1", P::LongLived, O::Value, json::Value(int64_t{6})},
      {ScriptMode::Service, "x = ${a}; x * 2", "x = 5; x * 2", P::Fresh, O::Value, json::Value(int64_t{10})},
      {ScriptMode::Service, "温度 ${t} 度", "温度 30 度", P::None, O::PlainText, json::Value("温度 30 度")},
      {ScriptMode::Service, "设备告警", "设备告警", P::LongLived, O::PlainText, json::Value("设备告警")},
      {ScriptMode::Service, " 告警 ", " 告警 ", P::LongLived, O::PlainText, json::Value(" 告警 ")},
      {ScriptMode::Service, "告警.x", "告警.x", P::LongLived, O::Failed, json::Value("告警.x")},
      {ScriptMode::Service, "throw new ReferenceError('告警 is not defined')",
       "throw new ReferenceError('告警 is not defined')", P::Fresh, O::Failed,
       json::Value("throw new ReferenceError('告警 is not defined')")},
      {ScriptMode::Service, "null.x", "null.x", P::LongLived, O::Failed, json::Value("null.x")},
      {ScriptMode::Service, "new Array(5000000)", "new Array(5000000)", P::Fresh, O::TooLarge,
       json::Value("new Array(5000000)")},
      {ScriptMode::Naive, "${a}+1", "5+1", P::Naive, O::Value, json::Value(int64_t{6})},
      {ScriptMode::Naive, "温度 ${t} 度", "温度 30 度", P::None, O::PlainText, json::Value("温度 30 度")},
      {ScriptMode::Naive, "设备告警", "设备告警", P::Naive, O::PlainText, json::Value("设备告警")},
      {ScriptMode::Naive, "null.x", "null.x", P::Naive, O::Failed, json::Value("null.x")},
  };
  for (ScriptMode mode : {ScriptMode::Service, ScriptMode::Naive}) {
    // One templater serves all rows of its mode, so state left by an earlier row, such as the
    // assignment to x, would show up in the later ones.
    Templater templater(records_, flowtest::Roomy(), mode);
    EXPECT_EQ(templater.Stats().evaluations, 0u);
    for (const auto& row : rows) {
      if (row.mode != mode) continue;
      SCOPED_TRACE(row.text);
      Evaluations observer;
      auto r = templater.ResolveText(Context::Background(), row.text, kVariables, &observer);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.value, row.value);
      // Exactly one report per text is expected, even for path None. It has to be an ASSERT
      // because the next line takes element 0.
      ASSERT_EQ(observer.seen.size(), 1u);
      const ScriptEvaluation& e = observer.seen[0];
      EXPECT_EQ(e.text, row.evaluated);
      EXPECT_EQ(e.path, row.path);
      EXPECT_EQ(e.outcome, row.outcome) << e.error;
      EXPECT_EQ(e.value, row.value);
      // Ties the two fields together: the error is empty exactly when the outcome is Value.
      EXPECT_EQ(e.error.empty(), row.outcome == O::Value) << e.error;
    }
    EXPECT_GT(templater.Stats().evaluations, 0u);
  }
  // A text that is exactly one placeholder runs no script.
  Evaluations observer;
  json::Value config = Parse(R"({"a": "${a}", "b": ["${x}"]})");
  ASSERT_FALSE(templater_.Resolve(Context::Background(), kVariables, config, &observer).err);
  EXPECT_TRUE(observer.seen.empty());
}

// The limits a Templater gives its engine: zero or negative values mean the
// defaults, and the memory limit has a floor.
TEST_F(TemplateTest, TemplaterAppliesItsLimits) {
  // Just the timeout is set; the two zeros must turn into the defaults checked below.
  Templater short_one(records_, ScriptLimits{std::chrono::milliseconds(150), 0, 0});
  EXPECT_EQ(short_one.Limits().timeout, std::chrono::milliseconds(150));
  EXPECT_EQ(short_one.Limits().max_memory, ScriptLimits{}.max_memory);
  EXPECT_EQ(short_one.Limits().max_result_bytes, ScriptLimits{}.max_result_bytes);
  Evaluations observer;
  // The loop has no end of its own, so the call returns through the 150 ms limit, and the message
  // must name that very figure.
  auto r = short_one.ResolveText(Context::Background(), "for (;;) {}", kVariables, &observer);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, json::Value("for (;;) {}"));
  ASSERT_EQ(observer.seen.size(), 1u);
  EXPECT_EQ(observer.seen[0].error, "script timed out after 150 ms");
  EXPECT_EQ(observer.seen[0].outcome, ScriptOutcome::TimeLimit);

  Templater odd(records_, ScriptLimits{std::chrono::milliseconds(-5), 1, 0});
  EXPECT_EQ(odd.Limits().timeout, ScriptLimits{}.timeout);
  // The requested single byte is raised to the floor of 16 MiB, 16,777,216 bytes.
  EXPECT_EQ(odd.Limits().max_memory, 16u << 20);
}

// Calls `then` after its first evaluation.
class AfterFirst : public ScriptObserver {
 public:
  explicit AfterFirst(std::function<void()> then) : then_(std::move(then)) {}
  void OnEvaluation(const ScriptEvaluation&) override {
    // The counter goes up first, so the callback runs inside the first report, before the walk can
    // go on to the next text. Later reports are just counted.
    if (++count == 1) then_();
  }
  int count = 0;

 private:
  std::function<void()> then_;
};

// The job's deadline (or its cancellation) bounds the whole walk: no text is
// started once the context is done, whatever each script's own limit.
TEST_F(TemplateTest, ResolveStopsWhenTheContextIsDone) {
  json::Value many(json::Array{});
  // Each text is an endless loop, and the number in its trailing comment makes it unique, so a
  // check can tell which element it looks at.
  for (int i = 0; i < 50; ++i) many.AsArray().push_back(json::Value("while (true) {} // " + std::to_string(i)));

  // Works on a copy because Resolve writes into its argument; many stays as the original for the
  // second run and for the comparison at the end.
  json::Value config = many;
  AfterFirst none([] {});
  const Context expired = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  auto r = templater_.Resolve(expired, kVariables, config, &none);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "替换变量数据错误: context deadline exceeded");
  // The context is checked before the first text, so not even one evaluation is reported.
  EXPECT_EQ(none.count, 0);

  // Cancelled while the first text runs: the walk ends after it.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::minutes(1)).WithCancel();
  config = many;
  AfterFirst cancels(cancel);
  // The script's own limit, 50 ms or its scaled value, ends the first loop long before the
  // context's minute is over. The observer then cancels the context, so the walk stops for
  // "context canceled", not for a deadline.
  Templater short_limit(records_, ScriptLimits{flowtest::Scaled(std::chrono::milliseconds(50))});
  r = short_limit.Resolve(ctx, kVariables, config, &cancels);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "替换变量数据错误: context canceled");
  // Without a check between texts, all 50 loops would run into their limits one after the other
  // and be counted.
  EXPECT_EQ(cancels.count, 1);
  EXPECT_EQ(config.AsArray()[0], json::Value("while (true) {} // 0"));  // kept as text
  EXPECT_EQ(config.AsArray()[1], many.AsArray()[1]);                   // never reached
}

// Many placeholders over large variables: each placeholder's value is what
// a lookup in the whole document gives.
TEST_F(TemplateTest, ManyPlaceholdersOverLargeVariables) {
  // Opens the object with a string of 200,000 characters, so each lookup that started from the
  // beginning would have to pass it.
  std::string variables = R"({"pad": ")" + std::string(200000, 'x') + "\"";
  std::string text, want;
  for (int i = 0; i < 2000; ++i) {
    // Odd numbers are stored as numbers, even ones as strings: v3 is 3.50 and v2 is "s2". The
    // closing brace follows after the loop.
    variables += ", \"v" + std::to_string(i) + "\": " + (i % 2 ? std::to_string(i) + ".50" : "\"s" + std::to_string(i) + "\"");
    text += "${v" + std::to_string(i) + "} ";
    // A number is written anew, not copied from the variables, so 3.50 appears as 3.5. The text
    // begins "s0 1.5 s2 3.5 ".
    want += (i % 2 ? std::to_string(i) + ".5" : "s" + std::to_string(i)) + " ";
  }
  variables += "}";
  text += "end 告警";  // does not compile: kept as the substituted text
  auto r = templater_.ResolveText(Context::Background(), text, variables);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, json::Value(want + "end 告警"));
}

}  // namespace
}  // namespace service::flow
