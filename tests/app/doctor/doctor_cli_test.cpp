// `dingtalk doctor` run as the real program against real peers on loopback:
// the gateway stand-in (gRPC), redis-server (single and cluster), FerretDB,
// the platform and DingTalk stand-ins. All green first, then each peer
// stopped or misconfigured in turn: the failing line names the peer and the
// reason, and the exit status is 1. Secrets never appear in the output.
#include <gtest/gtest.h>

#include "cli_peers.h"
#include "standin.h"

namespace {

using namespace clitest;

const char* const kUsers = R"([{"id":"u1","dduserid":"d1"}])";
const char* const kApp = R"({"agentid":"4711","appKey":"key-1","appSecret":"very-secret-app-secret"})";

// The line of check `name`, or "" when there is none.
std::string LineOf(const std::string& out, const std::string& name) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    // "<status> <name padded to 17> <time>ms  <detail>"
    if (line.size() > 22) {
      std::string column = line.substr(5, 17);
      column.erase(column.find_last_not_of(' ') + 1);
      if (column == name) return line;
    }
    pos = end + 1;
  }
  return "";
}

void ExpectNoSecrets(const CliRun& r) {
  for (const char* secret : {"very-secret-app-secret", "secret-service-token", "demo-access-token", "redis-pass-9"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
  }
}

class DoctorCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::FerretDBServer::Binary().empty()) GTEST_SKIP() << testsupport::FerretDBServer::MissingMessage();
    testsupport::RedisServerOptions ro;
    ro.password = "redis-pass-9";
    auto redis = testsupport::RedisServer::Start(ro);
    ASSERT_FALSE(redis.err) << redis.err.Text();
    redis_ = std::move(redis.value);
    auto mongo = testsupport::FerretDBServer::Start();
    ASSERT_FALSE(mongo.err) << mongo.err.Text();
    mongo_ = std::move(mongo.value);
    standins_ = HttpStandins::Start(dir_, kUsers);
    ASSERT_TRUE(standins_);
    auto gw = standin::Gateway::Start();
    ASSERT_FALSE(gw.err) << gw.err.Text();
    gateway_ = std::move(gw.value);
    SeedProject(*redis_, "p1", kApp);

    parts_.gateway = gateway_->Address();
    parts_.redis = {redis_->Addr()};
    parts_.mongo = mongo_->URI();
    parts_.platform = "127.0.0.1:" + std::to_string(standins_->PlatformPort());
    parts_.dingtalk = "http://127.0.0.1:" + std::to_string(standins_->DingtalkPort());
  }

  // The configuration with the Redis password, as the service would be given it.
  std::string Config(const ConfigParts& parts) {
    std::string y = ConfigYAML(parts);
    y.replace(y.find("  Addrs:"), 0, "  Password: redis-pass-9\n");
    return dir_.File("dingtalk-" + std::to_string(++configs_) + ".yaml", y);
  }

  CliRun Doctor(const std::string& conf, const std::string& project = "p1") {
    std::vector<std::string> args{"doctor", "--conf", conf, "-t", "20"};
    if (!project.empty()) args.insert(args.end(), {"--project", project});
    CliRun r = RunDingtalk(dir_, args);
    ExpectNoSecrets(r);
    return r;
  }

  // Exactly one failing check, `name`, whose line holds `reason`.
  void ExpectOnlyFailure(const CliRun& r, const std::string& name, const std::string& reason) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string line = LineOf(r.out, name);
    EXPECT_EQ(line.rfind("FAIL", 0), 0u) << name << ":\n" << r.out;
    EXPECT_NE(line.find(reason), std::string::npos) << line;
    size_t fails = 0;
    for (size_t p = r.out.find("\nFAIL"); p != std::string::npos; p = r.out.find("\nFAIL", p + 1)) ++fails;
    if (r.out.rfind("FAIL", 0) == 0) ++fails;
    EXPECT_EQ(fails, 1u) << r.out;
  }

  TempDir dir_;
  int configs_ = 0;
  std::unique_ptr<testsupport::RedisServer> redis_;
  std::unique_ptr<testsupport::FerretDBServer> mongo_;
  std::unique_ptr<HttpStandins> standins_;
  std::unique_ptr<standin::Gateway> gateway_;
  ConfigParts parts_;
};

