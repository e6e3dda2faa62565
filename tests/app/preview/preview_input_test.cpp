// What a preview starts from: the job JobFromInput makes of the texts (a
// "config" header text is wrapped exactly as the encoder writes the headers
// object, a whole job is recognised however its member name is written), and
// the offline peers' settings, decoded once and handed out on every call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/job/job_input.h"
#include "app/preview/offline.h"
#include "app/preview/preview.h"
#include "service/json/json.h"

namespace {

namespace json = service::json;
namespace preview = app::preview;

std::string HeadersOf(const std::string& config) {
  auto text = json::Marshal(json::Value(json::Object{{"config", config}}));
  EXPECT_FALSE(text.err) << text.err.Text();
  return text.value;
}

TEST(PreviewInput, ConfigHeaderTextIsWrappedAsTheEncoderWritesIt) {
  const std::vector<std::string> texts = {
      R"({"title":"设备 ${device}","users":[{"id":"u1"}]})",
      // Everything the encoder escapes: quotes, backslashes, line breaks,
      // control characters, <>&, U+2028/U+2029, invalid UTF-8.
      "{\"content\":\"a\\\"b\\\\c\\n<b>&amp;</b>\"}\n\t\r\x01 \xe2\x80\xa8\xe2\x80\xa9 \xff\xfe end",
      // Names the member only inside a value, or is no JSON at all: still a
      // "config" header text.
      R"({"title":"customHeaders"})",
      R"({"customHeaders":)",
      R"("customHeaders")",
      R"({"title":"\u00e9"})",
      R"(\u)",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    preview::Input in;
    in.header = text;
    auto job = preview::JobFromInput(in);
    ASSERT_FALSE(job.err) << job.err.Text();
    EXPECT_EQ(job.value.customHeaders, HeadersOf(text));
    EXPECT_EQ(job.value.variables, "{}");
    EXPECT_EQ(job.value.bpmnProcessId, "render");
  }
}

TEST(PreviewInput, ConfigHeaderTextReadsBackAsTheJobReadsIt) {
  preview::Input in;
  in.header = R"({"title":"温度 ${temperature} <br> \"引号\"","users":[{"id":"u1"}],"n":12345678901234567})";
  in.variables = R"({"#project":"p1","temperature":97.5})";
  auto job = preview::JobFromInput(in);
  ASSERT_FALSE(job.err) << job.err.Text();
  auto input = app::job::ReadJob(service::Context::Background(), job.value);
  ASSERT_FALSE(input.err) << input.err.Text();
  json::Value expected;
  ASSERT_FALSE(json::Unmarshal(in.header, expected));
  EXPECT_EQ(input.value.config, expected);
  EXPECT_EQ(input.value.project, "p1");
}

TEST(PreviewInput, WholeJobIsRecognisedHoweverItsMemberIsWritten) {
  struct Case {
    const char* name;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"plain name", R"({"customHeaders":{"config":"{}"},"variables":{"a":1},"bpmnProcessId":"p"})"},
      {"escaped letter", R"({"custom\u0048eaders":{"config":"{}"},"variables":{"a":1},"bpmnProcessId":"p"})"},
      {"all escaped",
       R"({"\u0063\u0075\u0073\u0074\u006f\u006d\u0048\u0065\u0061\u0064\u0065\u0072\u0073":)"
       R"("{\"config\":\"{}\"}","variables":"{\"a\":1}","bpmnProcessId":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    preview::Input in;
    in.header = c.header;
    auto job = preview::JobFromInput(in);
    ASSERT_FALSE(job.err) << job.err.Text();
    EXPECT_EQ(job.value.customHeaders, R"({"config":"{}"})");
    EXPECT_EQ(job.value.variables, R"({"a":1})");
    EXPECT_EQ(job.value.bpmnProcessId, "p");
  }
}

TEST(PreviewInput, OfflineSettingsAreDecodedOnceAndHandedOutOnEveryCall) {
  const auto ctx = service::Context::Background();
  auto good = preview::OfflinePeers::Parse(R"({"settings":{"dingtalk":{"agentid":"4711","appKey":"k"}}})");
  ASSERT_FALSE(good.err) << good.err.Text();
  for (const char* project : {"p1", "p2"}) {
    auto s = good.value->ProjectSettings(ctx, project);
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(s.value.Dingtalk.AgentID, "4711");
    EXPECT_EQ(s.value.Dingtalk.AppKey, "k");
  }

  // A settings record of the wrong shape is no error of the records file: the
  // job would fail when it reads the settings, every time.
  auto bad = preview::OfflinePeers::Parse(R"({"settings":{"dingtalk":{"agentid":["not","a","text"]}}})");
  ASSERT_FALSE(bad.err) << bad.err.Text();
  auto first = bad.value->ProjectSettings(ctx, "p1");
  auto second = bad.value->ProjectSettings(ctx, "p1");
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.err.Text().rfind("offline settings: ", 0), 0u) << first.err.Text();
  EXPECT_EQ(second.err.Text(), first.err.Text());

  preview::OfflinePeers none;
  auto empty = none.ProjectSettings(ctx, "p1");
  ASSERT_FALSE(empty.err) << empty.err.Text();
  EXPECT_EQ(empty.value.Dingtalk.AgentID, "");
}

// --project sets "#project" of variables that are an object. Variables that
// are none make the job fail however the project is set: the preview then
// reports what the job would, as without --project.
TEST(PreviewInput, ProjectOverVariablesThatAreNoObjectLeavesTheJobsError) {
  const std::string config = R"({"title":"t","users":[]})";
  const std::vector<std::string> texts = {"[1]", R"("p1")", "null", "{nope", ""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    for (bool whole_job : {false, true}) {
      preview::Input in;
      if (whole_job) {
        in.header = json::Marshal(json::Value(json::Object{{"customHeaders", json::Object{{"config", config}}},
                                                           {"variables", text}}))
                        .value;
      } else {
        in.header = config;
        in.variables = text;
      }
      auto without = preview::JobFromInput(in);
      ASSERT_FALSE(without.err) << without.err.Text();
      auto expected = app::job::ReadJob(service::Context::Background(), without.value);
      ASSERT_TRUE(expected.err);

      in.project = "p1";
      auto with = preview::JobFromInput(in);
      ASSERT_FALSE(with.err) << with.err.Text();
      EXPECT_EQ(with.value.variables, text);
      auto got = app::job::ReadJob(service::Context::Background(), with.value);
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Text(), expected.err.Text());
      EXPECT_EQ(got.err.Text().rfind("获取变量错误: ", 0), 0u) << got.err.Text();
    }
  }
}

// The records file's users stand for user records: an element that is no
// object is the file's mistake, named there, not a platform answer that the
// job would fail to read.
TEST(PreviewInput, OfflineUsersMustBeObjects) {
  struct Case {
    const char* text;
    const char* error;  // "" when the file is accepted
  };
  const std::vector<Case> cases = {
      {R"({"users":[]})", ""},
      {R"({"users":[{"id":"u1"},{}]})", ""},
      {R"({"users":[{"id":"u1"},5]})", R"(--records: "users" element 2 is number, not an object)"},
      {R"({"users":["u1"]})", R"(--records: "users" element 1 is string, not an object)"},
      {R"({"users":[null]})", R"(--records: "users" element 1 is null, not an object)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto peers = preview::OfflinePeers::Parse(c.text);
    if (*c.error == '\0') {
      EXPECT_FALSE(peers.err) << peers.err.Text();
    } else {
      ASSERT_TRUE(peers.err);
      EXPECT_EQ(peers.err.Text(), c.error);
    }
  }
}

}  // namespace
