/*
 * Runs the metrics listener on loopback and asks it for /metrics, /healthz and /readyz as a client
 * would. A test builds Health and Metrics first, passes them to Listener::Start with port 0, and
 * reads the port it got from Port(). What the test then records on those two objects has to show
 * up in the next answer. Get sends well-formed requests, while RawClient writes bytes straight to
 * a socket for clients that stall or never finish. The limits under test are isolated by setting
 * the others to an hour, so an early end can have only one cause.
 */
#include "service/metrics/listener.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "scrape_text.h"
#include "service/config/sections.h"
#include "service/http/client.h"
#include "service/redisdb/redisdb.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using service::Context;
using service::metrics::Health;
using service::metrics::HealthOptions;
using service::metrics::Listener;
using service::metrics::ListenerOptions;
using service::metrics::Metrics;
namespace errors = service::errors;

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// A transport error is recorded as a test failure but does not stop the caller, since gtest's
// ASSERT macros cannot be used in a function that returns a value. The client is static, so all
// tests and the three client threads of the concurrent test share it.
Answer Get(int port, const std::string& path) {
  static service::http::Client client;
  service::http::Request req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = 30s;
  auto r = client.Do(Context::Background(), req);
  EXPECT_FALSE(r.err) << r.err.Text();
  return {r.value.status, r.value.body, r.value.Header("Content-Type")};
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {":9464", true, "0.0.0.0", 9464},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:80", true, "::1", 80},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"", false, "", 0},
      {"9464", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:94x", false, "", 0},
      {"::1:80", false, "", 0},
      {"[]:80", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    // No row expects -2, so a success that leaves the port unset fails the comparison.
    int port = -2;
    auto err = service::metrics::SplitHostPort(c.addr, host, port);
    EXPECT_EQ(!err, c.ok) << c.addr << " " << err.Text();
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.addr;
      EXPECT_EQ(port, c.port) << c.addr;
    } else {
      EXPECT_EQ(err.Text(), std::string("metrics listener: invalid address \"") + c.addr + "\"");
    }
  }
}