TEST_F(DoctorCli, AllGreenThenEachPeerMisconfigured) {
  auto r = Doctor(Config(parts_));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* name : {"configuration", "gateway", "redis", "mongodb", "platform token", "platform",
                           "dingtalk settings", "dingtalk token"}) {
    EXPECT_EQ(LineOf(r.out, name).rfind("ok", 0), 0u) << name << ":\n" << r.out;
  }
  EXPECT_NE(LineOf(r.out, "configuration").find("FlowTypeName=\"dingtalk\""), std::string::npos) << r.out;
  // The Redis password differs from the default, masked.
  EXPECT_NE(LineOf(r.out, "configuration").find("Redis.Password=\"******\""), std::string::npos) << r.out;
  EXPECT_EQ(LineOf(r.out, "configuration").find("not read"), std::string::npos) << r.out;
  EXPECT_NE(LineOf(r.out, "gateway").find("1 broker(s)"), std::string::npos) << r.out;
  EXPECT_NE(LineOf(r.out, "dingtalk settings").find("agentid 4711"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("all checks passed"), std::string::npos) << r.out;
  // A token was fetched; nothing was sent.
  std::string log = standins_->Log(dir_);
  EXPECT_NE(log.find("\"path\":\"/gettoken\""), std::string::npos) << log;
  EXPECT_EQ(log.find("asyncsend"), std::string::npos) << log;

  // Misconfigured, one at a time.
  struct Wrong {
    std::string check;
    std::string reason;
    std::function<void(ConfigParts&)> change;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  std::vector<Wrong> wrong{
      {"gateway", "Unavailable", [&](ConfigParts& p) { p.gateway = closed; }},
      {"platform", "user query", [&](ConfigParts& p) { p.platform = closed; }},
      {"dingtalk token", "http://" + closed + ": ", [&](ConfigParts& p) { p.dingtalk = "http://" + closed; }},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.check);
    ConfigParts p = parts_;
    w.change(p);
    ExpectOnlyFailure(Doctor(Config(p)), w.check, w.reason);
  }

  // The configuration itself: no gateway named.
  {
    ConfigParts p = parts_;
    p.gateway = "\"\"";
    auto c = Doctor(Config(p));
    ExpectOnlyFailure(c, "configuration", "not set: Zeebe.GatewayAddress");
    EXPECT_EQ(LineOf(c.out, "redis").rfind("skip", 0), 0u) << c.out;
  }
  // No token for the project in Redis.
  ASSERT_FALSE(redis_->Cli({"HDEL", "authToken", "p1"}).err);
  ExpectOnlyFailure(Doctor(Config(parts_)), "platform token", "has no field \"p1\"");
  SeedProject(*redis_, "p1", R"({"agentid":"4711","appKey":"key-1"})");
  ExpectOnlyFailure(Doctor(Config(parts_)), "dingtalk settings", "has no DingTalk appSecret");
  SeedProject(*redis_, "p1", kApp);

  // Peers stopped, one at a time.
  gateway_->Stop();
  ExpectOnlyFailure(Doctor(Config(parts_)), "gateway", gateway_->Address());
  ASSERT_FALSE(gateway_->Restart());
  standins_->Stop();
  {
    auto c = Doctor(Config(parts_));
    EXPECT_EQ(c.exit_code, 1);
    EXPECT_EQ(LineOf(c.out, "platform").rfind("FAIL", 0), 0u) << c.out;
    EXPECT_EQ(LineOf(c.out, "dingtalk token").rfind("FAIL", 0), 0u) << c.out;
  }
  mongo_->Stop();
  {
    auto c = Doctor(Config(parts_));
    EXPECT_EQ(LineOf(c.out, "mongodb").rfind("FAIL", 0), 0u) << c.out;
    EXPECT_NE(LineOf(c.out, "mongodb").find("Mongo"), std::string::npos) << c.out;
    EXPECT_EQ(LineOf(c.out, "dingtalk settings").rfind("skip", 0), 0u) << c.out;
  }
  redis_->Stop();
  {
    auto c = Doctor(Config(parts_));
    EXPECT_EQ(c.exit_code, 1);
    EXPECT_EQ(LineOf(c.out, "redis").rfind("FAIL", 0), 0u) << c.out;
    EXPECT_NE(LineOf(c.out, "redis").find("Redis客户端Ping错误"), std::string::npos) << c.out;
    EXPECT_EQ(LineOf(c.out, "platform token").rfind("skip", 0), 0u) << c.out;
  }
}

