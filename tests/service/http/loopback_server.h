// A real HTTP server on 127.0.0.1 (cpp-httplib) for client tests: it records
// every request (method, raw target, path, query, headers, body, peer port)
// and answers through a handler the test gives. Started on a free port by the
// constructor, stopped and joined by the destructor.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // raw request target: path and query as sent
  std::string path;    // raw path (before "?")
  std::string query;   // raw query (after "?"), empty when none
  httplib::Headers headers;  // case-insensitive multimap
  std::string body;
  int remote_port = 0;

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  size_t HeaderCount(const std::string& name) const { return headers.count(name); }
};

// The server's worker threads: httplib's pool, with each connection's work
// ordered after the connections that ended before it was queued (a lock
// taken at its start and at its end, in a JobOrder that outlives the queue).
// The server below serves one request before it is handed out, so the
// objects the library builds lazily on its first request (its table of
// request methods, a function-local static) are ordered before every later
// request. The library is not built with the thread sanitizer, which does not
// see the acquire of such a static done in uninstrumented code, and without
// that order reports a race between two workers' first requests inside the
// library.
struct JobOrder {
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;

  void WaitFinished(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished >= n; });
  }
};

class OrderedTaskQueue final : public httplib::TaskQueue {
 public:
  explicit OrderedTaskQueue(JobOrder& order) : order_(order), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}

  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([&order = order_, fn = std::move(fn)] {
      { std::lock_guard lock(order.mu); }
      fn();
      {
        std::lock_guard lock(order.mu);
        ++order.finished;
      }
      order.cv.notify_all();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  JobOrder& order_;
  httplib::ThreadPool pool_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.method = req.method;
      r.target = req.target;
      auto q = req.target.find('?');
      r.path = req.target.substr(0, q);
      r.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
      r.headers = req.headers;
      r.body = req.body;
      r.remote_port = req.remote_port;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      handler_(r, res);
    };
    server_.new_task_queue = [this] { return new OrderedTaskQueue(order_); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000);
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    server_.Put(".*", serve);
    server_.Patch(".*", serve);
    server_.Delete(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The first request: a method the server refuses with 400 before any
    // handler runs, so it is neither recorded nor answered by the test.
    httplib::Client warmup("127.0.0.1", port_);
    httplib::Request req;
    req.method = "WARMUP";
    req.path = "/";
    warmup.send(req);
    warmup.stop();
    order_.WaitFinished(1);
  }

  ~LoopbackServer() {
    released_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& target) const { return "http://" + Addr() + target; }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  RecordedRequest Last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }

  // For slow handlers: waits until the server is being stopped or `limit` passed.
  void Hold(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!released_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  Handler handler_;
  JobOrder order_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;  // guards requests_
  std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport
