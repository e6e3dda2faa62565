// http_standins: loopback stand-ins for the platform's REST services and the
// DingTalk open API, for the local demo and the load and soak runs.
//
//   http_standins --platform-port N --dingtalk-port M [--users FILE] [--port-file PATH]
//                 [--send-errcode N]
//
// Platform: GET /core/user?query=<json> answers the users of the users file
// (a JSON array of {"id","dduserid",...}) whose id is in the filter's
// "_id"."$in" list, or all of them for any other filter. Other paths: 404.
// DingTalk: GET /gettoken answers a new access token "demo-access-token-<n>";
// POST /topapi/message/corpconversation/asyncsend_v2 accepts the message
// (errcode 0 and a new numeric task_id, or --send-errcode); POST
// /topapi/message/corpconversation/getsendresult with {"agent_id","task_id"}
// answers that task's send_result (every recipient unread, except those
// named by the faults below). A send or query with a revoked token is
// answered errcode 40014 "不合法的access_token", as DingTalk does. Every
// request is printed on standard output as one JSON line
// {"server","method","path","query","body"}. Ports 0 pick free ports;
// --port-file receives "<platform port> <dingtalk port>". Stops on SIGINT or
// SIGTERM. Listens on 127.0.0.1 only.
//
// Faults of DingTalk, switched at run time (fault soak, demo, tests):
// POST /standin/faults on the DingTalk port with a JSON object sets any of
//   "sendErrcode": N       answer errcode N (0: no error; -1 system busy,
//                          90002/90018/... the call-frequency limits) ...
//   "errorEvery": K        ... to every K-th send only (default 1: every send)
//   "slowSends": C         the next C sends answer only after ...
//   "slowMs": M            ... M milliseconds
//   "htmlSends": C         the next C sends get an HTML page (as DingTalk
//                          answers an address over its call rate)
//   "dropSends": C         the next C sends are read, then the connection is
//                          closed after the status line, before any body
//   "maxRecipients": N     a userid_list of more than N ids is refused with
//                          errcode 40035 "不合法的参数" (0: no limit)
//   "revokeAfterSends": N  once N sends were accepted, every token issued so
//                          far is revoked (0: never)
//   "failedUsers", "invalidUsers": ["id", ...]  reported by getsendresult
// and answers the fault state with the counters "sends", "errors" (sends
// answered with an errcode), "slow" (sends held back), "tokens" (tokens
// issued), "rejectedTokens" (requests refused for a revoked token), "html",
// "dropped", "tooMany" and "results" (getsendresult queries); GET answers the
// same without changing anything. "dropEvery": D closes the connection of
// every D-th send after reading it, without an answer (0: never), counted
// in "dropped" like "dropSends". POST /standin/revoke revokes every token
// issued so far and answers the state. These requests are not printed.
// Sends per job, for the soak's one-notification-per-job check: GET
// /standin/sends answers {"<ref>": <sends>, ...} counting every send whose
// body carries the marker "[job <ref>]" (digits) and that was accepted
// (errcode 0, held back or not) or dropped; sends refused with an errcode
// notified nobody and are not counted.
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/json/json.h"

namespace json = service::json;

