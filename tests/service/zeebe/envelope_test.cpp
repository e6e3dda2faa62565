#include "service/zeebe/envelope.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "service/json/json.h"
#include "support/json_text.h"

namespace {

using service::Context;
using service::errors::Result;
using service::json::Object;
using service::json::Value;
using service::zeebe::ActivatedJob;
using namespace zeebetest;
using namespace std::chrono_literals;

// Identity templating that records what it was given.
struct Templating {
  std::string variables;
  Value config;
  // When set, the step fails with this error after it has recorded its input.
  service::errors::Error err;
  int calls = 0;
  service::zeebe::ConvertVariableFunc Func() {
    // The function keeps a pointer to this object, which must therefore outlive it.
    return [this](const Context&, const std::shared_ptr<service::api::Client>&, const std::string& vars,
                  Value& cfg) -> Result<Value> {
      ++calls;
      variables = vars;
      config = cfg;
      if (err) return {Value(), err};
      // The configuration goes back unchanged, so a test can compare what the handler got with
      // what was recorded here.
      return {cfg, {}};
    };
  }
};

// What the handler was given; a count of zero means that the job never got that far.
struct HandlerCall {
  std::string project;
  Value config;
  int calls = 0;
};

// Headers and variables are taken as raw JSON text, so a test can pass malformed text as easily as
// valid text.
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

constexpr auto Parse = testsupport::ParseJson;

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::logger::SetLevel(5);
    logs_ = std::make_shared<LogCapture>();
    // The logger is shared by the whole process, so TearDown points it back to descriptor 2,
    // stderr; otherwise later tests would write into this capture.
    service::logger::SetOutput(logs_);
  }
  void TearDown() override { service::logger::SetOutput(service::logger::NewFdOutput(2)); }

  // Runs the envelope with a handler returning `result`/`err`.
  void Run(const ActivatedJob& job, Result<std::optional<Object>> result = {},
           const Context& ctx = Context::Background().WithTimeout(10s)) {
    // With the default result, neither a value nor an error, the handler counts as successful and
    // adds nothing to the variables.
    service::zeebe::Handler h = [&, result](const std::string& project, Value& cfg) {
      handler_.calls++;
      handler_.project = project;
      handler_.config = cfg;
      return result;
    };
    service::zeebe::Flow(ctx, client_, job, nullptr, h, templating_.Func());
  }

  FakeJobClient client_;
  Templating templating_;
  HandlerCall handler_;
  std::shared_ptr<LogCapture> logs_;
};

struct FailureCase {
  const char* name;
  std::string headers;
  std::string variables;
  std::string expected;  // exact message, or a prefix when it ends in ": "
};

TEST_F(EnvelopeTest, EveryFailureFailsTheJobWithItsMessage) {
  // Each row pairs one broken input with one of these two valid ones, so only a single step can be
  // the cause of the failure.
  const std::string cfg = R"({"config":"{\"title\":\"t\"}"})";
  const std::string vars = R"({"#project":"p1"})";
  std::vector<FailureCase> cases = {
      {"headers not JSON", "{", vars, "获取header错误: "},
      {"headers an array", "[]", vars, "获取header错误: "},
      {"header not a text", R"({"config":{"a":1}})", vars, "获取header错误: "},
      {"no config header", R"({"other":"x"})", vars, "未找到配置字段"},
      {"variables not JSON", cfg, "{\"#project\":", "获取变量错误: "},
      {"variables an array", cfg, "[1,2]", "获取变量错误: "},
      {"no project", cfg, R"({"a":1})", "未找到项目ID"},
      {"project nested only", cfg, R"({"x":{"#project":"p"}})", "未找到项目ID"},
      {"config empty text", R"({"config":""})", vars, "转换配置信息错误: "},
      {"config not JSON", R"({"config":"{title"})", vars, "转换配置信息错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each row keeps the count of commands at one.
    FakeJobClient client;
    service::zeebe::Handler h = [](const std::string&, Value&) -> Result<std::optional<Object>> {
      ADD_FAILURE() << "handler must not run";
      return {};
    };
    service::zeebe::Flow(Context::Background().WithTimeout(10s), client, MakeJob(c.headers, c.variables, 3), nullptr,
                         h, templating_.Func());
    auto cmds = client.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, "fail");
    // The job starts with 3 retries, and the fail command carries 3 - 1 = 2.
    EXPECT_EQ(cmds[0].retries, 2);
    EXPECT_EQ(cmds[0].key, 2251799813685301);
    // Messages that end in ": " go on with the text of the underlying error, so only the prefix is
    // fixed and something must follow it.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(cmds[0].message.starts_with(c.expected)) << cmds[0].message;
      EXPECT_GT(cmds[0].message.size(), c.expected.size()) << "the underlying error's text follows";
    } else {
      EXPECT_EQ(cmds[0].message, c.expected);
    }
    // The error record (text records escape quotes, so compare up to the first one).
    auto logged = "流程 [Process_notify] " + cmds[0].message.substr(0, cmds[0].message.find('"'));
    // A message without a quote is searched for whole, since substr with npos keeps everything.
    EXPECT_NE(logs_->Text().find(logged), std::string::npos) << logs_->Text();
  }
  // All the rows fail while headers, variables or configuration are being decoded, which comes
  // before templating.
  EXPECT_EQ(templating_.calls, 0);
}

