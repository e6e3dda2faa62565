/*
 * Obtains a project's DingTalk access token and sends markdown notifications with it. A send first
 * calls GetDingTalkAccessToken, which answers from the process-wide token map while the entry is
 * live and otherwise reads the credentials, requests a new token and stores it. The send then
 * reads the settings again for the agent id and posts the message. Client holds no token itself,
 * so its instances share whatever one of them fetched. Failures come back as error values, and
 * transport errors go through MaskTransportError before they leave.
 */
#include "app/dingtalk/dingtalk.h"

#include <any>
#include <chrono>
#include <optional>

#include "app/config/config.h"
#include "service/cache/cache.h"
#include "service/json/json.h"

namespace app::dingtalk {

namespace errors = service::errors;
namespace http = service::http;
namespace json = service::json;
using entity::AccessTokenResponse;
using entity::SendMsgResponse;

namespace {

// The one place that knows where tokens are kept: the process-wide map.
std::optional<AccessTokenResponse> LoadToken(const std::string& key) {
  return config::DTTokenMap().LoadAs<AccessTokenResponse>(key);
}
void StoreToken(const std::string& key, const AccessTokenResponse& token) { config::DTTokenMap().Store(key, token); }

// The URL with the values of the secret query parameters masked.
std::string MaskURL(const std::string& url) {
  std::string out = url;
  for (const char* name : {"appsecret=", "access_token="}) {
    const std::string key = name;
    size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
      // A name counts only right after '?' or '&', so a longer parameter that merely ends in it,
      // such as "my_access_token=", keeps its value.
      const bool at_start = pos > 0 && (out[pos - 1] == '?' || out[pos - 1] == '&');
      pos += key.size();
      if (!at_start) continue;
      size_t end = out.find('&', pos);
      if (end == std::string::npos) end = out.size();
      out.replace(pos, end - pos, kMask);
      // Going on behind the mask lets a repeated parameter be masked too: "?access_token=abc&x=1"
      // becomes "?access_token=******&x=1".
      pos += std::string(kMask).size();
    }
  }
  return out;
}

// A transport error with the same text except for the secrets in its URL;
// the cause (a context error, when the context ended the request) is kept.
errors::Error MaskTransportError(const errors::Error& err) {
  const auto* ue = err.As<http::URLError>();
  if (ue == nullptr) return err;
  const std::string text = ue->Text();
  const std::string prefix = ue->Op() + " \"" + ue->URL() + "\": ";
  // The operation and the quoted URL are cut off the text here because the rebuilt error receives
  // them separately, the URL in masked form.
  const std::string reason = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  const errors::Error* cause = ue->Cause();
  return errors::Error(std::make_shared<http::URLError>(ue->Op(), MaskURL(ue->URL()), reason,
                                                        cause ? *cause : errors::Error(), ue->Timeout()));
}

errors::Result<service::cache::entity::Setting> ReadSettings(const service::Context& ctx,
                                                             service::redisdb::Client& rdb,
                                                             const std::shared_ptr<service::mongodb::Client>& mongo,
                                                             const std::string& project) {
  service::cache::entity::Setting setting;
  if (auto err = service::cache::Get(ctx, rdb, mongo, project, setting)) {
    return {{}, errors::Errorf("获取系统配置缓存失败:{}", err.Text())};
  }
  return {std::move(setting), {}};
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string TokenKey(const std::string& project) { return project + kTokenKeySuffix; }

// An explicitly empty base_url also falls back to the default address. Trailing slashes are
// dropped because the request paths appended later begin with one.
Client::Client(Options opts)
    : base_url_(TrimSlash(opts.base_url.empty() ? std::string(kDefaultBaseURL) : std::move(opts.base_url))),
      http_(opts.http ? std::move(opts.http) : std::make_shared<http::Client>()),
      now_(std::move(opts.now)) {}

int64_t Client::Now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

errors::Result<std::string> Client::GetDingTalkAccessToken(const service::Context& ctx, service::redisdb::Client& rdb,
                                                           const std::shared_ptr<service::mongodb::Client>& mongo,
                                                           const std::string& project) {
  const std::string key = TokenKey(project);
  if (auto cached = LoadToken(key)) {
    // With Created 1000 and Expires 7200 the token is used up to second 8199 and fetched anew from
    // 8200 on.
    if (!cached->AccessToken.empty() && Now() < cached->Created + cached->Expires) {
      return {cached->AccessToken, {}};
    }
  }

  auto setting = ReadSettings(ctx, rdb, mongo, project);
  if (setting.err) return {{}, setting.err};

  http::Request req;
  req.method = "GET";
  // Escaping keeps a '&' inside a credential from starting a new parameter; MaskURL relies on this
  // too, since it masks a value only up to the next '&'.
  req.url = base_url_ + "/gettoken?appkey=" + http::QueryEscape(setting.value.Dingtalk.AppKey) +
            "&appsecret=" + http::QueryEscape(setting.value.Dingtalk.AppSecret);
  auto resp = http_->Do(ctx, req);
  if (resp.err) return {{}, MaskTransportError(resp.err)};

  AccessTokenResponse token;
  if (auto err = json::Unmarshal(resp.value.body, token)) return {{}, err};
  if (token.ErrorCode != 0) return {{}, errors::New(token.ErrorMsg)};
  if (token.AccessToken.empty()) return {{}, errors::New("access_token不存在或类型错误")};

  // Both fields must be set before the token is stored, because the check at the top of this
  // method adds them to find the end of its life. Created is read after the reply has arrived.
  token.Expires = kTokenLifetime;
  token.Created = Now();
  StoreToken(key, token);
  return {token.AccessToken, {}};
}

errors::Error Client::SendDingTalkMarkdownMsg(const service::Context& ctx, service::redisdb::Client& rdb,
                                              const std::shared_ptr<service::mongodb::Client>& mongo,
                                              const std::string& project, const json::Value& title,
                                              const json::Value& text, const std::string& userid_list) {
  auto token = GetDingTalkAccessToken(ctx, rdb, mongo, project);
  if (token.err) return token.err;

  json::Object msg{{"msgtype", "markdown"}, {"markdown", json::Object{{"title", title}, {"text", text}}}};

  // The token call hands back only the token, and on a cached one it reads no settings at all, so
  // the agent id needs its own read.
  auto setting = ReadSettings(ctx, rdb, mongo, project);
  if (setting.err) return setting.err;

  // With to_all_user false, the message goes to the users in userid_list and not to the whole
  // organisation.
  json::Object body{{"agent_id", setting.value.Dingtalk.AgentID},
                    {"userid_list", userid_list},
                    {"to_all_user", false},
                    {"msg", std::move(msg)}};
  auto encoded = json::Marshal(json::Value(std::move(body)));
  if (encoded.err) return encoded.err;

  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/topapi/message/corpconversation/asyncsend_v2?access_token=" + http::QueryEscape(token.value);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(encoded.value);
  auto resp = http_->Do(ctx, req);
  if (resp.err) return MaskTransportError(resp.err);

  SendMsgResponse reply;
  if (auto err = json::Unmarshal(resp.value.body, reply)) return err;
  // An errcode of 0 means that DingTalk accepted the asynchronous send, not that a user has
  // received the message.
  if (reply.ErrorCode != 0) return errors::New(reply.ErrorMsg);
  return {};
}

}  // namespace app::dingtalk