namespace {

std::mutex outMu;

// Threads of each server. cpp-httplib serves a connection on one thread for
// the connection's whole life, idle keep-alive waits included (up to 5 s
// after its last request), and leaves a connection beyond its threads
// unserved until one of the others closes. The service's HTTP clients keep
// a connection open per handle that was busy, so every instance holds about
// as many connections to each stand-in as it has handler threads (and the
// DingTalk side one more per held-back send): a fixed pool below that made a
// job wait some 5 s for a connection to idle out. A real server serves every
// connection; this is room for some thirty instances of four handler threads.
constexpr size_t kServerThreads = 128;

void Print(const std::string& server, const httplib::Request& req) {
  json::Object line{{"server", server}, {"method", req.method}, {"path", req.path}};
  json::Object params;
  for (const auto& [k, v] : req.params) params.Set(k, v);
  line.Set("query", json::Value(std::move(params)));
  line.Set("body", req.body);
  line.SetRecord(true);
  std::lock_guard lk(outMu);
  std::cout << json::Marshal(json::Value(std::move(line))).value << std::endl;
}

// DingTalk's documented text of the errcodes the stand-in is asked to answer.
std::string ErrorText(int64_t code) {
  switch (code) {
    case -1: return "系统繁忙";
    case 40014: return "不合法的access_token";
    case 40035: return "不合法的参数";
    case 90002: return "您的服务器调用钉钉开放平台当前接口的所有请求都被暂时禁用了";
    case 90018: return "您当前使用的CorpId及CorpSecret请求次数过多，请求被暂时禁用了";
    default: return code >= 90001 && code <= 90019 ? "请求次数过多，请求被暂时禁用了" : "refused by the stand-in";
  }
}

std::string ErrorAnswer(int64_t code) {
  json::Object o{{"errcode", code}, {"errmsg", ErrorText(code)}};
  return json::Marshal(json::Value(std::move(o))).value;
}

// What a send is answered with.
enum class SendAnswer { Accept, Errcode, TokenRejected, TooMany, Html, Drop };

// DingTalk's state (tokens, tasks) and faults; mu guards every member.
struct SendFaults {
  std::mutex mu;
  std::condition_variable cv;  // wakes held-back sends at shutdown
  bool stopping = false;
  int64_t errcode = 0, errorEvery = 1, slowSends = 0, slowMs = 0;
  int64_t htmlSends = 0, dropSends = 0, dropEvery = 0, maxRecipients = 0, revokeAfterSends = 0;
  json::Array failedUsers, invalidUsers;
  int64_t sends = 0, errors = 0, slow = 0, tokens = 0, rejectedTokens = 0, html = 0, dropped = 0, tooMany = 0,
          results = 0, accepted = 0;
  std::set<std::string> revoked, issued;
  int64_t lastTask = 1000;
  // Task id -> recipients, for getsendresult; the oldest are forgotten so
  // that long load and soak runs do not grow the stand-in.
  static constexpr size_t kKeptTasks = 100000;
  std::map<int64_t, std::vector<std::string>> tasks;

