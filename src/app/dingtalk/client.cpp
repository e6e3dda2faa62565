#include "app/dingtalk/client.h"

#include <cctype>

#include "app/entity/entity.h"
#include "service/json/json.h"

namespace app::dingtalk {

namespace errors = service::errors;
namespace http = service::http;
namespace json = service::json;
using entity::AccessTokenResponse;
using entity::SendMsgResponse;

namespace {

constexpr const char* kSendPath = "/topapi/message/corpconversation/asyncsend_v2";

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

// A transport error shown with the secrets of its URL masked. The error of
// the HTTP layer stays its cause, so what it says beyond its text (the
// context's error, that the request may have reached DingTalk) still holds
// for Is and As.
class MaskedTransportError final : public errors::ErrorImpl {
 public:
  MaskedTransportError(errors::Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const errors::Error* Cause() const override { return &cause_; }

 private:
  errors::Error cause_;
  std::string text_;
};

// The transport error, masked, marked transient: nothing (complete) came back.
errors::Error TransportError(const errors::Error& err) {
  const auto* ue = err.As<http::URLError>();
  if (ue == nullptr) return errors::Transient(err);
  const std::string text = ue->Text();
  const std::string prefix = ue->Op() + " \"" + ue->URL() + "\": ";
  const std::string reason = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  const std::string masked = ue->Op() + " \"" + MaskURL(ue->URL()) + "\": " + reason;
  return errors::Transient(errors::Error(std::make_shared<MaskedTransportError>(err, masked)));
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string ValueText(const json::Value& v) {
  if (v.IsNull()) return {};
  if (v.IsString()) return v.AsString();
  auto text = json::Marshal(v);
  return text.err ? std::string() : text.value;
}

// DingTalk server error codes (open-platform error-code list): the token
// was not accepted. 40014 invalid access_token, 42001 access_token expired,
// 40001 invalid credential / access_token, 33001 invalid corp (the token's
// corp). The newer topapi answers 88 with the original code as sub_code.
bool IsTokenCode(int64_t code) { return code == 40014 || code == 42001 || code == 40001 || code == 33001; }

// -1: system busy, try again. 90001-90014, 90018, 90019: the call-frequency
// limits ("请求被暂时禁用了": calls from the address, the corp, the app key or
// the suite over their rate, disabled for a while).
bool IsBusyCode(int64_t code) { return code == -1 || (code >= 90001 && code <= 90014) || code == 90018 || code == 90019; }

bool ParseCode(const std::string& text, int64_t& code) {
  if (text.empty() || text.size() > 18) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  code = text[0] == '-' ? -v : v;
  return true;
}

bool MentionsToken(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s.find("token") != std::string::npos;
}

enum class Verdict { Ok, TokenRejected, Failed };

struct Judgement {
  Verdict verdict = Verdict::Ok;
  errors::Error err;  // Failed and TokenRejected: the error to report
};

// Decodes the answer into `reply` and judges it (see client.h).
template <class Reply>
Judgement Judge(const http::Response& resp, Reply& reply) {
  json::Value doc;
  if (auto err = json::Unmarshal(resp.body, doc)) {
    // No JSON at all: DingTalk's HTML page for an address over its call
    // rate, or a proxy's error page; nothing was taken.
    return {Verdict::Failed, errors::Transient(err)};
  }
  if (resp.status >= 500 && (!doc.IsObject() || doc.Find("errcode") == nullptr)) {
    return {Verdict::Failed,
            errors::Transient(errors::Errorf("钉钉服务错误: HTTP {} {}", resp.status, resp.body.substr(0, 200)))};
  }
  if (auto err = json::FromValue(doc, reply)) return {Verdict::Failed, err};
  const auto code = static_cast<int64_t>(reply.ErrorCode);
  if (code == 0) return {};

  const std::string sub_code = ValueText(reply.SubCode);
  const std::string text =
      sub_code.empty() ? reply.ErrorMsg : reply.ErrorMsg + " (" + sub_code + ": " + reply.SubMsg + ")";
  auto err = errors::New(text);
  int64_t sub = 0;
  const bool numeric_sub = ParseCode(sub_code, sub);
  if (IsTokenCode(code) || (code == 88 && ((numeric_sub && IsTokenCode(sub)) || MentionsToken(sub_code)))) {
    return {Verdict::TokenRejected, err};
  }
  if (IsBusyCode(code) || (code == 88 && numeric_sub && IsBusyCode(sub))) {
    return {Verdict::Failed, errors::Transient(err)};
  }
  return {Verdict::Failed, err};
}

int CountRecipients(const std::string& userid_list) {
  int n = 0;
  size_t start = 0;
  while (start <= userid_list.size()) {
    size_t end = userid_list.find(',', start);
    if (end == std::string::npos) end = userid_list.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

}  // namespace

Client::Client(Options opts)
    : base_url_(TrimSlash(opts.base_url.empty() ? std::string(kDefaultBaseURL) : std::move(opts.base_url))),
      http_(opts.http ? std::move(opts.http) : std::make_shared<http::Client>()),
      tokens_(std::move(opts.now)),
      limiter_(std::move(opts.rate_limiter)) {}

errors::Result<std::string> Client::AccessToken(const service::Context& ctx, const std::string& project,
                                                const AppCredentials& app) {
  if (auto cached = tokens_.Live(project)) return {*cached, {}};

  http::Request req;
  req.method = "GET";
  req.url = base_url_ + "/gettoken?appkey=" + http::QueryEscape(app.AppKey) +
            "&appsecret=" + http::QueryEscape(app.AppSecret);
  auto resp = http_->Do(ctx, req);
  if (resp.err) return {{}, TransportError(resp.err)};

  AccessTokenResponse token;
  // A rejection here is of the key and secret, not of a token: permanent.
  auto judged = Judge(resp.value, token);
  if (judged.verdict != Verdict::Ok) return {{}, judged.err};
  if (token.AccessToken.empty()) return {{}, errors::New("access_token不存在或类型错误")};

  tokens_.Store(project, token.AccessToken);
  return {token.AccessToken, {}};
}

template <class Reply>
errors::Error Client::PostWithToken(const service::Context& ctx, const std::string& project,
                                    const AppCredentials& app, const std::string& path, const std::string& body,
                                    Reply& reply, int& sends) {
  for (int attempt = 0;; ++attempt) {
    auto token = AccessToken(ctx, project, app);
    if (token.err) return token.err;

    http::Request req;
    req.method = "POST";
    req.url = base_url_ + path + "?access_token=" + http::QueryEscape(token.value);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    ++sends;
    auto resp = http_->Do(ctx, req);
    if (resp.err) return TransportError(resp.err);

    reply = Reply{};
    auto judged = Judge(resp.value, reply);
    if (judged.verdict == Verdict::Ok) return {};
    if (judged.verdict == Verdict::TokenRejected) {
      // A token DingTalk no longer takes (revoked, or the secret changed)
      // would otherwise be served until its 7200 s are over. A rejected
      // request was not carried out, so sending it once more is safe; a
      // second rejection ends here rather than looping.
      tokens_.Evict(project, token.value);
      if (attempt == 0) continue;
    }
    return judged.err;
  }
}

errors::Result<SendReceipt> Client::SendMarkdown(const service::Context& ctx, const std::string& project,
                                                 const AppCredentials& app, const json::Value& title,
                                                 const json::Value& text, const std::string& userid_list) {
  SendReceipt receipt;
  receipt.recipients = CountRecipients(userid_list);
  if (limiter_) {
    if (auto err = limiter_->Acquire(ctx, app.AgentID, receipt.recipients)) return {{}, err};
  }

  json::Object msg{{"msgtype", "markdown"}, {"markdown", json::Object{{"title", title}, {"text", text}}}};
  json::Object body{{"agent_id", app.AgentID},
                    {"userid_list", userid_list},
                    {"to_all_user", false},
                    {"msg", std::move(msg)}};
  auto encoded = json::Marshal(json::Value(std::move(body)));
  if (encoded.err) return {{}, encoded.err};

  SendMsgResponse reply;
  if (auto err = PostWithToken(ctx, project, app, kSendPath, encoded.value, reply, receipt.sends)) return {{}, err};
  receipt.task_id = ValueText(reply.TaskID);
  receipt.request_id = reply.RequestID;
  return {std::move(receipt), {}};
}

}  // namespace app::dingtalk