TEST(Listener, ServesMetricsAndHealthOnOnePort) {
  std::atomic<int64_t> now_ms{1000000};
  HealthOptions ho;
  // The clock is the test's own, so a stall of 31 seconds takes no real time. It is atomic because
  // requests may read it on a thread other than the one that moves it.
  ho.Now = [&] { return service::SteadyClock::time_point(std::chrono::milliseconds(now_ms.load())); };
  Health health(ho);
  service::metrics::Options mo;
  mo.Version = "9.9.9";
  Metrics metrics(mo);
  auto started = Listener::Start("127.0.0.1:0", metrics, health);
  ASSERT_FALSE(started.err) << started.err.Text();
  auto& listener = *started.value;
  ASSERT_GT(listener.Port(), 0);

  metrics.JobHandled(service::metrics::JobOutcome::Completed);
  auto m = Get(listener.Port(), "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(testsupport::SampleValue(m.body, "zeebe_client_worker_job_handled_total{action=\"completed\"}"), 1.0);
  EXPECT_EQ(testsupport::SampleValue(m.body, "dingtalk_build_info{version=\"9.9.9\"}"), 1.0);

  // Registered while the clock stands at its start value, as is the successful poll below. The
  // single step of 31000 ms therefore gives both messages the same age, 31.0s.
  auto poller = health.Register("poller");
  auto a = Get(listener.Port(), "/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok\n");
  // Alive but not ready: liveness looks at registered loops, while readiness also needs one
  // successful poll.
  auto r = Get(listener.Port(), "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "gateway: no successful poll yet\n");

  health.PollSucceeded();
  r = Get(listener.Port(), "/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");

  now_ms += 31000;  // the poller has been silent past its stall time
  a = Get(listener.Port(), "/healthz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "poller: no progress for 31.0s\n");
  r = Get(listener.Port(), "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "gateway: last successful poll 31.0s ago\n");

  EXPECT_EQ(Get(listener.Port(), "/").status, 404);
  EXPECT_EQ(Get(listener.Port(), "/metrics/x").status, 404);

  int port = listener.Port();
  // The second call checks that stopping twice is harmless.
  listener.Stop();
  listener.Stop();
  // Get would turn the expected connection error into a failure, so the request is made directly.
  // A new client also has no connection left over from earlier requests.
  service::http::Client c;
  auto after = c.Do(Context::Background(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz", {}, "", 30s});
  EXPECT_TRUE(after.err) << "still answering after Stop";
}

TEST(Listener, ReadinessFollowsARealRedis) {
  auto redis = testsupport::RedisServer::Start();
  ASSERT_FALSE(redis.err) << redis.err.Text();
  auto db = service::redisdb::NewRedisDB(redis.value->ClientConfig());
  ASSERT_FALSE(db.err) << db.err.Text();

  Health health;
  // Only the error of the lookup counts. Whether the key exists is not looked at, so an empty
  // store is still ready.
  health.AddProbe("redis", [client = db.client](const Context& ctx) {
    return client->Exists(ctx, {"dingtalk:readiness"}).Err();
  });
  // Readiness needs a successful poll as well as the probe. Without this line the first /readyz
  // would be 503 whatever Redis does.
  health.PollSucceeded();
  Metrics metrics({});
  auto started = Listener::Start("127.0.0.1:0", metrics, health);
  ASSERT_FALSE(started.err) << started.err.Text();
  int port = started.value->Port();

  auto r = Get(port, "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;

  redis.value->Stop();
  r = Get(port, "/readyz");
  EXPECT_EQ(r.status, 503);
  // The body starts with the name given to AddProbe. The rest is the Redis client's own error
  // text, which is why only the prefix is compared.
  EXPECT_EQ(r.body.rfind("redis: ", 0), 0u) << r.body;
  // Liveness does not depend on the stores.
  EXPECT_EQ(Get(port, "/healthz").status, 200);
  db.cleanup();
}

TEST(Listener, StopEndsAProbeInProgress) {
  HealthOptions ho;
  ho.ProbeTimeout = 1h;  // only Stop() can end the probe below
  Health health(ho);
  std::atomic<bool> probing{false};
  // The flag is set before the wait begins, so the test knows that the request has reached the
  // probe. The returned context error is what the client may see as "mongodb: context canceled".
  health.AddProbe("mongodb", [&](const Context& ctx) {
    probing = true;
    probing.notify_all();
    ctx.WaitFor(1h);
    return ctx.Err();
  });
  Metrics metrics({});
  auto started = Listener::Start("127.0.0.1:0", metrics, health);
  ASSERT_FALSE(started.err) << started.err.Text();
  int port = started.value->Port();
  std::thread client([port] {
    // The connection is closed by the stop, or the answer is the cancelled probe.
    service::http::Client c;
    auto r = c.Do(Context::Background(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/readyz", {}, "", 60s});
    if (!r.err) {
      EXPECT_NE(r.value.body.find("mongodb: context canceled"), std::string::npos) << r.value.body;
    }
  });
  // Blocks until the probe has set the flag. Stopping earlier could end the listener before the
  // request arrived, and no probe would be in progress.
  probing.wait(false);
  // Has to come before the join, as the client is waiting for an answer that the stop brings
  // about.
  started.value->Stop();
  client.join();
}

// Scrapes and checks from several clients at once while handler threads
// record and report: every answer is whole and the counts only grow.
TEST(Listener, ConcurrentScrapesBesideTheJobPath) {
  Health health;
  health.PollSucceeded();
  Metrics metrics({});
  auto started = Listener::Start("127.0.0.1:0", metrics, health);
  ASSERT_FALSE(started.err) << started.err.Text();
  int port = started.value->Port();

  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&, t] {
      // Each thread has its own entry in the shared Health and leaves it on the way out. The one
      // minute given to Busy is far longer than a pass of the loop, so /healthz is expected to
      // stay 200 throughout.
      auto beat = health.Register("handler-" + std::to_string(t));
      while (!stop) {
        beat->Busy(1min);
        metrics.JobHandled(service::metrics::JobOutcome::Completed);
        metrics.StageDuration(service::metrics::Stage::Templating, 1ms);
        beat->Idle();
      }
      beat->Leave();
    });
  }
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  constexpr int kRequests = 15;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      double last = -1;
      for (int i = 0; i < kRequests; ++i) {
        // Each client starts at a different path and then rotates. Client 1 begins with /healthz,
        // then /readyz, then /metrics, so different paths are asked for at the same time. With 15
        // requests, each client asks for each path five times.
        const char* path = (i + c) % 3 == 0 ? "/metrics" : (i + c) % 3 == 1 ? "/healthz" : "/readyz";
        auto a = Get(port, path);
        if (std::string(path) != "/metrics") {
          whole += a.status == 200;
          continue;
        }
        auto v = testsupport::SampleValue(a.body, "zeebe_client_worker_job_handled_total{action=\"completed\"}");
        // Starting from -1 lets a first count of 0 pass. The counter is compared only with earlier
        // answers to the same client, since answers to different clients have no fixed order. The
        // build info sample is checked as well, to notice a body that lacks it.
        bool ok = a.status == 200 && v && *v >= last &&
                  testsupport::SampleValue(a.body, "dingtalk_build_info{version=\"\"}") == 1.0;
        if (v) last = *v;
        whole += ok;
      }
    });
  }
  // The clients finish first, so the workers keep recording during every scrape. The total must
  // then be 3 * 15 = 45.
  for (auto& c : clients) c.join();
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(whole, 3 * kRequests);
}

// A raw client connection, for clients that do not behave.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd_); }
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // A send may take only part of the data, hence the offset. MSG_NOSIGNAL makes a write to a
      // closed connection return an error instead of raising SIGPIPE, which would end the test
      // process.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Whether the server ended the connection (answered and closed, or reset
  // it), waiting at most `wait`.
  bool EndedByServer(std::chrono::milliseconds wait) {
    // The wait covers the time until something can be read or the connection ends. After that the
    // loop uses blocking reads up to the end of the stream, so a full answer is collected in
    // answer_ before this returns true.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;  // closed (0) or reset (-1)
      answer_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& Answer() const { return answer_; }

 private:
  int fd_ = -1;
  std::string answer_;
};

// Clients that connect and send nothing, or send their request a byte now
// and then, hold only their own connection: scrapes and checks are answered
// beside them, and a stop ends them rather than waiting for them.
TEST(Listener, SilentAndDribblingClientsHoldNoOneElseUp) {
  Health health;
  Metrics metrics({});
  ListenerOptions lo;
  lo.RequestTime = 1h;  // only the stop can end the two clients below
  auto started = Listener::Start("127.0.0.1:0", metrics, health, lo);
  ASSERT_FALSE(started.err) << started.err.Text();
  int port = started.value->Port();

  RawClient silent(port);
  RawClient dribbling(port);
  // There is no blank line after the headers, so the request stays incomplete and the server has
  // to keep waiting for the rest.
  ASSERT_TRUE(dribbling.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::atomic<bool> ended{false};
  std::thread dribbler([&] {
    // Header lines a byte at a time, until the server ends the connection
    // (or long after the stop should have).
    const std::string line = "X-Slow: y\r\n";
    const auto give_up = service::SteadyClock::now() + 120s;
    for (size_t i = 0; service::SteadyClock::now() < give_up; ++i) {
      // The index wraps after the 11 characters of the line, so whole header lines follow each
      // other and no blank line ever completes the request. The 10 ms wait for an end also sets
      // the pace between bytes.
      if (!dribbling.Send(line.substr(i % line.size(), 1)) || dribbling.EndedByServer(10ms)) {
        ended = true;
        return;
      }
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get(port, "/metrics").status, 200);
    EXPECT_EQ(Get(port, "/healthz").status, 200);
  }
  // Still connected after three rounds of answers, so the end seen below comes from the stop.
  EXPECT_FALSE(ended) << "the time limit was set beyond the test";

  started.value->Stop();
  dribbler.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(silent.EndedByServer(30s));
}

// A request has a time limit as a whole and a size limit: a client that
// sends a byte now and then, or headers without end, is cut off, and the
// listener serves others afterwards.
TEST(Listener, EndlessRequestsAreCutOff) {
  // The first case can only hit the time limit: at one byte per 10 ms, about 30 bytes are sent in
  // 300 ms. The second has an hour, so only the size limit can end it.
  const struct {
    const char* name;
    std::chrono::milliseconds requestTime;
    size_t chunk;                      // bytes of header lines sent at once
    std::chrono::milliseconds pause;  // between chunks
  } cases[] = {
      {"a byte every few milliseconds", 300ms, 1, 10ms},
      {"megabytes of headers", 1h, 64 * 1024, 0ms},
  };
  for (const auto& c : cases) {
    Health health;
    Metrics metrics({});
    ListenerOptions lo;
    lo.RequestTime = c.requestTime;
    auto started = Listener::Start("127.0.0.1:0", metrics, health, lo);
    ASSERT_FALSE(started.err) << started.err.Text();
    int port = started.value->Port();

    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    std::string line = "X-Pad: 0123456789abcdefghijklmnopqrstuvwxyz\r\n";
    std::string chunk;
    while (chunk.size() < c.chunk) chunk += line;
    // Cuts the last line to the exact size. 65536 bytes hold 1456 lines of 45 bytes and 16 bytes
    // of another, which runs on into the next chunk, so no blank line appears. For a size of 1 the
    // chunk is just "X".
    chunk.resize(c.chunk);
    // Without the limits the server reads on as long as the client sends:
    // the bounds below are far beyond both limits.
    const auto give_up = service::SteadyClock::now() + 60s;
    size_t sent = 0;
    bool ended = false;
    while (!ended && service::SteadyClock::now() < give_up && sent < (256u << 20)) {
      if (!client.Send(chunk)) {
        ended = true;  // reset by the server
        break;
      }
      sent += chunk.size();
      ended = client.EndedByServer(c.pause);
    }
    EXPECT_TRUE(ended) << c.name << ": still reading after " << sent << " bytes";
    // A reset can discard an answer before the client reads it, so having none is accepted. If one
    // arrived, it has to be a 400.
    if (!client.Answer().empty()) {
      EXPECT_EQ(client.Answer().rfind("HTTP/1.1 400", 0), 0u) << c.name << ": " << client.Answer();
    }
    EXPECT_EQ(Get(port, "/healthz").status, 200) << c.name;
  }
}

TEST(Listener, StopRightAfterStartAndBindErrors) {
  Health health;
  Metrics metrics({});
  // Stops at once, to catch a stop that arrives before serving has properly begun. Repeated
  // because such timing differs from run to run.
  for (int i = 0; i < 20; ++i) {
    auto l = Listener::Start("127.0.0.1:0", metrics, health);
    ASSERT_FALSE(l.err) << l.err.Text();
    l.value->Stop();
  }
  auto first = Listener::Start("127.0.0.1:0", metrics, health);
  ASSERT_FALSE(first.err);
  std::string taken = "127.0.0.1:" + std::to_string(first.value->Port());
  // The first listener is still held here, so its port is taken. A failed start returns a null
  // value along with the error.
  auto second = Listener::Start(taken, metrics, health);
  EXPECT_EQ(second.value, nullptr);
  EXPECT_EQ(second.err.Text(), "metrics listener: cannot listen on " + taken);
  auto bad = Listener::Start("nowhere", metrics, health);
  EXPECT_EQ(bad.err.Text(), "metrics listener: invalid address \"nowhere\"");
}

}  // namespace
