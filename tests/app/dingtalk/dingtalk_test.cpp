#include "app/dingtalk/client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/log_capture.h"
#include "support/process.h"
#include "fixture.h"
#include "service/http/loopback_server.h"

namespace {

namespace json = service::json;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;

// A settable Unix clock for the token cache.
struct FakeClock {
  std::atomic<int64_t> now{1700000000};
  app::dingtalk::UnixClock Func() {
    return [this] { return now.load(); };
  }
};

// The DingTalk stand-in: "/gettoken" answers "tok-<appkey>-<n>" (n counts the
// token requests), the send answers errcode 0, unless a test says otherwise.
class DingTalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackServer>([this](const RecordedRequest& r, httplib::Response& res) {
      if (r.path == "/gettoken") {
        if (token_reply_) return token_reply_(r, res);
        int n = ++token_count_;
        auto p = dttest::Params(r.query);
        res.set_content(R"({"errcode":0,"errmsg":"ok","access_token":"tok-)" + p["appkey"] + "-" +
                            std::to_string(n) + R"(","expires_in":7200})",
                        "application/json");
        return;
      }
      if (send_reply_) return send_reply_(r, res);
      res.set_content(R"({"errcode":0,"errmsg":"ok","task_id":1,"request_id":"r"})", "application/json");
    });
    client_ = std::make_unique<app::dingtalk::Client>(
        dttest::Opts("http://" + server_->Addr(), clock_.Func()));
  }

  // The application of a project.
  void Creds(const std::string& project, const std::string& agent, const std::string& key,
             const std::string& secret) {
    creds_[project] = app::dingtalk::AppCredentials{agent, key, secret};
  }

  // A project name of this test.
  std::string Project(const std::string& name) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name;
  }

  // A reply of `status` with `body` to every request.
  static LoopbackServer::Handler Answer(int status, std::string body, std::string type = "application/json") {
    return [status, body = std::move(body), type = std::move(type)](const RecordedRequest&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    };
  }

  // Options of a client of `server` that checks each send's delivery `delay`
  // after the send.
  app::dingtalk::Options CheckingDelivery(const LoopbackServer& server, std::chrono::milliseconds delay) {
    auto opts = dttest::Opts("http://" + server.Addr(), clock_.Func());
    opts.delivery.enabled = true;
    opts.delivery.delay = delay;
    return opts;
  }
  // Waits until `client` has done `n` delivery checks, or 20 s have passed.
  static void AwaitDeliveryChecks(const app::dingtalk::Client& client, size_t n) {
    for (int i = 0; i < 2000 && client.DeliveryChecksDone() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  service::errors::Result<std::string> Token(const std::string& project) {
    return client_->AccessToken(ctx_, project, creds_[project]);
  }
  // The token of the project Project(name), its token request answered
  // with `status` and `body`.
  service::errors::Result<std::string> TokenAnswered(const std::string& name, int status, const char* body) {
    const auto p = Project(name);
    Creds(p, "1", "k", "s");
    token_reply_ = Answer(status, body);
    return Token(p);
  }

  std::vector<RecordedRequest> Requests(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  service::Context ctx_ = service::Context::Background().WithTimeout(std::chrono::seconds(10));
  std::map<std::string, app::dingtalk::AppCredentials> creds_;
  FakeClock clock_;
  std::atomic<int> token_count_{0};
  LoopbackServer::Handler token_reply_;
  LoopbackServer::Handler send_reply_;
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<app::dingtalk::Client> client_;
};

TEST_F(DingTalkTest, TokenRequestCarriesEncodedCredentialsAndIsCachedPerProject) {
  const auto p1 = Project("one"), p2 = Project("two");
  Creds(p1, "1", "key one", "s&e=c/r+t");
  Creds(p2, "2", "key2", "secret2");

  auto t1 = Token(p1);
  ASSERT_FALSE(t1.err) << t1.err.Text();
  EXPECT_EQ(t1.value, "tok-key one-1");
  auto t2 = Token(p2);
  ASSERT_FALSE(t2.err) << t2.err.Text();
  EXPECT_EQ(t2.value, "tok-key2-2");
  // Both served from the cache now, each its own.
  EXPECT_EQ(Token(p1).value, "tok-key one-1");
  EXPECT_EQ(Token(p2).value, "tok-key2-2");

  auto reqs = Requests("/gettoken");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "appkey=key+one&appsecret=s%26e%3Dc%2Fr%2Bt");
  auto params = dttest::Params(reqs[0].query);
  EXPECT_EQ(params["appkey"], "key one");
  EXPECT_EQ(params["appsecret"], "s&e=c/r+t");

  auto entry = client_->Tokens().Find(p1);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->token, "tok-key one-1");
  EXPECT_EQ(entry->created, clock_.now.load());
}