TEST_F(EnvelopeTest, TemplatingAndHandlerErrorsAreWrapped) {
  const std::string headers = R"({"config":"{\"title\":\"${a}\"}"})";
  templating_.err = service::errors::Plain("替换变量数据错误: x");
  Run(MakeJob(headers, R"({"#project":"p1","a":"b"})"));
  ASSERT_EQ(client_.Commands().size(), 1u);
  // Each step puts its own prefix in front of the error it received, so the inner text stays
  // readable.
  EXPECT_EQ(client_.Commands()[0].message, "变量替换错误: 替换变量数据错误: x");
  EXPECT_EQ(handler_.calls, 0);

  // A handler error text with format directives reaches the engine unchanged.
  templating_.err = {};
  FakeJobClient client2;
  service::zeebe::Handler h = [](const std::string&, Value&) -> Result<std::optional<Object>> {
    return {std::nullopt, service::errors::Plain("发送失败 %d %s {} 100%")};
  };
  // The job is on its last retry, so the fail command has to carry 0.
  service::zeebe::Flow(Context::Background().WithTimeout(10s), client2, MakeJob(headers, R"({"#project":"p1"})", 1),
                       nullptr, h, templating_.Func());
  auto cmds = client2.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, "fail");
  EXPECT_EQ(cmds[0].message, "处理结果错误: 发送失败 %d %s {} 100%");
  EXPECT_EQ(cmds[0].retries, 0);
}

// A JSON string is passed on without its quotes and null becomes an empty text, which still lets
// the job complete. Every other value is passed as its JSON text, with object keys sorted:
// {"b":1,"a":2} arrives as {"a":2,"b":1}. The smallest 64-bit integer must come through digit for
// digit.
TEST_F(EnvelopeTest, ProjectIdAsText) {
  struct Case {
    std::string project;  // JSON text of "#project"
    std::string want;
  };
  std::vector<Case> cases = {{"12", "12"},          {R"("p1")", "p1"},        {"null", ""},
                             {"true", "true"},      {"false", "false"},      {"1.5", "1.5"},
                             {R"({"b":1,"a":2})", R"({"a":2,"b":1})"}, {"[1,\"x\"]", "[1,\"x\"]"},
                             {"-9223372036854775808", "-9223372036854775808"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    FakeJobClient client;
    // The marker tells a handler that never ran from one that was given the empty text of a null
    // project.
    std::string got = "<not called>";
    service::zeebe::Handler h = [&](const std::string& project, Value&) -> Result<std::optional<Object>> {
      got = project;
      return {};
    };
    service::zeebe::Flow(Context::Background().WithTimeout(10s), client,
                         MakeJob(R"({"config":"{}"})", R"({"#project":)" + c.project + "}"), nullptr, h,
                         templating_.Func());
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(client.Commands().size(), 1u);
    EXPECT_EQ(client.Commands()[0].kind, "complete");
  }
}

TEST_F(EnvelopeTest, CompletesWithTheVariablesAsTheyArrived) {
  const std::string vars =
      R"({"#project":"p1","big":9007199254740993,"neg":-9223372036854775807,"f":0.1,"s":"<a&b>","o":{"z":[1,2.5,null]}})";
  Run(MakeJob(R"({"config":"{\"title\":\"hello\",\"n\":9007199254740993}","x":"y"})", vars));
  auto cmds = client_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, "complete");
  // Comparing parsed values ignores the order of keys. It could miss a number rounded in the same
  // way on both sides, so the raw text is searched as well: 9007199254740993 is 2^53 + 1 and would
  // become ...992 as a double.
  EXPECT_EQ(Parse(cmds[0].variables), Parse(vars));
  // Integers above 2^53 stay exact.
  EXPECT_NE(cmds[0].variables.find("9007199254740993"), std::string::npos);
  EXPECT_NE(cmds[0].variables.find("-9223372036854775807"), std::string::npos);
  // The templating step saw the variables as sorted JSON text and the decoded configuration.
  EXPECT_EQ(templating_.variables, service::json::Marshal(Parse(vars)).value);
  EXPECT_TRUE(templating_.variables.starts_with(R"({"#project":"p1","big":9007199254740993,)"));
  EXPECT_EQ(templating_.config, Parse(R"({"title":"hello","n":9007199254740993})"));
  EXPECT_EQ(handler_.project, "p1");
  EXPECT_EQ(handler_.config, templating_.config);
  auto logs = logs_->Text();
  EXPECT_NE(logs.find("流程 [Process_notify] 头数据: "), std::string::npos);
  EXPECT_NE(logs.find("流程 [Process_notify] 变量数据: "), std::string::npos);
  EXPECT_NE(logs.find("处理后的数据: "), std::string::npos);
  EXPECT_NE(logs.find("执行任务 [Process_notify] 成功"), std::string::npos);
}

// The result is stored in the variables under the job's elementId, Task_1, and replaces the "old"
// value already there; the other variables stay.
TEST_F(EnvelopeTest, HandlerResultGoesUnderTheElementId) {
  const std::string vars = R"({"#project":"p1","Task_1":"old","k":1})";
  Run(MakeJob(R"({"config":"{}"})", vars), Result<std::optional<Object>>{Object{{"sent", true}}, {}});
  ASSERT_EQ(client_.Commands().size(), 1u);
  EXPECT_EQ(Parse(client_.Commands()[0].variables), Parse(R"({"#project":"p1","Task_1":{"sent":true},"k":1})"));

  // An empty result map changes nothing.
  FakeJobClient client;
  // The optional holds a map here, but an empty one, so Task_1 must keep its "old" value and not
  // become {}.
  service::zeebe::Handler h = [](const std::string&, Value&) -> Result<std::optional<Object>> {
    return {Object{}, {}};
  };
  service::zeebe::Flow(Context::Background().WithTimeout(10s), client, MakeJob(R"({"config":"{}"})", vars), nullptr, h,
                       templating_.Func());
  ASSERT_EQ(client.Commands().size(), 1u);
  EXPECT_EQ(Parse(client.Commands()[0].variables), Parse(vars));
}

// A complete command that can't be sent is itself treated as a failure of the job, so a fail
// command follows it. When that can't be sent either, the error is only logged, with the job key,
// and no third command is tried.
TEST_F(EnvelopeTest, CompleteAndFailSendErrorsAreLogged) {
  client_.completeErr = service::errors::Plain("rpc error: code = Unavailable desc = down");
  client_.failErr = service::errors::Plain("rpc error: code = Unavailable desc = down");
  Run(MakeJob(R"({"config":"{}"})", R"({"#project":"p"})", 3));
  auto cmds = client_.Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].kind, "complete");
  EXPECT_EQ(cmds[1].kind, "fail");
  EXPECT_EQ(cmds[1].message, "发请求错误: rpc error: code = Unavailable desc = down");
  EXPECT_EQ(cmds[1].retries, 2);
  auto logs = logs_->Text();
  EXPECT_NE(logs.find("流程 [Process_notify] 发请求错误: rpc error: code = Unavailable desc = down"), std::string::npos);
  EXPECT_NE(logs.find("流程 [Process_notify] 失败请求错误: fail job 2251799813685301: rpc error: code = Unavailable "
                      "desc = down"),
            std::string::npos)
      << logs;
}

// A job whose budget is spent inside the handler still reaches the engine:
// the command gets a short budget of its own.
TEST_F(EnvelopeTest, SpentBudgetStillReportsTheOutcome) {
  // A timeout of zero means that the budget is used up before Flow even starts.
  auto spent = Context::Background().WithTimeout(0ms);
  Run(MakeJob(R"({"config":"{}"})", R"({"#project":"p"})", 3),
      Result<std::optional<Object>>{std::nullopt, service::errors::Plain("context deadline exceeded")}, spent);
  auto cmds = client_.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind, "fail");
  // The context given to the command has to be live although the job's own is not; with the spent
  // one the engine might never hear of the outcome.
  EXPECT_TRUE(cmds[0].ctxLive);
  EXPECT_EQ(cmds[0].retries, 2);
  EXPECT_EQ(cmds[0].message, "处理结果错误: context deadline exceeded");
  ASSERT_TRUE(cmds[0].remaining.has_value());
  // The renewed budget has an upper bound too, so reporting can't hold up the caller for long.
  EXPECT_LE(*cmds[0].remaining, service::zeebe::kCommandGrace);

  // A handler that succeeded late still completes its job.
  FakeJobClient client;
  service::zeebe::Handler ok = [](const std::string&, Value&) -> Result<std::optional<Object>> { return {}; };
  service::zeebe::Flow(spent, client, MakeJob(R"({"config":"{}"})", R"({"#project":"p"})"), nullptr, ok,
                       templating_.Func());
  ASSERT_EQ(client.Commands().size(), 1u);
  EXPECT_EQ(client.Commands()[0].kind, "complete");
  EXPECT_TRUE(client.Commands()[0].ctxLive);
}

TEST(CommandContextTest, KeepsALiveBudgetAndRenewsASpentOne) {
  auto live = Context::Background().WithTimeout(8s);
  auto c = service::zeebe::CommandContext(live);
  // With 8 seconds left the deadline is kept as it is, not extended.
  EXPECT_EQ(c.Deadline(), live.Deadline());

  // One budget has run out and the other is nearly gone; in both cases the command must be left
  // with more than kCommandMinimum.
  for (auto left : {0ms, 300ms}) {
    auto nearly = Context::Background().WithTimeout(left);
    auto r = service::zeebe::CommandContext(nearly);
    EXPECT_FALSE(r.Err());
    ASSERT_TRUE(r.Remaining().has_value());
    EXPECT_GT(*r.Remaining(), service::zeebe::kCommandMinimum);
  }
}

}  // namespace
