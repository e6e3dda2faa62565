/*
 * Drives the platform client over real sockets and checks what a call leaves behind: its error or
 * status, the caller's header map and the request that arrived. The fixture keeps tokens in a
 * shared redis-server, while a loopback HTTP server records each request and answers as the test
 * has set. Before each test the token hash is emptied and refilled with two tokens, and a new
 * client is made whose clock is the fixture's now_. Tests about silence, dropped connections or a
 * stalled Redis bring their own peers and clients, so the shared servers stay usable.
 */
#include "service/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/errors/response.h"
#include "service/http/loopback_server.h"
#include "service/http/raw_peer.h"
#include "service/json/json.h"
#include "service/redisdb/redisdb.h"
#include "support/process.h"
#include "support/redis_fixture.h"
#include "support/json_text.h"

namespace service::api {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;

// Writes a token as it is stored in Redis, for example
// {"tokenType":"Bearer","expiresAt":1010,"accessToken":"first"}. The doubled braces are literal
// ones for fmt. The texts are inserted without escaping, so they must not contain quotes or
// backslashes.
std::string TokenJSON(const std::string& type, int64_t expires, const std::string& access) {
  return fmt::format(R"({{"tokenType":"{}","expiresAt":{},"accessToken":"{}"}})", type, expires, access);
}

constexpr auto Parse = testsupport::ParseJson;

// Shares one Redis connection object among all tests of the suite and gives each test its own HTTP
// server and client. Handlers and clients refer back to the fixture, so neither may be used after
// it is gone.
class ApiClientTest : public testsupport::RedisTest {
 protected:
  // Opens the shared connection after the base class has dealt with the server. If Redis did not
  // start, rdb_ stays null.
  static void SetUpTestSuite() {
    RedisTest::SetUpTestSuite();
    if (!Started()) return;
    auto db = redisdb::NewRedisDB(Server().ClientConfig());
    ASSERT_FALSE(db.err) << db.err.Text();
    rdb_ = new redisdb::RedisDB(std::move(db));
  }
  // The cleanup function is a member of the object, so it runs before the delete. The base class
  // comes last, so the connection is closed before the suite's server is dealt with.
  static void TearDownTestSuite() {
    if (rdb_) {
      if (rdb_->cleanup) rdb_->cleanup();
      delete rdb_;
      rdb_ = nullptr;
    }
    RedisTest::TearDownTestSuite();
  }

  ApiClientTest()
      : server_([this](const RecordedRequest& r, httplib::Response& res) {
          std::function<void(const RecordedRequest&, httplib::Response&)> f;
          {
            // Copies the handler under the lock and calls it outside. A handler that holds its
            // answer for seconds would otherwise block Respond and every other request.
            std::lock_guard lock(mu_);
            f = respond_;
          }
          if (f) {
            f(r, res);
          } else {
            res.set_content(R"({"ok":true})", "application/json");
          }
        }) {}

  void SetUp() override {
    RedisTest::SetUp();
    if (HasFailure()) return;
    ASSERT_NE(rdb_, nullptr);
    // All tokens are fields of one hash, so deleting its key removes whatever earlier tests stored
    // for any project.
    auto del = rdb_->client->Del(Context::Background(), {kAuthTokenKey});
    ASSERT_FALSE(del.err) << del.err.Text();
    // A request without a project header uses the token of "default"; "p1" stands for a project
    // the caller names. Both expire far beyond the fixture's clock, so expiry plays a part only in
    // tests that set it up.
    StoreToken("default", TokenJSON("Bearer", kFar, "tok-default"));
    StoreToken("p1", TokenJSON("Bearer", kFar, "tok-p1"));
    Config cfg;
    cfg.Host = server_.Addr();
    client_ = MakeClient(cfg);
  }

  // Makes a client on the shared Redis connection that asks the fixture for the time. A test can
  // thus move to any second by assigning now_, without waiting.
  std::shared_ptr<Client> MakeClient(Config cfg) {
    Options opts;
    opts.now = [this] { return now_.load(); };
    return NewClient(rdb_->client, std::move(cfg), std::move(opts));
  }

  static void StoreToken(const std::string& project, const std::string& text) {
    auto r = rdb_->client->HSet(Context::Background(), kAuthTokenKey, {{project, text}});
    ASSERT_FALSE(r.err) << r.err.Text();
  }

  // Replaces the answer for requests that arrive from now on; one already being handled keeps the
  // copy it took.
  void Respond(std::function<void(const RecordedRequest&, httplib::Response&)> f) {
    std::lock_guard lock(mu_);
    respond_ = std::move(f);
  }
  // Answers each request with the same status and body. The values are captured by copy because
  // the handler outlives this call. A 204 answer has no content by definition, so none is set for
  // it.
  void RespondWith(int status, std::string body, std::string content_type) {
    Respond([=](const RecordedRequest&, httplib::Response& res) {
      res.status = status;
      if (status != 204) res.set_content(body, content_type);
    });
  }

  static constexpr int64_t kFar = 4102444800;  // 2100-01-01
  const Context bg_ = Context::Background();
  static inline redisdb::RedisDB* rdb_ = nullptr;

  // Atomic because the client reads the clock on whichever thread makes a request, while a test
  // may set it.
  std::atomic<int64_t> now_{1'700'000'000};
  std::mutex mu_;  // guards respond_
  std::function<void(const RecordedRequest&, httplib::Response&)> respond_;
  // Declared after the mutex and the handler, and so destroyed before them: the server's threads
  // use both for as long as it exists.
  LoopbackServer server_;
  std::shared_ptr<Client> client_;
};

// ---------------------------------------------------------------- tokens

TEST_F(ApiClientTest, TokenCachedUntilFiveSecondsBeforeExpiry) {
  now_ = 1000;
  StoreToken("p1", TokenJSON("Bearer", 1010, "first"));
  Headers h{{"x-request-project", "p1"}};
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer first");

  // A new token in Redis is not seen while the cached one is good: now <= 1010 - 5.
  StoreToken("p1", TokenJSON("Bearer", 2000, "second"));
  now_ = 1005;
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer first");
  // Asks for the token directly and still gets the first one with its old expiry, which shows that
  // the lookup itself answers from the cache and does not compare with Redis.
  auto cached = client_->FindToken(bg_, "p1");
  ASSERT_FALSE(cached.err);
  EXPECT_EQ(cached.value.AccessToken, "first");
  EXPECT_EQ(cached.value.ExpiresAt, 1010);

  // One second later Redis is read again.
  now_ = 1006;
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer second");
  // The same header map served all three calls. Its Authorization entry is written anew each time,
  // so the map shows the token sent last.
  EXPECT_EQ(h["Authorization"], "Bearer second");
}

// The platform renewed the project's token in Redis while the old one was
// still cached here, and refuses the old one: it is read again and the
// request repeated once. A refusal of the token Redis holds stays a refusal.
TEST_F(ApiClientTest, RefusedTokenIsReadAgainAndTheRequestRepeatedOnce) {
  Headers h{{"x-request-project", "p1"}};
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));  // caches tok-p1
  // Changes the token behind the client's back: the cache holds tok-p1, and nothing tells the
  // client about the new one until the server refuses the old.
  StoreToken("p1", TokenJSON("Bearer", kFar, "renewed"));
  Respond([](const RecordedRequest& r, httplib::Response& res) {
    if (r.Header("Authorization") != "Bearer renewed") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"saved":true})", "application/json");
  });
  // The request that filled the cache is already on record, so the counts below are taken relative
  // to this point.
  size_t before = server_.Count();
  json::Value result;
  Headers post{{"x-request-project", "p1"}};
  ASSERT_FALSE(client_->Post(bg_, server_.URL("/x"), post, Parse(R"({"a":1})"), &result));
  EXPECT_EQ(result, Parse(R"({"saved":true})"));
  auto sent = server_.Requests();
  // Two requests for one call: the refused one and its repeat, which must carry the same body with
  // the new token.
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].Header("Authorization"), "Bearer tok-p1");
  EXPECT_EQ(sent[before + 1].Header("Authorization"), "Bearer renewed");
  EXPECT_EQ(sent[before + 1].body, sent[before].body);
  // The caller's map ends up with the token of the repeated request, not with the refused one.
  EXPECT_EQ(post["Authorization"], "Bearer renewed");
  // From now on the renewed token goes out first.
  before = server_.Count();
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));
  EXPECT_EQ(server_.Count(), before + 1);

  // Refused with the token Redis holds: one request, the refusal.
  RespondWith(401, "", "text/plain");
  before = server_.Count();
  auto err = client_->Get(bg_, server_.URL("/x"), h, nullptr);
  ASSERT_TRUE(err);
  const auto* se = err.As<StatusError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status(), 401);
  EXPECT_EQ(server_.Count(), before + 1);
}

