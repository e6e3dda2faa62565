#include "service/http/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "service/http/loopback_server.h"
#include "service/http/raw_peer.h"
#include "support/process.h"

namespace service::http {
namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;

// Answers by path: "/slow" waits until released, "/redirect" sends 302,
// "/status/<n>" answers with status n, anything else 200 echoing the method.
void Route(const LoopbackServer* self, const RecordedRequest& r, httplib::Response& res) {
  if (r.path == "/slow") {
    self->Hold(5s);
    res.set_content("late", "text/plain");
  } else if (r.path == "/redirect") {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
    res.set_content("moved", "text/plain");
  } else if (r.path.starts_with("/status/")) {
    res.status = std::stoi(r.path.substr(8));
    if (res.status != 204) res.set_content("status body", "text/plain");  // 204 carries no body
  } else {
    res.set_header("X-Echo-Method", r.method);
    res.set_content("{\"ok\":true}", "application/json");
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : server_([this](const RecordedRequest& r, httplib::Response& res) { Route(&server_, r, res); }) {}
  LoopbackServer server_;
  Client client_;
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  Request req{"GET", server_.URL("/a/b%20c/../d?x=1&y=%2F"), {{"X-Custom", "v1"}}, "", 0ms};
  auto r = client_.Do(Context::Background(), req);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(r.value.body, "{\"ok\":true}");
  EXPECT_EQ(r.value.Header("content-type"), "application/json");
  EXPECT_EQ(r.value.Header("X-ECHO-METHOD"), "GET");
  EXPECT_EQ(r.value.Header("X-Missing"), "");

  ASSERT_EQ(server_.Count(), 1u);
  RecordedRequest got = server_.Last();
  EXPECT_EQ(got.method, "GET");
  // The target goes out exactly as written: no dot-segment removal, no re-encoding.
  EXPECT_EQ(got.target, "/a/b%20c/../d?x=1&y=%2F");
  EXPECT_EQ(got.Header("X-Custom"), "v1");
  EXPECT_FALSE(got.Has("Content-Type"));
  EXPECT_FALSE(got.Has("Expect"));
  EXPECT_EQ(got.body, "");
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  struct Case {
    std::string method, body, content_type;
  };
  const Case cases[] = {
      {"POST", "{\"a\":1}", "application/json"},
      {"PUT", "plain text", "text/plain"},
      {"PATCH", std::string(5000, 'x'), "application/octet-stream"},  // large: no Expect round trip
      {"DELETE", "", ""},
      {"POST", "", ""},
  };
  for (const auto& c : cases) {
    Request req{c.method, server_.URL("/m"), {}, c.body, 0ms};
    if (!c.content_type.empty()) req.headers.emplace_back("Content-Type", c.content_type);
    auto r = client_.Do(Context::Background(), req);
    ASSERT_FALSE(r.err) << c.method << ": " << r.err.Text();
    EXPECT_EQ(r.value.Header("X-Echo-Method"), c.method);
    RecordedRequest got = server_.Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body) << c.method;
    EXPECT_EQ(got.Header("Content-Type"), c.content_type) << c.method;
    EXPECT_FALSE(got.Has("Expect"));
  }
}

TEST_F(HttpClientTest, StatusesAreReturnedAndRedirectsNotFollowed) {
  for (int status : {201, 204, 404, 500, 503}) {
    auto r = client_.Do(Context::Background(), {"GET", server_.URL("/status/" + std::to_string(status)), {}, "", 0ms});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, status);
  }
  auto r = client_.Do(Context::Background(), {"GET", server_.URL("/redirect"), {}, "", 0ms});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 302);
  EXPECT_EQ(r.value.Header("Location"), "/elsewhere");
  EXPECT_EQ(r.value.body, "moved");
  for (const auto& req : server_.Requests()) EXPECT_NE(req.path, "/elsewhere");
}

TEST_F(HttpClientTest, FollowsRedirectsWhenAsked) {
  Client following(ClientOptions{.follow_redirects = true});
  auto r = following.Do(Context::Background(), {"GET", server_.URL("/redirect"), {}, "", 0ms});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(server_.Last().path, "/elsewhere");
}

