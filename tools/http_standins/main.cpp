// http_standins: loopback stand-ins for the platform's REST services and the
// DingTalk open API, for the local demo and the load and soak runs.
//
//   http_standins --platform-port N --dingtalk-port M [--users FILE] [--port-file PATH]
//                 [--send-errcode N]
//
// Platform: GET /core/user?query=<json> answers the users of the users file
// (a JSON array of {"id","dduserid",...}) whose id is in the filter's
// "_id"."$in" list, or all of them for any other filter. Other paths: 404.
// DingTalk: GET /gettoken answers an access token; POST
// /topapi/message/corpconversation/asyncsend_v2 accepts the message (errcode
// 0, or --send-errcode). Every request is printed on standard output as one
// JSON line {"server","method","path","query","body"}. Ports 0 pick free
// ports; --port-file receives "<platform port> <dingtalk port>". Stops on
// SIGINT or SIGTERM. Listens on 127.0.0.1 only.
//
// Faults of the DingTalk send, switched at run time (fault soak):
// POST /standin/faults on the DingTalk port with a JSON object sets any of
//   "sendErrcode": N   answer errcode N (0: no error) ...
//   "errorEvery": K    ... to every K-th send only (default 1: every send)
//   "slowSends": C     the next C sends answer only after ...
//   "slowMs": M        ... M milliseconds
//   "dropEvery": D     read every D-th send, then close the connection
//                      without an answer (0: never)
// and answers the fault state with the counters "sends", "errors" (sends
// answered with an errcode), "slow" (sends held back) and "dropped"; GET
// answers the same without changing anything. These requests are not printed.
//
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
#include <sstream>
#include <string>
#include <thread>

#include "service/json/json.h"

namespace json = service::json;

namespace {

std::mutex outMu;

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

// The DingTalk send's fault state; mu guards every member.
struct SendFaults {
  std::mutex mu;
  std::condition_variable cv;  // wakes held-back sends at shutdown
  bool stopping = false;
  int64_t errcode = 0, errorEvery = 1, slowSends = 0, slowMs = 0;
  int64_t dropEvery = 0;
  int64_t sends = 0, errors = 0, slow = 0, dropped = 0;

  json::Value State() {  // holds mu
    json::Object o{{"sendErrcode", errcode}, {"errorEvery", errorEvery}, {"slowSends", slowSends},
                   {"slowMs", slowMs},       {"sends", sends},           {"errors", errors},
                   {"slow", slow},       {"dropEvery", dropEvery}, {"dropped", dropped}};
    return json::Value(std::move(o));
  }
  // Applies the members present in `body`; false when it is no JSON object.
  bool Set(const std::string& body) {
    json::Value v;
    if (json::Unmarshal(body, v) || !v.IsObject()) return false;
    std::lock_guard lk(mu);
    for (auto [name, field] : {std::pair{"sendErrcode", &errcode}, std::pair{"errorEvery", &errorEvery},
                               std::pair{"slowSends", &slowSends}, std::pair{"slowMs", &slowMs},
                               std::pair{"dropEvery", &dropEvery}}) {
      if (auto* x = v.Find(name); x && x->IsInt()) *field = x->AsInt();
    }
    if (errorEvery < 1) errorEvery = 1;
    return true;
  }
  // Counts one send; holds it back when asked to; returns the errcode to
  // answer, and sets *drop when the connection is to close without one.
  int64_t OnSend(bool* drop) {
    std::unique_lock lk(mu);
    int64_t n = ++sends;
    *drop = dropEvery > 0 && n % dropEvery == 0;
    if (*drop) ++dropped;
    if (slowSends > 0) {
      --slowSends;
      ++slow;
      cv.wait_for(lk, std::chrono::milliseconds(slowMs), [&] { return stopping; });
    }
    if (errcode != 0 && n % errorEvery == 0) {
      ++errors;
      return errcode;
    }
    return 0;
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
  // as a production web server would send them.
  httplib::Server platform;
  platform.set_tcp_nodelay(true);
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
  // Held-back sends occupy a worker thread each: room for them and the rest.
  dingtalk.new_task_queue = [] { return new httplib::ThreadPool(32); };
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
  dingtalk.Get("/gettoken", [](const httplib::Request& req, httplib::Response& res) {
    Print("dingtalk", req);
    res.set_content(R"({"errcode":0,"errmsg":"ok","access_token":"demo-access-token","expires_in":7200})",
                    "application/json");
  });
  dingtalk.Post("/topapi/message/corpconversation/asyncsend_v2",
                [&](const httplib::Request& req, httplib::Response& res) {
                  Print("dingtalk", req);
                  bool drop = false;
                  int64_t errcode = faults.OnSend(&drop);
                  // A send refused with an errcode notified nobody.
                  if (drop || errcode == 0) perJob.Count(req.body);
                  if (drop) {
                    // The headers go out, then the connection closes before
                    // the body: the sender cannot tell whether it was sent.
                    res.set_content_provider(
                        64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
                    return;
                  }
                  if (errcode != 0) {
                    res.set_content(R"({"errcode":)" + std::to_string(errcode) + R"(,"errmsg":"refused by the stand-in"})",
                                    "application/json");
                  } else {
                    res.set_content(R"({"errcode":0,"errmsg":"ok","task_id":1,"request_id":"demo"})", "application/json");
                  }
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
