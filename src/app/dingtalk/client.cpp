#include "app/dingtalk/client.h"

#include <algorithm>
#include <cctype>

#include "app/entity/entity.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace app::dingtalk {

namespace errors = service::errors;
namespace http = service::http;
namespace json = service::json;
namespace logger = service::logger;
using entity::AccessTokenResponse;
using entity::SendMsgResponse;
using entity::SendResultResponse;

namespace {

constexpr const char* kSendPath = "/topapi/message/corpconversation/asyncsend_v2";
constexpr const char* kSendResultPath = "/topapi/message/corpconversation/getsendresult";

// The URL with the values of the secret query parameters masked, and a user
// and password in it as the HTTP layer's texts show them.
std::string MaskURL(const std::string& url) {
  std::string out = http::ShownURL(url);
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

// Why the request failed: the URL error's text without its method and URL.
std::string Reason(const http::URLError& ue) {
  const std::string text = ue.Text();
  const std::string prefix = ue.Op() + " \"" + http::ShownURL(ue.URL()) + "\": ";
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// The transport error, masked, marked transient: nothing (complete) came back.
// The error of the HTTP layer stays the cause, so what it says beyond its
// text (the context's error, that the request may have reached DingTalk)
// still holds for Is and As.
errors::Error TransportError(const errors::Error& err) {
  const auto* ue = err.As<http::URLError>();
  if (ue == nullptr) return errors::Transient(err);
  const std::string masked = ue->Op() + " \"" + MaskURL(ue->URL()) + "\": " + Reason(*ue);
  return errors::Transient(errors::Wrap(err, masked));
}

// The transport error of the token request: as TransportError, but never of
// unknown outcome. Fetching a token changes nothing at DingTalk, and callers
// read that mark as "the message may have gone out": a token request that
// timed out would keep every later run of the job from sending at all.
errors::Error TokenTransportError(const errors::Error& err) {
  const auto* ue = err.As<http::URLError>();
  if (ue == nullptr || !ue->MaybeSent()) return TransportError(err);
  const errors::Error cause = ue->Cause() != nullptr ? *ue->Cause() : errors::Error();
  return errors::Transient(errors::Error(
      std::make_shared<http::URLError>(ue->Op(), MaskURL(ue->URL()), Reason(*ue), cause, ue->Timeout(), false)));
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
    // rate, or a proxy's error page. The decoding error keeps its text,
    // after the status that tells the two apart.
    return {Verdict::Failed,
            errors::Transient(errors::Wrapf(err, "钉钉服务错误: HTTP {}: {}", resp.status, err.Text()))};
  }
  if (!doc.IsObject() || doc.Find("errcode") == nullptr) {
    // DingTalk puts an errcode in every answer, success included; JSON
    // without one came from something in between (an API gateway over its
    // rate, a proxy, a wrong address) and never means the request was taken.
    if (resp.status >= 500 || resp.status == 429) {
      return {Verdict::Failed, errors::Transient(errors::Errorf("钉钉服务错误: HTTP {}", resp.status))};
    }
    return {Verdict::Failed, errors::Errorf("钉钉应答无errcode: HTTP {}", resp.status)};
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

// DingTalk's task ids are numbers; sent back as a number when it is one.
json::Value TaskIDValue(const std::string& task_id) {
  int64_t v = 0;
  if (ParseCode(task_id, v)) return json::Value(v);
  return json::Value(task_id);
}

std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

}  // namespace

Client::Client(Options opts)
    : base_url_(TrimSlash(opts.base_url.empty() ? std::string(kDefaultBaseURL) : std::move(opts.base_url))),
      http_(opts.http ? std::move(opts.http) : std::make_shared<http::Client>()),
      tokens_(std::move(opts.now)),
      limiter_(std::move(opts.rate_limiter)),
      delivery_(opts.delivery),
      on_answer_(std::move(opts.on_answer)) {
  if (delivery_.enabled) {
    auto [ctx, cancel] = service::Context::Background().WithCancel();
    stop_ctx_ = ctx;
    stop_ = cancel;
    checker_ = std::thread([this] { CheckLoop(); });
  }
}

Client::~Client() {
  if (!checker_.joinable()) return;
  {
    std::lock_guard lock(check_mu_);
    stopping_ = true;
  }
  check_cv_.notify_all();
  stop_();
  checker_.join();
}

errors::Result<std::string> Client::AccessToken(const service::Context& ctx, const std::string& project,
                                                const AppCredentials& app) {
  if (auto cached = tokens_.Live(project)) return {*cached, {}};

  http::Request req;
  req.method = "GET";
  req.url = base_url_ + "/gettoken?appkey=" + http::QueryEscape(app.AppKey) +
            "&appsecret=" + http::QueryEscape(app.AppSecret);
  auto resp = http_->Do(ctx, req);
  if (resp.err) return {{}, TokenTransportError(resp.err)};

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
    if (on_answer_ && (judged.verdict != Verdict::Failed || reply.ErrorCode != 0)) {
      on_answer_(static_cast<int64_t>(reply.ErrorCode));
    }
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
  if (delivery_.enabled && !receipt.task_id.empty()) {
    Enqueue(Check{project, app, receipt.task_id, std::chrono::steady_clock::now() + delivery_.delay});
  }
  return {std::move(receipt), {}};
}

uint64_t Client::DeliveryChecksDone() const {
  std::lock_guard lock(check_mu_);
  return checks_done_;
}

void Client::Enqueue(Check check) {
  {
    std::lock_guard lock(check_mu_);
    if (checks_.size() >= delivery_.max_queued) {
      logger::Warnf("钉钉工作通知[task_id {}]的发送结果不再查询: 待查询的已有{}个", check.task_id, checks_.size());
      return;
    }
    checks_.push_back(std::move(check));
  }
  check_cv_.notify_one();
}

void Client::CheckLoop() {
  std::unique_lock lock(check_mu_);
  for (;;) {
    check_cv_.wait(lock, [&] { return stopping_ || !checks_.empty(); });
    if (stopping_) return;
    const auto due = checks_.front().due;
    if (check_cv_.wait_until(lock, due, [&] { return stopping_; })) return;
    if (std::chrono::steady_clock::now() < due) continue;
    Check check = std::move(checks_.front());
    checks_.pop_front();
    lock.unlock();
    RunCheck(check);
    lock.lock();
    ++checks_done_;
  }
}

void Client::RunCheck(const Check& check) {
  auto ctx = stop_ctx_.WithTimeout(delivery_.timeout);
  json::Object body{{"agent_id", check.app.AgentID}, {"task_id", TaskIDValue(check.task_id)}};
  auto encoded = json::Marshal(json::Value(std::move(body)));
  if (encoded.err) return;
  SendResultResponse reply;
  int sends = 0;
  if (auto err = PostWithToken(ctx, check.project, check.app, kSendResultPath, encoded.value, reply, sends)) {
    if (stop_ctx_.Done()) return;  // shutting down: not a finding
    logger::Warnf("钉钉工作通知[task_id {}]的发送结果查询失败: {}", check.task_id, err.Text());
    return;
  }
  const auto& r = reply.Result;
  // "forbidden_list" names the reason of each refused recipient; the plain
  // "forbidden_user_id_list" may list the same ones.
  std::vector<std::string> forbidden;
  for (const auto& f : r.Forbidden) forbidden.push_back(f.UserID + "(" + ValueText(f.Code) + ")");
  for (const auto& id : r.ForbiddenUserIDs) {
    auto same = [&](const entity::SendForbidden& f) { return f.UserID == id; };
    if (std::none_of(r.Forbidden.begin(), r.Forbidden.end(), same)) forbidden.push_back(id);
  }
  if (r.InvalidUserIDs.empty() && forbidden.empty() && r.FailedUserIDs.empty()) {
    logger::Debugf("钉钉工作通知[task_id {}]已送达", check.task_id);
    return;
  }
  logger::Warnf("钉钉工作通知[task_id {}]未送达: 无效的接收人[{}], 被限制的接收人[{}], 发送失败的接收人[{}]",
                check.task_id, JoinIDs(r.InvalidUserIDs), JoinIDs(forbidden), JoinIDs(r.FailedUserIDs));
}

}  // namespace app::dingtalk