// An answer larger than the client's limit fails as soon as it passes the
// limit, however long the peer would go on (an endless stream would
// otherwise fill the memory until the deadline); the request went out.
TEST(HttpClient, AnswerLargerThanTheLimitFails) {
  LoopbackServer server([](const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/endless") {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        const std::string chunk(4096, ' ');
        return sink.write(chunk.data(), chunk.size());
      });
      return;
    }
    res.set_content(std::string(static_cast<size_t>(std::stoi(r.path.substr(1))), 'x'), "text/plain");
  });
  Client client(ClientOptions{.max_body_bytes = 100000});
  auto ctx = Context::Background().WithTimeout(60s);
  struct Case {
    const char* method;
    const char* op;
    std::string path;
    bool ok;
  } cases[] = {{"GET", "Get", "/100000", true},
               {"GET", "Get", "/100001", false},
               {"POST", "Post", "/endless", false},
               {"GET", "Get", "/endless", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Do(ctx, {c.method, server.URL(c.path), {}, "", 0ms});
    if (c.ok) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.value.body.size(), 100000u);
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), std::string(c.op) + " \"" + server.URL(c.path) + "\": answer larger than 100000 bytes");
    const auto* ue = r.err.As<URLError>();
    ASSERT_NE(ue, nullptr);
    EXPECT_FALSE(ue->Timeout());
    EXPECT_FALSE(r.err.Is(DeadlineExceeded()));
    EXPECT_TRUE(r.err.Is(OutcomeUnknown()));
  }
  EXPECT_EQ(ClientOptions{}.max_body_bytes, size_t{64} << 20);
}

TEST_F(HttpClientTest, RequestTimeLimit) {
  const std::string url = server_.URL("/slow");
  auto r = client_.Do(Context::Background(), {"GET", url, {}, "", 200ms});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("Get \"" + url + "\": ")) << r.err.Text();
  const auto* ue = r.err.As<URLError>();
  ASSERT_NE(ue, nullptr);
  EXPECT_TRUE(ue->Timeout());
  EXPECT_EQ(ue->Op(), "Get");
  EXPECT_EQ(ue->URL(), url);
  EXPECT_FALSE(r.err.Is(DeadlineExceeded()));
}

TEST_F(HttpClientTest, ContextDeadlineAndCancellation) {
  const std::string url = server_.URL("/slow");
  {
    auto ctx = Context::Background().WithTimeout(200ms);
    auto r = client_.Do(ctx, {"POST", url, {}, "x", 10s});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(DeadlineExceeded())) << r.err.Text();
    EXPECT_EQ(r.err.Text(), "Post \"" + url + "\": context deadline exceeded");
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto r = client_.Do(ctx, {"GET", url, {}, "", 0ms});
    canceller.join();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(Canceled())) << r.err.Text();
    EXPECT_EQ(r.err.Text(), "Get \"" + url + "\": context canceled");
  }
}

TEST_F(HttpClientTest, DoneContextFailsWithoutSending) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = client_.Do(ctx, {"GET", server_.URL("/x"), {}, "", 0ms});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(Canceled()));
  EXPECT_EQ(server_.Count(), 0u);
}

TEST_F(HttpClientTest, RefusedRequests) {
  struct Case {
    std::string name;
    Request req;
  };
  const Case cases[] = {
      {"CRLF in value", {"GET", server_.URL("/x"), {{"X-A", "v\r\nX-Injected: 1"}}, "", 0ms}},
      {"LF in name", {"GET", server_.URL("/x"), {{"X-A\nB", "v"}}, "", 0ms}},
      {"colon in name", {"GET", server_.URL("/x"), {{"X-A: b", "v"}}, "", 0ms}},
      {"empty name", {"GET", server_.URL("/x"), {{"", "v"}}, "", 0ms}},
      {"file scheme", {"GET", "file:///etc/hostname", {}, "", 0ms}},
  };
  for (const auto& c : cases) {
    auto r = client_.Do(Context::Background(), c.req);
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.As<URLError>(), nullptr) << c.name;
  }
  EXPECT_EQ(server_.Count(), 0u);
}

TEST(HttpClient, ConnectionRefused) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x";
  Client client;
  auto r = client.Do(Context::Background(), {"DELETE", url, {}, "", 2s});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("Delete \"" + url + "\": ")) << r.err.Text();
  EXPECT_FALSE(r.err.As<URLError>()->Timeout());

  // A user and password in the URL are not part of the error's text (it is
  // logged and becomes a job's failure message); the error keeps the URL.
  const std::string port = std::to_string(testsupport::FreePort());
  for (const std::string& secret_url : {"http://user:s3cret@127.0.0.1:" + port + "/x?a=b",
                                        "http://user:s3cr@et@127.0.0.1:" + port,
                                        "http://s3cret@127.0.0.1:" + port + "/x"}) {
    r = client.Do(Context::Background(), {"GET", secret_url, {}, "", 2s});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text().find("s3cr"), std::string::npos) << r.err.Text();
    EXPECT_TRUE(r.err.Text().starts_with("Get \"http://******@127.0.0.1:" + port)) << r.err.Text();
    EXPECT_EQ(r.err.As<URLError>()->URL(), secret_url);
  }
}

