// `dingtalk render` run as the real program: a table of task configurations,
// offline (records file) and online (redis-server, FerretDB and the platform
// stand-in over loopback HTTP), with the --json document checked field by
// field, plus the text and HTML forms and the option rules.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "cli_peers.h"
#include "support/json_text.h"

namespace {

using namespace clitest;
namespace json = service::json;
using testsupport::ParseJson;

const char* const kVariables = R"({"#project":"p1","device":"锅炉-1","temperature":97.5,"list":[1,2,3],
  "dev":{"#$node":{"id":"n1","_tableName":"node"}},"gone":{"#$node":{"id":"n2","_tableName":"node"}}})";

const char* const kUsers = R"([{"id":"u1","name":"张三","dduserid":"d1"},{"id":"u2","name":"李四"},
  {"id":"u3","name":"王五","dduserid":"d3"}])";

const char* const kSettings = R"({"agentid":"4711","appKey":"key-1","appSecret":"very-secret-app-secret"})";

std::string Records() {
  return std::string(R"({"records":{"node/n1":{"name":"一号锅炉","limit":90}},
    "systemVariables":[{"uid":"maxTemp","type":"number","value":80}],"users":)") +
         kUsers + R"(,"settings":{"dingtalk":)" + kSettings + "}}";
}

const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value null;
  const json::Value* cur = &v;
  for (auto key : path) {
    cur = cur->Find(key);
    if (!cur) return null;
  }
  return *cur;
}

json::Array Strings(std::initializer_list<const char*> list) {
  json::Array a;
  for (const char* s : list) a.emplace_back(s);
  return a;
}

struct Case {
  const char* name;
  const char* config;  // the "config" header text
  int exit_code;
  // Checks of the --json document; `online` tells the two forms apart.
  std::function<void(const json::Value& doc, bool online)> check;
};

// The evaluation of `text` (every text of a configuration is one, user ids included).
const json::Value& Evaluation(const json::Value& doc, const std::string& text) {
  static const json::Value null;
  for (const auto& e : At(doc, {"evaluations"}).AsArray()) {
    if (At(e, {"text"}) == json::Value(text)) return e;
  }
  ADD_FAILURE() << "no evaluation of " << text;
  return null;
}

void ExpectEvaluation(const json::Value& e, const char* text, const char* outcome, const json::Value& value) {
  EXPECT_EQ(At(e, {"text"}), json::Value(text));
  EXPECT_EQ(At(e, {"outcome"}), json::Value(outcome));
  EXPECT_EQ(At(e, {"value"}), value);
  EXPECT_TRUE(At(e, {"path"}).IsString());
  EXPECT_TRUE(At(e, {"elapsedUs"}).IsInt());
}

