// Whole jobs through the running dingtalk program: the gateway stand-in hands
// out jobs over gRPC, the service resolves templates, reads the project
// settings (Redis, else FerretDB), asks the platform stand-in for the users'
// DingTalk ids, sends through the DingTalk stand-in and completes or fails
// the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "loopback_server.h"
#include "service/json/json.h"
#include "service/mongodb/client.h"
#include "service/mongodb/mongodb.h"
#include "standin.h"
#include "support/ferretdb_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/json_text.h"

namespace {

namespace json = service::json;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::RecordedRequest;

const char* kSendPath = "/topapi/message/corpconversation/asyncsend_v2";
const char* kJobType = "dingtalk-e2e";

using testsupport::ReadFile;

constexpr auto Parse = testsupport::ParseJson;

std::string ToText(const json::Value& v) { return json::Marshal(v).value; }

// Decodes a raw query string into names and values. The parser's result may hold a name several
// times, while the map built from it keeps one value per name, which is enough for the queries
// checked here.
std::map<std::string, std::string> Params(const std::string& raw) {
  httplib::Params p;
  httplib::detail::parse_query_text(raw, p);
  return {p.begin(), p.end()};
}

// Servers shared by every test of the program: one redis-server, one FerretDB.
class Stores : public ::testing::Environment {
 public:
  // Creates the environment on the first call and hands the same one out afterwards. GoogleTest
  // takes ownership of a registered environment and deletes it, so nothing here may delete it.
  static Stores& Get() {
    static Stores* s = [] {
      auto* env = new Stores();
      ::testing::AddGlobalTestEnvironment(env);
      return env;
    }();
    return *s;
  }
  // Starts the stores in the order they depend on each other: the MongoDB client needs the address
  // of the running FerretDB. A failure is kept as text in error instead of being asserted, and
  // each test then skips with that text. After an early return the later members stay null, which
  // is why TearDown checks them one by one.
  void SetUp() override {
    if (testsupport::FerretDBServer::Binary().empty()) {
      error = testsupport::FerretDBServer::MissingMessage();
      return;
    }
    auto r = testsupport::RedisServer::Start();
    if (r.err) {
      error = r.err.Text();
      return;
    }
    redis = std::move(r.value);
    auto f = testsupport::FerretDBServer::Start();
    if (f.err) {
      error = f.err.Text();
      return;
    }
    ferret = std::move(f.value);
    service::config::Mongo mc;
    mc.Addr = ferret->URI();
    auto m = service::mongodb::NewMongoDB(mc);
    if (m.err) {
      error = m.err.Text();
      // mongoCleanup is not set on this path, so TearDown could not run the cleanup later; it has
      // to happen here.
      if (m.cleanup) m.cleanup();
      return;
    }
    mongo = m.client;
    mongoCleanup = m.cleanup;
  }
  void TearDown() override {
    // Gives up this object's share of the client first, then runs the client's cleanup, and stops
    // the servers last, so that the client is closed while its server is still running.
    mongo.reset();
    if (mongoCleanup) mongoCleanup();
    if (ferret) ferret->Stop();
    if (redis) redis->Stop();
  }
  std::string error;
  std::unique_ptr<testsupport::RedisServer> redis;
  std::unique_ptr<testsupport::FerretDBServer> ferret;
  std::shared_ptr<service::mongodb::Client> mongo;
  std::function<void()> mongoCleanup;
};
// Initialising this constant calls Get() before main runs. The environment must be registered
// before the tests are started, or its SetUp would not be called for them.
const bool kStoresRegistered = (Stores::Get(), true);

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& st = Stores::Get();
    if (!st.error.empty()) GTEST_SKIP() << st.error;
    // The counter is shared by all tests of the fixture and only grows, so a repeated test gets a
    // new name, for example e2e_FiveJobsFourAtATime_1 and later e2e_FiveJobsFourAtATime_6.
    static int runs = 0;  // a fresh project per run (tests may be repeated against the same stores)
    project_ = std::string("e2e_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
               std::to_string(++runs);

    // Each test's gateway stand-in numbers its jobs from the same key, and
    // the delivery records are kept per job key: an earlier test's record
    // would make this test's job count as sent already.
    ASSERT_FALSE(st.redis->Cli({"FLUSHDB"}).err);
    // The platform's service token (Redis) and the project's DingTalk
    // settings (MongoDB only: the settings cache fills Redis from it).
    ASSERT_FALSE(st.redis->Cli({"HSET", "authToken", project_,
                                R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"svc-token"})"})
                     .err);
    auto coll = service::mongodb::GetCollection(st.mongo, project_, "setting");
    auto saved = service::mongodb::SaveOne(
        service::Context::Background().WithTimeout(10s), coll,
        json::Value(json::Object{{"_id", "s1"},
                                 {"name", "setting"},
                                 {"dingtalk", json::Object{{"agentid", "4711"}, {"appKey", "appk"}, {"appSecret", "apps"}}}}));
    ASSERT_FALSE(saved.err) << saved.err.Text();

    platform_ = std::make_unique<LoopbackServer>([this](const RecordedRequest& r, httplib::Response& res) {
      OnPlatform(r, res);
    });
    dingtalk_ = std::make_unique<LoopbackServer>([this](const RecordedRequest& r, httplib::Response& res) {
      OnDingTalk(r, res);
    });
    standin::Options go;
    go.maxLongPoll = 200ms;
    auto gw = standin::Gateway::Start(go);
    ASSERT_FALSE(gw.err) << gw.err.Text();
    gateway_ = std::move(gw.value);
    auto dir = testsupport::MakeTempDir("e2e-dingtalk-");
    ASSERT_FALSE(dir.err);
    dir_ = dir.value;
  }

  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      release_ = true;
    }
    cv_.notify_all();
    if (service_) service_->Stop();
    if (HasFailure() && !dir_.empty()) std::cerr << "service output:\n" << ReadFile(dir_ + "/out.log");
    dingtalk_.reset();
    platform_.reset();
    if (gateway_) gateway_->Shutdown();
    if (!dir_.empty()) testsupport::RemoveAll(dir_);
  }

  // The platform stand-in: the user service answers the users whose "_id"
  // is in the filter's "$in" list, or every user for any other filter.
  void OnPlatform(const RecordedRequest& r, httplib::Response& res) {
    if (r.path != "/core/user") {
      res.status = 404;
      res.set_content(R"({"message":"not found"})", "application/json");
      return;
    }
    // Looks for filter, then _id, then $in. If one of them is absent, the list pointer stays null
    // and the loop below picks every user.
    auto q = Parse(Params(r.query)["query"]);
    const json::Value* in = nullptr;
    if (auto* f = q.Find("filter"))
      if (auto* id = f->Find("_id")) in = id->Find("$in");
    json::Array out;
    for (const auto& [id, dd] : users_) {
      // Without a list the user is picked from the start; with one, only a matching string picks
      // it. For ["u1","u2"] the answer holds u1 and u2 but not u3, and an empty list yields an
      // empty array.
      bool pick = !in;
      if (in && in->IsArray())
        for (const auto& x : in->AsArray()) pick = pick || (x.IsString() && x.AsString() == id);
      if (pick) out.push_back(json::Object{{"id", id}, {"dduserid", dd}});
    }
    res.set_content(ToText(json::Value(out)), "application/json");
  }

  // Answers the token request at once and counts only the other requests as sends. A test can hold
  // sends with holdSends_, watch sending_ through the condition variable, and let them go one at a
  // time or all together.
  void OnDingTalk(const RecordedRequest& r, httplib::Response& res) {
    if (r.path == "/gettoken") {
      res.set_content(R"({"errcode":0,"errmsg":"ok","access_token":"dt-token","expires_in":7200})", "application/json");
      return;
    }
    std::unique_lock lk(mu_);
    ++sending_;
    maxSending_ = std::max(maxSending_, sending_);
    cv_.notify_all();
    // The wait gives up the mutex, so several sends can be held here at once. release_ lets all of
    // them pass, while releasedOne_ is a count of single passes. The limit of 20 seconds keeps a
    // handler from blocking for good when a test stops early.
    if (holdSends_) cv_.wait_for(lk, 20s, [&] { return release_ || releasedOne_ > 0; });
    // Uses up the pass while the mutex is held, so that one pass frees one send: the next thread
    // to wake finds zero and goes on waiting.
    if (releasedOne_ > 0) --releasedOne_;
    --sending_;
    res.set_content(sendReply_, "application/json");
  }

  std::vector<RecordedRequest> Sends() const {
    std::vector<RecordedRequest> out;
    for (auto& r : dingtalk_->Requests())
      if (r.path == kSendPath) out.push_back(r);
    return out;
  }

  std::string WriteConfig(const std::string& gatewayAddr) {
    json::Object cfg = ConfigObject(gatewayAddr);
    std::string path = dir_ + "/config.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a service is started with it.
    std::ofstream(path) << ToText(json::Value(cfg));
    return path;
  }

  json::Object ConfigObject(const std::string& gatewayAddr) {
    json::Object cfg{
        {"RunMode", "debug"},
        {"FlowTypeName", kJobType},
        {"Log", json::Object{{"Level", 5}, {"Output", "stderr"}, {"Format", "text"}}},
        {"Mongo", json::Object{{"Addr", Stores::Get().ferret->URI()}, {"DBName", "e2e"}}},
        {"Redis", json::Object{{"Addrs", json::Array{Stores::Get().redis->Addr()}}}},
        {"API", json::Object{{"Schema", "http"}, {"Host", platform_->Addr()}, {"Timeout", 5}}},
        {"Zeebe", json::Object{{"GatewayAddress", gatewayAddr}, {"UsePlaintextConnection", true}}},
        {"DingTalk", json::Object{{"BaseURL", "http://" + dingtalk_->Addr()}}},
    };
    if (!metricsAddr_.empty()) cfg.Set("Metrics", json::Value(json::Object{{"Addr", metricsAddr_}}));
    return cfg;
  }

  // Starts the program with a freshly written configuration; an empty address means this test's
  // own gateway. env_ and metricsAddr_ are read here, so a test that needs them must set them
  // before the call.
  void StartService(const std::string& gatewayAddr = "") {
    auto conf = WriteConfig(gatewayAddr.empty() ? gateway_->Address() : gatewayAddr);
    testsupport::ProcessOptions po;
    po.output_file = dir_ + "/out.log";
    po.env = env_;
    auto p = testsupport::Process::Start({DINGTALK_BINARY, "--conf", conf}, po);
    ASSERT_FALSE(p.err) << p.err.Text();
    service_ = std::move(p.value);
  }

  std::string Output() { return ReadFile(dir_ + "/out.log"); }

  // Builds a job as the engine would hand it out. The config header is JSON text inside a JSON
  // object, so the configuration is serialised twice.
  standin::Job MakeJob(const json::Object& config, int retries = 3, const std::string& extraVars = "") {
    standin::Job j;
    j.type = kJobType;
    j.bpmnProcessId = "Process_notify";
    j.elementId = "Task_notify";
    j.retries = retries;
    j.customHeaders = ToText(json::Value(json::Object{{"config", ToText(json::Value(config))}}));
    // The variables are put together as text, so the integer 9007199254740993, which is 2^53 + 1
    // and has no exact double, goes out digit for digit. extraVars is appended before the closing
    // brace and must start with its own comma.
    j.variables = R"({"#project":")" + project_ + R"(","who":"值班员","big":9007199254740993)" + extraVars + "}";
    return j;
  }

  // Stops the service with SIGTERM and returns its exit code.
  int StopService() {
    // Stop yields a wait status, not an exit code: an ordinary exit is unpacked below, and an end
    // by a signal becomes -1. Resetting the pointer keeps TearDown from stopping the process a
    // second time.
    int status = service_->Stop(15s);
    service_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string project_;
  std::string dir_;
  std::string metricsAddr_;       // the service's operations listener; empty: none
  std::vector<std::string> env_;  // extra environment of the service
  // The user u3 exists on the platform but has an empty DingTalk id.
  std::vector<std::pair<std::string, std::string>> users_ = {{"u1", "dd1"}, {"u2", "dd2"}, {"u3", ""}};
  std::unique_ptr<LoopbackServer> platform_;
  std::unique_ptr<LoopbackServer> dingtalk_;
  std::unique_ptr<standin::Gateway> gateway_;
  std::unique_ptr<testsupport::Process> service_;

  std::mutex mu_;  // guards the DingTalk stand-in's state below
  std::condition_variable cv_;
  std::string sendReply_ = R"({"errcode":0,"errmsg":"ok","task_id":1,"request_id":"r1"})";
  bool holdSends_ = false;
  bool release_ = false;
  int releasedOne_ = 0;
  int sending_ = 0;
  int maxSending_ = 0;
};