TEST_F(ApiClientTest, MissingTokenIsRedisNilAndNothingIsSent) {
  Headers h{{"x-request-project", "nobody"}};
  // A marker value: if the client wrote to the result on a failed call, the comparison below would
  // show it.
  json::Value result = "untouched";
  auto err = client_->Get(bg_, server_.URL("/x"), h, &result);
  ASSERT_TRUE(err);
  // The error is Redis's own nil error and not a wrapped one, so a caller can tell a project
  // without a token from a failed read.
  EXPECT_TRUE(err == redisdb::Nil());
  EXPECT_EQ(err.Text(), "redis: nil");
  auto resp = client_->PostResp(bg_, server_.URL("/x"), h, json::Value("d"), &result);
  EXPECT_TRUE(resp.err == redisdb::Nil());
  // Status 0 means that there was no answer at all, as the request was never sent.
  EXPECT_EQ(resp.value.status, 0);
  EXPECT_EQ(server_.Count(), 0u);
  EXPECT_EQ(result, json::Value("untouched"));

  // The failed lookup cached nothing: a token stored now is found.
  StoreToken("nobody", TokenJSON("Bearer", kFar, "late"));
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer late");
}

TEST_F(ApiClientTest, EmptyTokenObjectIsUsedAndReadAgain) {
  // An object without fields still decodes: type and token become empty, the expiry 0. The header
  // is the type, a blank and the token, which leaves just the blank.
  StoreToken("p1", "{}");
  Headers h{{"x-request-project", "p1"}};
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));
  EXPECT_EQ(h["Authorization"], " ");
  ASSERT_EQ(server_.Count(), 1u);
  // Sent as an empty field value (blanks around a value are not part of it);
  // the exact bytes are checked in the HTTP client's tests.
  EXPECT_EQ(server_.Last().Header("Authorization"), "");
  auto tok = client_->FindToken(bg_, "p1");
  ASSERT_FALSE(tok.err);
  EXPECT_EQ(tok.value.ExpiresAt, 0);

  // An expiry of 0 lies far before the fixture's clock, so the empty token is not reused and the
  // next request finds the real one.
  StoreToken("p1", TokenJSON("Bearer", kFar, "real"));
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer real");

  // Extreme expiry values: the oldest possible one is always read again.
  for (int64_t exp : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    StoreToken("p3", TokenJSON("Bearer", exp, "x"));
    auto first = client_->FindToken(bg_, "p3");
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.value.ExpiresAt, exp);
    StoreToken("p3", TokenJSON("Bearer", exp, "y"));
    auto second = client_->FindToken(bg_, "p3");
    ASSERT_FALSE(second.err);
    EXPECT_EQ(second.value.AccessToken, exp == std::numeric_limits<int64_t>::max() ? "x" : "y");
  }
}

TEST_F(ApiClientTest, TokenReadAndDecodeErrors) {
  struct Case {
    std::string stored;
    std::string prefix;
  };
  // Three ways to miss the expected form: text that is no JSON, a field of the wrong type, and an
  // array where an object belongs. Each must give the same prefix, so callers see that the stored
  // token is at fault and not the read.
  const Case cases[] = {
      {"not json", "token解析错误: "},
      {R"({"expiresAt":"soon"})", "token解析错误: "},
      {"[1,2]", "token解析错误: "},
  };
  for (const auto& c : cases) {
    StoreToken("p1", c.stored);
    auto tok = client_->FindToken(bg_, "p1");
    ASSERT_TRUE(tok.err) << c.stored;
    EXPECT_TRUE(tok.err.Text().starts_with(c.prefix)) << tok.err.Text();
    // The prefix alone is not enough; the decoder's own message has to follow it.
    EXPECT_GT(tok.err.Text().size(), c.prefix.size());
  }
  // A read failure: the key holds a plain value, so HGET answers WRONGTYPE.
  ASSERT_FALSE(rdb_->client->Del(Context::Background(), {kAuthTokenKey}).err);
  // Replaces the hash by a plain string under the same key. SetUp of the next test deletes the
  // key, so the wrong type does not spread.
  ASSERT_FALSE(rdb_->client->Set(Context::Background(), kAuthTokenKey, "plain", 0ms).err);
  Headers h{{"x-request-project", "p2"}};
  auto err = client_->Get(bg_, server_.URL("/x"), h, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("token查询错误: WRONGTYPE")) << err.Text();
  EXPECT_EQ(server_.Count(), 0u);
}

// ---------------------------------------------------------------- headers

TEST_F(ApiClientTest, HeaderRules) {
  // Three kinds of caller header: Content-Type is a default the caller may override, Authorization
  // is always the client's, and an unknown header passes through. The missing project is filled in
  // as "default".
  Headers h{{"Content-Type", "text/plain"}, {"Authorization", "Basic caller"}, {"X-Trace", "t1"}};
  ASSERT_FALSE(client_->Post(bg_, server_.URL("/x"), h, json::Value("body"), nullptr));
  EXPECT_EQ(h, (Headers{{"Content-Type", "text/plain"},
                        {"Authorization", "Bearer tok-default"},
                        {"X-Trace", "t1"},
                        {"x-request-project", "default"},
                        {"Request-Type", "service"}}));
  RecordedRequest got = server_.Last();
  EXPECT_EQ(got.Header("Content-Type"), "text/plain");
  // The counts show that a header was replaced and not added beside the old one; a server could
  // otherwise pick either.
  EXPECT_EQ(got.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-default");
  EXPECT_EQ(got.HeaderCount("Authorization"), 1u);
  EXPECT_EQ(got.Header("Request-Type"), "service");
  EXPECT_EQ(got.Header("x-request-project"), "default");
  EXPECT_EQ(got.Header("X-Trace"), "t1");

  // A project named by the caller selects its token; defaults fill the gaps;
  // header names differing only in case count as the same header.
  Headers h2{{"x-request-project", "p1"}, {"content-type", "application/xml"}, {"authorization", "x"}};
  // The caller's lower-case content-type is respected as it stands, and the lower-case
  // authorization gives way to the client's own. On the wire each may appear once.
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), h2, nullptr));
  EXPECT_EQ(h2, (Headers{{"x-request-project", "p1"},
                         {"content-type", "application/xml"},
                         {"Authorization", "Bearer tok-p1"},
                         {"Request-Type", "service"}}));
  got = server_.Last();
  EXPECT_EQ(got.HeaderCount("Content-Type"), 1u);
  EXPECT_EQ(got.Header("Content-Type"), "application/xml");
  EXPECT_EQ(got.HeaderCount("Authorization"), 1u);
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok-p1");
}