TEST_F(HttpClientTest, ReusesConnections) {
  for (int i = 0; i < 3; ++i) {
    auto r = client_.Do(Context::Background(), {"GET", server_.URL("/x"), {}, "", 0ms});
    ASSERT_FALSE(r.err) << r.err.Text();
  }
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
  EXPECT_EQ(client_.IdleHandles(), 1u);
}

TEST_F(HttpClientTest, ParallelRequests) {
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto r = client_.Do(Context::Background(), {"POST", server_.URL("/p"), {{"X-Id", body}}, body, 5s});
        if (!r.err && r.value.status == 200) ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& r : reqs) EXPECT_EQ(r.body, r.Header("X-Id"));
  EXPECT_LE(client_.IdleHandles(), static_cast<size_t>(kThreads));
}

// Reads one raw request head from a plain socket and answers 200, so the exact
// header lines are visible (an HTTP server library would normalise them).
std::string CaptureRequestHead(const std::vector<std::pair<std::string, std::string>>& headers) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(ls, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::string head;
  std::thread peer([&] {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(write(c, reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
    close(c);
  });
  Client client;
  auto r = client.Do(Context::Background(),
                     {"GET", "http://127.0.0.1:" + std::to_string(port) + "/raw", headers, "", 5s});
  peer.join();
  close(ls);
  EXPECT_FALSE(r.err) << r.err.Text();
  return head;
}

TEST(HttpClient, EmptyAndBlankHeaderValuesAreSent) {
  std::string head = CaptureRequestHead({{"X-Empty", ""}, {"Authorization", " "}, {"X-Value", "a b"}});
  EXPECT_NE(head.find("\r\nX-Empty:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAuthorization:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Value: a b\r\n"), std::string::npos) << head;
}

// ---------------------------------------------------------------- no hidden re-sends

using testsupport::RawPeer;

// The peer answers the first request; every later one it reads whole and then
// drops the connection without answering. The first request leaves a kept-alive
// connection, so the second one is where libcurl would re-send by itself.
TEST(HttpNoResend, RequestReadThenConnectionDropped) {
  struct Case {
    std::string first, second;
    size_t want_requests;
  };
  const Case cases[] = {
      {"GET", "POST", 2},  {"POST", "POST", 2}, {"GET", "PATCH", 2},
      {"POST", "PUT", 2},  {"GET", "DELETE", 2},
      // The same exchange with a GET: libcurl sends it once more on a new
      // connection (which the peer drops as well), so the setup does
      // reproduce the re-send that the other methods must not get.
      {"GET", "GET", 3},
  };
  for (const auto& c : cases) {
    const std::string name = c.first + " then " + c.second;
    RawPeer peer([](size_t n) { return n == 0 ? RawPeer::Action::Answer : RawPeer::Action::Close; });
    Client client;
    auto first = client.Do(Context::Background(), {c.first, peer.URL("/a"), {}, "", 10s});
    ASSERT_FALSE(first.err) << name << ": " << first.err.Text();
    EXPECT_EQ(first.value.body, "{\"request\":0}") << name;

    const std::string url = peer.URL("/b"), body = c.second == "GET" ? "" : "{\"n\":2}";
    auto second = client.Do(Context::Background(), {c.second, url, {{"Content-Type", "application/json"}}, body, 10s});
    ASSERT_TRUE(second.err) << name;
    EXPECT_TRUE(second.err.Is(OutcomeUnknown())) << name << ": " << second.err.Text();
    EXPECT_FALSE(second.err.Is(DeadlineExceeded())) << name;
    ASSERT_NE(second.err.As<URLError>(), nullptr) << name;
    EXPECT_TRUE(second.err.As<URLError>()->MaybeSent()) << name;
    // The text is the transport failure as before, not the sentinel's.
    EXPECT_TRUE(second.err.Text().starts_with(second.err.As<URLError>()->Op() + " \"" + url + "\": ")) << second.err.Text();
    EXPECT_NE(second.err.Text(), OutcomeUnknown().Text());

    EXPECT_EQ(peer.Count(), c.want_requests) << name;
    auto seen = peer.Requests();
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].head.starts_with(c.second + " /b HTTP/1.1\r\n")) << name << ": " << seen[i].head;
      EXPECT_EQ(seen[i].body, body) << name;
    }
  }
}

