// The notification step over in-memory peers: which users are asked for,
// what is sent, and the texts of its failures.
#include "app/notify/notify_task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "job/job_fakes.h"
#include "service/api/status_error.h"
#include "service/logger/logger.h"
#include "service/timex/timex.h"
#include "support/log_capture.h"
#include "support/time_zone.h"

namespace {

namespace json = service::json;
using service::Context;
using namespace jobtest;
using namespace std::chrono_literals;

// Runs the notification task against fake users, settings and sender, and checks the queries it
// makes, the messages it sends, its log lines and its error texts. A run converts the config,
// reads the settings, asks the platform for user records, takes the DingTalk ids out of them and
// sends in batches. A test sets the answers on the fakes, calls Handle with a config in JSON, then
// looks at what the fakes and the log recorded. Queries, sends and log text pile up over several
// Handle calls in one test, so the checks compare growth, take the last entry or clear first.
constexpr auto Parse = testsupport::ParseJson;

// The task is built without a delivery ledger, so runs are not tied together by their job id:
// calling Handle again with the same "job-1" sends again, which the tests with several runs in a
// row rely on.
class NotifyTaskTest : public ::testing::Test {
 public:
  void SetUp() override { service::logger::SetLevel(5); }
  // The replaced clock is shared by the whole process and not part of the fixture. Without the
  // reset, a test that fixes the date would pass it on to the tests after it.
  void TearDown() override { service::timex::SetNow(nullptr); }

  // A default argument is evaluated at each call, so every Handle gets a fresh 10-second limit and
  // not a share of one.
  service::errors::Error Handle(const char* config, const Context& ctx = Context::Background().WithTimeout(10s)) {
    return task_.Handle(ctx, "job-1", "p1", Parse(config));
  }
  // Returns the filter of the i-th recorded query, or a null value when there is no such query or
  // it has no filter. The size is tested twice because EXPECT_GT only records the failure; the
  // return is what prevents indexing past the end.
  json::Value Filter(size_t i = 0) {
    EXPECT_GT(users_.queries.size(), i);
    if (users_.queries.size() <= i) return {};
    const json::Value* f = users_.queries[i].Find("filter");
    return f ? *f : json::Value();
  }

  FakeUserDirectory users_;
  FakeSettings settings_;
  FakeSender sender_;
  // Works on the fakes above by reference, so they must be declared before it, and a test can
  // change or replace their contents after the task was built.
  app::notify::NotifyTask task_{users_, settings_, sender_};
  testsupport::ScopedLogCapture logs_;
  // Fixes the local zone that mktime and the "+08:00" bounds in the filter test depend on, so the
  // results do not vary with the machine.
  testsupport::ScopedTimeZone zone_{"Asia/Shanghai"};
};

TEST_F(NotifyTaskTest, UsersModeQueriesTheUsersAndSendsOneMessage) {
  // The selectType in the config below ends in a space. It therefore does not select filter mode,
  // and the createTime filter given alongside is ignored in favour of the users list.
  users_.answer = R"([{"id":"u1","dduserid":"dd1"},{"id":"u2","dduserid":"dd2"}])";
  auto err = Handle(R"({"title":"告警","content":"a\\nb\nc","selectType":"范围筛选 ",
                        "users":[{"id":"u1","name":"甲"},{"id":"u2","name":"乙"}],
                        "query":{"filter":{"createTime":"今天"}}})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(users_.queries.size(), 1u);
  EXPECT_EQ(users_.queries[0], Parse(R"({"filter":{"_id":{"$in":["u1","u2"]}},"project":{"id":1,"dduserid":1}})"));
  EXPECT_EQ(users_.projects[0], "p1");
  ASSERT_EQ(sender_.sends.size(), 1u);
  EXPECT_EQ(sender_.sends[0].users, "dd1,dd2");
  EXPECT_EQ(sender_.sends[0].agent, "4711");
  EXPECT_EQ(sender_.sends[0].title, json::Value("告警"));
  // Backslash + n becomes <br>; a real line break stays.
  EXPECT_EQ(sender_.sends[0].text, json::Value("a<br>b\nc"));
  // One run reads the settings once.
  EXPECT_EQ(settings_.reads, 1);
  const std::string log = logs_->Text();
  EXPECT_NE(log.find("userInfoListRaw:"), std::string::npos) << log;
  EXPECT_NE(log.find("以钉钉通知的方式发送报警信息给多个用户成功:"), std::string::npos) << log;
}

