// Secured gateways: TLS with our own certificate authority and an authority
// override, OAuth client credentials from a loopback token server, and the
// conventional environment variables.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "service/zeebe/client.h"
#include "service/zeebe/oauth.h"
#include "service/zeebe/rpc_error.h"
#include "service/zeebe/worker.h"
#include "standin.h"
#include "service/logger/logger.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using service::Context;
using namespace service::zeebe;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::ReadFile;

// A certificate authority and a server certificate for "zeebe.test" only,
// made with openssl in a temporary folder.
struct Certificates {
  fs::path dir;
  std::string caFile, serverChain, serverKey;
  bool ok = false;

  Certificates() {
    dir = fs::temp_directory_path() / ("zeebe-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto p = [&](const char* name) { return (dir / name).string(); };
    std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:zeebe.test\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Test Root CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p("server.key"), "-out", p("server.csr"), "-subj", "/CN=zeebe.test"},
        {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")},
    };
    for (const auto& argv : steps) {
      auto r = testsupport::RunCommand(argv);
      if (r.err || r.value.exit_code != 0) {
        ADD_FAILURE() << argv[1] << ": " << (r.err ? r.err.Text() : r.value.output);
        return;
      }
    }
    caFile = p("ca.pem");
    serverChain = ReadFile(p("server.pem"));
    serverKey = ReadFile(p("server.key"));
    ok = !serverChain.empty() && !serverKey.empty();
  }
  ~Certificates() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A loopback OAuth token server: client credentials in, "tok-<n>" out. It
// counts token requests and can make the current token stale.
class TokenServer {
 public:
  int64_t expiresIn = 3600;
  std::string expiresInJson;  // when set: the "expires_in" member as written, instead of expiresIn