// Follows one job from end to end and checks each neighbour in turn: the engine's completion, the
// message sent, the query to the user service and the program's own output.
TEST_F(E2ETest, UsersModeSendsAndCompletes) {
  StartService();
  auto key = gateway_->AddJob(MakeJob(json::Object{{"title", "告警 ${who}"},
                                                    {"content", "a\\nb"},
                                                    {"users", json::Array{json::Object{{"id", "u1"}, {"name", "甲"}},
                                                                          json::Object{{"id", "u2"}, {"name", "乙"}}}}}));
  ASSERT_TRUE(gateway_->WaitForCompletions(1, 20s)) << Output();
  auto done = gateway_->Completions()[0];
  EXPECT_EQ(done.jobKey, key);
  EXPECT_TRUE(done.found);
  // Completed with the variables as they arrived; the integer above 2^53 exact.
  EXPECT_EQ(Parse(done.variables), Parse(MakeJob({}).variables));
  // Compares the text as well, since two parsed values would still be equal if both had been
  // rounded alike.
  EXPECT_NE(done.variables.find("9007199254740993"), std::string::npos);

  auto sends = Sends();
  // Two users make one message: their ids travel together in a single list.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(Params(sends[0].query)["access_token"], "dt-token");
  auto body = Parse(sends[0].body);
  // Comparing the serialised value, quotes included, also fixes its type: the list and the agent
  // id must be JSON strings.
  EXPECT_EQ(ToText(*body.Find("userid_list")), R"("dd1,dd2")") << sends[0].body;
  EXPECT_EQ(ToText(*body.Find("agent_id")), R"("4711")") << sends[0].body;
  auto* md = body.Find("msg") ? body.Find("msg")->Find("markdown") : nullptr;
  ASSERT_NE(md, nullptr) << sends[0].body;
  EXPECT_EQ(md->Find("title")->AsString(), "告警 值班员");
  EXPECT_EQ(md->Find("text")->AsString(), "a<br>b");

  auto users = platform_->Requests();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Header("x-request-project"), project_);
  EXPECT_EQ(users[0].Header("Authorization"), "Bearer svc-token");
  EXPECT_EQ(Parse(Params(users[0].query)["query"]),
            Parse(R"({"filter":{"_id":{"$in":["u1","u2"]}},"project":{"id":1,"dduserid":1}})"));
  // The service is stopped before its output is read, because the line about its exit is written
  // only on the way out.
  EXPECT_EQ(StopService(), 0);
  auto out = Output();
  EXPECT_NE(out.find("执行任务 [Process_notify] 成功"), std::string::npos) << out;
  EXPECT_NE(out.find("服务退出"), std::string::npos) << out;
}