  json::Value State() {  // holds mu
    json::Object o{{"sendErrcode", errcode},   {"errorEvery", errorEvery},
                   {"slowSends", slowSends},   {"slowMs", slowMs},
                   {"htmlSends", htmlSends},   {"dropSends", dropSends}, {"dropEvery", dropEvery},
                   {"maxRecipients", maxRecipients}, {"revokeAfterSends", revokeAfterSends},
                   {"failedUsers", failedUsers}, {"invalidUsers", invalidUsers},
                   {"sends", sends},           {"errors", errors},
                   {"slow", slow},             {"tokens", tokens},
                   {"rejectedTokens", rejectedTokens}, {"html", html},
                   {"dropped", dropped},       {"tooMany", tooMany},
                   {"results", results}};
    return json::Value(std::move(o));
  }
  // Applies the members present in `body`; false when it is no JSON object.
  bool Set(const std::string& body) {
    json::Value v;
    if (json::Unmarshal(body, v) || !v.IsObject()) return false;
    std::lock_guard lk(mu);
    for (auto [name, field] : {std::pair{"sendErrcode", &errcode}, std::pair{"errorEvery", &errorEvery},
                               std::pair{"slowSends", &slowSends}, std::pair{"slowMs", &slowMs},
                               std::pair{"htmlSends", &htmlSends}, std::pair{"dropSends", &dropSends}, std::pair{"dropEvery", &dropEvery},
                               std::pair{"maxRecipients", &maxRecipients},
                               std::pair{"revokeAfterSends", &revokeAfterSends}}) {
      if (auto* x = v.Find(name); x && x->IsInt()) *field = x->AsInt();
    }
    for (auto [name, field] : {std::pair{"failedUsers", &failedUsers}, std::pair{"invalidUsers", &invalidUsers}}) {
      if (auto* x = v.Find(name); x && x->IsArray()) *field = x->AsArray();
    }
    if (errorEvery < 1) errorEvery = 1;
    return true;
  }
  std::string IssueToken() {
    std::lock_guard lk(mu);
    std::string token = "demo-access-token-" + std::to_string(++tokens);
    issued.insert(token);
    return token;
  }
  void RevokeAll() {  // holds mu
    revoked.insert(issued.begin(), issued.end());
  }
  // True (and counted) when `token` was revoked.
  bool Rejects(const std::string& token) {  // holds mu
    if (revoked.count(token) == 0) return false;
    ++rejectedTokens;
    return true;
  }
  // Counts one send; holds it back when asked to; decides its answer and, for
  // an accepted one, its task id.
  SendAnswer OnSend(const std::string& token, const std::vector<std::string>& recipients, int64_t& answer) {
    std::unique_lock lk(mu);
    int64_t n = ++sends;
    if (slowSends > 0) {
      --slowSends;
      ++slow;
      cv.wait_for(lk, std::chrono::milliseconds(slowMs), [&] { return stopping; });
    }
    if (Rejects(token)) return SendAnswer::TokenRejected;
    if (dropSends > 0 || (dropEvery > 0 && n % dropEvery == 0)) {
      if (dropSends > 0) --dropSends;
      ++dropped;
      return SendAnswer::Drop;
    }
    if (htmlSends > 0) {
      --htmlSends;
      ++html;
      return SendAnswer::Html;
    }
    if (maxRecipients > 0 && static_cast<int64_t>(recipients.size()) > maxRecipients) {
      ++tooMany;
      return SendAnswer::TooMany;
    }
    if (errcode != 0 && n % errorEvery == 0) {
      ++errors;
      answer = errcode;
      return SendAnswer::Errcode;
    }
    answer = ++lastTask;
    tasks[answer] = recipients;
    if (tasks.size() > kKeptTasks) tasks.erase(tasks.begin());
    if (++accepted == revokeAfterSends) RevokeAll();
    return SendAnswer::Accept;
  }
  // The send_result of a task, or nullopt for an unknown one.
  std::optional<json::Value> Result(int64_t task) {
    std::lock_guard lk(mu);
    ++results;
    auto it = tasks.find(task);
    if (it == tasks.end()) return std::nullopt;
    auto named = [](const json::Array& list, const std::string& id) {
      for (const auto& x : list)
        if (x.IsString() && x.AsString() == id) return true;
      return false;
    };
    json::Array failed, invalid, unread;
    for (const auto& id : it->second) {
      if (named(invalidUsers, id)) invalid.push_back(id);
      else if (named(failedUsers, id)) failed.push_back(id);
      else unread.push_back(id);
    }
    json::Object r{{"invalid_user_id_list", std::move(invalid)}, {"forbidden_user_id_list", json::Array{}},
                   {"failed_user_id_list", std::move(failed)},   {"read_user_id_list", json::Array{}},
                   {"unread_user_id_list", std::move(unread)},   {"forbidden_list", json::Array{}}};
    return json::Value(std::move(r));
  }
  void Stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
  }
};

// Sends per job marker "[job <digits>]" in the request body.
class SendsPerJob {
 public:
  void Count(const std::string& body) {
    auto at = body.find("[job ");
    if (at == std::string::npos) return;
    auto from = at + 5, to = from;
    while (to < body.size() && body[to] >= '0' && body[to] <= '9') ++to;
    if (to == from || to >= body.size() || body[to] != ']') return;
    std::lock_guard lk(mu_);
    counts_[body.substr(from, to - from)]++;
  }
  json::Value State() {
    std::lock_guard lk(mu_);
    json::Object o;
    for (const auto& [ref, n] : counts_) o.Set(ref, n);
    return json::Value(std::move(o));
  }