  TokenServer() {
    server_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      std::unique_lock lk(mu_);
      ++requests_;
      cv_.notify_all();
      cv_.wait(lk, [this] { return !hold_; });
      lastForm_ = std::map<std::string, std::string>(form.begin(), form.end());
      contentType_ = req.get_header_value("Content-Type");
      if (lastForm_["client_secret"] != "s3cret") {
        res.status = 401;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      current_ = "tok-" + std::to_string(requests_);
      res.set_content(R"({"access_token":")" + current_ + R"(","token_type":"Bearer","expires_in":)" +
                          (expiresInJson.empty() ? std::to_string(expiresIn) : expiresInJson) + "}",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");  // listening from here on
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TokenServer() {
    Release();
    // stop() only ends a server whose accept loop has started.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }
  // What the gateway accepts: the newest token only.
  bool Valid(const std::string& authorization) {
    std::lock_guard lk(mu_);
    return !current_.empty() && authorization == "Bearer " + current_;
  }
  // While held, token requests are answered only after Release().
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool WaitForRequests(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return requests_ >= n; });
  }
  void MakeStale() {
    std::lock_guard lk(mu_);
    current_.clear();
  }
  int Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::map<std::string, std::string> LastForm() {
    std::lock_guard lk(mu_);
    return lastForm_;
  }
  std::string ContentType() {
    std::lock_guard lk(mu_);
    return contentType_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards the members below (handlers run on the server's threads)
  std::condition_variable cv_;  // a request arrived, or the hold ended
  bool hold_ = false;
  int requests_ = 0;
  std::string current_;
  std::map<std::string, std::string> lastForm_;
  std::string contentType_;
};

std::unique_ptr<standin::Gateway> SecureGateway(const Certificates& certs, TokenServer* tokens) {
  standin::Options o;
  o.maxLongPoll = 100ms;
  o.tlsCertificateChain = certs.serverChain;
  o.tlsPrivateKey = certs.serverKey;
  if (tokens) o.authorize = [tokens](const std::string& a) { return tokens->Valid(a); };
  auto r = standin::Gateway::Start(std::move(o));
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.value);
}

service::config::Zeebe SecureSection(const standin::Gateway& gw, const Certificates& certs, const TokenServer& tokens) {
  service::config::Zeebe s;
  s.GatewayAddress = gw.Address();
  s.CACertificatePath = certs.caFile;
  s.OverrideAuthority = "zeebe.test";
  s.ClientId = "worker-client";
  s.ClientSecret = "s3cret";
  s.AuthorizationServerURL = tokens.URL();
  s.TokenAudience = "zeebe-api";
  return s;
}

standin::Job Job() {
  standin::Job j;
  j.type = "dingtalk";
  j.variables = R"({"#project":"p1"})";
  return j;
}

class Completer : public JobHandler {
 public:
  void Handle(JobClient& c, const ActivatedJob& job) override {
    auto err = c.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}");
    EXPECT_FALSE(err) << err.Text();
  }
};

TEST(SecureGatewayTest, WorkerConnectsOverTlsWithOAuthAndRefreshesAStaleTokenOnce) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  TokenServer tokens;
  auto gw = SecureGateway(certs, &tokens);
  auto zb = NewZeebe(SecureSection(*gw, certs, tokens));
  ASSERT_FALSE(zb.err) << zb.err.Text();
  WorkerOptions options;
  options.jobType = "dingtalk";
  auto worker = JobWorker::Open(zb.client, options, [] { return std::make_unique<Completer>(); });

  for (int i = 0; i < 3; ++i) gw->AddJob(Job());
  ASSERT_TRUE(gw->WaitForCompletions(3, 20s));
  EXPECT_EQ(tokens.Requests(), 1) << "the token is cached";
  EXPECT_EQ(gw->Unauthenticated(), 0u);
  auto form = tokens.LastForm();
  EXPECT_EQ(form["grant_type"], "client_credentials");
  EXPECT_EQ(form["client_id"], "worker-client");
  EXPECT_EQ(form["client_secret"], "s3cret");
  EXPECT_EQ(form["audience"], "zeebe-api");
  EXPECT_EQ(form.count("scope"), 0u);
  EXPECT_EQ(tokens.ContentType(), "application/x-www-form-urlencoded");

  // The gateway stops accepting the token: the next call is refused once,
  // a new token is fetched and the call repeated.
  tokens.MakeStale();
  gw->AddJob(Job());
  ASSERT_TRUE(gw->WaitForCompletions(4, 20s));
  worker->Close();
  worker->AwaitClose();
  EXPECT_EQ(tokens.Requests(), 2);
  EXPECT_GE(gw->Unauthenticated(), 1u);
  EXPECT_LE(gw->Unauthenticated(), 2u);  // a long poll in flight and a command may both meet the stale token
  zb.cleanup();
}

TEST(SecureGatewayTest, TheCertificateMustBeTrustedAndCarryTheName) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  auto gw = SecureGateway(certs, nullptr);
  const struct {
    const char* name;
    std::string caFile;
    std::string authority;
    bool connects;
  } cases[] = {
      {"own CA, name overridden", certs.caFile, "zeebe.test", true},
      {"own CA, address name", certs.caFile, "", false},
      {"own CA, another name", certs.caFile, "other.test", false},
      {"system roots", "", "zeebe.test", false},
  };
  for (const auto& c : cases) {
    service::config::Zeebe s;
    s.GatewayAddress = gw->Address();
    s.CACertificatePath = c.caFile;
    s.OverrideAuthority = c.authority;
    auto zb = NewZeebe(s);
    ASSERT_FALSE(zb.err) << c.name << ": " << zb.err.Text();
    auto err = zb.client->CompleteJob(Context::Background().WithTimeout(5s), 42, "{}");
    // Connected: the stand-in answers NOT_FOUND for an unknown job.
    EXPECT_EQ(StatusCodeOf(err), c.connects ? 5 : 14) << c.name << ": " << err.Text();
    zb.cleanup();
  }
}

// gRPC's own log lines (a failed TLS handshake, say) are records of the
// service's logger, in its format and at its level, not lines of gRPC's
// format among the records on standard error.
TEST(SecureGatewayTest, GrpcLogLinesAreServiceRecords) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  standin::Options o;
  o.maxLongPoll = 100ms;
  auto plain = standin::Gateway::Start(std::move(o));  // no TLS: every handshake fails
  ASSERT_FALSE(plain.err) << plain.err.Text();
  testsupport::ScopedLogCapture capture;
  int level = service::logger::GetLevel();
  service::logger::SetLevel(static_cast<int>(service::logger::Level::Error));

  service::config::Zeebe s;
  s.GatewayAddress = plain.value->Address();
  s.CACertificatePath = certs.caFile;
  auto zb = NewZeebe(s);
  ASSERT_FALSE(zb.err) << zb.err.Text();
  auto err = zb.client->CompleteJob(Context::Background().WithTimeout(5s), 42, "{}");
  EXPECT_EQ(StatusCodeOf(err), 14) << err.Text();
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return capture->Text().find("Handshake failed") != std::string::npos; }, 10s))
      << capture->Text();
  for (const auto& r : capture->Records()) {
    if (r.find("Handshake failed") == std::string::npos) continue;
    EXPECT_EQ(r.rfind("time=", 0), 0u) << r;
    EXPECT_NE(r.find(" level=error msg=\"grpc: "), std::string::npos) << r;
  }
  service::logger::SetLevel(level);
  zb.cleanup();
}

