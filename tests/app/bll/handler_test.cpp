/*
 * Runs the handler made by DingtalkHandler end to end against two loopback HTTP servers, one
 * answering as the platform and one as DingTalk, with the settings and the platform's service
 * token read from Redis. A test sets the canned replies, calls Run with a JSON configuration, then
 * checks the returned error, the requests the servers recorded and often the captured log. Server
 * callbacks run while Run waits, so the replies they share with the test are guarded by mu_. SetUp
 * must build the servers before the clients, which need their addresses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/bll/dingtalk.h"
#include "dingtalk/fixture.h"
#include "service/api/client.h"
#include "service/http/loopback_server.h"
#include "service/logger/logger.h"
#include "service/logger/output.h"
#include "service/timex/timex.h"

namespace {

namespace json = service::json;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;

// Collects the log records written during a test.
class Capture : public service::logger::Output {
 public:
  // Locked because server and test threads may log at once; records are joined with no separator,
  // so tests search for substrings.
  void Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    text_.append(record);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

const char* kSendPath = "/topapi/message/corpconversation/asyncsend_v2";

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected day bounds carry +08:00, so the zone is fixed here whatever the machine uses;
    // tzset makes the C library take up the new value.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto& redis = dttest::Redis::Get();
    ASSERT_TRUE(redis.Ok()) << redis.Error();
    // The running test's name makes the project unique, as in h-EmptyUserListEndsQuietly, so
    // settings one test stores in the shared Redis do not reach another.
    project_ = std::string("h-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    redis.PutDingtalk(project_, "4711", "appk", "apps");
    // The platform's service token for this project.
    auto r = redis.Server().Cli({"HSET", "authToken", project_,
                                 R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"svc-token"})"});
    ASSERT_FALSE(r.err) << r.err.Text();

    // The callback uses platform_ itself, which is set only once make_unique returns; that holds
    // because no client knows the address before then.
    platform_ = std::make_unique<LoopbackServer>([this](const RecordedRequest&, httplib::Response& res) {
      // The delay comes before the lock: held under mu_, it would also block Platform() and the
      // DingTalk replies, which take the same mutex.
      if (platform_delay_.count() > 0) platform_->Hold(platform_delay_);
      std::lock_guard lock(mu_);
      res.status = platform_status_;
      res.set_content(platform_body_, "application/json");
    });
    dingtalk_ = std::make_unique<LoopbackServer>([this](const RecordedRequest& r, httplib::Response& res) {
      // The token request is answered even while hang_send_ is set, so a hang strikes the message
      // send and not the step before it.
      if (r.path == "/gettoken") {
        res.set_content(R"({"errcode":0,"access_token":"dt-token","expires_in":7200})", "application/json");
      } else if (hang_send_) {
        dingtalk_->Hold(std::chrono::seconds(30));
      } else {
        std::lock_guard lock(mu_);
        res.set_content(send_reply_, "application/json");
      }
    });

    service::api::Config api_cfg;
    api_cfg.Schema = "http";
    api_cfg.Host = platform_->Addr();
    api_cfg.Timeout = 10;
    // The settings are cached in Redis: no MongoDB needed.
    bll_.DingtalkModel = std::make_shared<app::model::Dingtalk>(nullptr, redis.Client());
    bll_.APIClient = service::api::NewClient(redis.Client(), api_cfg);
    bll_.DingTalkClient = std::make_shared<app::dingtalk::Client>(
        app::dingtalk::Options{"http://" + dingtalk_->Addr(), nullptr, {}});

    log_ = std::make_shared<Capture>();
    service::logger::SetOutput(log_);
    service::logger::SetLevel(5);
  }
  void TearDown() override {
    // The clock is process-wide, so it is reset here rather than in the test that sets it: a
    // failed assertion would leave that test early.
    service::timex::SetNow(nullptr);
    service::logger::SetOutput(service::logger::NewFdOutput(2));
  }

  // Status and body change under one lock, so a request never sees the new status with the old
  // body. They hold until the next call.
  void Platform(int status, std::string body) {
    std::lock_guard lock(mu_);
    platform_status_ = status;
    platform_body_ = std::move(body);
  }

  // Runs the handler to its end on the calling thread, so the recorded requests can be read as
  // soon as it returns. The budget becomes the deadline of the context the handler is made with;
  // the two deadline tests shorten it.
  service::errors::Result<std::optional<json::Object>> Run(const char* config_json,
                                                           std::chrono::milliseconds budget = std::chrono::seconds(10)) {
    json::Value config = dttest::Parse(config_json);
    auto ctx = service::Context::Background().WithTimeout(budget);
    auto handler = bll_.DingtalkHandler(ctx);
    return handler(project_, config);
  }

  // The user query the platform received, decoded.
  json::Value UserQuery() {
    auto reqs = platform_->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    // EXPECT does not stop the function, so without this return an empty list would be indexed
    // below.
    if (reqs.empty()) return {};
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/core/user");
    EXPECT_EQ(reqs[0].Header("x-request-project"), project_);
    return dttest::Parse(dttest::Params(reqs[0].query)["query"]);
  }

  // Picks out message sends by path, leaving out token requests, in the order they arrived. The
  // list grows over the whole test, across several calls of Run.
  std::vector<json::Value> Sends() {
    std::vector<json::Value> out;
    for (auto& r : dingtalk_->Requests()) {
      if (r.path == kSendPath) out.push_back(dttest::Parse(r.body));
    }
    return out;
  }

  // A missing level gives a default Value instead of a null dereference, so the caller's
  // comparison fails with a readable message.
  static json::Value Markdown(const json::Value& body, const char* member) {
    const json::Value* msg = body.Find("msg");
    const json::Value* md = msg ? msg->Find("markdown") : nullptr;
    const json::Value* v = md ? md->Find(member) : nullptr;
    return v ? *v : json::Value();
  }

  std::string project_;
  std::mutex mu_;  // guards the stand-ins' replies
  int platform_status_ = 200;
  std::string platform_body_ = "[]";
  std::string send_reply_ = R"({"errcode":0,"errmsg":"ok"})";
  // Atomic because the server callback reads it without taking mu_.
  std::atomic<bool> hang_send_{false};
  std::chrono::milliseconds platform_delay_{0};  // set before the request
  std::unique_ptr<LoopbackServer> platform_;
  std::unique_ptr<LoopbackServer> dingtalk_;
  // Declared after the stand-ins so that its clients (and their kept-alive
  // connections) are gone before the stand-ins stop.
  app::bll::Dingtalk bll_;
  std::shared_ptr<Capture> log_;
};

TEST_F(HandlerTest, UsersModeQueriesTheUsersAndSendsOneMessage) {
  Platform(200, R"([{"id":"u1","dduserid":"dd1"},{"id":"u2","dduserid":"dd2"}])");
  // The trailing space in selectType matters: with it the value is not the filter mode of the next
  // test, so the users' ids are queried and the createTime filter is ignored.
  auto r = Run(R"({"title":"告警","content":"a\\nb\nc","selectType":"范围筛选 ",
                   "users":[{"id":"u1","name":"甲"},{"id":"u2","name":"乙"}],
                   "query":{"filter":{"createTime":"今天"}}})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.value.has_value());

  json::Value want_query = json::Object{{"filter", json::Object{{"_id", json::Object{{"$in", json::Array{"u1", "u2"}}}}}},
                                        {"project", json::Object{{"id", 1}, {"dduserid", 1}}}};
  EXPECT_EQ(UserQuery(), want_query);

  auto sends = Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(*sends[0].Find("userid_list"), json::Value("dd1,dd2"));
  EXPECT_EQ(*sends[0].Find("agent_id"), json::Value("4711"));
  EXPECT_EQ(Markdown(sends[0], "title"), json::Value("告警"));
  // Backslash + n becomes <br>; a real line break stays.
  EXPECT_EQ(Markdown(sends[0], "text"), json::Value("a<br>b\nc"));
  // Request 0 fetched the token and request 1 is the send, which carries that token in its query
  // string.
  EXPECT_EQ(dingtalk_->Requests()[1].query, "access_token=dt-token");

  const std::string log = log_->Text();
  EXPECT_NE(log.find("userInfoListRaw:"), std::string::npos) << log;
  EXPECT_NE(log.find("以钉钉通知的方式发送报警信息给多个用户成功:"), std::string::npos) << log;
}

TEST_F(HandlerTest, FilterModeSendsTheConvertedFilter) {
  // Fixes the time at 15:00 on 12 May 2021 (tm_mon counts from 0, so 4 is May). Today then runs
  // from midnight on the 12th up to, but not including, midnight on the 13th.
  service::timex::SetNow([] {
    struct tm tm {};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 12;
    tm.tm_hour = 15;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  });
  Platform(200, R"([{"id":"u9","dduserid":"dd9"}])");
  // The @#$or key must arrive as $or, and the word for today must be converted even inside the
  // nested array. The users list and the limit must not appear in the query.
  auto r = Run(R"({"title":"t","content":"c","selectType":"范围筛选","users":[{"id":"ignored"}],
                   "query":{"filter":{"@#$or":[{"createTime":"今天"},{"name":"张三"}]},"limit":10}})");
  ASSERT_FALSE(r.err) << r.err.Text();
  json::Value range = json::Object{{"$gte", "2021-05-12T00:00:00+08:00"}, {"$lt", "2021-05-13T00:00:00+08:00"}};
  json::Value want_query = json::Object{
      {"filter", json::Object{{"$or", json::Array{json::Object{{"createTime", range}}, json::Object{{"name", "张三"}}}}}},
      {"project", json::Object{{"id", 1}, {"dduserid", 1}}}};
  EXPECT_EQ(UserQuery(), want_query);
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(*sends[0].Find("userid_list"), json::Value("dd9"));
}

TEST_F(HandlerTest, EmptyUserListEndsQuietly) {
  // Only users decides here: department, role and sendTo are filled in, yet the run ends without
  // an error and without a request to either server.
  auto r = Run(R"({"title":"t","content":"c","selectType":"","users":[],
                   "department":[{"id":"d1"}],"role":[{"id":"r1"}],"sendTo":"all"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(platform_->Count(), 0u);
  EXPECT_EQ(dingtalk_->Count(), 0u);
  EXPECT_NE(log_->Text().find("记录选择长度为0"), std::string::npos) << log_->Text();
}

// Recipients come from the platform's answer, not from the configured users: the first case sends
// a,b for u2 and u4, though the configuration names only u1 and an empty id. Records whose id or
// dduserid is not text are skipped, and if nobody remains no message goes out.
TEST_F(HandlerTest, DingTalkIdsJoinedWithoutEmptyPlaces) {
  struct Case {
    const char* name;
    const char* users;  // the platform's answer
    const char* want;   // userid_list sent; nullptr: nothing sent
  } cases[] = {
      {"empty-ids-skipped",
       R"([{"id":"u1","dduserid":""},{"id":"u2","dduserid":"a"},{"id":"u3","dduserid":""},{"id":"u4","dduserid":"b"}])",
       "a,b"},
      {"missing-or-number-skipped",
       R"([{"id":"u1"},{"id":"u2","dduserid":7},{"id":"u3","dduserid":"c"},{"id":"u4","dduserid":null}])", "c"},
      {"no-text-id", R"([{"dduserid":"x"},{"id":5,"dduserid":"y"},{"id":"u1","dduserid":"z"}])", "z"},
      // A later record with the same id replaces the earlier, but the id counts twice.
      {"repeated-id", R"([{"id":"u1","dduserid":"old"},{"id":"u1","dduserid":"new"}])", "new,new"},
      {"none-found", R"([{"id":"u1"},{"id":"u2","dduserid":""}])", nullptr},
      {"empty-answer", R"([])", nullptr},
      {"not-a-list", R"({"id":"u1","dduserid":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform(200, c.users);
    // The server keeps the requests of earlier cases, so each case is judged by growth: one more
    // send, or none where want is null.
    const size_t before = Sends().size();
    auto r = Run(R"({"title":"t","content":"c","users":[{"id":"u1"},{"id":"u1"},{"id":""}]})");
    ASSERT_FALSE(r.err) << r.err.Text();
    auto sends = Sends();
    if (c.want == nullptr) {
      EXPECT_EQ(sends.size(), before);
    } else {
      ASSERT_EQ(sends.size(), before + 1);
      EXPECT_EQ(*sends.back().Find("userid_list"), json::Value(c.want));
    }
  }
  // The ids are sent as given, repeats and empty ones included.
  auto q = dttest::Parse(dttest::Params(platform_->Last().query)["query"]);
  EXPECT_EQ(*q.Find("filter"), json::Value(json::Object{{"_id", json::Object{{"$in", json::Array{"u1", "u1", ""}}}}}));
}

TEST_F(HandlerTest, EmptyTitleIsSentAsUntitled) {
  Platform(200, R"([{"id":"u1","dduserid":"d"}])");
  auto r = Run(R"({"title":"","content":"a\\nb","users":[{"id":"u1"}]})");
  ASSERT_FALSE(r.err) << r.err.Text();
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(Markdown(sends[0], "title"), json::Value("无题"));
  EXPECT_EQ(Markdown(sends[0], "text"), json::Value("a<br>b"));
}

TEST_F(HandlerTest, FailuresAndTheirTexts) {
  // Configuration that does not fit the record.
  auto r = Run(R"({"users":"u1"})");
  ASSERT_TRUE(r.err);
  // rfind from position 0 matches only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(r.err.Text().rfind("转换格式错误: ", 0), 0u) << r.err.Text();
  EXPECT_EQ(platform_->Count(), 0u);

  // The platform refuses the user query: its error, unchanged, and logged.
  Platform(500, "  user service down \n");
  r = Run(R"({"users":[{"id":"u1"}]})");
  ASSERT_TRUE(r.err);
  // The reply had blanks and a line break around the text; the error carries it without them.
  EXPECT_EQ(r.err.Text(), "user service down");
  EXPECT_NE(log_->Text().find("查询用户列表失败:user service down"), std::string::npos) << log_->Text();
  EXPECT_EQ(dingtalk_->Count(), 0u);

  // DingTalk refuses the message.
  Platform(200, R"([{"id":"u1","dduserid":"d"}])");
  {
    std::lock_guard lock(mu_);
    send_reply_ = R"({"errcode":33012,"errmsg":"无效的userid"})";
  }
  // The refusal arrives with HTTP status 200, so it is the non-zero errcode that makes the run
  // fail, and errmsg ends the error text.
  r = Run(R"({"users":[{"id":"u1"}]})");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "以钉钉通知的方式发送报警信息给多个用户失败:无效的userid");
}

TEST_F(HandlerTest, SettingsFailureEndsBeforeTheUserQuery) {
  // Replaces the settings SetUp stored with text that is not valid JSON. The zero counts below
  // show that settings are read before the users are queried.
  dttest::Redis::Get().PutSettings(project_, "{broken");
  auto r = Run(R"({"users":[{"id":"u1"}]})");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("获取系统配置缓存失败:", 0), 0u) << r.err.Text();
  EXPECT_EQ(platform_->Count(), 0u);
  EXPECT_EQ(dingtalk_->Count(), 0u);
}

TEST_F(HandlerTest, HungDingTalkEndsAtTheJobDeadline) {
  Platform(200, R"([{"id":"u1","dduserid":"d"}])");
  hang_send_ = true;
  // The 800 ms must cover the user query and the token fetch, yet end long before the 30-second
  // hold of the send.
  auto r = Run(R"({"users":[{"id":"u1"}]})", std::chrono::milliseconds(800));
  ASSERT_TRUE(r.err);
  // The Post in the prefix shows that the deadline struck during the send, not during the user
  // query, which is a GET.
  EXPECT_EQ(r.err.Text().rfind("以钉钉通知的方式发送报警信息给多个用户失败:Post ", 0), 0u) << r.err.Text();
  EXPECT_NE(r.err.Text().find("context deadline exceeded"), std::string::npos) << r.err.Text();
}

TEST_F(HandlerTest, BudgetSpentBeforeTheSendFailsAtItsSettingsRead) {
  // The user query would outlast the job's budget: it ends at the job's
  // deadline, and nothing reaches DingTalk.
  Platform(200, R"([{"id":"u1","dduserid":"d"}])");
  // The platform answers after 700 ms against a budget of 300 ms, so the deadline passes while the
  // query is waiting.
  platform_delay_ = std::chrono::milliseconds(700);
  auto r = Run(R"({"users":[{"id":"u1"}]})", std::chrono::milliseconds(300));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(service::DeadlineExceeded())) << r.err.Text();
  EXPECT_EQ(r.err.Text().rfind("Get ", 0), 0u) << r.err.Text();
  // A count of one shows that the query did reach the platform, so the budget ran out during it
  // and not before.
  EXPECT_EQ(platform_->Count(), 1u);
  EXPECT_EQ(dingtalk_->Count(), 0u);
}

}  // namespace
