#include "app/config/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <mongoc/mongoc.h>

#include "service/json/json.h"

namespace fs = std::filesystem;
namespace cfg = app::config;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const char* kJson = R"({
  "RunMode": "debug",
  "PrintConfig": false,
  "FlowTypeName": "dingtalk",
  "Log": {"Level": 4, "Format": "json", "Output": "file", "OutputFile": "/tmp/d.log", "RotationCount": 3,
          "HookLevels": ["error", "warning"]},
  "Mongo": {"Addr": "mongodb://127.0.0.1:27017", "PoolSize": 20, "HeartbeatInterval": 10},
  "Redis": {"Type": "cluster", "Addrs": ["127.0.0.1:7000", "127.0.0.1:7001"], "Password": "pw", "PoolSize": 8},
  "API": {"Schema": "http", "Host": "127.0.0.1:9000", "Timeout": 30},
  "Zeebe": {"GatewayAddress": "127.0.0.1:26500", "UsePlaintextConnection": true},
  "DingTalk": {"BaseURL": "http://127.0.0.1:8080"},
  "Script": {"TimeoutMs": 500}
})";

const char* kYaml = R"(
RunMode: debug
PrintConfig: false
FlowTypeName: dingtalk
Log:
  Level: 4
  Format: json
  Output: file
  OutputFile: /tmp/d.log
  RotationCount: 3
  HookLevels: [error, warning]
Mongo:
  Addr: mongodb://127.0.0.1:27017
  PoolSize: 20
  HeartbeatInterval: 10
Redis:
  Type: cluster
  Addrs:
    - 127.0.0.1:7000
    - 127.0.0.1:7001
  Password: pw
  PoolSize: 8
API:
  Schema: http
  Host: 127.0.0.1:9000
  Timeout: 30
Zeebe:
  GatewayAddress: 127.0.0.1:26500
  UsePlaintextConnection: true
DingTalk:
  BaseURL: http://127.0.0.1:8080
Script:
  TimeoutMs: 500
)";

const char* kToml = R"(
RunMode = "debug"
PrintConfig = false
FlowTypeName = "dingtalk"

[Log]
Level = 4
Format = "json"
Output = "file"
OutputFile = "/tmp/d.log"
RotationCount = 3
HookLevels = ["error", "warning"]

[Mongo]
Addr = "mongodb://127.0.0.1:27017"
PoolSize = 20
HeartbeatInterval = 10

[Redis]
Type = "cluster"
Addrs = ["127.0.0.1:7000", "127.0.0.1:7001"]
Password = "pw"
PoolSize = 8

[API]
Schema = "http"
Host = "127.0.0.1:9000"
Timeout = 30

[Zeebe]
GatewayAddress = "127.0.0.1:26500"
UsePlaintextConnection = true

[DingTalk]
BaseURL = "http://127.0.0.1:8080"

[Script]
TimeoutMs = 500
)";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A death test's child process runs the fixture again and ends without
    // TearDown: it works in its parent's folder, which the parent removes.
    const bool deathTestChild = !GTEST_FLAG_GET(internal_run_death_test).empty();
    dir_ = fs::temp_directory_path() / ("appcfg_" + std::to_string(deathTestChild ? ::getppid() : ::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (!deathTestChild) fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const auto& name : env_) ::unsetenv(name.c_str());
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  cfg::Config MustDecode(const std::vector<std::string>& paths) {
    cfg::Config c;
    auto err = cfg::Load(paths, c);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }
  std::string LoadError(const std::vector<std::string>& paths) {
    cfg::Config c;
    return cfg::Load(paths, c).Text();
  }

  fs::path dir_;
  std::vector<std::string> env_;
};

std::string Json(const cfg::Config& c) { return service::json::Marshal(c).value; }

