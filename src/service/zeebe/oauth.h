// OAuth client credentials for a secured gateway: a bearer token from the
// authorization server, cached until shortly before it expires and sent with
// every call as its "authorization" metadata.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/config/sections.h"
#include "service/core/context.h"
#include "service/errors/result.h"
#include "service/http/client.h"

namespace service::zeebe {

struct OAuthOptions {
  std::string clientId;
  std::string clientSecret;  // secret: never logged
  std::string authorizationServerUrl;
  std::string audience;
  std::string scope;  // optional
  std::chrono::milliseconds requestTimeout{10000};  // per token request
};

class OAuthTokens {
 public:
  explicit OAuthTokens(OAuthOptions options, std::shared_ptr<http::Client> http = nullptr);

  // The cached token, or a new one from the authorization server when there
  // is none or it expires soon (within a tenth of its lifetime, at most 30 s).
  // Concurrent callers wait for one request, each within its context.
  errors::Result<std::string> Token(const Context& ctx);
  // Drops `token` from the cache (the gateway refused it), unless a newer one
  // replaced it meanwhile.
  void Invalidate(const std::string& token);

 private:
  errors::Result<std::string> Fetch(const Context& ctx);

  const OAuthOptions options_;
  // The authorization server's URL as error texts show it: a user and
  // password in it masked.
  const std::string shownUrl_;
  std::shared_ptr<http::Client> http_;
  // mu_ guards the cache and is held during a token request, so that one
  // request serves every waiting call (each waits no longer than its context).
  std::timed_mutex mu_;
  std::string token_;
  SteadyClock::time_point refreshAt_;
};

// Fills the gateway address, TLS and OAuth settings the configuration left
// empty from the conventional environment variables (ZEEBE_ADDRESS,
// ZEEBE_CLIENT_ID, ZEEBE_CLIENT_SECRET, ZEEBE_AUTHORIZATION_SERVER_URL,
// ZEEBE_TOKEN_AUDIENCE, ZEEBE_TOKEN_SCOPE, ZEEBE_CA_CERTIFICATE_PATH,
// ZEEBE_OVERRIDE_AUTHORITY and their CAMUNDA_* equivalents, the ZEEBE_ names
// first). `getenv` reads one variable (nullptr: unset).
void ApplyEnvironment(config::Zeebe& section,
                      const std::function<const char*(const char*)>& getenv = [](const char* n) {
                        return std::getenv(n);
                      });

}  // namespace service::zeebe