// A kept-alive connection that the peer closes while it is idle: the next
// request still goes out exactly once, and a later GET reuses a connection.
TEST(HttpNoResend, KeptAliveConnectionClosedWhileIdle) {
  RawPeer peer([](size_t) { return RawPeer::Action::Answer; });
  Client client;
  // Kept-alive connections are reused by writes too.
  for (const std::string method : {"POST", "PATCH"}) {
    ASSERT_FALSE(client.Do(Context::Background(), {method, peer.URL("/w"), {}, "w", 10s}).err);
  }
  ASSERT_EQ(peer.Count(), 2u);
  EXPECT_EQ(peer.Connections(), 1u);
  for (const std::string method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    const size_t before = peer.Count();
    auto first = client.Do(Context::Background(), {method, peer.URL("/one"), {}, "1", 10s});
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.value.body, "{\"request\":" + std::to_string(before) + "}");
    peer.CloseIdle();
    auto second = client.Do(Context::Background(), {method, peer.URL("/two"), {}, "2", 10s});
    ASSERT_FALSE(second.err) << second.err.Text();
    EXPECT_EQ(second.value.body, "{\"request\":" + std::to_string(before + 1) + "}");
    EXPECT_EQ(peer.Count(), before + 2);
  }
  const size_t connections = peer.Connections();
  auto get = client.Do(Context::Background(), {"GET", peer.URL("/three"), {}, "", 10s});
  ASSERT_FALSE(get.err) << get.err.Text();
  EXPECT_EQ(peer.Connections(), connections);  // the last PATCH's connection is reused
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[6].connection, seen[5].connection);
  EXPECT_EQ(seen[2].body, "1");
  EXPECT_EQ(seen[3].body, "2");
}

// Failures after the request went out: the context's error and the unknown
// outcome together.
TEST(HttpNoResend, ContextEndingAfterSendingIsAnUnknownOutcome) {
  RawPeer silent([](size_t) { return RawPeer::Action::Silent; });
  Client client;
  const std::string url = silent.URL("/hang");
  auto r = client.Do(Context::Background().WithTimeout(2s), {"POST", url, {}, "x", 60s});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(DeadlineExceeded())) << r.err.Text();
  EXPECT_TRUE(r.err.Is(OutcomeUnknown())) << r.err.Text();
  EXPECT_EQ(r.err.Text(), "Post \"" + url + "\": context deadline exceeded");

  // Cancelled once the peer holds the request.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&silent, cancel = cancel] {
    silent.WaitCount(2, 30s);
    cancel();
  });
  r = client.Do(ctx, {"PATCH", url, {}, "y", 60s});
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(Canceled())) << r.err.Text();
  EXPECT_TRUE(r.err.Is(OutcomeUnknown())) << r.err.Text();

  // The request's own time limit.
  r = client.Do(Context::Background(), {"PUT", url, {}, "z", 1s});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.As<URLError>()->Timeout());
  EXPECT_TRUE(r.err.Is(OutcomeUnknown())) << r.err.Text();
  EXPECT_EQ(silent.Count(), 3u);
}

// Failures before anything was sent are not unknown outcomes.
TEST(HttpNoResend, NothingSentIsNotAnUnknownOutcome) {
  Client client;
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x";
  auto [done, cancel] = Context::Background().WithCancel();
  cancel();
  RawPeer peer([](size_t) { return RawPeer::Action::Answer; });
  struct Case {
    std::string name;
    Context ctx;
    Request req;
  };
  const Case cases[] = {
      {"connection refused", Context::Background(), {"POST", refused, {}, "x", 10s}},
      {"context already done", done, {"POST", peer.URL("/x"), {}, "x", 10s}},
      {"header refused", Context::Background(), {"POST", peer.URL("/x"), {{"X-A", "a\r\nb"}}, "x", 10s}},
  };
  for (const auto& c : cases) {
    auto r = client.Do(c.ctx, c.req);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_FALSE(r.err.Is(OutcomeUnknown())) << c.name << ": " << r.err.Text();
    ASSERT_NE(r.err.As<URLError>(), nullptr) << c.name;
    EXPECT_FALSE(r.err.As<URLError>()->MaybeSent()) << c.name;
  }
  EXPECT_EQ(peer.Count(), 0u);
  EXPECT_EQ(OutcomeUnknown().Text(), "http: request sent, no answer");
  EXPECT_TRUE(OutcomeUnknown() == OutcomeUnknown());
}

TEST(Escape, QueryEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"{\"filter\":{\"a\":1}}", "%7B%22filter%22%3A%7B%22a%22%3A1%7D%7D"},
      {"/?#&=+%", "%2F%3F%23%26%3D%2B%25"},
      {"用户", "%E7%94%A8%E6%88%B7"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

TEST(Escape, PathEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"core/user/5f1", "core/user/5f1"},
      {"core/user/a b", "core/user/a%20b"},
      {"core/user/a/b", "core/user/a/b"},
      {"x$&+,:;=@y", "x$&+,:;=@y"},
      {"a?b#c%d", "a%3Fb%23c%25d"},
      {"a'b!(c)*", "a%27b%21%28c%29%2A"},
      {"名", "%E5%90%8D"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathEscape(in), want) << in;
}

}  // namespace
}  // namespace service::http