std::vector<Case> Cases() {
  return {
      {"users mode", R"({"title":"设备 ${device} 告警","content":"温度 ${temperature} 度\\n请处理",
                        "users":[{"id":"u1"},{"id":"u2"},{"id":"u9"}]})",
       0,
       [](const json::Value& doc, bool) {
         EXPECT_EQ(At(doc, {"error"}), json::Value(""));
         EXPECT_EQ(At(doc, {"project"}), json::Value("p1"));
         EXPECT_EQ(At(doc, {"title"}), json::Value("设备 锅炉-1 告警"));
         EXPECT_EQ(At(doc, {"content"}), json::Value("温度 97.5 度<br>请处理"));
         EXPECT_EQ(At(doc, {"mode"}), json::Value("users"));
         EXPECT_EQ(At(doc, {"userQuery"}), ParseJson(R"({"filter":{"_id":{"$in":["u1","u2","u9"]}},
                                                          "project":{"id":1,"dduserid":1}})"));
         EXPECT_EQ(At(doc, {"dingtalkIds"}), json::Value(Strings({"d1"})));
         EXPECT_EQ(At(doc, {"usersNotFound"}), json::Value(Strings({"u9"})));
         EXPECT_EQ(At(doc, {"usersWithoutDingtalkId"}), json::Value(Strings({"u2"})));
         const auto& recipients = At(doc, {"recipients"});
         ASSERT_TRUE(recipients.IsArray());
         ASSERT_EQ(recipients.AsArray().size(), 2u);
         EXPECT_EQ(recipients.AsArray()[0], ParseJson(R"({"id":"u1","name":"张三","dduserid":"d1",
                                                          "missingDingtalkId":false})"));
         EXPECT_EQ(recipients.AsArray()[1], ParseJson(R"({"id":"u2","name":"李四","dduserid":null,
                                                          "missingDingtalkId":true})"));
         EXPECT_EQ(At(doc, {"app"}), ParseJson(R"({"agentid":"4711","appKey":"key-1"})"));
         // Plain words (and the user ids, lone names that name nothing) are
         // kept as every job keeps them.
         const auto& evals = At(doc, {"evaluations"}).AsArray();
         EXPECT_EQ(evals.size(), 5u);
         for (const auto& e : evals) {
           EXPECT_EQ(At(e, {"outcome"}), json::Value("plain-text")) << At(e, {"text"}).AsString();
           EXPECT_EQ(At(e, {"keptAsText"}), json::Value(false));
         }
         // Texts that do not parse never run; a lone name does.
         EXPECT_EQ(At(Evaluation(doc, "温度 97.5 度\\n请处理"), {"path"}), json::Value("none"));
         EXPECT_EQ(At(Evaluation(doc, "u9"), {"path"}), json::Value("long-lived"));
         ExpectEvaluation(Evaluation(doc, "设备 锅炉-1 告警"), "设备 锅炉-1 告警", "plain-text",
                          json::Value("设备 锅炉-1 告警"));
       }},
      {"filter mode with a relative word", R"({"title":"值班","content":"今天值班",
                        "selectType":"范围筛选","query":{"filter":{"createTime":"今天"}}})",
       0,
       [](const json::Value& doc, bool online) {
         EXPECT_EQ(At(doc, {"mode"}), json::Value("filter"));
         const auto& gte = At(doc, {"userQuery", "filter", "createTime", "$gte"});
         const auto& lt = At(doc, {"userQuery", "filter", "createTime", "$lt"});
         std::regex day(R"(\d{4}-\d{2}-\d{2}T00:00:00([+-]\d{2}:\d{2}|Z))");
         ASSERT_TRUE(gte.IsString() && lt.IsString()) << json::Marshal(doc).value;
         EXPECT_TRUE(std::regex_match(gte.AsString(), day)) << gte.AsString();
         EXPECT_TRUE(std::regex_match(lt.AsString(), day)) << lt.AsString();
         EXPECT_LT(gte.AsString(), lt.AsString());
         EXPECT_EQ(At(doc, {"userQuery", "project"}), ParseJson(R"({"id":1,"dduserid":1})"));
         // Both the stand-in and the offline directory answer every user to a filter.
         EXPECT_EQ(At(doc, {"dingtalkIds"}), json::Value(Strings({"d1", "d3"})));
         EXPECT_EQ(At(doc, {"usersWithoutDingtalkId"}), json::Value(Strings({"u2"})));
         EXPECT_EQ(At(doc, {"usersNotFound"}), json::Value(json::Array{}));
         const auto& notes = At(doc, {"notes"}).AsArray();
         if (online) {
           EXPECT_TRUE(notes.empty());
         } else {
           ASSERT_EQ(notes.size(), 1u);
           EXPECT_NE(notes[0].AsString().find("not applied"), std::string::npos) << notes[0].AsString();
         }
       }},
      {"moment and Lodash scripts", R"~({"title":"moment('2021-05-01').add(1, 'days').format('YYYY-MM-DD')",
                        "content":"_.join(${list}, '-')","users":[{"id":"u3"}]})~",
       0,
       [](const json::Value& doc, bool) {
         EXPECT_EQ(At(doc, {"title"}), json::Value("2021-05-02"));
         EXPECT_EQ(At(doc, {"content"}), json::Value("1-2-3"));
         EXPECT_EQ(At(doc, {"dingtalkIds"}), json::Value(Strings({"d3"})));
         ExpectEvaluation(Evaluation(doc, "_.join([1,2,3], '-')"), "_.join([1,2,3], '-')", "value",
                          json::Value("1-2-3"));
         const auto& m = Evaluation(doc, "moment('2021-05-01').add(1, 'days').format('YYYY-MM-DD')");
         ExpectEvaluation(m, "moment('2021-05-01').add(1, 'days').format('YYYY-MM-DD')", "value",
                          json::Value("2021-05-02"));
         EXPECT_EQ(At(m, {"error"}), json::Value(""));
         EXPECT_EQ(At(m, {"keptAsText"}), json::Value(false));
       }},
      {"a variable that is missing", R"({"title":"${nothing}","users":[{"id":"u1"}]})", 2,
       [](const json::Value& doc, bool) {
         EXPECT_EQ(At(doc, {"error"}), json::Value("变量替换错误: 替换变量数据错误: 变量值不存在"));
         EXPECT_TRUE(At(doc, {"title"}).IsNull());
         EXPECT_TRUE(At(doc, {"resolved"}).IsNull());
         EXPECT_EQ(At(doc, {"dingtalkIds"}), json::Value(json::Array{}));
       }},
      {"a platform record that is missing", R"({"title":"${gone.#$node.name}","users":[{"id":"u1"}]})", 2,
       [](const json::Value& doc, bool online) {
         const std::string error = At(doc, {"error"}).AsString();
         EXPECT_EQ(error.rfind("变量替换错误: 替换变量数据错误: 查询数据库数据错误: 查询资产错误: ", 0), 0u) << error;
         if (!online) {
           EXPECT_NE(error.find("no record \"node/n2\""), std::string::npos) << error;
         }
       }},
      {"a script that throws",
       R"~({"title":"告警","content":"(function () { throw new Error('boom ' + ${temperature}); })()",
          "users":[{"id":"u1"}]})~",
       3,
       [](const json::Value& doc, bool) {
         const std::string text = "(function () { throw new Error('boom ' + 97.5); })()";
         EXPECT_EQ(At(doc, {"error"}), json::Value(""));
         // The job would send the text as it is.
         EXPECT_EQ(At(doc, {"content"}), json::Value(text));
         const auto& e = Evaluation(doc, text);
         ExpectEvaluation(e, text.c_str(), "failed", json::Value(text));
         EXPECT_EQ(At(e, {"keptAsText"}), json::Value(true));
         EXPECT_NE(At(e, {"error"}).AsString().find("boom 97.5"), std::string::npos) << At(e, {"error"}).AsString();
       }},
  };
}

