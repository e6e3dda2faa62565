// The client against the DingTalk stand-in of the demo, load and soak tools
// (tools/http_standins), each fault switched on at run time as those tools do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dingtalk/client.h"
#include "fixture.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

namespace errors = service::errors;
namespace json = service::json;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "standin_" + std::to_string(::getpid());
    std::remove((dir_ + ".ports").c_str());
    testsupport::ProcessOptions po;
    po.output_file = dir_ + ".log";
    auto p = testsupport::Process::Start({HTTP_STANDINS_BIN, "--port-file", dir_ + ".ports"}, po);
    ASSERT_FALSE(p.err) << p.err.Text();
    process_ = std::move(p.value);
    for (int i = 0; i < 3000 && !std::ifstream(dir_ + ".ports"); ++i) {
      ASSERT_TRUE(process_->Running());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(dir_ + ".ports");
    ASSERT_TRUE(in >> platformPort_ >> port_);
    ASSERT_TRUE(testsupport::WaitForPort(port_, std::chrono::seconds(30), process_.get()));
  }
  void TearDown() override {
    if (process_) process_->Stop();
    std::remove((dir_ + ".ports").c_str());
    std::remove((dir_ + ".log").c_str());
  }

  // Posts to the stand-in's control; its state afterwards.
  json::Value Control(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post(path.c_str(), body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? dttest::Parse(res->body) : json::Value();
  }
  int64_t Counter(const std::string& name) {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/standin/faults");
    if (!res) return -1;
    auto v = dttest::Parse(res->body);
    auto* x = v.Find(name);
    return x && x->IsInt() ? x->AsInt() : -1;
  }
  app::dingtalk::Options Opts() { return dttest::Opts("http://127.0.0.1:" + std::to_string(port_)); }

  service::errors::Result<app::dingtalk::SendReceipt> Send(app::dingtalk::Client& client, const std::string& ids) {
    return client.SendMarkdown(ctx_, "p", app_, json::Value("t"), json::Value("x"), ids);
  }

  std::string dir_;
  int platformPort_ = 0;
  int port_ = 0;  // DingTalk
  std::unique_ptr<testsupport::Process> process_;
  service::Context ctx_ = service::Context::Background().WithTimeout(std::chrono::seconds(30));
  app::dingtalk::AppCredentials app_{"4711", "k", "s"};
};

// A connection of its own to 127.0.0.1:port (closed with the object), for
// requests on it one after the other as a kept-alive client connection sends
// them; -1 when it cannot connect.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Only a bound on a failing run: a request the server leaves unserved
    // fails here instead of hanging the test.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // GET `path` on this connection (HTTP/1.1, kept alive); the answer's
  // status, or -1 when the connection was closed or broke before a whole
  // answer came.
  int Get(const std::string& path) {
    if (fd_ < 0) return -1;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
    std::string in;
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Read(in)) return -1;
    }
    std::string head = in.substr(0, end);
    size_t length = 0;
    for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
      if (strncasecmp(head.c_str() + p + 2, "Content-Length:", 15) == 0) length = std::stoul(head.substr(p + 17));
    }
    while (in.size() < end + 4 + length) {
      if (!Read(in)) return -1;
    }
    return std::stoi(head.substr(9, 3));
  }

 private:
  bool Read(std::string& in) {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
};

// Every service instance keeps a connection to each stand-in open per
// handler thread (its HTTP client reuses them). A server that left a further
// connection unserved until one of those idled out held a job for the 5 s of
// the keep-alive: each stand-in serves a new connection while more are open
// than three instances of four handler threads hold, every one of them still
// open and served afterwards (none was closed to make room).
TEST_F(StandinTest, ANewConnectionIsServedWhileManyAreKeptOpen) {
  constexpr int kHeld = 16;
  struct Server {
    const char* name;
    int port;
    const char* path;
  } servers[] = {{"platform", platformPort_, "/core/user"}, {"dingtalk", port_, "/standin/faults"}};
  for (const auto& s : servers) {
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < kHeld; ++i) {
      held.push_back(std::make_unique<Connection>(s.port));
      ASSERT_EQ(held.back()->Get(s.path), 200) << s.name << " connection " << i;
    }
    Connection fresh(s.port);
    EXPECT_EQ(fresh.Get(s.path), 200) << s.name;
    for (int i = 0; i < kHeld; ++i) EXPECT_EQ(held[i]->Get(s.path), 200) << s.name << " connection " << i;
  }
}

