// One notification per job across its runs, against a real redis-server:
// the claim (sent, live claim of another run, failed send released, unknown
// outcome), batches of distinct ids, and a retry that sends only what is missing.
#include <gtest/gtest.h>

#include <set>

#include "app/notify/notify_task.h"
#include "app/notify/redis_delivery_ledger.h"
#include "job/job_fakes.h"
#include "service/http/client.h"
#include "service/redisdb/redisdb.h"
#include "support/log_capture.h"
#include "support/redis_fixture.h"

namespace {

namespace json = service::json;
using service::Context;
using namespace jobtest;
using namespace std::chrono_literals;

// Fails the send of the batches listed in `fail` (counting every call), with
// `err`; otherwise accepts like FakeSender.
class BatchSender : public app::dingtalk::Sender {
 public:
  std::set<int> fail;
  service::errors::Error err = service::errors::Plain("busy");
  std::vector<std::string> lists;  // every userid_list that went out, in order
  int calls = 0;

  service::errors::Result<app::dingtalk::SendReceipt> SendMarkdown(const Context&, const std::string&,
                                                                   const app::dingtalk::AppCredentials&,
                                                                   const json::Value&, const json::Value&,
                                                                   const std::string& users) override {
    const int call = calls++;
    if (fail.count(call)) return {{}, err};
    lists.push_back(users);
    return {app::dingtalk::SendReceipt{"task-" + std::to_string(call)}, {}};
  }
};

class DeliveryTest : public testsupport::RedisTest {
 protected:
  static void SetUpTestSuite() {
    RedisTest::SetUpTestSuite();
    if (!Started()) return;
    auto db = service::redisdb::NewRedisDB(Server().ClientConfig());
    ASSERT_FALSE(db.err) << db.err.Text();
    redis_ = new std::shared_ptr<service::redisdb::Client>(db.client);
    cleanup_ = new std::function<void()>(db.cleanup);
  }
  static void TearDownTestSuite() {
    delete redis_;
    if (cleanup_) (*cleanup_)();
    delete cleanup_;
    redis_ = nullptr;
    cleanup_ = nullptr;
    RedisTest::TearDownTestSuite();
  }

  void SetUp() override {
    RedisTest::SetUp();
    if (HasFailure()) return;
    ASSERT_TRUE(redis_);
    job_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ledger_ = std::make_unique<app::notify::RedisDeliveryLedger>(*redis_, std::chrono::hours(1));
  }

  // Runs the notification step once for `users` users (ids "u<i>", DingTalk
  // ids "d<i % distinct>") in batches of `per_send`.
  service::errors::Error RunOnce(BatchSender& sender, int users, int distinct, size_t per_send) {
    FakeUserDirectory dir;
    std::string answer = "[";
    for (int i = 0; i < users; ++i) {
      if (i) answer += ",";
      answer += R"({"id":"u)" + std::to_string(i) + R"(","dduserid":"d)" + std::to_string(i % distinct) + R"("})";
    }
    dir.answer = answer + "]";
    FakeSettings settings;
    app::notify::NotifyOptions opts;
    opts.max_recipients_per_send = per_send;
    app::notify::NotifyTask task(dir, settings, sender, ledger_.get(), opts);
    return task.Handle(Context::Background().WithTimeout(10s), job_, "p1",
                       testsupport::ParseJson(R"({"selectType":"范围筛选","query":{"filter":{}}})"));
  }