TEST_F(ApiClientTest, HeaderWithLineBreakIsRefused) {
  // In HTTP/1.1 a line break ends a header, so this value would become two headers. The request
  // must fail before anything is sent, which the count of zero confirms.
  Headers h{{"X-Bad", "a\r\nInjected: 1"}};
  auto err = client_->Get(bg_, server_.URL("/x"), h, nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(server_.Count(), 0u);
}

// ---------------------------------------------------------------- statuses and bodies

TEST_F(ApiClientTest, StatusesOfPlainOperations) {
  struct Case {
    int status;
    std::string body, content_type;
    std::string want_err;  // empty: success
    bool decoded;
  };
  // Success runs from 200 to 204. Decoding depends on the content type too: 202 with plain text
  // succeeds but leaves the result alone. From 205 on the body, trimmed at both ends, becomes the
  // error text, even when it is JSON.
  const Case cases[] = {
      {200, R"({"a":1})", "application/json", "", true},
      {201, R"({"a":1})", "application/json; charset=utf-8", "", true},
      {202, R"({"a":1})", "text/plain", "", false},
      {204, "", "", "", false},
      {205, "  reset content\n", "text/plain", "reset content", false},
      {404, "\n  not found \n", "text/plain", "not found", false},
      {400, R"({"a":1})", "application/json", R"({"a":1})", false},
      {500, "", "text/plain", "", false},
      {302, "moved", "text/plain", "moved", false},
  };
  for (const auto& c : cases) {
    RespondWith(c.status, c.body, c.content_type);
    Headers h;
    json::Value result = "untouched";
    auto err = client_->Get(bg_, server_.URL("/x"), h, &result);
    bool want_ok = c.status >= 200 && c.status <= 204;
    ASSERT_EQ(static_cast<bool>(err), !want_ok) << c.status << " " << err.Text();
    if (err) {
      EXPECT_EQ(err.Text(), c.want_err) << c.status;
      // The failure is reported as a status error, not as the service's own response error type.
      EXPECT_EQ(err.As<errors::ResponseError>(), nullptr);
      // The status stays readable, for a caller whose answer had no body.
      const auto* se = err.As<service::api::StatusError>();
      ASSERT_NE(se, nullptr) << c.status;
      EXPECT_EQ(se->Status(), c.status);
      // Only a status of 500 or above counts as transient; 205, 302, 400 and 404 must not be taken
      // for failures that may pass by themselves.
      EXPECT_EQ(errors::IsTransient(err), c.status >= 500) << c.status;
    }
    if (c.decoded) {
      EXPECT_EQ(result, Parse(c.body)) << c.status;
    } else {
      EXPECT_EQ(result, json::Value("untouched")) << c.status;
    }
  }
}

TEST_F(ApiClientTest, UndecodableJSONAnswer) {
  // The answer claims to be JSON and has a good status, so it is the decoding that fails. The
  // result must keep its old value and not a half-read one.
  RespondWith(200, "{broken", "application/json");
  Headers h;
  json::Value result = "untouched";
  auto err = client_->Get(bg_, server_.URL("/x"), h, &result);
  EXPECT_TRUE(err);
  EXPECT_EQ(result, json::Value("untouched"));
  // Without a result value nothing is decoded, so nothing fails.
  EXPECT_FALSE(client_->Get(bg_, server_.URL("/x"), h, nullptr));
  // The Resp form returns the answer beside the decoding error.
  auto resp = client_->GetResp(bg_, server_.URL("/x"), h, &result);
  EXPECT_TRUE(resp.err);
  EXPECT_EQ(resp.value.status, 200);
  EXPECT_EQ(resp.value.body, "{broken");
}

TEST_F(ApiClientTest, RespOperationsReturnTheAnswerUnjudged) {
  // The same answer would be an error for Get. Here the status is left to the caller, and the body
  // keeps its blanks.
  RespondWith(500, " boom ", "text/plain");
  Headers h;
  auto r = client_->GetResp(bg_, server_.URL("/x"), h, nullptr);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 500);
  EXPECT_EQ(r.value.body, " boom ");
  EXPECT_EQ(r.value.Header("content-type"), "text/plain");
  EXPECT_EQ(h["x-request-project"], "default");

  RespondWith(201, R"({"id":"n1"})", "application/json");
  json::Value result;
  struct Op {
    std::string method;
    std::function<errors::Result<http::Response>(Headers&)> call;
  };
  // The operations below capture this value, the address and the result by reference, so all of
  // them have to live until the loop is done.
  const json::Value data = json::Object{{"name", "x"}};
  const std::string url = server_.URL("/y");
  const Op ops[] = {
      {"GET", [&](Headers& hh) { return client_->GetResp(bg_, url, hh, &result); }},
      {"POST", [&](Headers& hh) { return client_->PostResp(bg_, url, hh, data, &result); }},
      {"PUT", [&](Headers& hh) { return client_->PutResp(bg_, url, hh, data, &result); }},
      {"PATCH", [&](Headers& hh) { return client_->PatchResp(bg_, url, hh, data, &result); }},
      {"DELETE", [&](Headers& hh) { return client_->DeleteResp(bg_, url, hh, &result); }},
  };
  for (const auto& op : ops) {
    Headers hh;
    // Clears the result between operations; otherwise the value decoded by the previous one would
    // satisfy the check.
    result = nullptr;
    auto got = op.call(hh);
    ASSERT_FALSE(got.err) << op.method;
    EXPECT_EQ(got.value.status, 201);
    EXPECT_EQ(result, Parse(R"({"id":"n1"})")) << op.method;
    EXPECT_EQ(server_.Last().method, op.method);
    EXPECT_EQ(hh["Authorization"], "Bearer tok-default");
  }
}