// A misspelt key sets nothing, so its setting keeps the default: the line
// names it, but the check passes (services may share one file).
TEST_F(DoctorCli, SettingsTheServiceDoesNotReadAreNamed) {
  std::string y = ConfigYAML(parts_);
  y.replace(y.find("  Addrs:"), 0, "  Password: redis-pass-9\n");
  y.replace(y.find("  UsePlaintextConnection"), 0, "  MaxJobsActiv: 8\n");
  y += "Billing:\n  Rate: 3\n";
  auto r = Doctor(dir_.File("misspelt.yaml", y));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string line = LineOf(r.out, "configuration");
  EXPECT_EQ(line.rfind("ok", 0), 0u) << r.out;
  EXPECT_NE(line.find("not read by this service: Zeebe.MaxJobsActiv, Billing"), std::string::npos) << line;
}

// A project id a job would refuse (it cannot name a database as it is): the
// mongodb check says so, instead of reading another database's collection
// ("a.b" would read database "a").
TEST_F(DoctorCli, AProjectIdThatCannotNameADatabase) {
  for (const char* project : {"a.b", "p 1"}) {
    SCOPED_TRACE(project);
    auto r = Doctor(Config(parts_), project);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string line = LineOf(r.out, "mongodb");
    EXPECT_EQ(line.rfind("FAIL", 0), 0u) << r.out;
    EXPECT_NE(line.find("项目ID不合法"), std::string::npos) << line;
    EXPECT_EQ(line.find("readable"), std::string::npos) << line;
  }
}

TEST(DoctorCluster, EverySlotServedThenAGap) {
  TempDir dir;
  auto cluster = testsupport::RedisClusterServer::Start();
  ASSERT_FALSE(cluster.err) << cluster.err.Text();
  ConfigParts p;
  p.redis = cluster.value->Addrs();
  p.redis_type = "cluster";
  p.mongo = "mongodb://127.0.0.1:1/";
  p.platform = "127.0.0.1:1";
  p.dingtalk = "http://127.0.0.1:1";
  std::string conf = dir.File("dingtalk.yaml", ConfigYAML(p));
  // Without a project only the configuration, gateway, Redis and MongoDB are checked.
  auto r = RunDingtalk(dir, {"doctor", "--conf", conf, "-t", "5"});
  EXPECT_EQ(LineOf(r.out, "redis").rfind("ok", 0), 0u) << r.out;
  EXPECT_NE(LineOf(r.out, "redis").find("all 16384 slots served"), std::string::npos) << r.out;
  EXPECT_EQ(LineOf(r.out, "platform token").rfind("skip", 0), 0u) << r.out;

  // A seed that is down while the cluster serves every slot: the service
  // starts from the other seeds, and the check asks them too.
  {
    ConfigParts down = p;
    down.redis.insert(down.redis.begin(), "127.0.0.1:" + std::to_string(testsupport::FreePort()));
    auto d = RunDingtalk(dir, {"doctor", "--conf", dir.File("down.yaml", ConfigYAML(down)), "-t", "5"});
    EXPECT_NE(LineOf(d.out, "redis").find("all 16384 slots served"), std::string::npos) << d.out;
  }

  // Slot 42 served by nobody, in every node's view.
  for (int n = 0; n < testsupport::RedisClusterServer::kNodes; ++n) {
    (void)cluster.value->Cli(n, {"CLUSTER", "DELSLOTS", "42"});
  }
  r = RunDingtalk(dir, {"doctor", "--conf", conf, "-t", "5"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(LineOf(r.out, "redis").find("slots not served: 42"), std::string::npos) << r.out;
}

TEST(DoctorUsage, HelpAndAMissingConfiguration) {
  TempDir dir;
  auto r = RunDingtalk(dir, {"doctor", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("dingtalk doctor --conf"), std::string::npos) << r.out;
  r = RunDingtalk(dir, {"doctor", "--conf", dir.Path() + "/missing.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LineOf(r.out, "configuration").rfind("FAIL", 0), 0u) << r.out;
  EXPECT_NE(LineOf(r.out, "configuration").find("Fatal error config file"), std::string::npos) << r.out;

  // A bare file name in the working directory is not searched (the service
  // reads only the directories its path names): the failure says how to name it.
  dir.File("here.yaml", "FlowTypeName: dingtalk\n");
  auto bare = testsupport::RunCommand(
      {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" doctor --conf here.yaml 2>/dev/null", "sh", dir.Path(), DINGTALK_BIN},
      180s);
  ASSERT_FALSE(bare.err) << bare.err.Text();
  EXPECT_EQ(bare.value.exit_code, 1);
  EXPECT_NE(LineOf(bare.value.output, "configuration").find("not searched: name it ./here.yaml"), std::string::npos)
      << bare.value.output;
}

// A gateway and a Redis server that accept connections and never answer:
// each check ends at the check's time limit (-t) with the context's error,
// not at the Redis client's own 10-second read time-out. (MongoDB's server
// selection is bounded by the limit instead, so that its failure still gives
// the driver's reason: doctor_mongo_uri_test.)
TEST(DoctorUsage, PeersThatNeverAnswerFailAtTheCheckTimeLimit) {
  TempDir dir;
  testsupport::SilentListener gateway, redis;
  ASSERT_NE(gateway.Port(), 0);
  ASSERT_NE(redis.Port(), 0);
  ConfigParts p;
  p.gateway = "127.0.0.1:" + std::to_string(gateway.Port());
  p.redis = {"127.0.0.1:" + std::to_string(redis.Port())};
  p.mongo = "mongodb://127.0.0.1:1/";
  p.platform = "127.0.0.1:1";
  p.dingtalk = "http://127.0.0.1:1";
  std::string conf = dir.File("dingtalk.yaml", ConfigYAML(p));
  auto r = RunDingtalk(dir, {"doctor", "--conf", conf, "-t", "1"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  for (const char* name : {"gateway", "redis"}) {
    std::string line = LineOf(r.out, name);
    EXPECT_EQ(line.rfind("FAIL", 0), 0u) << name << ":\n" << r.out;
    EXPECT_NE(line.find("context deadline exceeded"), std::string::npos) << line;
  }
  EXPECT_NE(LineOf(r.out, "redis").find("Redis客户端Ping错误: "), std::string::npos) << r.out;
}

// A MongoDB password holding a '@' not written as %40: the driver would take
// the password's rest for a host and print it in its error. The check names
// the mistake instead, and no part of the password appears.
TEST(DoctorUsage, AnUnescapedAtInTheMongoPasswordIsNamedNotPrinted) {
  TempDir dir;
  ConfigParts p;
  p.redis = {"127.0.0.1:1"};
  p.mongo = "\"mongodb://admin:pa@ss-part-8@127.0.0.1:1/?authSource=admin\"";
  p.platform = "127.0.0.1:1";
  p.dingtalk = "http://127.0.0.1:1";
  std::string conf = dir.File("dingtalk.yaml", ConfigYAML(p));
  auto r = RunDingtalk(dir, {"doctor", "--conf", conf, "-t", "5"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::string line = LineOf(r.out, "mongodb");
  EXPECT_EQ(line.rfind("FAIL", 0), 0u) << r.out;
  EXPECT_NE(line.find("Mongo.Addr: "), std::string::npos) << line;
  EXPECT_NE(line.find("%40"), std::string::npos) << line;
  EXPECT_EQ(r.out.find("ss-part-8"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("ss-part-8"), std::string::npos) << r.err;
}

// Trusted certificate authorities for the gateway's TLS that are no PEM
// certificates (a DER file, a key, anything else): the gateway check names
// the file, where gRPC alone would report an "empty address list".
TEST(DoctorUsage, TrustedAuthoritiesThatHoldNoCertificate) {
  TempDir dir;
  testsupport::SilentListener gateway;
  ASSERT_NE(gateway.Port(), 0);
  ConfigParts p;
  p.gateway = "127.0.0.1:" + std::to_string(gateway.Port());
  p.redis = {"127.0.0.1:1"};
  p.mongo = "mongodb://127.0.0.1:1/";
  p.platform = "127.0.0.1:1";
  p.dingtalk = "http://127.0.0.1:1";
  const std::vector<std::string> contents = {
      "not a certificate\n",
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n",
      std::string("\x30\x82\x01\x0a\x02\x82", 6),  // DER
  };
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(i);
    std::string ca = dir.File("ca-" + std::to_string(i) + ".pem", contents[i]);
    std::string y = ConfigYAML(p);
    y.replace(y.find("UsePlaintextConnection: true"), std::string("UsePlaintextConnection: true").size(),
              "CACertificatePath: " + ca);
    std::string conf = dir.File("dingtalk.yaml", y);
    auto r = RunDingtalk(dir, {"doctor", "--conf", conf, "-t", "1"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    std::string line = LineOf(r.out, "gateway");
    EXPECT_EQ(line.rfind("FAIL", 0), 0u) << r.out;
    EXPECT_NE(line.find(ca + " holds no PEM certificate"), std::string::npos) << line;
  }
}

}  // namespace