TEST(SecureGatewayTest, TrustedAuthoritiesWithoutACertificateAreNamedAtCreation) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  // A private key is PEM, but no certificate: gRPC would take it and fail
  // every call with an "empty address list".
  for (const std::string& file : {certs.serverKey, (certs.dir / "missing.pem").string()}) {
    service::config::Zeebe s;
    s.GatewayAddress = "127.0.0.1:1";
    s.CACertificatePath = file;
    auto zb = NewZeebe(s);
    ASSERT_TRUE(zb.err) << file;
    EXPECT_NE(zb.err.Text().find(file), std::string::npos) << zb.err.Text();
    EXPECT_EQ(zb.client, nullptr);
  }
}

// gRPC reads a port beyond 65535 modulo 65536 ("127.0.0.1:99999" reaches
// port 34463): such an address is refused when the client is made.
TEST(GatewayAddressTest, APortOutOfRangeIsRefusedAtCreation) {
  const struct {
    const char* address;
    bool ok;
  } cases[] = {
      {"127.0.0.1:26500", true},
      {"[::1]:26500", true},
      {"zeebe.example:443", true},
      {"dns:///zeebe.example:26500", true},
      {"zeebe.example", true},  // gRPC's default port
      {"::1", true},            // an IPv6 address without a port
      {"unix:/run/zeebe.sock", true},
      {"127.0.0.1:65535", true},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:0", false},
      {"[::1]:70000", false},
      {"dns:///zeebe.example:123456789012345678901", false},
  };
  for (const auto& c : cases) {
    service::config::Zeebe s;
    s.GatewayAddress = c.address;
    s.UsePlaintextConnection = true;
    auto zb = NewZeebe(s);
    EXPECT_EQ(!zb.err, c.ok) << c.address << ": " << zb.err.Text();
    if (!c.ok) {
      EXPECT_EQ(zb.err.Text(), std::string("创建流程引擎客户端错误: gateway address \"") + c.address +
                                   "\": the port is not between 1 and 65535");
      EXPECT_EQ(zb.client, nullptr);
    } else if (zb.cleanup) {
      zb.cleanup();
    }
  }
}

TEST(SecureGatewayTest, RefusedCredentialsFailTheCallWithoutShowingTheSecret) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  TokenServer tokens;
  auto gw = SecureGateway(certs, &tokens);
  auto section = SecureSection(*gw, certs, tokens);
  section.ClientSecret = "wrong-secret";
  auto zb = NewZeebe(section);
  ASSERT_FALSE(zb.err) << zb.err.Text();
  auto err = zb.client->CompleteJob(Context::Background().WithTimeout(5s), 42, "{}");
  EXPECT_EQ(err.Text(), "oauth token request to " + tokens.URL() + ": status 401");
  EXPECT_EQ(err.Detailed().find("wrong-secret"), std::string::npos);
  EXPECT_TRUE(gw->Completions().empty());
  zb.cleanup();

  // A password in the authorization server's address is not shown either,
  // neither when the server refuses nor when it cannot be reached.
  const std::string port = tokens.URL().substr(tokens.URL().rfind(':'));
  for (const std::string& url : {"http://client:url-pw@127.0.0.1" + port, std::string("http://client:url-pw@127.0.0.1:1/t")}) {
    section.AuthorizationServerURL = url;
    auto z = NewZeebe(section);
    ASSERT_FALSE(z.err) << z.err.Text();
    auto e = z.client->CompleteJob(Context::Background().WithTimeout(5s), 42, "{}");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Detailed().find("url-pw"), std::string::npos) << e.Detailed();
    EXPECT_NE(e.Text().find("http://******@127.0.0.1:"), std::string::npos) << e.Text();
    z.cleanup();
  }

  section.AuthorizationServerURL.clear();
  auto bad = NewZeebe(section);
  EXPECT_EQ(bad.err.Text(), "创建流程引擎客户端错误: ClientId is set but AuthorizationServerURL is empty");
}

// A plaintext gateway connection with OAuth sends the tokens in the clear,
// and leaves a configured CA file unused: both are said at creation, without
// the secret.
TEST(SecureGatewayTest, PlaintextWithOAuthOrACertificateFileIsWarnedOf) {
  service::config::Zeebe plain;
  plain.GatewayAddress = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  plain.UsePlaintextConnection = true;
  const struct {
    const char* name;
    bool oauth;
    const char* ca;
    bool tokens_warned, ca_warned;
  } cases[] = {
      {"plaintext alone", false, "", false, false},
      {"with OAuth", true, "", true, false},
      {"with a CA file", false, "/etc/ssl/certs/ca-certificates.crt", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto section = plain;
    if (c.oauth) {
      section.ClientId = "id";
      section.ClientSecret = "s3cret";
      section.AuthorizationServerURL = "http://127.0.0.1:1/token";
    }
    section.CACertificatePath = c.ca;
    testsupport::ScopedLogCapture capture;
    auto zb = NewZeebe(section);
    ASSERT_FALSE(zb.err) << zb.err.Text();
    const std::string log = capture->Text();
    EXPECT_EQ(log.find("OAuth access tokens are sent to the gateway unencrypted") != std::string::npos,
              c.tokens_warned)
        << log;
    EXPECT_EQ(log.find("Zeebe.CACertificatePath is not used") != std::string::npos, c.ca_warned) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    zb.cleanup();
  }
}

TEST(OAuthTokensTest, ATokenIsReusedUntilShortlyBeforeItExpires) {
  const struct {
    const char* expiresIn;
    int wantRequests;  // for three calls
  } cases[] = {
      {"3600", 1},
      {"0", 3},
      {"-5", 3},
      // Lifetimes no clock arithmetic can hold: long-lived tokens, not
      // tokens that are stale at once.
      {"9223372036854775807", 1},
      {"10000000000000", 1},
      {"1e300", 1},
      // Seconds sent as a text, as some servers do.
      {"\"3600\"", 1},
      {"\"0\"", 3},
      {"\"99999999999999999999999\"", 1},
  };
  for (const auto& c : cases) {
    TokenServer server;
    server.expiresInJson = c.expiresIn;
    OAuthTokens tokens({"id", "s3cret", server.URL(), "aud", "read write"});
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto t = tokens.Token(Context::Background().WithTimeout(5s));
      ASSERT_FALSE(t.err) << t.err.Text();
      seen.insert(t.value);
    }
    EXPECT_EQ(server.Requests(), c.wantRequests) << c.expiresIn;
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.wantRequests));
    EXPECT_EQ(server.LastForm()["scope"], "read write");
    // A refused token is dropped: the next call asks for a new one.
    auto t = tokens.Token(Context::Background().WithTimeout(5s));
    tokens.Invalidate(t.value);
    auto fresh = tokens.Token(Context::Background().WithTimeout(5s));
    EXPECT_NE(fresh.value, t.value);
  }
}

// A call waiting for another call's token request keeps its own deadline.
TEST(OAuthTokensTest, AWaitingCallerKeepsItsDeadline) {
  TokenServer server;
  server.Hold();
  OAuthTokens tokens({"id", "s3cret", server.URL(), "aud", ""});
  service::errors::Result<std::string> first;
  std::thread fetcher([&] { first = tokens.Token(Context::Background().WithTimeout(20s)); });
  ASSERT_TRUE(server.WaitForRequests(1));
  auto waiting = tokens.Token(Context::Background().WithTimeout(100ms));
  EXPECT_EQ(waiting.err.Text(), "context deadline exceeded");
  server.Release();
  fetcher.join();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value, "tok-1");
  EXPECT_EQ(server.Requests(), 1);
}

TEST(ApplyEnvironmentTest, FillsOnlyWhatTheFileLeftEmpty) {
  std::map<std::string, std::string> env = {
      {"ZEEBE_ADDRESS", "grpcs://cluster.example:443"},
      {"ZEEBE_CLIENT_ID", "zeebe-id"},
      {"CAMUNDA_CLIENT_ID", "camunda-id"},
      {"CAMUNDA_CLIENT_SECRET", "camunda-secret"},
      {"CAMUNDA_OAUTH_URL", "https://login.example/oauth/token"},
      {"ZEEBE_TOKEN_AUDIENCE", "zeebe.example"},
      {"CAMUNDA_TOKEN_SCOPE", "zeebe"},
      {"ZEEBE_CA_CERTIFICATE_PATH", "/etc/zeebe/ca.pem"},
      {"ZEEBE_OVERRIDE_AUTHORITY", ""},  // empty counts as unset
  };
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  service::config::Zeebe s;
  s.TokenAudience = "from-file";
  ApplyEnvironment(s, getenv);
  EXPECT_EQ(s.GatewayAddress, "cluster.example:443");
  EXPECT_EQ(s.ClientId, "zeebe-id");  // the ZEEBE_ name first
  EXPECT_EQ(s.ClientSecret, "camunda-secret");
  EXPECT_EQ(s.AuthorizationServerURL, "https://login.example/oauth/token");
  EXPECT_EQ(s.TokenAudience, "from-file");
  EXPECT_EQ(s.Scope, "zeebe");
  EXPECT_EQ(s.CACertificatePath, "/etc/zeebe/ca.pem");
  EXPECT_EQ(s.OverrideAuthority, "");

  service::config::Zeebe fromFile;
  fromFile.GatewayAddress = "127.0.0.1:26500";
  fromFile.ClientId = "file-id";
  ApplyEnvironment(fromFile, getenv);
  EXPECT_EQ(fromFile.GatewayAddress, "127.0.0.1:26500");
  EXPECT_EQ(fromFile.ClientId, "file-id");
}

}  // namespace