TEST_F(DingTalkTest, TokenLivesExactly7200SecondsWhateverTheReplySaid) {
  const auto p = Project("p");
  Creds(p, "1", "k", "s");
  token_reply_ = [this](const RecordedRequest&, httplib::Response& res) {
    int n = ++token_count_;
    res.set_content(R"({"errcode":0,"access_token":"t)" + std::to_string(n) + R"(","expires_in":3600})",
                    "application/json");
  };
  const int64_t T = clock_.now.load();
  EXPECT_EQ(Token(p).value, "t1");
  for (int64_t dt : {1, 3600, 3601, 7199}) {
    clock_.now = T + dt;
    EXPECT_EQ(Token(p).value, "t1") << "at T+" << dt;
  }
  EXPECT_EQ(token_count_.load(), 1);
  clock_.now = T + 7200;
  EXPECT_EQ(Token(p).value, "t2");
  EXPECT_EQ(token_count_.load(), 2);
  auto entry = client_->Tokens().Find(p);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->created, T + 7200);
}

TEST_F(DingTalkTest, FailedTokenRequestsReportAndCacheNothing) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* want;  // exact error text; nullptr: any (decoding) error
  } cases[] = {
      {"errcode", 200, R"({"errcode":40089,"errmsg":"不合法的corpid或corpsecret"})", "不合法的corpid或corpsecret"},
      {"errcode-empty-msg", 200, R"({"errcode":1,"access_token":"x"})", ""},
      {"no-token", 200, R"({"errcode":0,"errmsg":"ok"})", "access_token不存在或类型错误"},
      {"empty-token", 500, R"({"errcode":0,"access_token":""})", "access_token不存在或类型错误"},
      {"empty-body", 200, "", "钉钉服务错误: HTTP 200: unexpected end of JSON input"},
      {"not-json", 502, "<html>bad gateway</html>",
       "钉钉服务错误: HTTP 502: invalid character '<' looking for beginning of value"},
      {"wrong-shape", 200, R"({"errcode":"0","access_token":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = TokenAnswered(c.name, c.status, c.body);
    ASSERT_TRUE(r.err) << c.name;
    if (c.want != nullptr) {
      EXPECT_EQ(r.err.Text(), c.want) << c.name;
    }
    EXPECT_FALSE(client_->Tokens().Find(Project(c.name)).has_value()) << c.name;
  }
}

TEST_F(DingTalkTest, FailedRefreshLeavesTheExpiredEntryAsItWas) {
  const auto p = Project("p");
  Creds(p, "1", "k", "s");
  ASSERT_EQ(Token(p).value, "tok-k-1");
  const auto before = client_->Tokens().Find(p);
  clock_.now += 7200;
  token_reply_ = [](const RecordedRequest&, httplib::Response& res) {
    res.set_content(R"({"errcode":88,"errmsg":"busy"})", "application/json");
  };
  auto r = Token(p);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "busy");
  auto after = client_->Tokens().Find(p);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->token, before->token);
  EXPECT_EQ(after->created, before->created);
}

TEST_F(DingTalkTest, SendPostsTheMarkdownBodyWithAgentIdAsText) {
  const auto p = Project("p");
  Creds(p, "123", "k", "s");
  auto sent = client_->SendMarkdown(ctx_, p, creds_[p], json::Value("标题"), json::Value("a<br>b"), "u1,u2");
  ASSERT_FALSE(sent.err) << sent.err.Text();
  // DingTalk's task id of the send is handed back (a number in its answer).
  EXPECT_EQ(sent.value.task_id, "1");
  auto sends = Requests("/topapi/message/corpconversation/asyncsend_v2");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].method, "POST");
  EXPECT_EQ(sends[0].query, "access_token=tok-k-1");
  EXPECT_EQ(sends[0].Header("Content-Type"), "application/json");
  json::Value body = dttest::Parse(sends[0].body);
  json::Value want = json::Object{
      {"agent_id", "123"},
      {"userid_list", "u1,u2"},
      {"to_all_user", false},
      {"msg", json::Object{{"msgtype", "markdown"}, {"markdown", json::Object{{"title", "标题"}, {"text", "a<br>b"}}}}}};
  EXPECT_EQ(body, want) << sends[0].body;
  ASSERT_NE(body.Find("agent_id"), nullptr);
  EXPECT_TRUE(body.Find("agent_id")->IsString());  // "123" in quotes, not a number
  EXPECT_NE(sends[0].body.find(R"("agent_id":"123")"), std::string::npos);

  // A second send reuses the token.
  ASSERT_FALSE(client_->SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u3").err);
  EXPECT_EQ(Requests("/gettoken").size(), 1u);
  sends = Requests("/topapi/message/corpconversation/asyncsend_v2");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].query, "access_token=tok-k-1");
}

TEST_F(DingTalkTest, SendJudgesErrcodeNotTheHttpStatus) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool ok;
    const char* want;
  } cases[] = {
      {"200-refused", 200, R"({"errcode":40035,"errmsg":"不合法的参数"})", false, "不合法的参数"},
      {"500-accepted", 500, R"({"errcode":0,"errmsg":"ok"})", true, ""},
      {"404-accepted", 404, R"({"errcode":0})", true, ""},
      {"empty-body", 200, "", false, nullptr},
  };
  for (const auto& c : cases) {
    const auto p = Project(c.name);
    Creds(p, "9", "k", "s");
    send_reply_ = Answer(c.status, c.body);
    auto err = client_->SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u").err;
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
    if (!c.ok && c.want != nullptr) {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
  }
}

TEST_F(DingTalkTest, HungDingTalkFailsAtTheContextDeadline) {
  const auto p = Project("p");
  Creds(p, "1", "k", "topsecret");
  token_reply_ = [this](const RecordedRequest&, httplib::Response& res) {
    server_->Hold(std::chrono::seconds(30));
    res.set_content(R"({"errcode":0,"access_token":"late"})", "application/json");
  };
  auto ctx = service::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto r = client_->AccessToken(ctx, p, creds_[p]);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(service::DeadlineExceeded())) << r.err.Text();
  // The error names the request, but not the application secret.
  EXPECT_NE(r.err.Text().find("/gettoken?appkey=k&appsecret=******"), std::string::npos) << r.err.Text();
  EXPECT_EQ(r.err.Text().find("topsecret"), std::string::npos) << r.err.Text();
  EXPECT_FALSE(client_->Tokens().Find(p).has_value());

  // A user and password in the base URL (a proxy's, say) are not shown
  // either, and the request is named once.
  app::dingtalk::Client proxied(dttest::Opts("http://proxy-user:proxy-pw@" + server_->Addr(), clock_.Func()));
  r = proxied.AccessToken(ctx, p, creds_[p]);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().find("proxy-pw"), std::string::npos) << r.err.Text();
  EXPECT_EQ(r.err.Text().rfind("Get \"http://******@127.0.0.1:", 0), 0u) << r.err.Text();
  EXPECT_EQ(r.err.Text().find("Get", 1), std::string::npos) << r.err.Text();
}

// Only a send that may have reached DingTalk is of unknown outcome: a token
// request that got no answer delivered nothing, so the send it stood before
// can be tried again.
TEST_F(DingTalkTest, HungTokenRequestBeforeASendIsNoUnknownOutcome) {
  const auto p = Project("p");
  Creds(p, "1", "k", "s");
  token_reply_ = [this](const RecordedRequest&, httplib::Response& res) {
    server_->Hold(std::chrono::seconds(30));
    res.set_content(R"({"errcode":0,"access_token":"late"})", "application/json");
  };
  auto ctx = service::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto err = client_->SendMarkdown(ctx, p, creds_[p], json::Value("t"), json::Value("x"), "u").err;
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(service::http::OutcomeUnknown())) << err.Text();
  EXPECT_TRUE(err.Is(service::DeadlineExceeded())) << err.Text();
  EXPECT_TRUE(service::errors::IsTransient(err)) << err.Text();
  EXPECT_NE(err.As<service::http::URLError>(), nullptr) << err.Text();
  EXPECT_NE(err.Text().find("/gettoken?appkey=k&appsecret=******\": "), std::string::npos) << err.Text();
  EXPECT_TRUE(Requests("/topapi/message/corpconversation/asyncsend_v2").empty());
}

TEST_F(DingTalkTest, HungSendFailsAtTheDeadlineWithoutShowingTheToken) {
  const auto p = Project("p");
  Creds(p, "1", "k", "s");
  ASSERT_EQ(Token(p).value, "tok-k-1");
  send_reply_ = [this](const RecordedRequest&, httplib::Response& res) {
    server_->Hold(std::chrono::seconds(30));
    res.set_content(R"({"errcode":0})", "application/json");
  };
  auto ctx = service::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto err = client_->SendMarkdown(ctx, p, creds_[p], json::Value("t"), json::Value("x"), "u").err;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(service::DeadlineExceeded())) << err.Text();
  EXPECT_TRUE(service::errors::IsTransient(err)) << err.Text();
  EXPECT_NE(err.Text().find("asyncsend_v2?access_token=******"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("tok-k-1"), std::string::npos) << err.Text();
  // It may have reached DingTalk.
  EXPECT_TRUE(err.Is(service::http::OutcomeUnknown())) << err.Text();
}

TEST_F(DingTalkTest, UnreachableDingTalkGivesTheTransportError) {
  const auto p = Project("p");
  Creds(p, "1", "k", "s");
  const int port = testsupport::FreePort();
  app::dingtalk::Client dead(dttest::Opts("http://127.0.0.1:" + std::to_string(port) + "/", {}));
  auto r = dead.AccessToken(ctx_, p, creds_[p]);
  ASSERT_TRUE(r.err);
  const std::string want = "Get \"http://127.0.0.1:" + std::to_string(port) + "/gettoken?appkey=k&appsecret=******\": ";
  EXPECT_EQ(r.err.Text().rfind(want, 0), 0u) << r.err.Text();
  EXPECT_NE(r.err.As<service::http::URLError>(), nullptr);
}