TEST_F(E2ETest, FilterModeQueriesTheUserService) {
  StartService();
  gateway_->AddJob(MakeJob(json::Object{{"title", "t"},
                                        {"content", "c"},
                                        {"selectType", "范围筛选"},
                                        {"query", json::Object{{"filter", json::Object{{"dept", "d1"}}}}}}));
  ASSERT_TRUE(gateway_->WaitForCompletions(1, 20s)) << Output();
  auto users = platform_->Requests();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(Parse(Params(users[0].query)["query"]),
            Parse(R"({"filter":{"dept":"d1"},"project":{"id":1,"dduserid":1}})"));
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(sends[0].body.find("\"dd1,dd2"), std::string::npos) << sends[0].body;
}

// The title names a variable the job lacks, so the job fails before a message goes out. The
// retries reported back are one less than the three it came with.
TEST_F(E2ETest, TemplateFailureFailsTheJob) {
  StartService();
  auto key = gateway_->AddJob(MakeJob(json::Object{{"title", "${missing}"}, {"users", json::Array{}}}, 3));
  ASSERT_TRUE(gateway_->WaitForFailures(1, 20s)) << Output();
  auto f = gateway_->Failures()[0];
  EXPECT_EQ(f.jobKey, key);
  EXPECT_EQ(f.retries, 2);
  EXPECT_EQ(f.errorMessage, "变量替换错误: 替换变量数据错误: 变量值不存在");
  EXPECT_TRUE(gateway_->Completions().empty());
  EXPECT_TRUE(Sends().empty());
}