TEST_F(ApiClientTest, BodiesOfSendingOperations) {
  const std::string url = server_.URL("/b");
  struct Case {
    std::string method;
    json::Value data;
    std::string want;
  };
  json::Object obj{{"z", 1}, {"a", json::Array{true, nullptr}}};
  // Objects and arrays go out as JSON with keys sorted, so z before a comes out as a before z. A
  // string is sent as its bare text without quotes, and binary data as its bytes.
  const Case cases[] = {
      {"POST", obj, R"({"a":[true,null],"z":1})"},
      {"PUT", json::Value("raw text, not JSON"), "raw text, not JSON"},
      {"PATCH", json::Array{1, "two"}, R"([1,"two"])"},
      {"POST", json::Binary{0, std::string("\x01\x02", 2)}, std::string("\x01\x02", 2)},
  };
  for (const auto& c : cases) {
    Headers h;
    errors::Error err;
    // The table's method name picks the operation. Each name used in the table must have its line
    // here, or no request would be sent for that case.
    if (c.method == "POST") err = client_->Post(bg_, url, h, c.data, nullptr);
    if (c.method == "PUT") err = client_->Put(bg_, url, h, c.data, nullptr);
    if (c.method == "PATCH") err = client_->Patch(bg_, url, h, c.data, nullptr);
    ASSERT_FALSE(err) << err.Text();
    RecordedRequest got = server_.Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.want);
    // The default content type is the same for text and binary data; it does not follow from the
    // kind of value sent.
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
  }
  Headers h;
  ASSERT_FALSE(client_->Delete(bg_, url, h, nullptr));
  EXPECT_EQ(server_.Last().method, "DELETE");
  EXPECT_EQ(server_.Last().body, "");
}

TEST_F(ApiClientTest, RequestOverTheTimeLimitFails) {
  Config cfg;
  cfg.Host = server_.Addr();
  // The limit is in seconds: the client gives up after one, while the server holds its answer for
  // up to five.
  cfg.Timeout = 1;
  auto client = MakeClient(cfg);
  Respond([this](const RecordedRequest&, httplib::Response& res) {
    server_.Hold(5s);
    res.set_content("late", "text/plain");
  });
  Headers h;
  const std::string url = server_.URL("/slow");
  auto err = client->Get(bg_, url, h, nullptr);
  ASSERT_TRUE(err);
  // The error names the operation and the address before the cause, and its type lets a caller ask
  // whether it was a timeout.
  EXPECT_TRUE(err.Text().starts_with("Get \"" + url + "\": ")) << err.Text();
  ASSERT_NE(err.As<http::URLError>(), nullptr);
  EXPECT_TRUE(err.As<http::URLError>()->Timeout());
}

// ---------------------------------------------------------------- URLs

TEST_F(ApiClientTest, ConfiguredHostAndDefaultServiceAddress) {
  Headers h;
  ASSERT_FALSE(client_->FindUserById(bg_, h, "5f1", nullptr));
  EXPECT_EQ(server_.Last().target, "/core/user/5f1");
  EXPECT_EQ(server_.Last().method, "GET");

  // No Host: the core service's address comes from ServiceHosts.
  Config cfg;
  // This address already has a port, so it is used as it stands. Reaching the same server again
  // shows that the entry for "core" was chosen and not the one for "flow".
  cfg.ServiceHosts["core"] = server_.Addr();
  cfg.ServiceHosts["flow"] = "127.0.0.1:1";  // never used below
  auto client = MakeClient(cfg);
  Headers h2;
  ASSERT_FALSE(client->FindUserById(bg_, h2, "5f2", nullptr));
  EXPECT_EQ(server_.Last().target, "/core/user/5f2");
  EXPECT_EQ(server_.Count(), 2u);

  // A host written with a closing slash names the same server, not a path
  // that starts with an empty segment.
  for (std::string host : {server_.Addr() + "/", server_.Addr() + "//"}) {
    // One closing slash and two are both removed; otherwise the target would start with // or ///.
    Config slash;
    slash.Host = host;
    auto c = MakeClient(slash);
    Headers h3;
    ASSERT_FALSE(c->FindUserById(bg_, h3, "5f3", nullptr));
    EXPECT_EQ(server_.Last().target, "/core/user/5f3") << host;
  }
}

TEST(ServiceAddress, DefaultPortUnlessGiven) {
  Config cfg;
  // Covers the forms a host can take. A name without a port gets 9000, and a given port is kept. A
  // bare IPv6 address is put in brackets first, so ::1 becomes [::1]:9000, where its own colons
  // must not pass for a port. An empty entry counts like a missing one: the service's name is the
  // host.
  cfg.ServiceHosts = {{"core", "core.internal"}, {"ext", "10.0.0.5:8080"}, {"flow", "[::1]"},
                      {"spm", "[::1]:81"},        {"event", "::1"},          {"warning", ""}};
  const std::pair<std::string, std::string> cases[] = {
      {"core", "core.internal:9000"}, {"ext", "10.0.0.5:8080"}, {"flow", "[::1]:9000"},  {"spm", "[::1]:81"},
      {"event", "[::1]:9000"},        {"warning", "warning:9000"}, {"driver", "driver:9000"}, {"gateway", "gateway:9000"},
  };
  for (const auto& [service, want] : cases) EXPECT_EQ(ServiceAddress(cfg, service), want) << service;
}

TEST_F(ApiClientTest, IdsArePercentEncodedAsAPath) {
  // The id is encoded as a path and not as one segment: a slash stays a separator, while ?, # and
  // %, which would end the path or start an escape, are encoded. Other text is encoded byte by
  // byte from its UTF-8 form.
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "/core/user/a%20b"},
      {"a/b", "/core/user/a/b"},
      {"x?y#z%", "/core/user/x%3Fy%23z%25"},
      {"用户", "/core/user/%E7%94%A8%E6%88%B7"},
  };
  for (const auto& [id, want] : cases) {
    Headers h;
    ASSERT_FALSE(client_->FindUserById(bg_, h, id, nullptr)) << id;
    EXPECT_EQ(server_.Last().target, want) << id;
  }
  // Values that would address another resource are refused before sending.
  for (const std::string bad : {"", "..", ".", "a/../b", "a/."}) {
    Headers h;
    EXPECT_TRUE(client_->DelUserById(bg_, h, bad, nullptr)) << bad;
  }
  // Only the valid ids of the first table reached the server, so the refusals happened before
  // sending.
  EXPECT_EQ(server_.Count(), std::size(cases));
}

TEST_F(ApiClientTest, QueryParameters) {
  // The keys are given in reverse order on purpose; the text must come out sorted at both levels,
  // so that equal queries give equal addresses.
  json::Value query = json::Object{{"project", json::Object{{"name", 1}}}, {"filter", json::Object{{"b", "x y"}, {"a", 2}}}};
  const std::string json_text = R"({"filter":{"a":2,"b":"x y"},"project":{"name":1}})";
  Headers h;
  ASSERT_FALSE(client_->FindUserQuery(bg_, h, query, nullptr));
  EXPECT_EQ(server_.Last().path, "/core/user");
  EXPECT_EQ(server_.Last().query, "query=" + http::QueryEscape(json_text));
  // Spells the query out once by hand, independent of the escaping helper used above. In a query a
  // blank becomes a plus sign, unlike %20 in a path.
  EXPECT_EQ(server_.Last().query,
            "query=%7B%22filter%22%3A%7B%22a%22%3A2%2C%22b%22%3A%22x+y%22%7D%2C%22project%22%3A%7B%22name%22%3A1%7D%7D");

  ASSERT_FALSE(client_->FindWarnQuery(bg_, h, true, query, nullptr));
  EXPECT_EQ(server_.Last().path, "/warning/warning");
  // The archive flag is sent even when it is false, and it stands before the query.
  EXPECT_EQ(server_.Last().query, "archive=true&query=" + http::QueryEscape(json_text));

  ASSERT_FALSE(client_->FindWarnById(bg_, h, "w1", false, nullptr));
  EXPECT_EQ(server_.Last().target, "/warning/warning/w1?archive=false");
}

