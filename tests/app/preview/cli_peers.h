// What the render and doctor tests share: running the built dingtalk program
// with its standard output and standard error apart, and the peers of an
// installation on loopback (redis-server, FerretDB, the platform and DingTalk
// stand-ins), each stopped by its PID.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ferretdb_server.h"
#include "support/files.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace clitest {

using namespace std::chrono_literals;

struct CliRun {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

using testsupport::ReadFile;
using testsupport::WriteFile;

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    auto d = testsupport::MakeTempDir("dingtalk-cli-");
    EXPECT_FALSE(d.err) << d.err.Text();
    path_ = d.value;
  }
  ~TempDir() { testsupport::RemoveAll(path_); }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    WriteFile(p, text);
    return p;
  }

 private:
  std::string path_;
};

// Runs the dingtalk program with `args`; standard input from `stdin_file`.
inline CliRun RunDingtalk(const TempDir& dir, const std::vector<std::string>& args,
                          const std::string& stdin_file = "/dev/null") {
  const std::string err_file = dir.Path() + "/stderr.txt";
  std::vector<std::string> argv{"/bin/sh", "-c", "e=$1; i=$2; shift 2; exec \"$@\" 2>\"$e\" <\"$i\"", "sh",
                                err_file, stdin_file, DINGTALK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunCommand(argv, 180s);
  EXPECT_FALSE(r.err) << r.err.Text();
  return {r.value.exit_code, r.value.output, ReadFile(err_file)};
}

// The platform and DingTalk stand-ins (tools/http_standins) as a child process.
class HttpStandins {
 public:
  static std::unique_ptr<HttpStandins> Start(const TempDir& dir, const std::string& users_json) {
    auto s = std::unique_ptr<HttpStandins>(new HttpStandins());
    std::string users = dir.File("standin-users.json", users_json);
    std::string port_file = dir.Path() + "/standin.ports";
    testsupport::ProcessOptions po;
    po.output_file = dir.Path() + "/standin.log";
    auto p = testsupport::Process::Start(
        {HTTP_STANDINS_BIN, "--platform-port", "0", "--dingtalk-port", "0", "--users", users, "--port-file", port_file},
        po);
    EXPECT_FALSE(p.err) << p.err.Text();
    if (p.err) return nullptr;
    s->process_ = std::move(p.value);
    // The port file appears (renamed into place) once both servers listen.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      std::istringstream in(ReadFile(port_file));
      if (in >> s->platform_port_ >> s->dingtalk_port_) break;
      if (!s->process_->Running()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(s->platform_port_, 0) << ReadFile(po.output_file);
    if (s->platform_port_ <= 0) return nullptr;
    return s;
  }
  int PlatformPort() const { return platform_port_; }
  int DingtalkPort() const { return dingtalk_port_; }
  void Stop() { process_->Stop(); }
  std::string Log(const TempDir& dir) const { return ReadFile(dir.Path() + "/standin.log"); }

 private:
  HttpStandins() = default;
  std::unique_ptr<testsupport::Process> process_;
  int platform_port_ = 0, dingtalk_port_ = 0;
};

// The parts of a configuration file the tests change.
struct ConfigParts {
  std::string gateway = "127.0.0.1:1";
  std::vector<std::string> redis;  // addresses
  std::string redis_type;          // "" or "cluster"
  std::string mongo;               // URI
  std::string platform;            // host:port
  std::string dingtalk;            // base URL
  std::string flow_type = "dingtalk";
};

inline std::string ConfigYAML(const ConfigParts& c) {
  std::string addrs;
  for (const auto& a : c.redis) addrs += (addrs.empty() ? "" : ", ") + a;
  std::string y;
  y += "FlowTypeName: " + c.flow_type + "\n";
  y += "Log:\n  Level: 3\n  Output: stderr\n";
  y += "Mongo:\n  Addr: " + c.mongo + "\n";
  y += "Redis:\n  Type: \"" + c.redis_type + "\"\n  Addrs: [" + addrs + "]\n";
  y += "API:\n  Schema: http\n  Host: " + c.platform + "\n  Timeout: 10\n";
  y += "Zeebe:\n  GatewayAddress: " + c.gateway + "\n  UsePlaintextConnection: true\n";
  y += "DingTalk:\n  BaseURL: " + c.dingtalk + "\n";
  return y;
}

// The platform's service token for the project and its DingTalk application.
inline void SeedProject(const testsupport::RedisServer& redis, const std::string& project,
                        const std::string& app_json) {
  auto r = redis.Cli({"HSET", "authToken", project,
                      R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"secret-service-token"})"});
  ASSERT_FALSE(r.err) << r.err.Text();
  r = redis.Cli({"HSET", project + "/setting", "s1", R"({"id":"s1","name":"setting","dingtalk":)" + app_json + "}"});
  ASSERT_FALSE(r.err) << r.err.Text();
}

}  // namespace clitest