  static std::shared_ptr<service::redisdb::Client>* redis_;
  static std::function<void()>* cleanup_;
  std::string job_;
  std::unique_ptr<app::notify::RedisDeliveryLedger> ledger_;
  testsupport::ScopedLogCapture logs_;
};

std::shared_ptr<service::redisdb::Client>* DeliveryTest::redis_ = nullptr;
std::function<void()>* DeliveryTest::cleanup_ = nullptr;

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// 12,001 users with 10,001 distinct DingTalk ids, at most 5,000 per send:
// three sends of distinct ids in first-seen order; a second run sends nothing.
TEST_F(DeliveryTest, LargeListsGoOutAsBatchesOfDistinctIdsOnce) {
  BatchSender sender;
  ASSERT_FALSE(RunOnce(sender, 12001, 10001, 5000));
  ASSERT_EQ(sender.lists.size(), 3u);
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& list : sender.lists) {
    auto ids = Split(list);
    EXPECT_LE(ids.size(), 5000u);
    total += ids.size();
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(total, 10001u);
  EXPECT_EQ(all.size(), 10001u);
  EXPECT_TRUE(Split(sender.lists[0])[0] == "d0" && Split(sender.lists[0])[1] == "d1");

  BatchSender again;
  ASSERT_FALSE(RunOnce(again, 12001, 10001, 5000));
  EXPECT_EQ(again.calls, 0) << "an earlier run sent it";
  EXPECT_NE(logs_->Text().find("不再发送"), std::string::npos);
}

// The second batch fails: the first stays recorded, the claim is released,
// and the retry sends only the second and third batches.
TEST_F(DeliveryTest, ARetrySendsOnlyTheMissingBatches) {
  BatchSender first;
  first.fail = {1};
  first.err = service::errors::Transient(service::errors::Plain("系统繁忙"));
  auto err = RunOnce(first, 30, 30, 10);
  ASSERT_TRUE(err);
  EXPECT_TRUE(service::errors::IsTransient(err)) << err.Text();
  EXPECT_EQ(err.Text(), "以钉钉通知的方式发送报警信息给多个用户失败:系统繁忙");
  ASSERT_EQ(first.lists.size(), 1u);

  BatchSender retry;
  ASSERT_FALSE(RunOnce(retry, 30, 30, 10));
  ASSERT_EQ(retry.lists.size(), 2u);
  EXPECT_EQ(Split(retry.lists[0])[0], "d10");
  EXPECT_EQ(Split(retry.lists[1])[0], "d20");
}

// Another run holds a live claim: this one does not send and fails with a
// transient error; once the claim is gone, the job is sent.
TEST_F(DeliveryTest, ALiveClaimOfAnotherRunIsLeftToIt) {
  auto held = ledger_->Acquire(Context::Background().WithTimeout(5s), job_, "other-run", 60s);
  ASSERT_FALSE(held.err) << held.err.Text();
  ASSERT_EQ(held.value.result, app::notify::DeliveryLedger::ClaimResult::Claimed);

  BatchSender sender;
  auto err = RunOnce(sender, 3, 3, 10);
  ASSERT_TRUE(err);
  EXPECT_TRUE(service::errors::IsTransient(err));
  EXPECT_EQ(err.Text(), "钉钉通知正在由另一次执行发送");
  EXPECT_EQ(sender.calls, 0);

  ASSERT_FALSE(ledger_->Release(Context::Background().WithTimeout(5s), job_, "other-run"));
  ASSERT_FALSE(RunOnce(sender, 3, 3, 10));
  EXPECT_EQ(sender.lists.size(), 1u);
}

// Finish stores the run's last record and then gives up the claim, only
// when this run holds it (the two go out in one Redis exchange).
// The last record of a run that sent everything is one write: the claim is
// left to its lease, and every later run reads the record first, whoever
// holds the claim.
TEST_F(DeliveryTest, AFinalRecordAnswersLaterRunsWhoeverHoldsTheClaim) {
  using app::notify::DeliveryLedger;
  using app::notify::DeliveryRecord;
  using app::notify::RedisDeliveryLedger;
  struct Case {
    const char* name;
    const char* holder;  // the claim's holder before Finish; nullptr: no claim
    DeliveryRecord::State state;
    DeliveryLedger::ClaimResult later;
  };
  const Case cases[] = {
      {"sent, held by this run", "this-run", DeliveryRecord::State::Sent, DeliveryLedger::ClaimResult::AlreadySent},
      {"sent, held by another run", "other-run", DeliveryRecord::State::Sent,
       DeliveryLedger::ClaimResult::AlreadySent},
      {"sent, no claim", nullptr, DeliveryRecord::State::Sent, DeliveryLedger::ClaimResult::AlreadySent},
      {"unknown, held by this run", "this-run", DeliveryRecord::State::Unknown,
       DeliveryLedger::ClaimResult::OutcomeUnknown},
  };
  const auto ctx = Context::Background().WithTimeout(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = job_ + "-" + c.name;
    if (c.holder) {
      auto claim = ledger_->Acquire(ctx, job, c.holder, 60s);
      ASSERT_FALSE(claim.err) << claim.err.Text();
      ASSERT_EQ(claim.value.result, DeliveryLedger::ClaimResult::Claimed);
    }
    DeliveryRecord record;
    record.state = c.state;
    record.sent[0] = "task-1";
    if (c.state == DeliveryRecord::State::Unknown) {
      record.unknown_batch = 1;
      record.reason = "dropped";
    }
    ASSERT_FALSE(ledger_->Finish(ctx, job, record, "this-run"));

    auto stored = (*redis_)->Get(ctx, RedisDeliveryLedger::RecordKey(job));
    ASSERT_FALSE(stored.Err()) << stored.Err().Text();
    EXPECT_NE(stored.Val().find(c.state == DeliveryRecord::State::Sent ? R"("state":"sent")" : R"("state":"unknown")"),
              std::string::npos)
        << stored.Val();
    // The claim is where it was, left to its lease.
    auto claim = (*redis_)->Get(ctx, RedisDeliveryLedger::ClaimKey(job));
    if (c.holder) {
      ASSERT_FALSE(claim.Err()) << claim.Err().Text();
      EXPECT_EQ(claim.Val(), c.holder);
    } else {
      EXPECT_TRUE(claim.Err() == service::redisdb::Nil()) << claim.Err().Text();
    }
    // A later run reads the record and neither sends nor keeps a claim.
    auto later = ledger_->Acquire(ctx, job, "later-run", 60s);
    ASSERT_FALSE(later.err) << later.err.Text();
    EXPECT_EQ(later.value.result, c.later);
    auto after = (*redis_)->Get(ctx, RedisDeliveryLedger::ClaimKey(job));
    EXPECT_NE(after.Val(), "later-run");
  }
}

// A send that may have arrived is never repeated blindly: the job fails, and
// so does every later run, with a text an operator can act on.
TEST_F(DeliveryTest, AnUnknownOutcomeIsNotSentAgain) {
  BatchSender sender;
  sender.fail = {0};
  // What the HTTP layer gives when the connection dropped after the request went out.
  struct MaybeSent final : service::errors::ErrorImpl {
    std::string Text() const override { return "Post \"http://dingtalk/x\": EOF"; }
    bool Is(const service::errors::Error& target) const override { return target == service::http::OutcomeUnknown(); }
  };
  sender.err = service::errors::Error(std::make_shared<MaybeSent>());
  auto err = RunOnce(sender, 3, 3, 10);
  ASSERT_TRUE(err);
  EXPECT_FALSE(service::errors::IsTransient(err));
  EXPECT_EQ(err.Text(), "以钉钉通知的方式发送报警信息给多个用户失败:钉钉发送结果未知: Post \"http://dingtalk/x\": EOF");

  BatchSender later;
  err = RunOnce(later, 3, 3, 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(later.calls, 0);
  EXPECT_TRUE(err.Text().starts_with("钉钉发送结果未知: 第1批: ")) << err.Text();
}

// Redis unreachable: nothing is sent, and the failure is worth another try.
TEST_F(DeliveryTest, NoClaimNoSend) {
  auto own = testsupport::RedisServer::Start();
  ASSERT_FALSE(own.err) << own.err.Text();
  auto db = service::redisdb::NewRedisDB(own.value->ClientConfig());
  ASSERT_FALSE(db.err) << db.err.Text();
  own.value->Stop();  // gone after the client connected
  ledger_ = std::make_unique<app::notify::RedisDeliveryLedger>(db.client, std::chrono::hours(1));
  BatchSender sender;
  auto err = RunOnce(sender, 3, 3, 10);
  ASSERT_TRUE(err);
  EXPECT_TRUE(service::errors::IsTransient(err)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("钉钉发送记录错误: ")) << err.Text();
  EXPECT_EQ(sender.calls, 0);
  ledger_.reset();
  db.cleanup();
}

}  // namespace