// Every resource operation: method, path, query and body.
TEST_F(ApiClientTest, ResourceOperationRequests) {
  const json::Value q = json::Object{{"limit", 1}};
  const std::string qs = "query=" + http::QueryEscape(R"({"limit":1})");
  const json::Value d = json::Object{{"k", "v"}};
  const std::string ds = R"({"k":"v"})";
  // Pairs one call with the exact request it must cause. The call gets the client and the headers
  // as arguments, so the loop below can run all of them alike.
  struct Case {
    std::string name;
    std::function<errors::Error(Client&, Headers&)> call;
    std::string method, target, body;
  };
  // The paths are not regular, which is why each is written out. Saving many rows uses tb/many,
  // while changing or deleting many uses many/tb. PostLatest and PostQuery send the query as the
  // body instead of in the address. DelExtAll takes a text or a number as the table's name, so 12
  // becomes /ext/ext/12.
  std::vector<Case> cases = {
      {"FindEventQuery", [&](Client& c, Headers& h) { return c.FindEventQuery(bg_, h, q, nullptr); }, "GET", "/event/event?" + qs, ""},
      {"FindHandlerById", [&](Client& c, Headers& h) { return c.FindHandlerById(bg_, h, "i", nullptr); }, "GET", "/event/eventHandler/i", ""},
      {"SaveModel", [&](Client& c, Headers& h) { return c.SaveModel(bg_, h, d, nullptr); }, "POST", "/core/model", ds},
      {"FindNodeById", [&](Client& c, Headers& h) { return c.FindNodeById(bg_, h, "n", nullptr); }, "GET", "/core/node/_id/n", ""},
      {"FindTagsById", [&](Client& c, Headers& h) { return c.FindTagsById(bg_, h, "n", nullptr); }, "GET", "/core/node/tag/n", ""},
      {"DelNodeById", [&](Client& c, Headers& h) { return c.DelNodeById(bg_, h, "n", nullptr); }, "DELETE", "/core/node/n", ""},
      {"FindSettingById", [&](Client& c, Headers& h) { return c.FindSettingById(bg_, h, "s", nullptr); }, "GET", "/core/setting/s", ""},
      {"UpdateSettingById", [&](Client& c, Headers& h) { return c.UpdateSettingById(bg_, h, d, nullptr); }, "PATCH", "/core/setting", ds},
      {"ReplaceSettingById", [&](Client& c, Headers& h) { return c.ReplaceSettingById(bg_, h, d, nullptr); }, "PUT", "/core/setting", ds},
      {"UpdateTableById", [&](Client& c, Headers& h) { return c.UpdateTableById(bg_, h, "t", d, nullptr); }, "PATCH", "/ext/table/t", ds},
      {"ReplaceUserById", [&](Client& c, Headers& h) { return c.ReplaceUserById(bg_, h, "u", d, nullptr); }, "PUT", "/core/user/u", ds},
      {"SaveWarn", [&](Client& c, Headers& h) { return c.SaveWarn(bg_, h, d, true, nullptr); }, "POST", "/warning/warning?archive=true", ds},
      {"DelWarnById", [&](Client& c, Headers& h) { return c.DelWarnById(bg_, h, "w", false, nullptr); }, "DELETE", "/warning/warning/w?archive=false", ""},
      {"UpdateWarnById", [&](Client& c, Headers& h) { return c.UpdateWarnById(bg_, h, "w", true, d, nullptr); }, "PATCH", "/warning/warning/w?archive=true", ds},
      {"ReplaceWarnById", [&](Client& c, Headers& h) { return c.ReplaceWarnById(bg_, h, "w", false, d, nullptr); }, "PUT", "/warning/warning/w?archive=false", ds},
      {"FindGatewayByType", [&](Client& c, Headers& h) { return c.FindGatewayByType(bg_, h, "modbus", nullptr); }, "GET", "/gateway/gateway/type/modbus", ""},
      {"FindLogQuery", [&](Client& c, Headers& h) { return c.FindLogQuery(bg_, h, q, nullptr); }, "GET", "/core/log?" + qs, ""},
      {"FindFlowById", [&](Client& c, Headers& h) { return c.FindFlowById(bg_, h, "f", nullptr); }, "GET", "/flow/flow/f", ""},
      {"FindSystemVariableQuery", [&](Client& c, Headers& h) { return c.FindSystemVariableQuery(bg_, h, q, nullptr); }, "GET", "/core/systemVariable?" + qs, ""},
      {"DelFlowTaskById", [&](Client& c, Headers& h) { return c.DelFlowTaskById(bg_, h, "ft", nullptr); }, "DELETE", "/flow/flowTask/ft", ""},
      {"FindDepartmentById", [&](Client& c, Headers& h) { return c.FindDepartmentById(bg_, h, "dp", nullptr); }, "GET", "/core/department/dp", ""},
      {"GetLatest", [&](Client& c, Headers& h) { return c.GetLatest(bg_, h, q, nullptr); }, "GET", "/core/data/latest?" + qs, ""},
      {"PostLatest", [&](Client& c, Headers& h) { return c.PostLatest(bg_, h, q, nullptr); }, "POST", "/core/data/latest", R"({"limit":1})"},
      {"GetQuery", [&](Client& c, Headers& h) { return c.GetQuery(bg_, h, q, nullptr); }, "GET", "/core/data/query?" + qs, ""},
      {"PostQuery", [&](Client& c, Headers& h) { return c.PostQuery(bg_, h, q, nullptr); }, "POST", "/core/data/query", R"({"limit":1})"},
      {"ChangeCommand", [&](Client& c, Headers& h) { return c.ChangeCommand(bg_, h, "dr", d, nullptr); }, "POST", "/driver/driver/dr/command", ds},
      {"BatchCommand", [&](Client& c, Headers& h) { return c.BatchCommand(bg_, h, d, nullptr); }, "POST", "/driver/driver/batchRun", ds},
      {"FindExtQuery", [&](Client& c, Headers& h) { return c.FindExtQuery(bg_, h, "tb", q, nullptr); }, "GET", "/ext/ext/tb?" + qs, ""},
      {"FindExtById", [&](Client& c, Headers& h) { return c.FindExtById(bg_, h, "tb", "r", nullptr); }, "GET", "/ext/ext/tb/r", ""},
      {"SaveExt", [&](Client& c, Headers& h) { return c.SaveExt(bg_, h, "tb", d, nullptr); }, "POST", "/ext/ext/tb", ds},
      {"SaveManyExt", [&](Client& c, Headers& h) { return c.SaveManyExt(bg_, h, "tb", d, nullptr); }, "POST", "/ext/ext/tb/many", ds},
      {"DelExtById", [&](Client& c, Headers& h) { return c.DelExtById(bg_, h, "tb", "r", nullptr); }, "DELETE", "/ext/ext/tb/r", ""},
      {"DelExtAll text", [&](Client& c, Headers& h) { return c.DelExtAll(bg_, h, json::Value("tb"), nullptr); }, "DELETE", "/ext/ext/tb", ""},
      {"DelExtAll number", [&](Client& c, Headers& h) { return c.DelExtAll(bg_, h, json::Value(12), nullptr); }, "DELETE", "/ext/ext/12", ""},
      {"UpdateExtById", [&](Client& c, Headers& h) { return c.UpdateExtById(bg_, h, "tb", "r", d, nullptr); }, "PATCH", "/ext/ext/tb/r", ds},
      {"ReplaceExtById", [&](Client& c, Headers& h) { return c.ReplaceExtById(bg_, h, "tb", "r", d, nullptr); }, "PUT", "/ext/ext/tb/r", ds},
      {"UpdateManyExt", [&](Client& c, Headers& h) { return c.UpdateManyExt(bg_, h, "tb", q, d, nullptr); }, "PATCH", "/ext/ext/many/tb?" + qs, ds},
      {"DelManyExt", [&](Client& c, Headers& h) { return c.DelManyExt(bg_, h, "tb", q, nullptr); }, "DELETE", "/ext/ext/many/tb?" + qs, ""},
  };
  for (const auto& c : cases) {
    Headers h{{"x-request-project", "p1"}};
    auto err = c.call(*client_, h);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    RecordedRequest got = server_.Last();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.target, c.target) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.Header("Authorization"), "Bearer tok-p1") << c.name;
  }
  // The total shows that each operation sent one request and no more.
  EXPECT_EQ(server_.Count(), cases.size());
}