// A long users list is asked for in parts of 100 distinct ids (the query
// travels in the URL); the answers are put together, and the message goes to
// every user once.
TEST_F(NotifyTaskTest, ALongUsersListIsAskedForInParts) {
  // Builds the answer from the ids in the query, so each part gets its own records. The DingTalk
  // id "dd-u7" for user "u7" lets the final list be traced back to the users asked for.
  users_.answer_for = [](const json::Value& query) {
    json::Array found;
    for (const auto& id : query.Find("filter")->Find("_id")->Find("$in")->AsArray()) {
      found.push_back(json::Object{{"id", id}, {"dduserid", "dd-" + id.AsString()}});
    }
    return json::Value(std::move(found));
  };
  struct Case {
    // Sizes at and just above the limit of 100, and one with a partly filled last part: 101 ids
    // become 100 and 1, and 250 become 100, 100 and 50.
    int users;
    std::vector<size_t> parts;
  } cases[] = {{100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.users);
    users_.queries.clear();
    sender_.sends.clear();
    std::string list;
    // Doubled braces are literal braces for fmt, so a step adds text like ,{"id":"u1"} and the
    // first one has no comma. With the repeated u0 the 100-user case has 101 entries but must
    // still make one query, which shows that repeats are removed before the list is split.
    for (int i = 0; i < c.users; ++i) list += fmt::format("{}{{\"id\":\"u{}\"}}", i ? "," : "", i);
    // The first user once more at the end: it is asked for and sent to once.
    auto err = Handle(fmt::format(R"({{"title":"t","content":"c","users":[{},{{"id":"u0"}}]}})", list).c_str());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(users_.queries.size(), c.parts.size());
    std::vector<std::string> asked;
    for (size_t q = 0; q < c.parts.size(); ++q) {
      // Filter returns by value. The copy needs a name of its own, because ids below refers into
      // it.
      const json::Value filter = Filter(q);
      const auto& ids = filter.Find("_id")->Find("$in")->AsArray();
      EXPECT_EQ(ids.size(), c.parts[q]);
      for (const auto& id : ids) asked.push_back(id.AsString());
      EXPECT_EQ(*users_.queries[q].Find("project"), Parse(R"({"id":1,"dduserid":1})"));
    }
    // The total equals the number of distinct users, and the first and last ids show that the
    // given order is kept: the repeated u0 at the end adds nothing.
    ASSERT_EQ(asked.size(), static_cast<size_t>(c.users)) << "each id once, over all parts";
    EXPECT_EQ(asked.front(), "u0");
    EXPECT_EQ(asked.back(), fmt::format("u{}", c.users - 1));
    // Sent in notifications of at most 100 ids, as DingTalk takes them.
    ASSERT_EQ(sender_.sends.size(), c.parts.size());
    size_t sent = 0;
    for (const auto& s : sender_.sends) {
      // Ids are joined by commas, so a list has one id more than it has commas.
      const size_t ids = static_cast<size_t>(std::count(s.users.begin(), s.users.end(), ',')) + 1;
      EXPECT_LE(ids, 100u);
      sent += ids;
    }
    EXPECT_EQ(sent, static_cast<size_t>(c.users));
    // rfind with position 0 is a test for a prefix. The comma in the pattern makes sure that the
    // whole first id is "dd-u0" and not the beginning of a longer one.
    EXPECT_EQ(sender_.sends[0].users.rfind("dd-u0,", 0), 0u);
  }
}