TEST_F(E2ETest, DingTalkErrorFailsTheJobWithOneRetryLess) {
  {
    // Under the lock: the stand-in's thread reads it, ordered after this
    // only through the service process, which ThreadSanitizer cannot see.
    std::lock_guard lk(mu_);
    // The %d in the reply must come back unchanged in the job's error message; it would be altered
    // if the platform's text were used as a format string.
    sendReply_ = R"({"errcode":88,"errmsg":"bad %d agent"})";
  }
  StartService();
  auto k1 = gateway_->AddJob(MakeJob(json::Object{{"title", "t"}, {"users", json::Array{json::Object{{"id", "u1"}}}}}, 3));
  auto k2 = gateway_->AddJob(MakeJob(json::Object{{"title", "t"}, {"users", json::Array{json::Object{{"id", "u2"}}}}}, 1));
  ASSERT_TRUE(gateway_->WaitForFailures(2, 20s)) << Output();
  // The two jobs may fail in either order, so the records are looked up by job key. Retries fall
  // from 3 to 2 and from 1 to 0.
  std::map<int64_t, standin::FailRecord> byKey;
  for (auto& f : gateway_->Failures()) byKey[f.jobKey] = f;
  EXPECT_EQ(byKey[k1].retries, 2);
  EXPECT_EQ(byKey[k2].retries, 0);
  for (auto k : {k1, k2}) {
    EXPECT_TRUE(byKey[k].errorMessage.starts_with("处理结果错误: 以钉钉通知的方式发送报警信息给多个用户失败:"))
        << byKey[k].errorMessage;
    EXPECT_NE(byKey[k].errorMessage.find("bad %d agent"), std::string::npos) << byKey[k].errorMessage;
  }
}