TEST_F(DingTalkTest, ConcurrentSendsShareTheTokenCacheSafely) {
  const auto a = Project("a"), b = Project("b");
  Creds(a, "1", "ka", "s");
  Creds(b, "2", "kb", "s");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const auto& p = i % 2 == 0 ? a : b;
      for (int k = 0; k < 5; ++k) {
        if (client_->SendMarkdown(ctx_, p, creds_.at(p), json::Value("t"), json::Value("x"), "u").err) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each send carried a token of its own project's application.
  for (const auto& r : Requests("/topapi/message/corpconversation/asyncsend_v2")) {
    json::Value body = dttest::Parse(r.body);
    const std::string agent = body.Find("agent_id")->AsString();
    EXPECT_EQ(r.query.rfind(agent == "1" ? "access_token=tok-ka-" : "access_token=tok-kb-", 0), 0u) << r.query;
  }
  EXPECT_EQ(Requests("/topapi/message/corpconversation/asyncsend_v2").size(), 20u);
  // Racing first readers may each fetch a token, but never more than one per thread.
  EXPECT_LE(Requests("/gettoken").size(), 4u);
}


constexpr const char* kSend = "/topapi/message/corpconversation/asyncsend_v2";
constexpr const char* kSendResult = "/topapi/message/corpconversation/getsendresult";

// DingTalk refusing the tokens in `revoked` the way it answers a send with a
// token it no longer takes; every other token is accepted.
struct Revocations {
  std::mutex mu;  // guards revoked
  std::set<std::string> revoked;
  std::string answer = R"({"errcode":40014,"errmsg":"不合法的access_token"})";

  void Revoke(const std::string& token) {
    std::lock_guard lock(mu);
    revoked.insert(token);
  }
  LoopbackServer::Handler Handler() {
    return [this](const RecordedRequest& r, httplib::Response& res) {
      const std::string token = dttest::Params(r.query)["access_token"];
      std::lock_guard lock(mu);
      if (revoked.count(token) > 0) {
        res.set_content(answer, "application/json");
      } else {
        res.set_content(R"({"errcode":0,"errmsg":"ok","task_id":5,"request_id":"r5"})", "application/json");
      }
    };
  }
};

TEST_F(DingTalkTest, RejectedTokenIsReplacedOnceAndTheMessageGoesOutInTheSameCall) {
  // The token rejections of DingTalk's error-code list, plain and as the
  // sub_code of the newer APIs' errcode 88.
  const char* answers[] = {
      R"({"errcode":40014,"errmsg":"不合法的access_token"})",
      R"({"errcode":42001,"errmsg":"access_token超时"})",
      R"({"errcode":40001,"errmsg":"获取access_token时Secret错误，或者access_token无效"})",
      R"({"errcode":33001,"errmsg":"无效的企业ID"})",
      R"({"errcode":88,"errmsg":"ding talk error[subcode=40014]","sub_code":"40014","sub_msg":"不合法的access_token"})",
      R"({"errcode":88,"errmsg":"ding talk error","sub_code":"isv.invalid-access-token","sub_msg":"invalid"})",
  };
  int i = 0;
  for (const char* answer : answers) {
    const auto p = Project("p" + std::to_string(i++));
    Creds(p, "7", "k" + std::to_string(i), "s");
    Revocations dt;
    dt.answer = answer;
    send_reply_ = dt.Handler();
    auto first = client_->SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u1,u2");
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.value.sends, 1);
    const std::string old_token = client_->Tokens().Find(p)->token;

    dt.Revoke(old_token);
    const size_t sends_before = Requests(kSend).size();
    const size_t tokens_before = Requests("/gettoken").size();
    auto sent = client_->SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u1,u2");
    ASSERT_FALSE(sent.err) << answer << ": " << sent.err.Text();
    EXPECT_EQ(sent.value.sends, 2) << answer;
    EXPECT_EQ(sent.value.task_id, "5");
    EXPECT_EQ(sent.value.request_id, "r5");
    EXPECT_EQ(sent.value.recipients, 2);
    auto sends = Requests(kSend);
    ASSERT_EQ(sends.size(), sends_before + 2) << answer;
    EXPECT_EQ(dttest::Params(sends[sends_before].query)["access_token"], old_token);
    const std::string new_token = dttest::Params(sends[sends_before + 1].query)["access_token"];
    EXPECT_NE(new_token, old_token);
    EXPECT_EQ(sends[sends_before].body, sends[sends_before + 1].body);  // the same message, sent again
    EXPECT_EQ(Requests("/gettoken").size(), tokens_before + 1) << answer;
    // The new token is cached and serves the next send alone.
    EXPECT_EQ(client_->Tokens().Find(p)->token, new_token);
    ASSERT_FALSE(client_->SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u").err);
    EXPECT_EQ(Requests("/gettoken").size(), tokens_before + 1);
  }
}

TEST_F(DingTalkTest, EveryTokenRejectedGivesExactlyTwoSendsAndTheError) {
  const auto p = Project("p");
  Creds(p, "7", "k", "s");
  send_reply_ = [](const RecordedRequest&, httplib::Response& res) {
    res.set_content(R"({"errcode":42001,"errmsg":"access_token超时"})", "application/json");
  };
  auto sent = client_->SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u");
  ASSERT_TRUE(sent.err);
  EXPECT_EQ(sent.err.Text(), "access_token超时");
  EXPECT_FALSE(service::errors::IsTransient(sent.err));
  EXPECT_EQ(Requests(kSend).size(), 2u);
  EXPECT_EQ(Requests("/gettoken").size(), 2u);
  // The rejected second token is not kept either: the next job starts afresh.
  EXPECT_FALSE(client_->Tokens().Find(p).has_value());
}

TEST_F(DingTalkTest, EvictKeepsATokenStoredByAnotherCaller) {
  app::dingtalk::TokenCache cache([] { return int64_t{100}; });
  cache.Store("p", "old");
  EXPECT_TRUE(cache.Evict("p", "old"));
  EXPECT_FALSE(cache.Find("p").has_value());
  cache.Store("p", "new");
  // A caller still holding the old, rejected token must not drop the new one.
  EXPECT_FALSE(cache.Evict("p", "old"));
  EXPECT_EQ(cache.Live("p").value_or(""), "new");
  EXPECT_FALSE(cache.Evict("q", "new"));
}

TEST_F(DingTalkTest, AnswersAreClassifiedTransientOrPermanentWithDingTalksText) {
  struct Case {
    const char* name;
    int status;
    const char* type;
    const char* body;
    bool ok;
    bool transient;
    const char* want;  // exact text; nullptr: any
  } cases[] = {
      {"busy", 200, "application/json", R"({"errcode":-1,"errmsg":"系统繁忙"})", false, true, "系统繁忙"},
      {"api-disabled", 200, "application/json", R"({"errcode":90002,"errmsg":"接口请求被暂时禁用了"})", false, true,
       "接口请求被暂时禁用了"},
      {"corp-rate", 200, "application/json", R"({"errcode":90005,"errmsg":"调用次数过多"})", false, true, "调用次数过多"},
      {"appkey-rate", 200, "application/json", R"({"errcode":90019,"errmsg":"请求次数过多"})", false, true,
       "请求次数过多"},
      {"rate-as-sub-code", 200, "application/json",
       R"({"errcode":88,"errmsg":"ding talk error","sub_code":"90018","sub_msg":"请求次数过多"})", false, true,
       "ding talk error (90018: 请求次数过多)"},
      // No JSON: the status tells a rate page from a wrong address or a proxy.
      {"html-rate-page", 200, "text/html", "<html><body>访问过于频繁</body></html>", false, true,
       "钉钉服务错误: HTTP 200: invalid character '<' looking for beginning of value"},
      {"html-404", 404, "text/html", "<html>not found</html>", false, true,
       "钉钉服务错误: HTTP 404: invalid character '<' looking for beginning of value"},
      {"html-502", 502, "text/html", "<html>bad gateway</html>", false, true,
       "钉钉服务错误: HTTP 502: invalid character '<' looking for beginning of value"},
      {"empty-503", 503, "text/plain", "", false, true, "钉钉服务错误: HTTP 503: unexpected end of JSON input"},
      {"json-503-no-errcode", 503, "application/json", R"({"message":"upstream"})", false, true,
       "钉钉服务错误: HTTP 503"},
      {"invalid-param", 200, "application/json", R"({"errcode":40035,"errmsg":"不合法的参数"})", false, false,
       "不合法的参数"},
      {"ip-not-allowed", 200, "application/json", R"({"errcode":60020,"errmsg":"访问ip不在白名单之中"})", false,
       false, "访问ip不在白名单之中"},
      {"sub-code", 200, "application/json",
       R"({"errcode":88,"errmsg":"ding talk error","sub_code":"60011","sub_msg":"管理员权限不足"})", false, false,
       "ding talk error (60011: 管理员权限不足)"},
      {"numeric-sub-code", 200, "application/json",
       R"({"errcode":88,"errmsg":"e","sub_code":43004,"sub_msg":"m"})", false, false, "e (43004: m)"},
      {"wrong-shape", 200, "application/json", R"({"errcode":"zero"})", false, false, nullptr},
      {"accepted-despite-500", 500, "application/json", R"({"errcode":0,"errmsg":"ok","task_id":3})", true, false,
       ""},
      // JSON without errcode is not DingTalk's verdict (an API gateway, a
      // proxy, a wrong address): never an accepted send.
      {"json-429-no-errcode", 429, "application/json", R"({"message":"Too Many Requests"})", false, true,
       "钉钉服务错误: HTTP 429"},
      {"json-404-no-errcode", 404, "application/json", R"({"message":"no Route matched"})", false, false,
       "钉钉应答无errcode: HTTP 404"},
      {"json-200-empty-object", 200, "application/json", "{}", false, false, "钉钉应答无errcode: HTTP 200"},
      {"json-200-null", 200, "application/json", "null", false, false, "钉钉应答无errcode: HTTP 200"},
      {"json-200-list", 200, "application/json", "[]", false, false, "钉钉应答无errcode: HTTP 200"},
  };
  for (const auto& c : cases) {
    const auto p = Project(c.name);
    Creds(p, "9", "k", "s");
    send_reply_ = Answer(c.status, c.body, c.type);
    const size_t before = Requests(kSend).size();
    auto sent = client_->SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u");
    EXPECT_EQ(!sent.err, c.ok) << c.name << ": " << sent.err.Text();
    EXPECT_EQ(service::errors::IsTransient(sent.err), c.transient) << c.name << ": " << sent.err.Text();
    if (!c.ok && c.want != nullptr) {
      EXPECT_EQ(sent.err.Text(), c.want) << c.name;
    }
    // Only token rejections are sent again.
    EXPECT_EQ(Requests(kSend).size(), before + 1) << c.name;
    // The token stays cached: none of these is about the token.
    EXPECT_TRUE(client_->Tokens().Live(p).has_value()) << c.name;
  }
}

TEST_F(DingTalkTest, TokenRequestAnswersAreClassifiedToo) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool transient;
  } cases[] = {
      {"busy", 200, R"({"errcode":-1,"errmsg":"系统繁忙"})", true},
      {"rate", 200, R"({"errcode":90018,"errmsg":"请求次数过多"})", true},
      {"html", 200, "<html>too many requests</html>", true},
      // A rejected key or secret will not pass by trying again.
      {"bad-secret", 200, R"({"errcode":40001,"errmsg":"Secret错误"})", false},
      {"bad-key", 200, R"({"errcode":40089,"errmsg":"不合法的corpid或corpsecret"})", false},
  };
  for (const auto& c : cases) {
    auto r = TokenAnswered(c.name, c.status, c.body);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(service::errors::IsTransient(r.err), c.transient) << c.name << ": " << r.err.Text();
  }
}