TEST_F(ApiClientTest, UnserialisableQuerySendsNothing) {
  Headers h;
  // NaN has no JSON form, so the query cannot be written. The call must fail before sending,
  // instead of going out with an empty or partial query. FindProjectQuery reports this as 400.
  json::Value bad = json::Object{{"x", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_TRUE(client_->FindUserQuery(bg_, h, bad, nullptr));
  auto pq = client_->FindProjectQuery(bg_, h, 1s, bad, nullptr);
  EXPECT_EQ(pq.value, 400);
  EXPECT_TRUE(pq.err);
  EXPECT_EQ(server_.Count(), 0u);
}

// ---------------------------------------------------------------- special operations

TEST_F(ApiClientTest, FindFlowTaskById) {
  Headers h;
  // This operation returns the status beside the error, so a caller can tell 204, an answer
  // without a task, from 200. Neither is an error.
  RespondWith(204, "", "");
  auto r = client_->FindFlowTaskById(bg_, h, "t1", nullptr);
  EXPECT_EQ(r.value, 204);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(server_.Last().target, "/flow/flowTask/t1");
  EXPECT_EQ(h["x-request-project"], "default");

  RespondWith(200, R"({"id":"t1"})", "application/json");
  json::Value result;
  r = client_->FindFlowTaskById(bg_, h, "t1", &result);
  EXPECT_EQ(r.value, 200);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(result, Parse(R"({"id":"t1"})"));

  RespondWith(404, " not found\n", "text/plain");
  r = client_->FindFlowTaskById(bg_, h, "t1", nullptr);
  EXPECT_EQ(r.value, 404);
  EXPECT_EQ(r.err.Text(), "not found");

  // Without any answer from the platform the status is 400, both when the token is missing and,
  // below, when the connection fails. Only the error tells the two apart.
  Headers missing{{"x-request-project", "nobody"}};
  r = client_->FindFlowTaskById(bg_, missing, "t1", nullptr);
  EXPECT_EQ(r.value, 400);
  EXPECT_TRUE(r.err == redisdb::Nil());

  Config cfg;
  cfg.Host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto unreachable = MakeClient(cfg);
  r = unreachable->FindFlowTaskById(bg_, h, "t1", nullptr);
  EXPECT_EQ(r.value, 400);
  EXPECT_NE(r.err.As<http::URLError>(), nullptr);
}

// The platform's own token is absent here. The call then reports 200 and no error but does
// nothing: no request, no change to the result, and no header added. A caller cannot read the 200
// as proof of an answer.
TEST_F(ApiClientTest, FindProjectQueryWithoutBaseTokenSendsNothing) {
  Headers h{{"X-Trace", "t"}};
  json::Value result = "untouched";
  auto r = client_->FindProjectQuery(bg_, h, 2s, json::Object{{"limit", 1}}, &result);
  EXPECT_EQ(r.value, 200);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(result, json::Value("untouched"));
  EXPECT_EQ(h, (Headers{{"X-Trace", "t"}}));
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(ApiClientTest, FindProjectQuery) {
  // This operation uses the platform's token from its own field of the hash, not a project's. The
  // type "Platform" shows that the prefix comes from the stored token and is not fixed.
  StoreToken(kBaseTokenField, TokenJSON("Platform", kFar, "base"));
  RespondWith(200, R"([{"id":"p1"}])", "application/json");
  Headers h{{"X-Trace", "t"}};
  json::Value result;
  auto r = client_->FindProjectQuery(bg_, h, 2s, json::Object{{"limit", 1}}, &result);
  EXPECT_EQ(r.value, 200);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(result, Parse(R"([{"id":"p1"}])"));
  // Exactly the caller's headers and the platform token: no project, no defaults.
  EXPECT_EQ(h, (Headers{{"X-Trace", "t"}, {"Authorization", "Platform base"}}));
  RecordedRequest got = server_.Last();
  EXPECT_EQ(got.target, "/spm/project?query=" + http::QueryEscape(R"({"limit":1})"));
  EXPECT_EQ(got.Header("Authorization"), "Platform base");
  EXPECT_FALSE(got.Has("x-request-project"));
  EXPECT_FALSE(got.Has("Request-Type"));
  EXPECT_FALSE(got.Has("Content-Type"));

  // Only 200 counts as success here, unlike the plain operations, where 201 and 204 pass too. The
  // 204 case gives an error with empty text, so the error itself has to be tested and not its
  // text.
  for (int status : {201, 204, 404}) {
    RespondWith(status, status == 204 ? "" : " why \n", "text/plain");
    Headers hh;
    r = client_->FindProjectQuery(bg_, hh, 2s, json::Object{}, nullptr);
    EXPECT_EQ(r.value, status);
    ASSERT_TRUE(r.err) << status;
    EXPECT_EQ(r.err.Text(), status == 204 ? "" : "why");
  }

  // Its own time limit applies, not the client's 60 seconds.
  Respond([this](const RecordedRequest&, httplib::Response& res) {
    server_.Hold(5s);
    res.set_content("[]", "application/json");
  });
  Headers hh;
  r = client_->FindProjectQuery(bg_, hh, 300ms, json::Object{}, nullptr);
  // A failed transfer gives 500, whereas a failure before sending, such as an unreadable token,
  // gives 400.
  EXPECT_EQ(r.value, 500);
  ASSERT_NE(r.err.As<http::URLError>(), nullptr);
  EXPECT_TRUE(r.err.As<http::URLError>()->Timeout());
}

TEST_F(ApiClientTest, FindProjectQueryTokenFailureIs400) {
  // The token is present but cannot be decoded. That is an error, unlike the missing token, which
  // ends quietly with 200.
  StoreToken(kBaseTokenField, "not json");
  Headers h;
  auto r = client_->FindProjectQuery(bg_, h, 2s, json::Object{}, nullptr);
  EXPECT_EQ(r.value, 400);
  EXPECT_TRUE(r.err.Text().starts_with("token解析错误: ")) << r.err.Text();
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(ApiClientTest, DriverConfig) {
  Respond([](const RecordedRequest&, httplib::Response& res) {
    // The length is given because the first byte is zero and would end a C string at once. The 15
    // bytes are two control bytes, twelve characters of text with its blanks, and the line break.
    res.set_content(std::string("\x00\x01 raw config \n", 15), "application/octet-stream");
  });
  Headers h{{"x-request-project", "p1"}, {"Content-Type", "text/plain"}, {"X-Trace", "t"}};
  auto r = client_->DriverConfig(bg_, h, "d1", "s 1");
  ASSERT_FALSE(r.err) << r.err.Text();
  // The body comes back byte for byte, closing blank and line break included; only error texts are
  // trimmed.
  EXPECT_EQ(r.value, std::string("\x00\x01 raw config \n", 15));
  // The client's defaults replace the caller's same-named headers.
  EXPECT_EQ(h, (Headers{{"x-request-project", "p1"},
                        {"Content-Type", "application/json"},
                        {"X-Trace", "t"},
                        {"Authorization", "Bearer tok-p1"},
                        {"Request-Type", "service"}}));
  RecordedRequest got = server_.Last();
  EXPECT_EQ(got.target, "/driver/driver/d1/s%201/config");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");

  // For this operation as well every status but 200 is an error, even 201. The text carries both
  // status and trimmed body, and the value stays empty.
  for (int status : {201, 204, 500}) {
    RespondWith(status, status == 204 ? "" : "  created\n", "text/plain");
    Headers hh;
    r = client_->DriverConfig(bg_, hh, "d1", "s1");
    EXPECT_EQ(r.value, "");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), fmt::format("请求状态:{},响应:{}", status, status == 204 ? "" : "created"));
  }

  Headers missing{{"x-request-project", "nobody"}};
  r = client_->DriverConfig(bg_, missing, "d1", "s1");
  EXPECT_TRUE(r.err == redisdb::Nil());
}

// ---------------------------------------------------------------- context

// Bytes that reached the sockets of the local TCP port but were not read by
// the process behind it yet (IPv4, from /proc/net/tcp).
size_t UnreadBytesAt(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  size_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    // The fifth column holds the send and receive queues as two hexadecimal numbers joined by a
    // colon.
    fields >> slot >> local >> remote >> state >> queues;
    auto colon = local.find(':');
    // The address column is hexadecimal too: in 0100007F:1F90 the part after the colon is port
    // 8080. Lines without a colon or with another port are skipped.
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    auto sep = queues.find(':');
    if (sep != std::string::npos) total += std::stoul(queues.substr(sep + 1), nullptr, 16);
  }
  return total;
}

// A platform that takes every request and never answers: operations end at
// the caller's deadline, not at the client's own (much longer) time limit.
TEST_F(ApiClientTest, PlatformThatNeverAnswersEndsAtTheContextDeadline) {
  testsupport::RawPeer silent([](size_t) { return testsupport::RawPeer::Action::Silent; });
  // Needed for the FindProjectQuery case: without this token it would return at once with no
  // request and no error.
  StoreToken(kBaseTokenField, TokenJSON("Platform", kFar, "base"));
  Config cfg;
  cfg.Host = silent.Addr();
  cfg.Timeout = 60;
  auto client = MakeClient(cfg);
  // Two of the cases call through the interfaces the client implements, to show that the caller's
  // context is honoured on that way too.
  RecordSource& records = *client;
  UserDirectory& users = *client;
  const json::Value q = json::Object{{"limit", 1}};
  struct Case {
    std::string name;
    std::function<errors::Error(const Context&, Headers&)> call;
  };
  const Case cases[] = {
      {"RecordSource::FindNodeById", [&](const Context& ctx, Headers& h) { return records.FindNodeById(ctx, h, "n", nullptr); }},
      {"UserDirectory::FindUserQuery", [&](const Context& ctx, Headers& h) { return users.FindUserQuery(ctx, h, q, nullptr); }},
      {"SaveLog", [&](const Context& ctx, Headers& h) { return client->SaveLog(ctx, h, q, nullptr); }},
      {"PatchResp", [&](const Context& ctx, Headers& h) { return client->PatchResp(ctx, silent.URL("/p"), h, q, nullptr).err; }},
      {"FindFlowTaskById", [&](const Context& ctx, Headers& h) { return client->FindFlowTaskById(ctx, h, "t", nullptr).err; }},
      {"DriverConfig", [&](const Context& ctx, Headers& h) { return client->DriverConfig(ctx, h, "d", "s").err; }},
      {"FindProjectQuery", [&](const Context& ctx, Headers& h) { return client->FindProjectQuery(ctx, h, 60s, q, nullptr).err; }},
  };
  for (const auto& c : cases) {
    Headers h;
    const auto start = std::chrono::steady_clock::now();
    // The context is made anew for each case, so each gets its full 300 milliseconds. The 60
    // seconds of the client and of FindProjectQuery must not be what ends the call.
    auto err = c.call(bg_.WithTimeout(300ms), h);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << c.name;
    // The error has to answer to both questions: that the context's deadline ended it, and that it
    // happened during a request to an address.
    EXPECT_TRUE(err.Is(DeadlineExceeded())) << c.name << ": " << err.Text();
    EXPECT_NE(err.As<http::URLError>(), nullptr) << c.name;
    EXPECT_TRUE(err.Text().ends_with("context deadline exceeded")) << c.name << ": " << err.Text();
    EXPECT_LT(took, 60s) << c.name;  // ended by the context, not by Config::Timeout
  }
}

TEST_F(ApiClientTest, CancellingTheContextEndsAWaitingRequest) {
  testsupport::RawPeer silent([](size_t) { return testsupport::RawPeer::Action::Silent; });
  Config cfg;
  cfg.Host = silent.Addr();
  cfg.Timeout = 60;
  auto client = MakeClient(cfg);
  auto [ctx, cancel] = bg_.WithCancel();
  // Cancels once the platform holds the request, so the transfer is under way.
  std::thread canceller([&silent, cancel = cancel] {
    silent.WaitCount(1, 30s);
    cancel();
  });
  Headers h;
  auto err = client->FindUserById(ctx, h, "u1", nullptr);
  // Joined before the first assertion that can leave the test, because destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(Canceled())) << err.Text();
  EXPECT_FALSE(err.Is(DeadlineExceeded()));

  // A context that is already done sends nothing.
  const size_t before = silent.Count();
  // Reuses the cancelled context with an unchanged request count as proof: the check for a
  // finished context comes before any sending.
  Headers h2;
  err = client->FindUserById(ctx, h2, "u2", nullptr);
  EXPECT_TRUE(err.Is(Canceled())) << err.Text();
  EXPECT_EQ(silent.Count(), before);
}

// A token read that Redis never answers ends at the caller's deadline; the
// token cache does not make other callers wait behind it.
TEST_F(ApiClientTest, TokenReadThatRedisNeverAnswers) {
  // Uses a server of its own, since the shared one cannot be paused without stalling the rest of
  // the suite.
  auto started = testsupport::RedisServer::Start();
  ASSERT_FALSE(started.err) << started.err.Text();
  std::unique_ptr<testsupport::RedisServer> stalled = std::move(started.value);
  config::Redis rc = stalled->ClientConfig();
  // More than one connection, so the second caller's read can go out while the first still
  // occupies its own.
  rc.PoolSize = 4;
  auto db = redisdb::NewRedisDB(rc);
  ASSERT_FALSE(db.err) << db.err.Text();
  ASSERT_FALSE(db.client->HSet(bg_, kAuthTokenKey, {{"default", TokenJSON("Bearer", kFar, "cached")}}).err);
  Config cfg;
  cfg.Host = server_.Addr();
  cfg.Timeout = 60;
  Options opts;
  opts.now = [this] { return now_.load(); };
  auto client = NewClient(db.client, cfg, opts);
  // Fills the cache while Redis still answers; the last caller below depends on it.
  ASSERT_FALSE(client->FindToken(bg_, "default").err);  // now cached

  stalled->Pause();
  // Resumes the server when the test is left, also through a failed assertion. It is declared
  // after the server's owner and so destroyed before it.
  struct Resume {
    testsupport::RedisServer* s;
    ~Resume() { s->Resume(); }
  } resume{stalled.get()};

  // One caller's read hangs (until it is cancelled below).
  auto [slow_ctx, cancel_slow] = bg_.WithCancel();
  std::atomic<bool> slow_done{false};
  errors::Error slow_err;
  std::thread slow([&, slow_ctx = slow_ctx] {
    // Written by the thread and read only after the join, so it needs no lock; the flag, which is
    // read while the thread runs, is atomic.
    slow_err = client->FindToken(slow_ctx, "p1").err;
    slow_done = true;
  });
  // Its HGET has reached the stopped server.
  for (int i = 0; i < 3000 && UnreadBytesAt(stalled->Port()) == 0; ++i) std::this_thread::sleep_for(10ms);

  // Another caller of the same project gives up at its own deadline...
  const auto start = std::chrono::steady_clock::now();
  Headers h{{"x-request-project", "p1"}};
  auto err = client->FindUserById(bg_.WithTimeout(300ms), h, "u1", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.Text();
  // The prefix places the failure in the token read, and the untouched server confirms that the
  // request itself was not begun.
  EXPECT_TRUE(err.Text().starts_with("token查询错误: ")) << err.Text();
  EXPECT_EQ(server_.Count(), 0u);
  // ... and a caller whose token is cached is not held up at all.
  Headers cached;
  err = client->FindUserById(bg_.WithTimeout(30s), cached, "u2", nullptr);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(server_.Count(), 1u);
  EXPECT_FALSE(slow_done.load());  // both finished while the first read still hung

  // The Redis client notices the cancellation when its read gives up.
  cancel_slow();
  slow.join();
  EXPECT_TRUE(slow_err.Is(Canceled())) << slow_err.Text();
  if (db.cleanup) db.cleanup();
}

// A platform write whose connection is dropped after the platform read it is
// not sent again by the client, and its error says the outcome is unknown.
TEST_F(ApiClientTest, WriteDroppedAfterReadingIsSentOnce) {
  // Answers the first request and closes the connection on the later ones after reading them. The
  // client thus sends the write over a connection that has already worked once.
  testsupport::RawPeer peer([](size_t n) {
    return n == 0 ? testsupport::RawPeer::Action::Answer : testsupport::RawPeer::Action::Close;
  });
  Config cfg;
  cfg.Host = peer.Addr();
  auto client = MakeClient(cfg);
  Headers h;
  json::Value result;
  ASSERT_FALSE(client->FindUserById(bg_, h, "u1", &result));  // leaves a kept-alive connection
  EXPECT_EQ(result, Parse(R"({"request":0})"));
  Headers h2;
  auto err = client->SaveLog(bg_, h2, json::Object{{"k", "v"}}, nullptr);
  ASSERT_TRUE(err);
  // The peer had read the write before it closed, so the client cannot know whether it was carried
  // out. Sending it again could store the entry twice; the caller is told instead.
  EXPECT_TRUE(err.Is(http::OutcomeUnknown())) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("Post \"" + peer.URL("/core/log") + "\": ")) << err.Text();
  // One read and one write; a third request would be a repeat of the write.
  ASSERT_EQ(peer.Count(), 2u);
  EXPECT_EQ(peer.Requests()[1].body, R"({"k":"v"})");
}

// ---------------------------------------------------------------- concurrency

TEST_F(ApiClientTest, ParallelRequestsFromManyThreads) {
  for (int p = 0; p < 4; ++p) StoreToken("proj" + std::to_string(p), TokenJSON("Bearer", kFar, "tok" + std::to_string(p)));
  Respond([](const RecordedRequest& r, httplib::Response& res) {
    // Sends the received token back in the answer, so each thread can check that its request
    // carried the token of its own project.
    res.set_content(R"({"project":")" + r.Header("x-request-project") + R"(","auth":")" + r.Header("Authorization") + "\"}",
                    "application/json");
  });
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Shifts the project with thread and round, so at any time some threads share a project
        // while others use different ones. Thread 5 in round 2, for example, uses 7 % 4, project
        // 3.
        int p = (t + i) % 4;
        Headers h{{"x-request-project", "proj" + std::to_string(p)}};
        json::Value result;
        auto err = client_->FindUserById(bg_, h, "u" + std::to_string(i), &result);
        // A failed call is just not counted; the comparison of the total after the join reports
        // it.
        if (err || !result.IsObject()) continue;
        const json::Value* auth = result.Find("auth");
        if (auth && auth->IsString() && auth->AsString() == "Bearer tok" + std::to_string(p)) good.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // Eight threads with 15 rounds make 120 requests, so none was repeated.
  EXPECT_EQ(server_.Count(), static_cast<size_t>(kThreads * kEach));
}

