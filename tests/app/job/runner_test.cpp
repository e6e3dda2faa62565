// The job route end to end over in-memory peers: the real templater and
// notification step, fakes for the engine, the platform, the settings and
// DingTalk.
#include "app/job/runner.h"

#include <gtest/gtest.h>

#include "fake_job_client.h"
#include "job_fakes.h"
#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/zeebe/rpc_error.h"
#include "app/job/job_input.h"
#include "support/log_capture.h"

namespace {

using service::Context;
using service::json::Value;
using service::zeebe::ActivatedJob;
using namespace jobtest;
using namespace std::chrono_literals;

constexpr auto Parse = testsupport::ParseJson;

ActivatedJob MakeJob(std::string headers, std::string variables, int retries = 3) {
  ActivatedJob job;
  job.key = 2251799813685301;
  job.bpmnProcessId = "Process_notify";
  job.elementId = "Task_1";
  job.customHeaders = std::move(headers);
  job.variables = std::move(variables);
  job.retries = retries;
  return job;
}

// A "config" header holding `config` (a JSON text) as its text.
std::string Header(const std::string& config) {
  return service::json::Marshal(Value(service::json::Object{{"config", config}})).value;
}

class RunnerTest : public ::testing::Test {
 public:
  void SetUp() override { service::logger::SetLevel(5); }

  // Runs one job through a fresh runner (a fresh templater, as on a new handler thread).
  void Run(const ActivatedJob& job, const Context& ctx = Context::Background().WithTimeout(10s)) {
    app::notify::NotifyTask notify(users_, settings_, sender_);
    app::job::Runner runner({}, std::make_unique<service::flow::Templater>(records_, service::flow::ScriptLimits{}),
                            notify);
    runner.Run(ctx, client_, job);
  }