TEST_F(E2ETest, FiveJobsFourAtATime) {
  {
    std::lock_guard lk(mu_);
    // Holding the sends keeps the handlers busy, which turns the number of jobs worked on at once
    // into a number that can be read from sending_.
    holdSends_ = true;
  }
  StartService();
  for (int i = 0; i < 5; ++i)
    gateway_->AddJob(MakeJob(json::Object{{"title", "t"}, {"users", json::Array{json::Object{{"id", "u1"}}}}}));
  {
    std::unique_lock lk(mu_);
    // The wait ends only when four sends are held at the same moment. They can be counted together
    // because none of them is answered yet.
    ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return sending_ == 4; })) << Output();
  }
  // The fifth job waits for a free handler thread; the four in flight are held.
  ASSERT_TRUE(gateway_->WaitUntil([&] { return gateway_->Activations().size() >= 2; }, 10s));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(sending_, 4);
    // Grants a single pass: one send is answered, its handler becomes free, and the fifth job can
    // send.
    releasedOne_ = 1;
  }
  cv_.notify_all();
  {
    std::unique_lock lk(mu_);
    // The fifth request counts as soon as it arrives, although it is held like the others. Its
    // handler notifies the condition variable, which makes this wait look again.
    ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return Sends().size() == 5; }));
    release_ = true;
  }
  cv_.notify_all();
  ASSERT_TRUE(gateway_->WaitForCompletions(5, 20s)) << Output();
  std::lock_guard lk(mu_);
  // A finished send is taken off the count before its answer leaves, so the fifth one raises it
  // from three back to four. A peak of five would mean a fifth handler.
  EXPECT_EQ(maxSending_, 4);
}

// What a platform team sees: the supervisor hears READY=1 after the first
// poll and STOPPING=1 at the stop signal; the metrics count the job; the
// health endpoints answer.
TEST_F(E2ETest, OperationsEndpointsAndSupervisorNotifications) {
  // The supervisor's notification socket.
  const std::string sock_path = dir_ + "/notify.sock";
  // The socket is bound before the service starts, so that there is a receiver for its first
  // notification.
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Collects datagrams, one per line, until the wanted text appears or the time is up. It returns
  // what it has in both cases, so callers search the result again. Messages read by one call are
  // not seen by the next.
  auto receive = [&](const std::string& want, std::chrono::seconds limit) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{sock, POLLIN, 0};
      // The short poll of 200 milliseconds brings the loop back to its time check even when
      // nothing arrives.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n > 0) all.append(buf, static_cast<size_t>(n)).append("\n");
      if (all.find(want) != std::string::npos) return all;
    }
    return all;
  };
  env_ = {"NOTIFY_SOCKET=" + sock_path};
  metricsAddr_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());

  StartService();
  EXPECT_NE(receive("READY=1", 30s).find("READY=1"), std::string::npos) << Output();
  gateway_->AddJob(MakeJob(json::Object{{"title", "t"}, {"users", json::Array{json::Object{{"id", "u1"}}}}}));
  for (int i = 0; i < 300 && gateway_->Completions().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(gateway_->Completions().size(), 1u) << Output();

  httplib::Client http("http://" + metricsAddr_);
  http.set_read_timeout(10, 0);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics) << Output();
  EXPECT_EQ(metrics->status, 200);
  // The counter belongs to a process started for this test, so the single job makes it exactly 1.
  EXPECT_NE(metrics->body.find(R"(zeebe_client_worker_job_handled_total{action="completed"} 1)"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("zeebe_client_worker_job_activated_total"), std::string::npos);
  EXPECT_NE(metrics->body.find(R"(dingtalk_dingtalk_answers_total{errcode="0"} 1)"), std::string::npos)
      << metrics->body;
  auto ready = http.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  auto alive = http.Get("/healthz");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200) << alive->body;

  // The signal is sent directly and not through StopService, so the notification can be read while
  // the program shuts down. StopService then only has to collect the exit code.
  ASSERT_EQ(kill(service_->Pid(), SIGTERM), 0);
  EXPECT_NE(receive("STOPPING=1", 30s).find("STOPPING=1"), std::string::npos) << Output();
  EXPECT_EQ(StopService(), 0);
  close(sock);
}