// A peer that answers "/gettoken" and drops the connection of every other
// request once it has read it: the send's outcome is unknown to the client.
class DroppingPeer {
 public:
  DroppingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Dropped() const { return dropped_.load(); }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (;;) {  // requests on this connection
        std::string req;
        char buf[4096];
        size_t head_end = std::string::npos;
        while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        if (head_end == std::string::npos) break;
        if (req.rfind("GET /gettoken", 0) == 0) {
          const std::string body = R"({"errcode":0,"access_token":"t"})";
          // Closed after the answer: the send then goes out on a new
          // connection, which the HTTP layer never sends a request on twice.
          const std::string out =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          break;
        }
        // Read the whole body, then close without a word.
        size_t length = 0;
        if (auto at = req.find("Content-Length: "); at != std::string::npos) {
          length = std::stoul(req.substr(at + 16));
        }
        while (req.size() < head_end + 4 + length) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        ++dropped_;
        break;
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

TEST_F(DingTalkTest, ConnectionDroppedAfterTheSendIsTransientAndKeepsTheTransportError) {
  DroppingPeer peer;
  const auto p = Project("p");
  Creds(p, "1", "k", "s");
  app::dingtalk::Client client(dttest::Opts("http://127.0.0.1:" + std::to_string(peer.Port()), {}));
  auto sent = client.SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u");
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(service::errors::IsTransient(sent.err)) << sent.err.Text();
  // The HTTP layer's error is kept beneath (with whatever it says about the
  // outcome); the text shows the request without the token.
  ASSERT_NE(sent.err.As<service::http::URLError>(), nullptr) << sent.err.Text();
  EXPECT_EQ(sent.err.Text().rfind("Post \"http://127.0.0.1:" + std::to_string(peer.Port()) + kSend +
                                      "?access_token=******\": ",
                                  0),
            0u)
      << sent.err.Text();
  // Not sent again by the client: whether DingTalk took it is unknown.
  EXPECT_EQ(peer.Dropped(), 1);
}

TEST_F(DingTalkTest, DeliveryCheckLogsRecipientsDingTalkDidNotReach) {
  std::atomic<int> result_calls{0};
  std::atomic<bool> revoke_once{true};
  auto server = std::make_unique<LoopbackServer>([&](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/gettoken") {
      res.set_content(R"({"errcode":0,"access_token":"tok-)" + std::to_string(++token_count_) + R"("})",
                      "application/json");
    } else if (r.path == kSend) {
      res.set_content(R"({"errcode":0,"task_id":90123456789,"request_id":"req"})", "application/json");
    } else if (r.path == kSendResult) {
      ++result_calls;
      // The token was revoked since the send: replaced like for a send.
      if (revoke_once.exchange(false)) {
        res.set_content(R"({"errcode":40014,"errmsg":"不合法的access_token"})", "application/json");
        return;
      }
      res.set_content(R"({"errcode":0,"send_result":{"invalid_user_id_list":["ghost"],)"
                      R"("forbidden_user_id_list":["busy1"],"failed_user_id_list":["off1","off2"],)"
                      R"("read_user_id_list":[],"unread_user_id_list":["ok1"],)"
                      R"("forbidden_list":[{"code":"143103","count":1,"userid":"busy1"}]}})",
                      "application/json");
    }
  });
  testsupport::ScopedLogCapture logs;
  const auto p = Project("p");
  Creds(p, "55", "k", "s");
  auto opts = CheckingDelivery(*server, std::chrono::milliseconds(0));
  {
    app::dingtalk::Client client(opts);
    auto sent = client.SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"),
                                    "ghost,busy1,off1,off2,ok1");
    ASSERT_FALSE(sent.err) << sent.err.Text();
    EXPECT_EQ(sent.value.task_id, "90123456789");
    AwaitDeliveryChecks(client, 1);
    ASSERT_EQ(client.DeliveryChecksDone(), 1u);
  }
  EXPECT_EQ(result_calls.load(), 2);
  const auto text = logs->Text();
  EXPECT_NE(text.find("钉钉工作通知[task_id 90123456789]未送达: 无效的接收人[ghost], 被限制的接收人[busy1(143103)], "
                      "发送失败的接收人[off1,off2]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warning"), std::string::npos) << text;
  // The query names the application and the task (a number, as DingTalk gave it).
  std::vector<RecordedRequest> queries;
  for (const auto& r : server->Requests()) {
    if (r.path == kSendResult) queries.push_back(r);
  }
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(dttest::Parse(queries[1].body), (json::Value(json::Object{{"agent_id", "55"}, {"task_id", int64_t{90123456789}}})));
  EXPECT_NE(dttest::Params(queries[0].query)["access_token"], dttest::Params(queries[1].query)["access_token"]);
}

