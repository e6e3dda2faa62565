#include "app/dingtalk/client.h"

#include "app/entity/entity.h"
#include "service/json/json.h"

namespace app::dingtalk {

namespace errors = service::errors;
namespace http = service::http;
namespace json = service::json;
using entity::AccessTokenResponse;
using entity::SendMsgResponse;

namespace {

// The URL with the values of the secret query parameters masked.
std::string MaskURL(const std::string& url) {
  std::string out = url;
  for (const char* name : {"appsecret=", "access_token="}) {
    const std::string key = name;
    size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
      const bool at_start = pos > 0 && (out[pos - 1] == '?' || out[pos - 1] == '&');
      pos += key.size();
      if (!at_start) continue;
      size_t end = out.find('&', pos);
      if (end == std::string::npos) end = out.size();
      out.replace(pos, end - pos, kMask);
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
  const std::string reason = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  const errors::Error* cause = ue->Cause();
  return errors::Error(std::make_shared<http::URLError>(ue->Op(), MaskURL(ue->URL()), reason,
                                                        cause ? *cause : errors::Error(), ue->Timeout()));
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Client::Client(Options opts)
    : base_url_(TrimSlash(opts.base_url.empty() ? std::string(kDefaultBaseURL) : std::move(opts.base_url))),
      http_(opts.http ? std::move(opts.http) : std::make_shared<http::Client>()),
      tokens_(std::move(opts.now)) {}

errors::Result<std::string> Client::AccessToken(const service::Context& ctx, const std::string& project,
                                                const AppCredentials& app) {
  if (auto cached = tokens_.Live(project)) return {*cached, {}};

  http::Request req;
  req.method = "GET";
  req.url = base_url_ + "/gettoken?appkey=" + http::QueryEscape(app.AppKey) +
            "&appsecret=" + http::QueryEscape(app.AppSecret);
  auto resp = http_->Do(ctx, req);
  if (resp.err) return {{}, MaskTransportError(resp.err)};

  AccessTokenResponse token;
  if (auto err = json::Unmarshal(resp.value.body, token)) return {{}, err};
  if (token.ErrorCode != 0) return {{}, errors::New(token.ErrorMsg)};
  if (token.AccessToken.empty()) return {{}, errors::New("access_token不存在或类型错误")};

  tokens_.Store(project, token.AccessToken);
  return {token.AccessToken, {}};
}

errors::Result<SendReceipt> Client::SendMarkdown(const service::Context& ctx, const std::string& project,
                                                 const AppCredentials& app, const json::Value& title,
                                                 const json::Value& text, const std::string& userid_list) {
  auto token = AccessToken(ctx, project, app);
  if (token.err) return {{}, token.err};

  json::Object msg{{"msgtype", "markdown"}, {"markdown", json::Object{{"title", title}, {"text", text}}}};
  json::Object body{{"agent_id", app.AgentID},
                    {"userid_list", userid_list},
                    {"to_all_user", false},
                    {"msg", std::move(msg)}};
  auto encoded = json::Marshal(json::Value(std::move(body)));
  if (encoded.err) return {{}, encoded.err};

  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/topapi/message/corpconversation/asyncsend_v2?access_token=" + http::QueryEscape(token.value);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(encoded.value);
  auto resp = http_->Do(ctx, req);
  if (resp.err) return {{}, MaskTransportError(resp.err)};

  SendMsgResponse reply;
  if (auto err = json::Unmarshal(resp.value.body, reply)) return {{}, err};
  if (reply.ErrorCode != 0) return {{}, errors::New(reply.ErrorMsg)};
  SendReceipt receipt;
  if (reply.TaskID.IsString()) {
    receipt.task_id = reply.TaskID.AsString();
  } else if (!reply.TaskID.IsNull()) {
    auto text = json::Marshal(reply.TaskID);
    if (!text.err) receipt.task_id = std::move(text.value);
  }
  return {std::move(receipt), {}};
}

}  // namespace app::dingtalk