TEST_F(E2ETest, StopSignalFinishesTheJobInFlight) {
  {
    std::lock_guard lk(mu_);
    holdSends_ = true;
  }
  StartService();
  gateway_->AddJob(MakeJob(json::Object{{"title", "t"}, {"users", json::Array{json::Object{{"id", "u1"}}}}}));
  {
    std::unique_lock lk(mu_);
    // The signal must not be sent before the message request is being held; otherwise there would
    // be no job in flight to finish.
    ASSERT_TRUE(cv_.wait_for(lk, 20s, [&] { return sending_ == 1; })) << Output();
  }
  ASSERT_EQ(kill(service_->Pid(), SIGTERM), 0);
  // The teardown waits for the handler: release the send a little later.
  std::this_thread::sleep_for(300ms);
  // With the send still held, the program may not have ended 300 milliseconds after the signal.
  EXPECT_TRUE(service_->Running()) << "the service ended with a job in flight";
  {
    std::lock_guard lk(mu_);
    release_ = true;
  }
  cv_.notify_all();
  auto status = service_->WaitFor(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // The process has been waited for already, so TearDown is left nothing to stop.
  service_.reset();
  ASSERT_EQ(gateway_->Completions().size(), 1u);
  auto out = Output();
  EXPECT_NE(out.find("接收到信号[terminated]"), std::string::npos) << out;
  // Compares positions in the output: the job's success must be logged before the exit. A missing
  // success line gives npos, the largest position, and fails the check.
  EXPECT_LT(out.find("执行任务 [Process_notify] 成功"), out.find("服务退出")) << out;
}

TEST_F(E2ETest, UnreachableGatewayDoesNotStopStartUp) {
  StartService("127.0.0.1:" + std::to_string(testsupport::FreePort()));
  // Polls fail and are reported while the service keeps running.
  for (int i = 0; i < 200 && Output().find("Failed to activate jobs") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  // The loop above ends at the message or after 200 rounds of 50 milliseconds, about ten seconds,
  // so the check below decides which of the two it was.
  auto out = Output();
  EXPECT_NE(out.find("Failed to activate jobs"), std::string::npos) << out;
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(StopService(), 0);
  EXPECT_NE(Output().find("服务退出"), std::string::npos);
}

// A store that cannot be reached stops start-up before the engine is
// contacted (and the service ends with a failure status).
TEST_F(E2ETest, UnreachableStoreFailsStartUp) {
  // Names a text to find in the written configuration, its replacement, and the message the
  // program must print for that store.
  struct Case {
    std::string from, to, message;
  };
  std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // The shortened server selection time matters: the MongoDB driver waits 30 seconds by default,
  // as long as the whole run is allowed to take.
  std::vector<Case> cases = {
      {Stores::Get().ferret->URI(), "mongodb://" + closed + "/?serverSelectionTimeoutMS=500", "Mongo客户端Ping错误"},
      {Stores::Get().redis->Addr(), closed, "Redis客户端Ping错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Writes the full configuration anew for each case, so only one store is out of reach at a
    // time.
    auto conf = WriteConfig(gateway_->Address());
    auto text = ReadFile(conf);
    // The address must occur in the file exactly as the server reports it: if find returned npos,
    // replace would throw.
    text.replace(text.find(c.from), c.from.size(), c.to);
    std::ofstream(conf) << text;
    auto run = testsupport::RunCommand({DINGTALK_BINARY, "--conf", conf}, 30s);
    ASSERT_FALSE(run.err);
    EXPECT_EQ(run.value.exit_code, 1) << run.value.output;  // a start-up failure is reported as one
    EXPECT_NE(run.value.output.find(c.message), std::string::npos) << run.value.output;
    EXPECT_EQ(run.value.output.find("服务退出"), std::string::npos) << run.value.output;
  }
  EXPECT_TRUE(gateway_->Activations().empty());
}

}  // namespace