TEST_F(NotifyTaskTest, FilterModeSendsTheConvertedFilter) {
  // Sets the clock to 12 May 2021, 15:00 local time; tm_mon counts from 0, so 4 is May, and
  // tm_isdst of -1 leaves daylight saving to mktime. An hour in the middle of the day shows that
  // the bounds come from the calendar day and not from the current time.
  service::timex::SetNow([] {
    struct tm tm {};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 12;
    tm.tm_hour = 15;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  });
  users_.answer = R"([{"id":"u9","dduserid":"dd9"}])";
  auto err = Handle(R"({"title":"t","content":"c","selectType":"范围筛选","users":[{"id":"ignored"}],
                        "query":{"filter":{"@#$or":[{"createTime":"今天"},{"name":"张三"}]},"limit":10}})");
  ASSERT_FALSE(err) << err.Text();
  // "今天" becomes a half-open range from midnight to the next midnight, and the key "@#$or" arrives
  // as "$or". The conversion reaches into the array, and a plain condition such as the name passes
  // through unchanged. The users list in the config plays no part in this mode.
  EXPECT_EQ(Filter(), Parse(R"({"$or":[{"createTime":{"$gte":"2021-05-12T00:00:00+08:00",
                                                      "$lt":"2021-05-13T00:00:00+08:00"}},{"name":"张三"}]})"));
  ASSERT_EQ(sender_.sends.size(), 1u);
  EXPECT_EQ(sender_.sends[0].users, "dd9");
}

TEST_F(NotifyTaskTest, EmptyUserListEndsQuietly) {
  // Department, role and sendTo are filled in but bring in no recipients. With no users given, the
  // run succeeds before any query, so an empty list never turns into a message to everybody.
  auto err = Handle(R"({"title":"t","content":"c","selectType":"","users":[],
                        "department":[{"id":"d1"}],"role":[{"id":"r1"}],"sendTo":"all"})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(users_.queries.empty());
  EXPECT_TRUE(sender_.sends.empty());
  EXPECT_NE(logs_->Text().find("记录选择长度为0"), std::string::npos) << logs_->Text();
}

TEST_F(NotifyTaskTest, DingTalkIdsFromTheUserRecords) {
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
      // A later record with the same id replaces the earlier; each DingTalk id goes out once.
      {"repeated-id", R"([{"id":"u1","dduserid":"old"},{"id":"u1","dduserid":"new"}])", "new"},
      {"repeated-dingtalk-id", R"([{"id":"u1","dduserid":"a"},{"id":"u2","dduserid":"b"},{"id":"u3","dduserid":"a"}])", "a,b"},
      {"none-found", R"([{"id":"u1"},{"id":"u2","dduserid":""}])", nullptr},
      {"empty-answer", R"([])", nullptr},
      {"null-answer", R"(null)", nullptr},
      {"null-record", R"([null,{"id":"u1","dduserid":"n"}])", "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users_.answer = c.users;
    // Earlier rows have left their sends behind, so a row is judged by whether the number grows by
    // one.
    const size_t before = sender_.sends.size();
    auto err = Handle(R"({"title":"t","content":"c","users":[{"id":"u1"},{"id":"u1"},{"id":""},{"id":"u2"},{"id":"u3"}]})");
    ASSERT_FALSE(err) << err.Text();
    // Having nobody to send to is a success: Handle returns no error and the sender is not called.
    if (c.want == nullptr) {
      EXPECT_EQ(sender_.sends.size(), before);
    } else {
      ASSERT_EQ(sender_.sends.size(), before + 1);
      EXPECT_EQ(sender_.sends.back().users, c.want);
    }
  }
  // The ids are asked for as given, repeats and empty ones included.
  EXPECT_EQ(Filter(users_.queries.size() - 1), Parse(R"({"_id":{"$in":["u1","u1","","u2","u3"]}})"));
}

