// The preview's JSON document is written straight from its parts; its text
// must be the codec's text of the document value (ToJSON), compact and
// indented, errors included.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/preview/preview.h"
#include "service/json/json.h"
#include "support/json_text.h"

namespace {

namespace flow = service::flow;
namespace json = service::json;
namespace preview = app::preview;

constexpr auto Parse = testsupport::ParseJson;

// Fills an evaluation by hand, with no script run. The path and the elapsed time of 1234
// microseconds are the same for each entry, so the cases differ only in text, outcome, value and
// error.
flow::ScriptEvaluation Evaluation(std::string text, flow::ScriptOutcome outcome, json::Value value,
                                  std::string error = "") {
  flow::ScriptEvaluation e;
  e.text = std::move(text);
  e.path = flow::ScriptPath::LongLived;
  e.outcome = outcome;
  e.value = std::move(value);
  e.error = std::move(error);
  e.elapsed = std::chrono::microseconds(1234);
  return e;
}

// Builds the fullest preview, which the cases then cut down. Its values are picked for the places
// where two JSON writers could part ways: multi-byte text, angle brackets, quotes and line breaks,
// the separator U+2028, null and fractional numbers, and an empty array and object, which matter
// for the indented layout.
preview::Preview Resolved() {
  preview::Preview p;
  p.project = "p1";
  p.config = Parse(R"({"title":"设备 ${device} <告警>","users":[{"id":"u1"},{"id":"u2"}],"z":{"b":[],"a":{}}})");
  p.resolved = Parse(R"({"title":"设备 锅炉-1 <告警>","users":[{"id":"u1"},{"id":"u2"}],"z":{"b":[],"a":{}}})");
  p.evaluations.push_back(Evaluation("moment().format('YYYY')", flow::ScriptOutcome::Value, json::Value("2026")));
  p.evaluations.push_back(Evaluation("u1", flow::ScriptOutcome::PlainText, json::Value("u1"), "ReferenceError"));
  p.evaluations.push_back(Evaluation("({b:1,a:[1.5,null]})", flow::ScriptOutcome::Value,
                                     Parse(R"({"b":1,"a":[1.5,null,"\u2028"]})")));
  app::notify::Notification n;
  n.title = "设备 锅炉-1 <告警>";
  n.content = "a<br>b\n\"c\"";
  n.user_query = Parse(R"({"filter":{"_id":{"$in":["u1","u2"]}},"project":{"id":1,"dduserid":1}})");
  n.users = {Parse(R"({"id":"u1","dduserid":"d1","name":"张三"})").AsObject(), Parse(R"({"id":"u2","dduserid":""})").AsObject(),
             Parse(R"({"id":7,"name":null,"dduserid":5})").AsObject()};
  n.dingtalk_ids = {"d1"};
  n.app.AgentID = "4711";
  n.app.AppKey = "key";
  // The first test searches the finished text for these words, so they must not occur in another
  // field of this preview, or that search would find them there.
  n.app.AppSecret = "never shown";
  p.notification = std::move(n);
  p.users_not_found = {"u9"};
  p.users_without_dingtalk_id = {"u2", "7"};
  p.notes = {"offline: every user asked for by id is answered"};
  return p;
}

// Compares the direct writer with the long way round, ToJSON followed by the codec, byte for byte.
// Each case starts from the full preview and empties a different part of it.
TEST(PreviewReport, JSONTextIsTheCodecsTextOfTheDocument) {
  std::vector<std::pair<const char*, preview::Preview>> cases;
  cases.emplace_back("resolved", Resolved());
  {
    preview::Preview p = Resolved();
    p.notification->filter_mode = true;
    p.notification->users.clear();
    p.notification->dingtalk_ids.clear();
    p.users_not_found.clear();
    p.users_without_dingtalk_id.clear();
    p.notes.clear();
    cases.emplace_back("nobody", std::move(p));
  }
  {
    preview::Preview p = Resolved();
    // Removes the notification as a whole, where the case before kept it with empty lists; the
    // document has to tell the two apart in the same way as ToJSON does.
    p.notification.reset();
    p.resolved = json::Value();
    p.error = "变量替换错误: no such record";
    cases.emplace_back("failed", std::move(p));
  }
  {
    preview::Preview p = Resolved();
    p.evaluations.push_back(Evaluation("null.x", flow::ScriptOutcome::Failed, json::Value("null.x"), "TypeError"));
    cases.emplace_back("script kept", std::move(p));
  }
  cases.emplace_back("empty", preview::Preview{});
  for (const auto& [name, p] : cases) {
    SCOPED_TRACE(name);
    auto compact = json::Marshal(preview::ToJSON(p));
    auto indented = json::MarshalIndent(preview::ToJSON(p), "", "  ");
    ASSERT_FALSE(compact.err) << compact.err.Text();
    ASSERT_FALSE(indented.err) << indented.err.Text();
    auto text = preview::JSONText(p, false);
    ASSERT_FALSE(text.err) << text.err.Text();
    EXPECT_EQ(text.value, compact.value);
    text = preview::JSONText(p, true);
    ASSERT_FALSE(text.err) << text.err.Text();
    EXPECT_EQ(text.value, indented.value);
  }
  EXPECT_EQ(preview::JSONText(Resolved(), false).value.find("never shown"), std::string::npos);
}

// A value the codec cannot write fails the document with the codec's text,
// the first in the document's order; so does nesting beyond its limit, which
// counts from the document's top.
TEST(PreviewReport, JSONTextFailsAsTheCodecDoes) {
  // Wraps the number 1 in the given count of arrays: nested(2) is [[1]].
  auto nested = [](int levels) {
    json::Value v = json::Value(1);
    for (int i = 0; i < levels; ++i) v = json::Value(json::Array{std::move(v)});
    return v;
  };
  std::vector<std::pair<const char*, preview::Preview>> cases;
  {
    // Puts two unwritable values into one document. Since the error texts are compared, the direct
    // writer must stop at the same one as the codec. Infinity has no JSON spelling, so it is set
    // on the parsed object by hand.
    preview::Preview p = Resolved();
    p.evaluations[0].value = json::Value(std::nan(""));
    p.resolved = Parse(R"({"x":1})");
    p.resolved.AsObject().Set("inf", json::Value(INFINITY));
    cases.emplace_back("not a number, then infinity", std::move(p));
  }
  // Both placements reach the same depths: 508 levels placed three down and 510 levels placed one
  // down each end at 511, and the last pair ends at 515.
  for (int levels : {508, 509, 510, 511, 512}) {
    preview::Preview p = Resolved();
    p.evaluations[2].value = nested(levels);  // three levels down in the document
    cases.emplace_back("deep value", std::move(p));
    preview::Preview q = Resolved();
    q.config = nested(levels + 2);  // one level down
    cases.emplace_back("deep configuration", std::move(q));
  }
  int failed = 0;
  for (const auto& [name, p] : cases) {
    SCOPED_TRACE(name);
    for (bool indented : {false, true}) {
      auto want = indented ? json::MarshalIndent(preview::ToJSON(p), "", "  ") : json::Marshal(preview::ToJSON(p));
      auto text = preview::JSONText(p, indented);
      EXPECT_EQ(text.err.Text(), want.err.Text());
      if (!want.err) {
        EXPECT_EQ(text.value, want.value);
      }
      failed += want.err ? 1 : 0;
    }
  }
  // The table reaches both sides of the limit.
  EXPECT_GT(failed, 2);
  EXPECT_LT(failed, static_cast<int>(cases.size()) * 2);
}

}  // namespace