void CheckCase(const Case& c, const CliRun& r, bool online) {
  SCOPED_TRACE(std::string(c.name) + (online ? " (online)" : " (offline)"));
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  json::Value doc = ParseJson(r.out);
  EXPECT_EQ(At(doc, {"exitStatus"}), json::Value(c.exit_code));
  EXPECT_EQ(At(doc, {"config"}), ParseJson(c.config));
  c.check(doc, online);
  // The application secret is never shown.
  EXPECT_EQ(r.out.find("very-secret-app-secret"), std::string::npos);
  EXPECT_EQ(r.err.find("very-secret-app-secret"), std::string::npos);
}

TEST(RenderCli, OfflineTable) {
  TempDir dir;
  std::string records = dir.File("records.json", Records());
  std::string vars = dir.File("vars.json", kVariables);
  for (const auto& c : Cases()) {
    std::string header = dir.File("task.json", c.config);
    CheckCase(c, RunDingtalk(dir, {"render", "--offline", "--records", records, "--header", header, "--variables",
                                   vars, "--json"}),
              false);
  }
}

TEST(RenderCli, OnlineTable) {
  if (testsupport::FerretDBServer::Binary().empty()) GTEST_SKIP() << testsupport::FerretDBServer::MissingMessage();
  TempDir dir;
  auto redis = testsupport::RedisServer::Start();
  ASSERT_FALSE(redis.err) << redis.err.Text();
  auto mongo = testsupport::FerretDBServer::Start();
  ASSERT_FALSE(mongo.err) << mongo.err.Text();
  auto standins = HttpStandins::Start(dir, kUsers);
  ASSERT_TRUE(standins);
  SeedProject(*redis.value, "p1", kSettings);

  ConfigParts parts;
  parts.redis = {redis.value->Addr()};
  parts.mongo = mongo.value->URI();
  parts.platform = "127.0.0.1:" + std::to_string(standins->PlatformPort());
  // Nothing may reach DingTalk: the address answers nothing at all.
  parts.dingtalk = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  std::string conf = dir.File("dingtalk.yaml", ConfigYAML(parts));
  std::string vars = dir.File("vars.json", kVariables);
  for (const auto& c : Cases()) {
    std::string header = dir.File("task.json", c.config);
    CheckCase(c, RunDingtalk(dir, {"render", "--conf", conf, "--header", header, "--variables", vars, "--json"}),
              true);
  }
  // The platform was asked for users with the project's token; DingTalk never.
  std::string log = standins->Log(dir);
  EXPECT_NE(log.find("\"path\":\"/core/user\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"server\":\"dingtalk\""), std::string::npos) << log;
}