// Users the platform knows but who have no DingTalk id are not told: the
// operator reads who they are in the log, whether or not anybody was told.
TEST_F(NotifyTaskTest, UsersWithoutADingTalkIdAreNamedInTheLog) {
  const std::string warning = "用户没有钉钉id, 收不到钉钉通知: ";
  users_.answer = R"([{"id":"u1","dduserid":"a"},{"id":"u2","dduserid":"b"}])";
  ASSERT_FALSE(Handle(R"({"users":[{"id":"u1"},{"id":"u2"}]})"));
  EXPECT_EQ(logs_->Text().find(warning), std::string::npos) << logs_->Text();

  // u1 appears twice in the answer without a DingTalk id but is named once. The closing quote in
  // the expected log text marks the end of the list, so a second u1 would fail the check.
  users_.answer = R"([{"id":"u1"},{"id":"u2","dduserid":""},{"id":"u3","dduserid":"c"},{"id":"u1"}])";
  ASSERT_FALSE(Handle(R"({"users":[{"id":"u1"},{"id":"u2"},{"id":"u3"}]})"));
  ASSERT_EQ(sender_.sends.size(), 2u);
  EXPECT_EQ(sender_.sends.back().users, "c");
  EXPECT_NE(logs_->Text().find("level=warning msg=\"" + warning + "u1,u2\""), std::string::npos) << logs_->Text();

  users_.answer = R"([{"id":"u4","dduserid":""}])";
  ASSERT_FALSE(Handle(R"({"users":[{"id":"u4"}]})"));
  // Still two sends, because u4 was the only user in the answer; the warning is written even when
  // nothing goes out.
  EXPECT_EQ(sender_.sends.size(), 2u);
  EXPECT_NE(logs_->Text().find(warning + "u4\""), std::string::npos) << logs_->Text();
}

// Users asked for by id that the platform did not return (deleted, or an
// answer that was no list of them) are named too.
TEST_F(NotifyTaskTest, UsersThePlatformDidNotReturnAreNamedInTheLog) {
  const std::string warning = "用户查询未返回这些用户, 收不到钉钉通知: ";
  users_.answer = R"([{"id":"u2","dduserid":"b"}])";
  // Of the ids asked for, only u2 comes back. The empty id is left out of the warning and the
  // repeated u1 is named once, which gives "u1,u3".
  ASSERT_FALSE(Handle(R"({"users":[{"id":"u1"},{"id":"u2"},{"id":""},{"id":"u3"},{"id":"u1"}]})"));
  ASSERT_EQ(sender_.sends.size(), 1u);
  EXPECT_NE(logs_->Text().find("level=warning msg=\"" + warning + "u1,u3\""), std::string::npos) << logs_->Text();

  // A null answer counts as an empty list and not as a failure, so the run ends without error and
  // the log is what reveals the missing user.
  users_.answer = "null";
  ASSERT_FALSE(Handle(R"({"users":[{"id":"u5"}]})"));
  EXPECT_EQ(sender_.sends.size(), 1u);
  EXPECT_NE(logs_->Text().find(warning + "u5\""), std::string::npos) << logs_->Text();

  // A filter that matches nobody is no finding.
  const size_t at = logs_->Text().size();
  users_.answer = "[]";
  ASSERT_FALSE(Handle(R"({"selectType":"范围筛选","query":{"filter":{"name":"nobody"}}})"));
  EXPECT_EQ(logs_->Text().find("level=warning", at), std::string::npos) << logs_->Text();
}

// An answer that is not a list of user records is an error, never "nobody".
TEST_F(NotifyTaskTest, AnAnswerThatIsNoListOfUsersFails) {
  // The fifth answer has one good record next to a text. The whole answer is refused and the good
  // record gets no message, unlike a null entry, which is passed over.
  for (const char* answer : {R"({"code":500,"msg":"internal error"})", R"({"not":"a list"})", R"("users")",
                             R"([1,2,3])", R"([{"id":"u1","dduserid":"d"},"x"])", "true"}) {
    SCOPED_TRACE(answer);
    users_.answer = answer;
    auto err = Handle(R"({"users":[{"id":"u1"}]})");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.Text().empty());
    // The returned error has no prefix, while the log line puts "查询用户列表失败:" in front of the same
    // text.
    EXPECT_NE(logs_->Text().find("查询用户列表失败:" + err.Text()), std::string::npos) << logs_->Text();
  }
  EXPECT_TRUE(sender_.sends.empty());
}

TEST_F(NotifyTaskTest, EmptyTitleIsSentAsUntitled) {
  users_.answer = R"([{"id":"u1","dduserid":"d"}])";
  auto err = Handle(R"({"title":"","content":"a\\nb","users":[{"id":"u1"}]})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(sender_.sends.size(), 1u);
  EXPECT_EQ(sender_.sends[0].title, json::Value("无题"));
  EXPECT_EQ(sender_.sends[0].text, json::Value("a<br>b"));
}

TEST_F(NotifyTaskTest, FailuresAndTheirTexts) {
  // A row prepares the fakes through setup, which is given the fixture. Taken together, the asked
  // values show the order of the steps: a bad config and unreadable settings both end the run
  // before the users are queried.
  struct Case {
    const char* name;
    const char* config;
    std::function<void(NotifyTaskTest&)> setup;
    std::string want;  // exact text, or a prefix when it ends in ": "
    bool asked;        // the user query was made
  };
  std::vector<Case> cases = {
      {"config does not fit", R"({"users":"u1"})", [](NotifyTaskTest&) {}, "转换格式错误: ", false},
      {"config null", "null", [](NotifyTaskTest&) {}, "转换格式错误: src cannot be nil", false},
      {"settings unreadable", R"({"users":[{"id":"u1"}]})",
       [](NotifyTaskTest& t) { t.settings_.err = service::errors::Plain("redis: down"); },
       "获取系统配置缓存失败:redis: down", false},
      {"user query refused", R"({"users":[{"id":"u1"}]})",
       [](NotifyTaskTest& t) { t.users_.err = service::errors::Plain("user service down"); }, "user service down",
       true},
      // A platform that refuses without a body (an expired service token, a
      // gateway in front): the status is all there is to tell.
      {"user query refused without a body", R"({"users":[{"id":"u1"}]})",
       [](NotifyTaskTest& t) {
         t.users_.err = service::errors::Error(std::make_shared<service::api::StatusError>(401, ""));
       },
       "HTTP 401", true},
      {"user query failed without a body", R"({"users":[{"id":"u1"}]})",
       [](NotifyTaskTest& t) {
         t.users_.err =
             service::errors::Transient(service::errors::Error(std::make_shared<service::api::StatusError>(502, "")));
       },
       "HTTP 502", true},
      {"dingtalk refuses", R"({"users":[{"id":"u1"}]})",
       [](NotifyTaskTest& t) {
         t.users_.answer = R"([{"id":"u1","dduserid":"d"}])";
         t.sender_.err = service::errors::Plain("无效的userid");
       },
       "以钉钉通知的方式发送报警信息给多个用户失败:无效的userid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the whole user fake also empties its recorded queries, so the count below belongs
    // to this row alone. For the settings and the sender it is enough to clear the error.
    users_ = FakeUserDirectory{};
    settings_.err = {};
    sender_.err = {};
    c.setup(*this);
    auto err = Handle(c.config);
    ASSERT_TRUE(err);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(users_.queries.size(), c.asked ? 1u : 0u);
    // What the user query said about passing or not is kept.
    EXPECT_EQ(service::errors::IsTransient(err), service::errors::IsTransient(users_.err));
  }
  // Looked up after the loop, since the log keeps the lines of all rows.
  EXPECT_NE(logs_->Text().find("查询用户列表失败:user service down"), std::string::npos) << logs_->Text();
  EXPECT_NE(logs_->Text().find("查询用户列表失败:HTTP 401"), std::string::npos) << logs_->Text();
  EXPECT_TRUE(sender_.sends.empty());
}

TEST_F(NotifyTaskTest, PrepareShowsWhatWouldBeSentWithoutSending) {
  // u2 has no DingTalk id: it still appears among the users that Prepare returns but not among the
  // ids to send to, so the caller can see who would be left out. The content is already in its
  // final form, with the backslash and n turned into <br>.
  users_.answer = R"([{"id":"u1","dduserid":"dd1"},{"id":"u2"}])";
  auto n = task_.Prepare(Context::Background().WithTimeout(10s), "p1",
                         Parse(R"({"title":"t","content":"x\\ny","users":[{"id":"u1"},{"id":"u2"}]})"));
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_FALSE(n.value.filter_mode);
  EXPECT_EQ(n.value.users.size(), 2u);
  EXPECT_EQ(n.value.dingtalk_ids, std::vector<std::string>{"dd1"});
  EXPECT_EQ(n.value.content, "x<br>y");
  EXPECT_EQ(n.value.app.AgentID, "4711");
  EXPECT_TRUE(sender_.sends.empty());
}

}  // namespace
