/*
 * Obtains bearer tokens with the client credentials grant and fills empty gateway settings from
 * the environment. Token answers from the cache while the token is fresh and otherwise calls
 * Fetch, which does the HTTP request and stores the new token with its refresh time. Invalidate
 * empties the cache, so the next Token call fetches again. The three share the token under one
 * mutex, while ApplyEnvironment works on the configuration alone.
 */
#include "service/zeebe/oauth.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

#include "service/json/json.h"

namespace service::zeebe {

// shownUrl_ is built from options_, not from the moved-from parameter, so options_ must stay
// declared before it in the class.
OAuthTokens::OAuthTokens(OAuthOptions options, std::shared_ptr<http::Client> http)
    : options_(std::move(options)),
      shownUrl_(http::ShownURL(options_.authorizationServerUrl)),
      http_(http ? std::move(http) : std::make_shared<http::Client>()) {}

errors::Result<std::string> OAuthTokens::Token(const Context& ctx) {
  // A caller waiting for another's token request still keeps its deadline.
  std::unique_lock lk(mu_, std::defer_lock);
  if (auto left = ctx.Remaining()) {
    if (!lk.try_lock_for(*left)) return {"", DeadlineExceeded()};
  } else {
    lk.lock();
  }
  if (!token_.empty() && SteadyClock::now() < refreshAt_) return {token_, {}};
  return Fetch(ctx);
}

void OAuthTokens::Invalidate(const std::string& token) {
  std::lock_guard lk(mu_);
  // If two calls were refused with token A and the first already led to token B, the second finds
  // B here and leaves it. refreshAt_ needs no reset, as an empty token_ alone forces a fetch.
  if (token_ == token) token_.clear();
}

// The caller must hold mu_, because success writes token_ and refreshAt_. Every error returns
// before those writes, so a failure is not cached and the next call asks again.
errors::Result<std::string> OAuthTokens::Fetch(const Context& ctx) {
  http::Request req;
  req.method = "POST";
  req.url = options_.authorizationServerUrl;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = "grant_type=client_credentials&client_id=" + http::QueryEscape(options_.clientId) +
             "&client_secret=" + http::QueryEscape(options_.clientSecret);
  if (!options_.audience.empty()) req.body += "&audience=" + http::QueryEscape(options_.audience);
  if (!options_.scope.empty()) req.body += "&scope=" + http::QueryEscape(options_.scope);
  req.timeout = options_.requestTimeout;
  // Taken before the request, so the time the answer travels counts against the token's lifetime.
  auto started = SteadyClock::now();
  auto resp = http_->Do(ctx, req);
  // The error texts name the server, never the credentials.
  // (The HTTP layer's texts show the URL as shownUrl_ does.)
  if (resp.err) return {"", errors::Errorf("oauth token request: {}", resp.err.Text())};
  if (resp.value.status < 200 || resp.value.status > 299) {
    return {"", errors::Errorf("oauth token request to {}: status {}", shownUrl_,
                               resp.value.status)};
  }
  json::Value body;
  if (auto err = json::Unmarshal(resp.value.body, body); err || !body.IsObject()) {
    return {"", errors::Errorf("oauth token response from {} is not a JSON object", shownUrl_)};
  }
  const json::Value* token = body.Find("access_token");
  if (!token || !token->IsString() || token->AsString().empty()) {
    return {"", errors::Errorf("oauth token response from {} has no access_token", shownUrl_)};
  }
  // Without expires_in the token is used for a minute before asking again.
  // A lifetime beyond a year counts as a year: the time arithmetic below
  // must not overflow, which would make a long-lived token stale at once.
  constexpr int64_t kLongestLife = 365LL * 24 * 3600;
  int64_t expiresIn = 60;
  if (const json::Value* e = body.Find("expires_in")) {
    if (e->IsInt()) expiresIn = std::clamp<int64_t>(e->AsInt(), 0, kLongestLife);
    if (e->IsDouble()) {
      double d = e->AsDouble();
      // The bounds are tested before the cast, which is undefined for a double outside the
      // integer's range. 3599.7 becomes 3599; a negative number or NaN becomes 0.
      expiresIn = d >= static_cast<double>(kLongestLife) ? kLongestLife : d > 0 ? static_cast<int64_t>(d) : 0;
    }
    // Some servers send the seconds as a text ("3599").
    if (e->IsString()) {
      const std::string& t = e->AsString();
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (!t.empty() && end == t.data() + t.size()) {
        // A run of digits too long for 64 bits is still consumed to its end, so it counts as the
        // longest life. Text with anything else in it, such as "3599s" or "-5", keeps the 60
        // seconds.
        expiresIn = ec == std::errc() ? static_cast<int64_t>(std::min<uint64_t>(n, kLongestLife)) : kLongestLife;
      }
    }
  }
  auto life = std::chrono::milliseconds(expiresIn * 1000);
  // A token of 3600 s is renewed 30 s early, at 3570 s; one of 60 s is renewed 6 s early, at 54 s.
  // A lifetime of 0 makes the token stale at once, so each call fetches.
  auto margin = std::min<std::chrono::milliseconds>(life / 10, std::chrono::seconds(30));
  token_ = token->AsString();
  refreshAt_ = started + life - margin;
  return {token_, {}};
}

void ApplyEnvironment(config::Zeebe& section, const std::function<const char*(const char*)>& getenv) {
  auto fill = [&](std::string& field, std::initializer_list<const char*> names) {
    if (!field.empty()) return;
    for (const char* n : names) {
      const char* v = getenv(n);
      // A variable set to an empty text counts as unset, and the next name is tried.
      if (v && *v) {
        field = v;
        return;
      }
    }
  };
  fill(section.GatewayAddress, {"ZEEBE_ADDRESS", "ZEEBE_GRPC_ADDRESS", "CAMUNDA_ZEEBE_GRPC_ADDRESS"});
  // A URL form ("grpcs://host:443") names the same host and port.
  if (auto at = section.GatewayAddress.find("://"); at != std::string::npos) {
    section.GatewayAddress.erase(0, at + 3);
    if (!section.GatewayAddress.empty() && section.GatewayAddress.back() == '/') section.GatewayAddress.pop_back();
  }
  fill(section.ClientId, {"ZEEBE_CLIENT_ID", "CAMUNDA_CLIENT_ID"});
  fill(section.ClientSecret, {"ZEEBE_CLIENT_SECRET", "CAMUNDA_CLIENT_SECRET"});
  fill(section.AuthorizationServerURL,
       {"ZEEBE_AUTHORIZATION_SERVER_URL", "CAMUNDA_OAUTH_URL", "CAMUNDA_AUTHORIZATION_SERVER_URL"});
  fill(section.TokenAudience, {"ZEEBE_TOKEN_AUDIENCE", "CAMUNDA_TOKEN_AUDIENCE", "CAMUNDA_ZEEBE_OAUTH_AUDIENCE"});
  fill(section.Scope, {"ZEEBE_TOKEN_SCOPE", "CAMUNDA_TOKEN_SCOPE"});
  fill(section.CACertificatePath,
       {"ZEEBE_CA_CERTIFICATE_PATH", "CAMUNDA_CA_CERTIFICATE_PATH", "CAMUNDA_CUSTOM_ROOT_CERT_PATH"});
  fill(section.OverrideAuthority, {"ZEEBE_OVERRIDE_AUTHORITY", "CAMUNDA_OVERRIDE_AUTHORITY"});
}

}  // namespace service::zeebe