 private:
  std::mutex mu_;  // guards counts_
  std::map<std::string, int64_t> counts_;
};

std::vector<std::string> SplitIDs(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int platformPort = 0, dingtalkPort = 0, sendErrcode = 0;
  std::string usersFile, portFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      std::fprintf(stderr, "http_standins: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--platform-port") platformPort = std::atoi(v);
    else if (a == "--dingtalk-port") dingtalkPort = std::atoi(v);
    else if (a == "--users") usersFile = v;
    else if (a == "--port-file") portFile = v;
    else if (a == "--send-errcode") sendErrcode = std::atoi(v);
    else {
      std::fprintf(stderr, "http_standins: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  json::Array users;
  if (!usersFile.empty()) {
    std::ifstream in(usersFile);
    std::stringstream ss;
    ss << in.rdbuf();
    json::Value doc;
    if (!in || json::Unmarshal(ss.str(), doc) || !doc.IsArray()) {
      std::fprintf(stderr, "http_standins: %s is not a JSON array of users\n", usersFile.c_str());
      return 1;
    }
    users = doc.AsArray();
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Answers go out at once (no Nagle delay against the client's delayed ACK),
  // and a connection serves many requests (nginx keeps one for 1,000), as a
  // production web server would do; cpp-httplib's default closes it after
  // five, which would make clients connect anew every few jobs.
  constexpr size_t kRequestsPerConnection = 1000;
  httplib::Server platform;
  platform.set_tcp_nodelay(true);
  platform.set_keep_alive_max_count(kRequestsPerConnection);
  platform.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  platform.Get("/core/user", [&](const httplib::Request& req, httplib::Response& res) {
    Print("platform", req);
    json::Value q;
    const json::Value* in = nullptr;
    if (!json::Unmarshal(req.get_param_value("query"), q)) {
      if (auto* f = q.Find("filter"))
        if (auto* id = f->Find("_id")) in = id->Find("$in");
    }
    json::Array out;
    for (const auto& u : users) {
      bool pick = !in || !in->IsArray();
      if (!pick) {
        for (const auto& x : in->AsArray())
          if (auto* id = u.Find("id"); id && x == *id) pick = true;
      }
      if (pick) out.push_back(u);
    }
    res.set_content(json::Marshal(json::Value(std::move(out))).value, "application/json");
  });
  auto notFound = [](const httplib::Request& req, httplib::Response& res) {
    Print("platform", req);
    res.status = 404;
    res.set_content(R"({"message":"no such resource in the stand-in"})", "application/json");
  };
  platform.Get(".*", notFound);
  platform.Post(".*", notFound);

  SendFaults faults;
  faults.errcode = sendErrcode;
  httplib::Server dingtalk;
  dingtalk.set_tcp_nodelay(true);
  dingtalk.set_keep_alive_max_count(kRequestsPerConnection);
  // Held-back sends occupy a thread each as well.
  dingtalk.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  dingtalk.Get("/standin/faults", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(faults.mu);
    res.set_content(json::Marshal(faults.State()).value, "application/json");
  });
  SendsPerJob perJob;
  dingtalk.Get("/standin/sends", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json::Marshal(perJob.State()).value, "application/json");
  });
  dingtalk.Post("/standin/faults", [&](const httplib::Request& req, httplib::Response& res) {
    if (!faults.Set(req.body)) {
      res.status = 400;
      res.set_content(R"({"message":"expected a JSON object"})", "application/json");
      return;
    }
    std::lock_guard lk(faults.mu);
    res.set_content(json::Marshal(faults.State()).value, "application/json");
  });
  dingtalk.Post("/standin/revoke", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(faults.mu);
    faults.RevokeAll();
    res.set_content(json::Marshal(faults.State()).value, "application/json");
  });
  dingtalk.Get("/gettoken", [&](const httplib::Request& req, httplib::Response& res) {
    Print("dingtalk", req);
    json::Object o{{"errcode", 0}, {"errmsg", "ok"}, {"access_token", faults.IssueToken()}, {"expires_in", 7200}};
    res.set_content(json::Marshal(json::Value(std::move(o))).value, "application/json");
  });
  dingtalk.Post("/topapi/message/corpconversation/asyncsend_v2",
                [&](const httplib::Request& req, httplib::Response& res) {
                  Print("dingtalk", req);
                  json::Value body;
                  std::vector<std::string> recipients;
                  if (!json::Unmarshal(req.body, body)) {
                    if (auto* l = body.Find("userid_list"); l && l->IsString()) recipients = SplitIDs(l->AsString());
                  }
                  int64_t answer = 0;
                  const SendAnswer verdict = faults.OnSend(req.get_param_value("access_token"), recipients, answer);
                  // A send refused with an answer notified nobody; a dropped one may have.
                  if (verdict == SendAnswer::Accept || verdict == SendAnswer::Drop) perJob.Count(req.body);
                  switch (verdict) {
                    case SendAnswer::Accept:
                      res.set_content(R"({"errcode":0,"errmsg":"ok","task_id":)" + std::to_string(answer) +
                                          R"(,"request_id":"demo"})",
                                      "application/json");
                      break;
                    case SendAnswer::Errcode: res.set_content(ErrorAnswer(answer), "application/json"); break;
                    case SendAnswer::TokenRejected: res.set_content(ErrorAnswer(40014), "application/json"); break;
                    case SendAnswer::TooMany: res.set_content(ErrorAnswer(40035), "application/json"); break;
                    case SendAnswer::Html:
                      res.set_content("<html><body><h1>访问过于频繁</h1></body></html>", "text/html");
                      break;
                    case SendAnswer::Drop:
                      // The status line and headers go out, then the connection
                      // closes: the client never learns whether it was taken.
                      res.set_content_provider(
                          64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
                      break;
                  }
                });
  dingtalk.Post("/topapi/message/corpconversation/getsendresult",
                [&](const httplib::Request& req, httplib::Response& res) {
                  Print("dingtalk", req);
                  {
                    std::lock_guard lk(faults.mu);
                    if (faults.Rejects(req.get_param_value("access_token"))) {
                      res.set_content(ErrorAnswer(40014), "application/json");
                      return;
                    }
                  }
                  json::Value body;
                  const json::Value* task = nullptr;
                  if (!json::Unmarshal(req.body, body)) task = body.Find("task_id");
                  auto result = task && task->IsInt() ? faults.Result(task->AsInt()) : std::nullopt;
                  if (!result) {
                    res.set_content(ErrorAnswer(40035), "application/json");
                    return;
                  }
                  json::Object o{{"errcode", 0}, {"errmsg", "ok"}, {"send_result", std::move(*result)}};
                  res.set_content(json::Marshal(json::Value(std::move(o))).value, "application/json");
                });

  int pp = platformPort ? (platform.bind_to_port("127.0.0.1", platformPort) ? platformPort : -1)
                        : platform.bind_to_any_port("127.0.0.1");
  int dp = dingtalkPort ? (dingtalk.bind_to_port("127.0.0.1", dingtalkPort) ? dingtalkPort : -1)
                        : dingtalk.bind_to_any_port("127.0.0.1");
  if (pp <= 0 || dp <= 0) {
    std::fprintf(stderr, "http_standins: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::thread t1([&] { platform.listen_after_bind(); });
  std::thread t2([&] { dingtalk.listen_after_bind(); });
  std::fprintf(stderr, "platform stand-in on 127.0.0.1:%d, DingTalk stand-in on 127.0.0.1:%d\n", pp, dp);
  if (!portFile.empty()) {
    std::ofstream(portFile + ".tmp") << pp << " " << dp << "\n";
    std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  }
  int sig = 0;
  sigwait(&set, &sig);
  faults.Stop();
  platform.stop();
  dingtalk.stop();
  t1.join();
  t2.join();
  return 0;
}