TEST(RenderCli, WholeJobFromStandardInputAndProjectOverride) {
  TempDir dir;
  std::string records = dir.File("records.json", Records());
  // customHeaders as an object, variables as a JSON text; --project replaces "#project".
  std::string job = dir.File("job.json", R"({"customHeaders":{"config":"{\"title\":\"${dev.#$node.name} ${#$systemVariable.maxTemp}\",\"users\":[{\"id\":\"u1\"}]}"},
                                           "variables":"{\"#project\":\"other\",\"dev\":{\"#$node\":{\"id\":\"n1\",\"_tableName\":\"node\"}}}"})");
  auto r = RunDingtalk(dir, {"render", "--offline", "--records", records, "--header", "-", "--project", "p7", "--json"},
                       job);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  json::Value doc = ParseJson(r.out);
  EXPECT_EQ(At(doc, {"project"}), json::Value("p7"));
  EXPECT_EQ(At(doc, {"title"}), json::Value("一号锅炉 80"));
  EXPECT_EQ(At(doc, {"dingtalkIds"}), json::Value(Strings({"d1"})));
}

// --conf offline: the configuration's script limits apply; a script cut off
// by the time limit is kept as text (exit 3), as a job would send it.
TEST(RenderCli, ScriptLimitsOfTheConfiguration) {
  TempDir dir;
  std::string conf = dir.File("dingtalk.yaml", "Log:\n  Level: 2\n  Output: stdout\nScript:\n  TimeoutMs: 300\n");
  std::string header = dir.File("task.json", R"({"title":"告警","content":"while (true) {}","users":[]})");
  auto r = RunDingtalk(dir, {"render", "--offline", "--conf", conf, "--header", header, "--project", "p1", "--json"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  // Records go to standard error even when the configuration names standard output.
  json::Value doc = ParseJson(r.out);
  const auto& e = Evaluation(doc, "while (true) {}");
  EXPECT_EQ(At(e, {"outcome"}), json::Value("time-limit"));
  EXPECT_EQ(At(e, {"keptAsText"}), json::Value(true));
  EXPECT_EQ(At(doc, {"content"}), json::Value("while (true) {}"));
  // No users chosen: nothing would be sent, and nothing was asked.
  EXPECT_TRUE(At(doc, {"userQuery"}).IsNull());
  EXPECT_EQ(At(doc, {"dingtalkIds"}), json::Value(json::Array{}));
}

TEST(RenderCli, TextAndHtmlForms) {
  TempDir dir;
  std::string records = dir.File("records.json", Records());
  std::string vars = dir.File("vars.json", kVariables);
  std::string header = dir.File("task.json", R"({"title":"设备 ${device} 告警","content":"**${device}** 过热\\n请处理 <script>x</script>",
                                              "users":[{"id":"u1"},{"id":"u2"}]})");
  auto text = RunDingtalk(dir, {"render", "--offline", "--records", records, "--header", header, "--variables", vars});
  EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("title:   设备 锅炉-1 告警\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  u1 张三 -> d1\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  u2 李四 -> MISSING DingTalk id\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("exit status: 0\n"), std::string::npos) << text.out;

  auto html = RunDingtalk(dir, {"render", "--offline", "--records", records, "--header", header, "--variables", vars,
                                "--html"});
  EXPECT_EQ(html.exit_code, 0) << html.err;
  EXPECT_EQ(html.out.rfind("<!DOCTYPE html>", 0), 0u) << html.out;
  EXPECT_NE(html.out.find("<strong>锅炉-1</strong> 过热<br />"), std::string::npos) << html.out;
  // Raw HTML of the content is not let through.
  EXPECT_EQ(html.out.find("<script>"), std::string::npos) << html.out;
  EXPECT_NE(html.out.find("missing DingTalk id"), std::string::npos) << html.out;
  // Plain words are listed without the engine's complaint; a script that
  // fails is shown with its error, as in the text form.
  EXPECT_EQ(html.out.find("SyntaxError"), std::string::npos) << html.out;
  EXPECT_EQ(html.out.find("is not defined"), std::string::npos) << html.out;
  std::string thrower = dir.File("thrower.json", R"~({"title":"JSON.parse('{')","content":"x","users":[{"id":"u1"}]})~");
  html = RunDingtalk(dir, {"render", "--offline", "--records", records, "--header", thrower, "--variables", vars,
                           "--html"});
  EXPECT_EQ(html.exit_code, 3) << html.err;
  EXPECT_NE(html.out.find("SyntaxError: JSON.parse"), std::string::npos) << html.out;
  EXPECT_NE(html.out.find("(the text is kept)</span>"), std::string::npos) << html.out;
}

TEST(RenderCli, OptionRulesAndHelp) {
  TempDir dir;
  std::string header = dir.File("task.json", R"({"title":"x"})");
  // Neither --offline nor --conf.
  auto r = RunDingtalk(dir, {"render", "--header", header});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("either --conf"), std::string::npos) << r.err;
  // A header file that does not exist.
  r = RunDingtalk(dir, {"render", "--offline", "--header", dir.Path() + "/none.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("--header: cannot read"), std::string::npos) << r.err;
  // A records file of the wrong shape.
  r = RunDingtalk(dir, {"render", "--offline", "--records", dir.File("bad.json", R"({"users":{}})"), "--header",
                        header});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("--records: \"users\" is object"), std::string::npos) << r.err;
  // No "#project": the job could not be read.
  r = RunDingtalk(dir, {"render", "--offline", "--header", header, "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(At(ParseJson(r.out), {"error"}), json::Value("未找到项目ID"));

  r = RunDingtalk(dir, {"render", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("dingtalk render --offline"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("退出码"), std::string::npos) << r.out;
}


// An input that cannot be read is the command's failure (exit 1, naming the
// option), never an empty text a job would fail on (exit 2).
TEST(RenderCli, InputsThatCannotBeRead) {
  TempDir dir;
  std::string header = dir.File("task.json", R"({"title":"x","users":[]})");
  std::string vars = dir.File("vars.json", R"({"#project":"p1"})");
  const std::string folder = dir.Path();  // a directory opens, but does not read
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--header", folder, "--variables", vars}, "--header: cannot read " + folder},
      {{"--header", header, "--variables", folder}, "--variables: cannot read " + folder},
      {{"--header", header, "--variables", vars, "--records", folder}, "--records: cannot read " + folder},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"render", "--offline", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunDingtalk(dir, args);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("render: " + c.message), std::string::npos) << r.err;
  }
}

// Standard input holds one text: two options that read it are refused
// before anything is read, not left to find it empty.
TEST(RenderCli, StandardInputIsReadByOneOptionOnly) {
  TempDir dir;
  std::string header = dir.File("task.json", R"({"title":"x","users":[]})");
  std::string input = dir.File("stdin.json", R"({"#project":"p1"})");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--header", "-", "--variables", "-"}, "--header and --variables cannot both read standard input"},
      {{"--header", "-", "--records", "-"}, "--header and --records cannot both read standard input"},
      {{"--header", header, "--variables", "-", "--records", "-"},
       "--variables and --records cannot both read standard input"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"render", "--offline", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunDingtalk(dir, args, input);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("render: " + c.message), std::string::npos) << r.err;
  }
}

// A bare file name in the working directory is not searched (the service
// reads only the directories its path names): the failure says how to name it.
TEST(RenderCli, AConfigurationNamedWithoutADirectory) {
  TempDir dir;
  dir.File("here.yaml", "Log:\n  Level: 3\n");
  dir.File("task.json", R"({"title":"x","users":[]})");
  auto r = testsupport::RunCommand({"/bin/sh", "-c",
                                    "cd \"$1\" && exec \"$2\" render --offline --conf here.yaml --header task.json "
                                    "2>&1 >/dev/null",
                                    "sh", dir.Path(), DINGTALK_BIN},
                                   180s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.exit_code, 1) << r.value.output;
  EXPECT_NE(r.value.output.find("render: Fatal error config file"), std::string::npos) << r.value.output;
  EXPECT_NE(r.value.output.find("not searched: name it ./here.yaml"), std::string::npos) << r.value.output;
  // Named with its directory, it loads.
  r = testsupport::RunCommand({"/bin/sh", "-c",
                               "cd \"$1\" && exec \"$2\" render --offline --conf ./here.yaml --header task.json "
                               "--project p1 2>&1 >/dev/null",
                               "sh", dir.Path(), DINGTALK_BIN},
                              180s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.exit_code, 0) << r.value.output;
}

// Editors may save a file with a UTF-8 byte order mark: it marks the file's
// encoding and is no part of the text, so the preview is the one of the text
// after it (not a job failing on the character U+FEFF).
TEST(RenderCli, AByteOrderMarkOfAnInputFileIsNoPartOfItsText) {
  TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string config = R"({"title":"设备 ${device} 告警","users":[{"id":"u1"}]})";
  const std::string vars = R"({"#project":"p1","device":"锅炉-1"})";
  const std::string records = R"({"users":[{"id":"u1","dduserid":"d1"}]})";
  for (int marked = 0; marked < 3; ++marked) {
    SCOPED_TRACE(marked);
    std::string header = dir.File("task.json", (marked == 0 ? bom : "") + config);
    std::string variables = dir.File("vars.json", (marked == 1 ? bom : "") + vars);
    std::string users = dir.File("records.json", (marked == 2 ? bom : "") + records);
    auto r = RunDingtalk(dir, {"render", "--offline", "--records", users, "--header", header, "--variables",
                               variables, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    json::Value doc = ParseJson(r.out);
    EXPECT_EQ(At(doc, {"title"}), json::Value("设备 锅炉-1 告警"));
    EXPECT_EQ(At(doc, {"config"}), ParseJson(config));
    EXPECT_EQ(At(doc, {"dingtalkIds"}), json::Value(Strings({"d1"})));
  }
  // Standard input too; a mark inside the text stays.
  std::string job = dir.File("job.json", bom + config);
  std::string variables = dir.File("vars.json", vars);
  auto r = RunDingtalk(dir, {"render", "--offline", "--header", "-", "--variables", variables, "--json"}, job);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(At(ParseJson(r.out), {"title"}), json::Value("设备 锅炉-1 告警"));
  std::string inner = dir.File("inner.json", R"({"title":")" + bom + R"(x","users":[]})");
  r = RunDingtalk(dir, {"render", "--offline", "--header", inner, "--project", "p1", "--json"});
  EXPECT_EQ(At(ParseJson(r.out), {"title"}), json::Value(bom + "x"));
}

// --project sets "#project" to the text given, the empty text too: the
// preview is the one of a job whose "#project" is empty, not of the
// variables' own project.
TEST(RenderCli, AnEmptyProjectIsSetAsGiven) {
  TempDir dir;
  std::string header = dir.File("task.json", R"({"title":"x","users":[]})");
  std::string vars = dir.File("vars.json", R"({"#project":"p1"})");
  auto r = RunDingtalk(dir, {"render", "--offline", "--header", header, "--variables", vars, "--project", "", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(At(ParseJson(r.out), {"project"}), json::Value(""));
  // Without the option the variables' project stands.
  r = RunDingtalk(dir, {"render", "--offline", "--header", header, "--variables", vars, "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(At(ParseJson(r.out), {"project"}), json::Value("p1"));
}

// The page carries the notes as the text and the JSON do: offline, a filter
// query is not applied, and the recipients listed are every user of the file.
TEST(RenderCli, TheHtmlPageCarriesTheNotes) {
  TempDir dir;
  std::string records = dir.File("records.json", Records());
  std::string vars = dir.File("vars.json", kVariables);
  std::string header = dir.File("task.json", R"({"title":"值班","selectType":"范围筛选","query":{"filter":{"a":"<b>"}}})");
  auto html = RunDingtalk(dir, {"render", "--offline", "--records", records, "--header", header, "--variables", vars,
                                "--html"});
  EXPECT_EQ(html.exit_code, 0) << html.out << html.err;
  auto json_doc = RunDingtalk(dir, {"render", "--offline", "--records", records, "--header", header, "--variables",
                                    vars, "--json"});
  json::Value doc = ParseJson(json_doc.out);
  const auto& notes = At(doc, {"notes"}).AsArray();
  ASSERT_EQ(notes.size(), 1u) << json_doc.out;
  EXPECT_NE(html.out.find(notes[0].AsString()), std::string::npos) << html.out;
}

// The help's examples name the configuration as the loader finds it: with a
// directory (a bare file name is not searched).
TEST(RenderCli, TheHelpNamesConfigurationsWithADirectory) {
  TempDir dir;
  auto r = RunDingtalk(dir, {"render", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  size_t examples = 0;
  for (size_t at = r.out.find("--conf "); at != std::string::npos; at = r.out.find("--conf ", at + 1)) {
    const size_t start = at + 7;
    const std::string file = r.out.substr(start, r.out.find_first_of(" \n", start) - start);
    if (file.find(".yaml") == std::string::npos) continue;  // the option's own description
    ++examples;
    EXPECT_NE(file.find('/'), std::string::npos) << file;
  }
  EXPECT_GT(examples, 0u) << r.out;
}

}  // namespace