// Many callers meet the refusal of a token renewed in Redis at once: each
// repeats its request at most once, and every one gets through.
TEST_F(ApiClientTest, ConcurrentRequestsRefusedForARenewedToken) {
  Headers first{{"x-request-project", "p1"}};
  ASSERT_FALSE(client_->Get(bg_, server_.URL("/x"), first, nullptr));  // caches tok-p1
  // From here on the cache is out of date, so the threads start with a token the server refuses.
  StoreToken("p1", TokenJSON("Bearer", kFar, "renewed"));
  Respond([](const RecordedRequest& r, httplib::Response& res) {
    if (r.Header("Authorization") != "Bearer renewed") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  });
  const size_t before = server_.Count();
  constexpr int kThreads = 8, kEach = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // A new map for each round, as a map used before would already contain an Authorization
        // entry.
        Headers h{{"x-request-project", "p1"}};
        if (!client_->Get(bg_, server_.URL("/x"), h, nullptr)) good.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  const size_t sent = server_.Count() - before;
  // The 40 calls lead to between 41 and 80 requests. How many are refused depends on how many
  // threads start before the renewed token is in the cache, so no exact number can be expected.
  EXPECT_GT(sent, static_cast<size_t>(kThreads * kEach));     // at least one was refused
  EXPECT_LE(sent, static_cast<size_t>(2 * kThreads * kEach));  // none sent more than twice
}

}  // namespace
}  // namespace service::api