TEST_F(DingTalkTest, FailedDeliveryCheckIsOnlyLogged) {
  auto server = std::make_unique<LoopbackServer>([&](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/gettoken") {
      res.set_content(R"({"errcode":0,"access_token":"t"})", "application/json");
    } else if (r.path == kSend) {
      res.set_content(R"({"errcode":0,"task_id":8})", "application/json");
    } else {
      res.set_content("<html>slow down</html>", "text/html");
    }
  });
  testsupport::ScopedLogCapture logs;
  const auto p = Project("p");
  Creds(p, "1", "k", "s");
  auto opts = CheckingDelivery(*server, std::chrono::milliseconds(0));
  app::dingtalk::Client client(opts);
  auto sent = client.SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u");
  ASSERT_FALSE(sent.err) << sent.err.Text();
  AwaitDeliveryChecks(client, 1);
  ASSERT_EQ(client.DeliveryChecksDone(), 1u);
  EXPECT_NE(logs->Text().find("钉钉工作通知[task_id 8]的发送结果查询失败: "), std::string::npos) << logs->Text();
}

TEST_F(DingTalkTest, ClientWithPendingDeliveryChecksStopsWithoutRunningThem) {
  const auto p = Project("p");
  Creds(p, "1", "k", "s");
  auto opts = CheckingDelivery(*server_, std::chrono::hours(1));
  opts.delivery.max_queued = 2;
  testsupport::ScopedLogCapture logs;
  {
    app::dingtalk::Client client(opts);
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(client.SendMarkdown(ctx_, p, creds_[p], json::Value("t"), json::Value("x"), "u").err);
    }
    EXPECT_EQ(client.DeliveryChecksDone(), 0u);
  }  // joins the checker: returns although two checks are due only in an hour
  EXPECT_TRUE(Requests(kSendResult).empty());
  // The third did not fit in the queue and says so.
  EXPECT_NE(logs->Text().find("的发送结果不再查询: 待查询的已有2个"), std::string::npos) << logs->Text();
}

}  // namespace