  FakeJobClient client_;
  FakeRecordSource records_;
  FakeUserDirectory users_;
  FakeSettings settings_;
  FakeSender sender_;
  testsupport::ScopedLogCapture logs_;
};

TEST_F(RunnerTest, EveryFailureFailsTheJobWithItsMessage) {
  const std::string cfg = Header(R"({"title":"t"})");
  const std::string vars = R"({"#project":"p1"})";
  struct Case {
    const char* name;
    std::string headers;
    std::string variables;
    std::string expected;  // exact message, or a prefix when it ends in ": "
  };
  std::vector<Case> cases = {
      {"headers not JSON", "{", vars, "获取header错误: "},
      {"headers an array", "[]", vars, "获取header错误: "},
      {"header not a text", R"({"config":{"a":1}})", vars, "获取header错误: "},
      {"no config header", R"({"other":"x"})", vars, "未找到配置字段"},
      {"variables not JSON", cfg, "{\"#project\":", "获取变量错误: "},
      {"variables an array", cfg, "[1,2]", "获取变量错误: "},
      {"no project", cfg, R"({"a":1})", "未找到项目ID"},
      {"project nested only", cfg, R"({"x":{"#project":"p"}})", "未找到项目ID"},
      {"config empty text", Header(""), vars, "转换配置信息错误: "},
      {"config not JSON", Header("{title"), vars, "转换配置信息错误: "},
      // A configuration that is JSON null tells nobody: it must not complete the job.
      {"config null", Header("null"), vars, "处理结果错误: 转换格式错误: src cannot be nil"},
      {"placeholder missing", Header(R"({"title":"${nope}"})"), vars, "变量替换错误: 替换变量数据错误: 变量值不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobClient client;
    app::notify::NotifyTask notify(users_, settings_, sender_);
    app::job::Runner runner({}, std::make_unique<service::flow::Templater>(records_, service::flow::ScriptLimits{}),
                            notify);
    runner.Run(Context::Background().WithTimeout(10s), client, MakeJob(c.headers, c.variables, 3));
    auto cmds = client.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, "fail");
    EXPECT_EQ(cmds[0].retries, 2);
    EXPECT_EQ(cmds[0].key, 2251799813685301);
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(cmds[0].message.starts_with(c.expected)) << cmds[0].message;
      EXPECT_GT(cmds[0].message.size(), c.expected.size()) << "the underlying error's text follows";
    } else {
      EXPECT_EQ(cmds[0].message, c.expected);
    }
    // The error record (text records escape quotes, so compare up to the first one).
    auto logged = "流程 [Process_notify] " + cmds[0].message.substr(0, cmds[0].message.find('"'));
    EXPECT_NE(logs_->Text().find(logged), std::string::npos) << logs_->Text();
  }
  EXPECT_TRUE(users_.queries.empty());
  EXPECT_TRUE(sender_.sends.empty());
}

TEST_F(RunnerTest, ANotificationFailureReachesTheEngineUnchanged) {
  users_.answer = R"([{"id":"u1","dduserid":"dd1"}])";
  // Format directives in an error text are no directives.
  sender_.err = service::errors::Plain("发送失败 %d %s {} 100%");
  Run(MakeJob(Header(R"({"users":[{"id":"u1"}]})"), R"({"#project":"p1"})", 1));
  auto cmds = client_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, "fail");
  EXPECT_EQ(cmds[0].message, "处理结果错误: 以钉钉通知的方式发送报警信息给多个用户失败:发送失败 %d %s {} 100%");
  EXPECT_EQ(cmds[0].retries, 0);
}

TEST(ProjectTextTest, EveryKindOfValue) {
  struct Case {
    std::string project;  // JSON text of "#project"
    std::string want;
  };
  std::vector<Case> cases = {{"12", "12"},          {R"("p1")", "p1"},        {"null", ""},
                             {"true", "true"},      {"false", "false"},      {"1.5", "1.5"},
                             {R"({"b":1,"a":2})", R"({"a":2,"b":1})"}, {"[1,\"x\"]", "[1,\"x\"]"},
                             {"-9223372036854775808", "-9223372036854775808"}};
  for (const auto& c : cases) {
    EXPECT_EQ(app::job::ProjectText(Parse(c.project)), c.want) << c.project;
  }
}

// The project id reaches the platform as text; one that cannot name a
// database fails the job before anything is looked up.
TEST_F(RunnerTest, ProjectIdAsTextOrRefused) {
  struct Case {
    std::string project;  // JSON text of "#project"
    std::string want;     // the project the platform sees; empty: refused
  };
  std::vector<Case> cases = {{"12", "12"},       {R"("p1")", "p1"},        {"null", ""},
                             {"true", "true"},   {"-9223372036854775808", "-9223372036854775808"},
                             {"1.5", ""},        {R"({"b":1,"a":2})", ""}, {R"("pm\u0000evil")", ""},
                             {R"("a/b")", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    users_.projects.clear();
    FakeJobClient client;
    app::notify::NotifyTask notify(users_, settings_, sender_);
    app::job::Runner runner({}, std::make_unique<service::flow::Templater>(records_, service::flow::ScriptLimits{}),
                            notify);
    runner.Run(Context::Background().WithTimeout(10s), client,
               MakeJob(Header(R"({"users":[{"id":"u1"}]})"), R"({"#project":)" + c.project + "}"));
    auto cmds = client.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    if (c.want.empty() && c.project != "null") {
      EXPECT_EQ(cmds[0].kind, "fail");
      EXPECT_TRUE(cmds[0].message.starts_with("项目ID不合法: ")) << cmds[0].message;
      EXPECT_TRUE(users_.projects.empty());
    } else {
      EXPECT_EQ(cmds[0].kind, "complete");
      ASSERT_EQ(users_.projects.size(), 1u);
      EXPECT_EQ(users_.projects[0], c.want);
    }
  }
}

TEST_F(RunnerTest, ResolvesNotifiesAndCompletesWithTheVariablesAsTheyArrived) {
  const std::string vars =
      R"({"#project":"p1","who":"张三","big":9007199254740993,"neg":-9223372036854775807,"f":0.1,"s":"<a&b>","o":{"z":[1,2.5,null]}})";
  users_.answer = R"([{"id":"u1","dduserid":"dd1"},{"id":"u2","dduserid":"dd2"}])";
  Run(MakeJob(Header(R"({"title":"告警 ${who}","content":"数值 ${big}","users":[{"id":"u1"},{"id":"u2"}]})"), vars));
  auto cmds = client_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_EQ(cmds[0].kind, "complete") << cmds[0].message;
  EXPECT_EQ(Parse(cmds[0].variables), Parse(vars));
  // Integers above 2^53 stay exact.
  EXPECT_NE(cmds[0].variables.find("9007199254740993"), std::string::npos);
  EXPECT_NE(cmds[0].variables.find("-9223372036854775807"), std::string::npos);

  ASSERT_EQ(sender_.sends.size(), 1u);
  EXPECT_EQ(sender_.sends[0].project, "p1");
  EXPECT_EQ(sender_.sends[0].agent, "4711");
  EXPECT_EQ(sender_.sends[0].users, "dd1,dd2");
  EXPECT_EQ(sender_.sends[0].title, Value("告警 张三"));
  EXPECT_EQ(sender_.sends[0].text, Value("数值 9007199254740993"));
  // The settings are read once per job.
  EXPECT_EQ(settings_.reads, 1);

  auto logs = logs_->Text();
  EXPECT_NE(logs.find("流程 [Process_notify] 头数据: "), std::string::npos);
  EXPECT_NE(logs.find("流程 [Process_notify] 变量数据: "), std::string::npos);
  EXPECT_NE(logs.find("处理后的数据: "), std::string::npos);
  EXPECT_NE(logs.find("执行任务 [Process_notify] 成功"), std::string::npos);
}

// Once the notification went out the job is completed, never failed: a
// passing failure of the completion is tried again, NOT_FOUND ends the
// matter, anything else is logged and left to the next activation.
// Values a filter takes from the variables reach the user query as they
// arrived: integers beyond 2^53 (codes, ids) are not rounded on the way.
TEST_F(RunnerTest, FilterValuesFromVariablesKeepEveryDigit) {
  const std::string vars =
      R"({"#project":"p1","code":9007199254740993,"neg":-9223372036854775807,"ids":[9007199254740995,7],"n":12})";
  users_.answer = R"([{"id":"u1","dduserid":"dd1"}])";
  Run(MakeJob(Header(R"({"title":"t","selectType":"范围筛选","query":{"filter":)"
                     R"({"code":"${code}","neg":"${neg}","serial":{"@#$in":"${ids}"},"n":"${n}"}}})"),
              vars));
  auto cmds = client_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_EQ(cmds[0].kind, "complete") << cmds[0].message;
  ASSERT_EQ(users_.queries.size(), 1u);
  EXPECT_EQ(*users_.queries[0].Find("filter"),
            Parse(R"({"code":9007199254740993,"neg":-9223372036854775807,"serial":{"$in":[9007199254740995,7]},"n":12})"));
  auto text = service::json::Marshal(users_.queries[0]);
  EXPECT_NE(text.value.find("9007199254740993"), std::string::npos) << text.value;
  EXPECT_NE(text.value.find("9007199254740995"), std::string::npos) << text.value;
}

// The operators of a user filter are the designer's: a value a variable
// brings (a form field, a record, a script's result) cannot add one, or a
// field holding {"$ne": null} would notify every user. Operators the written
// configuration spells, also inside a script, and plain values work as before.
TEST_F(RunnerTest, FilterOperatorsComeFromTheConfigurationOnly) {
  struct Case {
    const char* name;
    const char* filter;     // the "filter" member as written
    const char* variables;  // besides "#project"
    std::string want;       // the failure's text, or the filter the platform is asked with (JSON)
  };
  const Case cases[] = {
      {"operator object", R"~({"name":"${n}"})~", R"~("n":{"$ne":null})~",
       R"~(处理结果错误: 用户筛选条件错误: query.filter.name 的变量值带有操作符 "$ne")~"},
      {"the written prefix", R"~({"name":"${n}"})~", R"~("n":{"@#$where":"sleep(100)"})~",
       R"~(处理结果错误: 用户筛选条件错误: query.filter.name 的变量值带有操作符 "@#$where")~"},
      {"inside a list", R"~({"dept":{"@#$in":"${ids}"}})~", R"~("ids":["d1",{"x":[{"$gt":""}]}])~",
       R"~(处理结果错误: 用户筛选条件错误: query.filter.dept.@#$in 的变量值带有操作符 "$gt")~"},
      {"through a script", R"~({"@#$or":[{"a":1},{"name":"JSON.parse('${s}')"}]})~",
       R"~("s":"{\"$exists\":true}")~",
       R"~(处理结果错误: 用户筛选条件错误: query.filter.@#$or.1.name 的变量值带有操作符 "$exists")~"},
      {"a list of values", R"~({"dept":{"@#$in":"${ids}"}})~", R"~("ids":["d1","d2"])~",
       R"~({"dept":{"$in":["d1","d2"]}})~"},
      {"an object without operators", R"~({"owner":"${o}"})~", R"~("o":{"dept":"d1","n":[1]})~",
       R"~({"owner":{"dept":"d1","n":[1]}})~"},
      {"a script that writes its operator", R"~({"age":"({'@#$gte': ${min}})"})~", R"~("min":18)~",
       R"~({"age":{"$gte":18}})~"},
      {"operator text as a value", R"~({"name":"${n}"})~", R"~("n":"$ne")~", R"~({"name":"$ne"})~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users_.queries.clear();
    FakeJobClient client;
    app::notify::NotifyTask notify(users_, settings_, sender_);
    app::job::Runner runner({}, std::make_unique<service::flow::Templater>(records_, service::flow::ScriptLimits{}),
                            notify);
    const std::string config = std::string(R"({"title":"t","selectType":"范围筛选","query":{"filter":)") + c.filter + "}}";
    runner.Run(Context::Background().WithTimeout(10s), client,
               MakeJob(Header(config), std::string(R"({"#project":"p1",)") + c.variables + "}"));
    auto cmds = client.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    if (c.want.starts_with("{")) {
      EXPECT_EQ(cmds[0].kind, "complete") << cmds[0].message;
      ASSERT_EQ(users_.queries.size(), 1u);
      EXPECT_EQ(*users_.queries[0].Find("filter"), Parse(c.want));
    } else {
      EXPECT_EQ(cmds[0].kind, "fail");
      EXPECT_EQ(cmds[0].message, c.want);
      EXPECT_TRUE(users_.queries.empty());
    }
  }
}

TEST_F(RunnerTest, CompletionAfterTheNotificationIsNeverAFailure) {
  users_.answer = R"([{"id":"u1","dduserid":"d1"}])";
  struct Case {
    const char* name;
    service::errors::Error err;
    size_t completes;
    const char* logged;
  } cases[] = {
      {"unavailable", service::zeebe::NewRpcError(14, "down"), 3, "发请求错误: rpc error: code = Unavailable desc = down"},
      {"not found", service::zeebe::NewRpcError(5, "no such job"), 1, "任务已不存在"},
      {"refused", service::errors::Plain("rejected"), 1, "发请求错误: rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobClient client;
    client.completeErr = c.err;
    client.failErr = service::errors::Plain("must not be called");
    app::notify::NotifyTask notify(users_, settings_, sender_);
    app::job::RunnerOptions options;
    options.complete_attempts = 3;
    app::job::Runner runner(options,
                            std::make_unique<service::flow::Templater>(records_, service::flow::ScriptLimits{}), notify);
    runner.Run(Context::Background().WithTimeout(10s), client,
               MakeJob(Header(R"({"users":[{"id":"u1"}]})"), R"({"#project":"p"})", 3));
    auto cmds = client.Commands();
    ASSERT_EQ(cmds.size(), c.completes);
    for (const auto& cmd : cmds) EXPECT_EQ(cmd.kind, "complete");
    EXPECT_NE(logs_->Text().find(c.logged), std::string::npos) << logs_->Text();
  }
}

// A failure that may pass carries a back-off that grows as the retries run
// down; one that another try cannot mend carries none.
TEST_F(RunnerTest, TransientFailuresCarryABackOffPermanentOnesNone) {
  users_.answer = R"([{"id":"u1","dduserid":"d1"}])";
  app::job::RunnerOptions options;
  options.retry_backoff = {std::chrono::milliseconds(1000), 3, std::chrono::milliseconds(60000), 0};
  struct Case {
    const char* name;
    std::function<void(RunnerTest&)> setup;
    int retries;
    std::chrono::milliseconds backoff;
  } cases[] = {
      {"settings store down, 3 left", [](RunnerTest& t) { t.settings_.err = service::errors::Transient(service::errors::Plain("redis down")); }, 3, 1000ms},
      {"settings store down, 2 left", [](RunnerTest& t) { t.settings_.err = service::errors::Transient(service::errors::Plain("redis down")); }, 2, 3000ms},
      {"dingtalk busy, 1 left", [](RunnerTest& t) { t.sender_.err = service::errors::Transient(service::errors::Plain("busy")); }, 1, 9000ms},
      {"dingtalk refuses", [](RunnerTest& t) { t.sender_.err = service::errors::Plain("no permission"); }, 3, 0ms},
      {"template error", [](RunnerTest&) {}, 3, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.err = {};
    sender_.err = {};
    c.setup(*this);
    FakeJobClient client;
    app::notify::NotifyTask notify(users_, settings_, sender_);
    app::job::Runner runner(options,
                            std::make_unique<service::flow::Templater>(records_, service::flow::ScriptLimits{}), notify);
    const std::string config = std::string(c.name) == "template error" ? R"({"title":"${nope}"})" : R"({"users":[{"id":"u1"}]})";
    runner.Run(Context::Background().WithTimeout(10s), client, MakeJob(Header(config), R"({"#project":"p"})", c.retries));
    auto cmds = client.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, "fail");
    EXPECT_EQ(cmds[0].retries, c.retries - 1);
    EXPECT_EQ(cmds[0].backoff, c.backoff) << cmds[0].message;
  }
}

// A job whose budget is spent on the way still reaches the engine: the
// command gets a short budget of its own.
TEST_F(RunnerTest, SpentBudgetStillReportsTheOutcome) {
  auto spent = Context::Background().WithTimeout(0ms);
  Run(MakeJob(Header("{}"), R"({"#project":"p"})", 3), spent);
  auto cmds = client_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, "fail");
  EXPECT_TRUE(cmds[0].ctxLive);
  EXPECT_EQ(cmds[0].retries, 2);
  EXPECT_EQ(cmds[0].message, "处理结果错误: 获取系统配置缓存失败:context deadline exceeded");
  ASSERT_TRUE(cmds[0].remaining.has_value());
  EXPECT_LE(*cmds[0].remaining, app::job::kCommandGrace);
}

// Every record written while a job runs carries the job's identity, in the
// text and the JSON form, including the records of lower layers.
TEST_F(RunnerTest, RecordsOfAJobCarryItsFields) {
  ActivatedJob job = MakeJob(Header(R"({"title":"${nope}"})"), R"({"#project":"p1"})", 3);
  job.processInstanceKey = 2251799813685249;
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    service::logger::SetFormatter(format);
    logs_->Clear();
    app::notify::NotifyTask notify(users_, settings_, sender_);
    app::job::Runner runner({}, std::make_unique<service::flow::Templater>(records_, service::flow::ScriptLimits{}),
                            notify);
    runner.Handle(client_, job);
    const std::string text = logs_->Text();
    for (const char* key : {"jobKey", "processInstanceKey", "bpmnProcessId", "elementId", "retries"}) {
      EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
    }
    const bool json = std::string(format) == "json";
    EXPECT_NE(text.find(json ? R"("jobKey":"2251799813685301")" : "jobKey=2251799813685301"), std::string::npos)
        << text;
    EXPECT_NE(text.find(json ? R"("processInstanceKey":"2251799813685249")" : "processInstanceKey=2251799813685249"),
              std::string::npos)
        << text;
    // The failure record and the debug records of reading the job both carry them.
    for (const char* msg : {"头数据", "流程 [Process_notify] 变量替换错误"}) {
      auto at = text.find(msg);
      ASSERT_NE(at, std::string::npos) << msg;
      auto line_start = text.rfind('\n', at);
      auto line = text.substr(line_start == std::string::npos ? 0 : line_start,
                              text.find('\n', at) - (line_start == std::string::npos ? 0 : line_start));
      EXPECT_NE(line.find("jobKey"), std::string::npos) << line;
    }
  }
  service::logger::SetFormatter("text");
}

TEST(CommandContextTest, KeepsALiveBudgetAndRenewsASpentOne) {
  auto live = Context::Background().WithTimeout(8s);
  auto c = app::job::CommandContext(live);
  EXPECT_EQ(c.Deadline(), live.Deadline());

  for (auto left : {0ms, 300ms}) {
    auto nearly = Context::Background().WithTimeout(left);
    auto r = app::job::CommandContext(nearly);
    EXPECT_FALSE(r.Err());
    ASSERT_TRUE(r.Remaining().has_value());
    EXPECT_GT(*r.Remaining(), app::job::kCommandMinimum);
  }
}

}  // namespace