TEST_F(StandinTest, RevokedTokenIsReplacedAndTheMessageStillGoesOut) {
  app::dingtalk::Client client(Opts());
  auto first = Send(client, "a,b");
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value.sends, 1);
  Control("/standin/revoke", "");
  auto second = Send(client, "a,b");
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.value.sends, 2);
  EXPECT_NE(second.value.task_id, first.value.task_id);
  EXPECT_EQ(Counter("tokens"), 2);
  EXPECT_EQ(Counter("rejectedTokens"), 1);
  EXPECT_EQ(client.Tokens().Find("p")->token, "demo-access-token-2");

  // Revoked after every accepted send from now on: one replacement per send.
  Control("/standin/faults", R"({"revokeAfterSends":3})");
  ASSERT_FALSE(Send(client, "a").err);  // the third accepted send revokes token 2
  auto fourth = Send(client, "a");
  ASSERT_FALSE(fourth.err) << fourth.err.Text();
  EXPECT_EQ(fourth.value.sends, 2);
  EXPECT_EQ(Counter("tokens"), 3);
}

TEST_F(StandinTest, EachFaultLeadsToItsClass) {
  struct Case {
    const char* name;
    const char* faults;
    const char* ids;
    bool transient;
    const char* want;  // exact text; nullptr: any
  } cases[] = {
      {"busy", R"({"sendErrcode":-1})", "a", true, "系统繁忙"},
      {"rate-limited", R"({"sendErrcode":90018})", "a", true, nullptr},
      {"html", R"({"htmlSends":1})", "a", true, nullptr},
      {"dropped", R"({"dropSends":1})", "a", true, nullptr},
      {"refused", R"({"sendErrcode":60020})", "a", false, "refused by the stand-in"},
      {"too-many-recipients", R"({"maxRecipients":2})", "a,b,c", false, "不合法的参数"},
  };
  app::dingtalk::Client client(Opts());
  ASSERT_FALSE(Send(client, "warm").err);
  for (const auto& c : cases) {
    Control("/standin/faults", c.faults);
    const int64_t before = Counter("sends");
    auto r = Send(client, c.ids);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(errors::IsTransient(r.err), c.transient) << c.name << ": " << r.err.Text();
    if (c.want != nullptr) {
      EXPECT_EQ(r.err.Text(), c.want) << c.name;
    }
    EXPECT_EQ(Counter("sends"), before + 1) << c.name;
    Control("/standin/faults", R"({"sendErrcode":0,"maxRecipients":0})");
  }
  EXPECT_EQ(Counter("dropped"), 1);
  EXPECT_EQ(Counter("html"), 1);
  // Within the limit the same list goes out.
  Control("/standin/faults", R"({"maxRecipients":3})");
  EXPECT_FALSE(Send(client, "a,b,c").err);
}

TEST_F(StandinTest, DeliveryCheckLogsTheRecipientsTheStandinReportsFailed) {
  Control("/standin/faults", R"({"failedUsers":["off"],"invalidUsers":["ghost"]})");
  testsupport::ScopedLogCapture logs;
  auto opts = Opts();
  opts.delivery.enabled = true;
  opts.delivery.delay = std::chrono::milliseconds(0);
  app::dingtalk::Client client(opts);
  auto sent = Send(client, "ok,off,ghost");
  ASSERT_FALSE(sent.err) << sent.err.Text();
  for (int i = 0; i < 3000 && client.DeliveryChecksDone() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(client.DeliveryChecksDone(), 1u);
  EXPECT_EQ(Counter("results"), 1);
  EXPECT_NE(logs->Text().find("钉钉工作通知[task_id " + sent.value.task_id +
                             "]未送达: 无效的接收人[ghost], 被限制的接收人[], 发送失败的接收人[off]"),
            std::string::npos)
      << logs->Text();
}

}  // namespace