TEST_F(ConfigTest, JsonYamlAndTomlFillTheSameRecord) {
  cfg::Config from_json = MustDecode({Write("a/flow.json", kJson)});
  EXPECT_EQ(from_json.RunMode, "debug");
  EXPECT_EQ(from_json.FlowTypeName, "dingtalk");
  EXPECT_EQ(from_json.Log.Level, 4);
  EXPECT_EQ(from_json.Log.RotationCount, 3u);
  EXPECT_EQ(from_json.Log.HookLevels, (std::vector<std::string>{"error", "warning"}));
  EXPECT_EQ(from_json.Mongo.PoolSize, 20u);
  EXPECT_EQ(from_json.Mongo.HeartbeatInterval, 10);
  EXPECT_EQ(from_json.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:7000", "127.0.0.1:7001"}));
  EXPECT_EQ(from_json.API.Timeout, 30);
  EXPECT_TRUE(from_json.Zeebe.UsePlaintextConnection);
  EXPECT_EQ(from_json.DingTalk.BaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(from_json.Script.TimeoutMs, 500);
  EXPECT_EQ(from_json.Script.MaxMemoryMB, 64);  // default kept

  for (auto [name, text] : {std::pair{"b/flow.yaml", kYaml}, {"c/flow.yml", kYaml}, {"d/flow.toml", kToml}}) {
    EXPECT_EQ(Json(MustDecode({Write(name, text)})), Json(from_json)) << name;
  }
  // A byte order mark, which some editors write first, is no part of the text.
  const std::string bom = "\xEF\xBB\xBF";
  for (auto [name, text] : {std::pair{"e/flow.json", kJson}, {"f/flow.yaml", kYaml}, {"g/flow.toml", kToml}}) {
    EXPECT_EQ(Json(MustDecode({Write(name, bom + text)})), Json(from_json)) << name;
  }
}

TEST_F(ConfigTest, UnsetFieldsKeepZeroValuesAndDefaults) {
  cfg::Config c = MustDecode({Write("flow.yaml", "FlowTypeName: x\nUnknownKey: 1\nZeebe:\n  Unknown: 2\n")});
  EXPECT_EQ(c.FlowTypeName, "x");
  EXPECT_EQ(c.Log.Level, 0);
  EXPECT_FALSE(c.Redis.Addrs.has_value());
  EXPECT_FALSE(c.Influx.Timeout.has_value());
  EXPECT_EQ(c.DingTalk.BaseURL, "https://oapi.dingtalk.com");
  EXPECT_EQ(c.Script.TimeoutMs, 1000);
  EXPECT_EQ(c.Script.MaxMemoryMB, 64);
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAtEveryLevel) {
  const char* spellings[] = {"FlowTypeName", "flowtypename", "FLOWTYPENAME", "flowTypeName"};
  int i = 0;
  for (const char* key : spellings) {
    std::string file = std::string(key) + ": job-" + std::to_string(i) + "\nzeebe:\n  gatewayADDRESS: h:" +
                       std::to_string(i) + "\nLOG:\n  level: 5\n";
    cfg::Config c = MustDecode({Write("k" + std::to_string(i) + "/flow.yaml", file)});
    EXPECT_EQ(c.FlowTypeName, "job-" + std::to_string(i)) << key;
    EXPECT_EQ(c.Zeebe.GatewayAddress, "h:" + std::to_string(i)) << key;
    EXPECT_EQ(c.Log.Level, 5) << key;
    ++i;
  }
}

TEST_F(ConfigTest, SettingsNoFieldTakesAreListedNotRefused) {
  const std::string file =
      "flowtypename: job\n"
      "Zeebe:\n  GatewayAdress: h:1\n  usePlaintextConnection: true\n"
      "Redis:\n  Addrs: [\"127.0.0.1:1\"]\n"
      "Billing:\n  Rate: 3\n";
  cfg::Config c;
  std::vector<std::string> not_read;
  auto err = cfg::Load({Write("n/flow.yaml", file)}, c, &not_read);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(not_read, (std::vector<std::string>{"Zeebe.GatewayAdress", "Billing"}));
  EXPECT_EQ(c.FlowTypeName, "job");
  EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
  EXPECT_TRUE(c.Zeebe.GatewayAddress.empty());  // the misspelt key set nothing

  std::vector<std::string> none;
  ASSERT_FALSE(cfg::Load({Write("m/flow.json", kJson)}, c, &none));
  EXPECT_TRUE(none.empty()) << none.front();
}

TEST_F(ConfigTest, EnvironmentOverridesKeysPresentInTheFile) {
  struct Case {
    const char* file;
    const char* env_name;
    const char* env_value;
    std::string cfg::Config::*field;
    const char* want;
  } cases[] = {
      {"FlowTypeName: file\n", "FLOWTYPENAME", "env", &cfg::Config::FlowTypeName, "env"},
      {"flowTypeName: file\n", "FLOWTYPENAME", "env", &cfg::Config::FlowTypeName, "env"},
      {"FlowTypeName: file\n", "FLOWTYPENAME", "", &cfg::Config::FlowTypeName, "file"},
      {"RunMode: debug\n", "FLOWTYPENAME", "env", &cfg::Config::FlowTypeName, ""},
      {"FlowTypeName: file\n", "FlowTypeName", "env", &cfg::Config::FlowTypeName, "file"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SetEnv(c.env_name, c.env_value);
    cfg::Config got = MustDecode({Write("e" + std::to_string(i++) + "/flow.yaml", c.file)});
    EXPECT_EQ(got.*c.field, c.want) << c.file << " " << c.env_name << "=" << c.env_value;
    ::unsetenv(c.env_name);
  }
}

TEST_F(ConfigTest, EnvironmentUsesTheFullDottedPathAndConvertsLeniently) {
  SetEnv("ZEEBE.GATEWAYADDRESS", "10.0.0.1:26500");
  SetEnv("LOG.LEVEL", "5");
  SetEnv("REDIS.ADDRS", "a:1,b:2");
  SetEnv("ZEEBE.USEPLAINTEXTCONNECTION", "true");
  SetEnv("GATEWAYADDRESS", "not-this");
  SetEnv("MONGO.POOLSIZE", "33");  // PoolSize is not in the file
  cfg::Config c = MustDecode({Write("flow.json", R"({"zeebe": {"gatewayAddress": "file:1", "UsePlaintextConnection": false},
      "Log": {"Level": 2}, "Redis": {"Addrs": ["x:1"]}, "Mongo": {"Addr": "m"}})")});
  EXPECT_EQ(c.Zeebe.GatewayAddress, "10.0.0.1:26500");
  EXPECT_TRUE(c.Zeebe.UsePlaintextConnection);
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.Mongo.PoolSize, 0u);
}

TEST_F(ConfigTest, ValuesConvertLeniently) {
  cfg::Config c = MustDecode({Write("flow.yaml", R"(
PrintConfig: "true"
Mongo:
  PoolSize: "20"
HTTP:
  Port: "8080"
Log:
  Level: true
  EnableHook: 1
Redis:
  Addrs: "127.0.0.1:7000,127.0.0.1:7001"
  Password: 123456
JWTAuth:
  SigningKey: true
CORS:
  AllowOrigins: "*"
)")});
  EXPECT_TRUE(c.PrintConfig);
  EXPECT_EQ(c.Mongo.PoolSize, 20u);
  EXPECT_EQ(c.HTTP.Port, 8080);
  EXPECT_EQ(c.Log.Level, 1);
  EXPECT_TRUE(c.Log.EnableHook);
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:7000", "127.0.0.1:7001"}));
  EXPECT_EQ(c.Redis.Password, "123456");
  EXPECT_EQ(c.JWTAuth.SigningKey, "1");
  EXPECT_EQ(c.CORS.AllowOrigins, (std::vector<std::string>{"*"}));

  cfg::Config t = MustDecode({Write("t/flow.toml", "[Redis]\nPassword = 654321\nPoolSize = \"9\"\n")});
  EXPECT_EQ(t.Redis.Password, "654321");
  EXPECT_EQ(t.Redis.PoolSize, 9);
}

TEST_F(ConfigTest, PathSplittingAndSearch) {
  Write("conf/flow.json", R"({"FlowTypeName": "from-json"})");
  Write("conf/config.json", R"({"FlowTypeName": "from-config"})");
  Write("conf/flow.properties", "FlowTypeName=p\n");
  Write("conf/bare", "FlowTypeName: bare\n");
  Write("both/flow.json", R"({"FlowTypeName": "json-first"})");
  Write("both/flow.yaml", "FlowTypeName: yaml-second\n");
  std::string conf = dir_.string() + "/conf";
  struct Case {
    std::vector<std::string> paths;
    std::string want_value;  // empty: an error is wanted
    std::string want_error;
  } cases[] = {
      {{conf + "/flow.json"}, "from-json", ""},
      {{conf + "/../conf/./flow.json"}, "from-json", ""},
      // The format is the path's; the first file found is read in it (JSON reads as YAML).
      {{conf + "/flow.yaml"}, "from-json", ""},
      {{dir_.string() + "/both/flow.yaml"}, "json-first", ""},
      // An empty base name keeps "config".
      {{conf + "/.json"}, "from-config", ""},
      {{"flow.json"}, "", R"(Fatal error config file:  Config File "flow" Not Found in "[]")"},
      {{"conf\\flow.json"}, "", R"(Fatal error config file:  Config File "conf\\flow" Not Found in "[]")"},
      {{conf + "/missing.yaml"}, "", "Fatal error config file:  Config File \"missing\" Not Found in \"[" + conf + "]\""},
      {{conf + "/flow.json", dir_.string() + "/both/../x/other.yaml"},
       "",
       "Fatal error config file:  Config File \"other\" Not Found in \"[" + conf + " " + dir_.string() + "/x]\""},
      {{conf + "/a.json", conf + "/missing.json"}, "", "Fatal error config file:  Config File \"missing\" Not Found in \"[" + conf + "]\""},
      {{conf + "/flow.xml"}, "", R"(Fatal error config file:  Unsupported Config Type "xml")"},
      {{conf + "/nothing.xml"}, "", "Fatal error config file:  Config File \"nothing\" Not Found in \"[" + conf + "]\""},
      // A name ending in "." (or without ".") keeps the environment-file format, which is not read.
      {{conf + "/flow."}, "", R"(Fatal error config file:  Unsupported Config Type "env")"},
      {{conf + "/bare"}, "", R"(Fatal error config file:  Unsupported Config Type "env")"},
      {{conf + "/flow.properties"}, "", R"(Fatal error config file:  Unsupported Config Type "properties")"},
      // The format decides the parser even when the found file has another extension.
      {{conf + "/flow.toml"}, "", "Fatal error config file:  While parsing config: "},
  };
  for (const auto& c : cases) {
    cfg::Config got;
    auto err = cfg::Load(c.paths, got);
    std::string label = c.paths.back();
    if (c.want_value.empty()) {
      ASSERT_TRUE(err) << label;
      EXPECT_THAT(err.Text(), StartsWith(c.want_error)) << label;
      if (c.want_error.find("While parsing") == std::string::npos) {
        EXPECT_EQ(err.Text(), c.want_error) << label;
      }
    } else {
      ASSERT_FALSE(err) << label << ": " << err.Text();
      EXPECT_EQ(got.FlowTypeName, c.want_value) << label;
    }
  }
}

TEST_F(ConfigTest, RelativeDirectoryIsSearchedFromTheWorkingDirectory) {
  Write("config/flow.yaml", "FlowTypeName: relative\n");
  auto old = fs::current_path();
  fs::current_path(dir_);
  cfg::Config c;
  auto err = cfg::Load({"./config/flow.yaml"}, c);
  std::string missing = LoadError({"./nothere/flow.yaml"});
  fs::current_path(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.FlowTypeName, "relative");
  EXPECT_EQ(missing, "Fatal error config file:  Config File \"flow\" Not Found in \"[" + dir_.string() + "/nothere]\"");
}

TEST_F(ConfigTest, ParseAndDecodeFailures) {
  struct Case {
    const char* name;
    const char* content;
    const char* prefix;
  } cases[] = {
      {"p1/flow.json", "{\"RunMode\": ", "Fatal error config file:  While parsing config: "},
      {"p2/flow.json", "[1, 2]", "Fatal error config file:  While parsing config: "},
      {"p3/flow.yaml", "a: [1, 2\n", "Fatal error config file:  While parsing config: "},
      {"p4/flow.toml", "a = = 1\n", "Fatal error config file:  While parsing config: "},
      // An alias inside the node it names, and aliases that multiply: errors,
      // not a stack overflow or an exhausted memory.
      {"p5/flow.yaml", "a: &x [*x]\n", "Fatal error config file:  While parsing config: yaml: nesting too deep"},
      {"p6/flow.yaml", "a: &x {k: *x}\n", "Fatal error config file:  While parsing config: yaml: nesting too deep"},
      {"p7/flow.yaml",
       "a: &a [1,1,1,1,1,1,1,1,1,1]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
       "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
       "f: [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\n",
       "Fatal error config file:  While parsing config: yaml: too many values"},
      {"d1/flow.yaml", "Zeebe:\n  UsePlaintextConnection: maybe\n", "unable to decode into struct:  "},
      {"d2/flow.json", R"({"Mongo": {"HeartbeatInterval": 70000}})", "unable to decode into struct:  "},
      {"d3/flow.json", R"({"Log": "text"})", "unable to decode into struct:  "},
  };
  for (const auto& c : cases) {
    std::string err = LoadError({Write(c.name, c.content)});
    EXPECT_THAT(err, StartsWith(c.prefix)) << c.name;
    EXPECT_GT(err.size(), std::string(c.prefix).size()) << c.name;
  }
}

TEST_F(ConfigTest, MustLoadFailureEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string missing = Path("nowhere/flow.yaml");
  EXPECT_EXIT(cfg::MustLoad({missing}), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file:  Config File \"flow\" "
              "Not Found in \"\\[.*/nowhere\\]\"\n$");
  std::string bad = Write("bad/flow.json", R"({"HTTP": {"Port": "eighty"}})");
  EXPECT_EXIT(cfg::MustLoad({bad}), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} unable to decode into struct:  .*Port.*\n$");
}

TEST_F(ConfigTest, MustLoadRunsOnlyOnce) {
  std::string first = Write("one/flow.yaml", "FlowTypeName: first\n");
  std::string second = Write("two/flow.yaml", "FlowTypeName: second\n");
  cfg::MustLoad({first});
  EXPECT_EQ(cfg::C.FlowTypeName, "first");
  cfg::MustLoad({second});
  cfg::MustLoad({Path("missing/flow.yaml")});  // would end the process if it ran
  EXPECT_EQ(cfg::C.FlowTypeName, "first");
}

// ---- print-out --------------------------------------------------------------

cfg::Config WithSecrets() {
  cfg::Config c;
  c.RunMode = "debug";
  c.PrintConfig = true;
  c.FlowTypeName = "a<b>&c";
  c.Mongo.Addr = "mongodb://root:s3cret@127.0.0.1:27017/admin?authSource=admin";
  c.Redis.Password = "redis-pw";
  c.Redis.Addrs = std::vector<std::string>{"127.0.0.1:6379"};
  c.Influx.Password = "influx-pw";
  c.MQTT.Password = "mqtt-pw";
  c.RabbitMQ.Password = "rabbit-pw";
  c.JWTAuth.SigningKey = "jwt-key";
  c.Zeebe.ClientSecret = "oauth-secret";
  c.Zeebe.AuthorizationServerURL = "https://client:url-pw@login.example/oauth/token";
  c.DingTalk.BaseURL = "https://proxy-user:proxy-pw@dingtalk-proxy.example:8443";
  return c;
}

TEST_F(ConfigTest, PrintOutMasksSecretsAndKeepsDeclarationOrder) {
  std::string out = cfg::FormatWithJSON(WithSecrets());
  for (const char* secret : {"s3cret", "redis-pw", "influx-pw", "mqtt-pw", "rabbit-pw", "jwt-key", "root", "oauth-secret",
                             "url-pw", "proxy-pw"}) {
    EXPECT_THAT(out, ::testing::Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(out, HasSubstr("  \"Addr\": \"mongodb://******@127.0.0.1:27017/admin?authSource=admin\",\n"));
  EXPECT_THAT(out, HasSubstr("  \"Password\": \"******\",\n"));
  EXPECT_THAT(out, HasSubstr("  \"SigningKey\": \"******\",\n"));
  EXPECT_THAT(out, HasSubstr("  \"AuthorizationServerURL\": \"https://******@login.example/oauth/token\",\n"));
  EXPECT_THAT(out, HasSubstr("  \"BaseURL\": \"https://******@dingtalk-proxy.example:8443\",\n"));
  EXPECT_THAT(out, HasSubstr("\"FlowTypeName\": \"a\\u003cb\\u003e\\u0026c\",\n"));
  EXPECT_THAT(out, HasSubstr("  \"Addrs\": [\n   \"127.0.0.1:6379\"\n  ],\n"));
  EXPECT_THAT(out, HasSubstr("  \"HookLevels\": null,\n"));
  EXPECT_THAT(out, HasSubstr("  \"AllowOrigins\": null,\n"));
  EXPECT_THAT(out, HasSubstr("  \"Timeout\": null\n"));  // Influx.Timeout unset
  EXPECT_THAT(out, StartsWith("{\n \"RunMode\": \"debug\",\n \"PrintConfig\": true,\n"));
  EXPECT_EQ(out.back(), '\n');

  std::vector<std::string> top;
  std::regex top_key("^ \"([A-Za-z]+)\":");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, top_key)) top.push_back(m[1]);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"RunMode", "PrintConfig", "Swagger", "FileServer", "SVG", "FlowTypeName",
                                           "Log", "Mongo", "Influx", "Redis", "HTTP", "Root", "CORS", "GZIP",
                                           "RateLimiter", "MQ", "MQTT", "RabbitMQ", "JWTAuth", "API", "Zeebe",
                                           "DingTalk", "Script", "Metrics"}));

  // Empty secrets stay empty; the record itself is not changed.
  cfg::Config plain;
  std::string plain_out = cfg::FormatWithJSON(plain);
  EXPECT_THAT(plain_out, HasSubstr("  \"Password\": \"\",\n"));
  EXPECT_THAT(plain_out, HasSubstr("  \"Addr\": \"\",\n"));
  cfg::Config secrets = WithSecrets();
  cfg::FormatWithJSON(secrets);
  EXPECT_EQ(secrets.Redis.Password, "redis-pw");
}

// Whatever the driver reads as the password is gone from the print-out, and
// the masked text still reads as the same hosts, database and options.
TEST_F(ConfigTest, MaskUriCredentials) {
  struct Case {
    const char* in;
    const char* out;
    bool driver;  // the driver accepts `in`
  } cases[] = {
      {"mongodb://user:pw@h:27017", "mongodb://******@h:27017", true},
      {"mongodb://user@h", "mongodb://******@h", true},
      {"mongodb://admin:MONGO?PW-789@host/", "mongodb://******@host/", true},
      {"mongodb://u:?@h/", "mongodb://******@h/", true},
      {"mongodb://u:pw?x@h1:1,h2:2/db?replicaSet=rs&w=1", "mongodb://******@h1:1,h2:2/db?replicaSet=rs&w=1", true},
      {"mongodb://u:pw?q@h/db?appname=a@b", "mongodb://******@h/db?appname=a@b", true},
      {"mongodb://u:p?x@y@h", "mongodb://******@h", true},
      {"mongodb://u:pw9@ss@h1:1,h2:2/db?w=1", "mongodb://******@h1:1,h2:2/db?w=1", true},
      {"mongodb://u:pa%40ss%2Fw%3F@h/", "mongodb://******@h/", true},
      {"mongodb://u:p\\/x@h/", "mongodb://******@h/", true},
      {"mongodb://u:pw9@[::1]:27017,h2/?replicaSet=rs", "mongodb://******@[::1]:27017,h2/?replicaSet=rs", true},
      {"mongodb://u:pw9@%2Ftmp%2Fm.sock", "mongodb://******@%2Ftmp%2Fm.sock", true},
      {"mongodb+srv://a:b?c@cluster.example.com/?tls=true", "mongodb+srv://******@cluster.example.com/?tls=true", true},
      {"mongodb://h:27017/db?authMechanism=x", "mongodb://h:27017/db?authMechanism=x", false},
      {"mongodb://h1:1,h2:2/db@x?appname=a@b", "mongodb://h1:1,h2:2/db@x?appname=a@b", true},
      {"mongodb://[::1]:27017/", "mongodb://[::1]:27017/", true},
      // Refused by the driver (an unescaped '/' ends the host list), still masked.
      {"mongodb://admin:pa/ss@host/", "mongodb://******@host/", false},
      {"mongodb://admin:pa/s?s@host/?w=1", "mongodb://******@host/?w=1", false},
      {"u:p@host", "******@host", false},
      {"", "", false},
  };
  mongoc_log_set_handler(nullptr, nullptr);  // the refused ones are expected
  for (const auto& c : cases) {
    const std::string masked = cfg::MaskURICredentials(c.in);
    EXPECT_EQ(masked, c.out) << c.in;
    bson_error_t error;
    mongoc_uri_t* in = mongoc_uri_new_with_error(c.in, &error);
    EXPECT_EQ(in != nullptr, c.driver) << c.in << ": " << error.message;
    if (in == nullptr) continue;
    mongoc_uri_t* out = mongoc_uri_new_with_error(masked.c_str(), &error);
    EXPECT_NE(out, nullptr) << masked << ": " << error.message;
    if (out != nullptr) {
      if (const char* pw = mongoc_uri_get_password(in); pw != nullptr && *pw != '\0') {
        EXPECT_THAT(masked, ::testing::Not(HasSubstr(pw))) << c.in;
      }
      EXPECT_EQ(mongoc_uri_get_password(out), nullptr) << masked;
      auto text = [](const char* s) { return std::string(s ? s : "(none)"); };
      EXPECT_EQ(text(mongoc_uri_get_database(out)), text(mongoc_uri_get_database(in))) << c.in;
      EXPECT_EQ(text(mongoc_uri_get_srv_hostname(out)), text(mongoc_uri_get_srv_hostname(in))) << c.in;
      char* opts_in = bson_as_canonical_extended_json(mongoc_uri_get_options(in), nullptr);
      char* opts_out = bson_as_canonical_extended_json(mongoc_uri_get_options(out), nullptr);
      EXPECT_STREQ(opts_out, opts_in) << c.in;
      bson_free(opts_in);
      bson_free(opts_out);
      mongoc_uri_destroy(out);
    }
    mongoc_uri_destroy(in);
  }
}

TEST_F(ConfigTest, PrintWithJsonWritesOnlyWhenAsked) {
  auto capture = [](const cfg::Config& c) {
    cfg::C = c;
    std::string path = (fs::temp_directory_path() / ("print_" + std::to_string(::getpid()))).string();
    int saved = ::dup(1);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(f, 1);
    ::close(f);
    cfg::PrintWithJSON();
    ::dup2(saved, 1);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove(path);
    return ss.str();
  };
  cfg::Config on = WithSecrets();
  EXPECT_EQ(capture(on), cfg::FormatWithJSON(on));
  cfg::Config off = WithSecrets();
  off.PrintConfig = false;
  EXPECT_EQ(capture(off), "");
  cfg::C = cfg::Config{};
}

TEST_F(ConfigTest, IsDebugModeIsExact) {
  struct Case {
    const char* mode;
    bool debug;
  } cases[] = {{"debug", true}, {"Debug", false}, {"release", false}, {"", false}, {"debug ", false}};
  for (const auto& c : cases) {
    cfg::Config conf;
    conf.RunMode = c.mode;
    EXPECT_EQ(cfg::IsDebugMode(conf), c.debug) << c.mode;
  }
}


}  // namespace
