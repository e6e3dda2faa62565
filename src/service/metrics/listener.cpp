#include "service/metrics/listener.h"

#include <httplib.h>

#include <sys/socket.h>

#include <charconv>

namespace service::metrics {

using namespace std::chrono_literals;

errors::Error SplitHostPort(const std::string& addr, std::string& host, int& port) {
  auto invalid = [&addr] { return errors::Errorf("metrics listener: invalid address \"{}\"", addr); };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return invalid();
  host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return invalid();
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return invalid();  // an IPv6 address needs brackets
  }
  if (host.empty()) host = "0.0.0.0";
  port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return invalid();
  }
  return {};
}

Listener::Listener(const Metrics& metrics, const Health& health)
    : metrics_(metrics),
      health_(health),
      server_(std::make_unique<httplib::Server>()),
      ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
}

errors::Result<std::unique_ptr<Listener>> Listener::Start(const std::string& addr, const Metrics& metrics,
                                                          const Health& health) {
  std::string host;
  int port = 0;
  if (auto err = SplitHostPort(addr, host, port)) return {nullptr, err};

  std::unique_ptr<Listener> l(new Listener(metrics, health));
  auto& s = *l->server_;
  s.new_task_queue = [] { return new httplib::ThreadPool(1); };
  s.set_keep_alive_max_count(1);
  s.set_read_timeout(2s);
  s.set_write_timeout(5s);
  s.set_payload_max_length(64 * 1024);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, with
  // which a second instance on the same port would bind without error and
  // silently take half of the scrapes.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  Listener* self = l.get();
  s.Get("/metrics", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->metrics_.Scrape(), "text/plain; version=0.0.4; charset=utf-8");
  });
  s.Get("/healthz", [self](const httplib::Request&, httplib::Response& res) {
    auto st = self->health_.Alive();
    res.status = st.ok ? 200 : 503;
    res.set_content(st.ok ? std::string("ok\n") : st.detail, "text/plain; charset=utf-8");
  });
  s.Get("/readyz", [self](const httplib::Request&, httplib::Response& res) {
    auto st = self->health_.Ready(self->ctx_);
    res.status = st.ok ? 200 : 503;
    res.set_content(st.ok ? std::string("ready\n") : st.detail, "text/plain; charset=utf-8");
  });

  if (port == 0) {
    port = s.bind_to_any_port(host);
    if (port <= 0) return {nullptr, errors::Errorf("metrics listener: cannot listen on {}", addr)};
  } else if (!s.bind_to_port(host, port)) {
    return {nullptr, errors::Errorf("metrics listener: cannot listen on {}", addr)};
  }
  l->port_ = port;
  l->thread_ = std::thread([self] {
    self->server_->listen_after_bind();
    {
      std::lock_guard lock(self->mu_);
      self->finished_ = true;
    }
    self->cv_.notify_all();
  });
  return {std::move(l), {}};
}

Listener::~Listener() { Stop(); }

void Listener::Stop() {
  cancel_();
  if (!thread_.joinable()) return;
  // The server's stop() acts only once its serving loop runs, which the new
  // thread may not have reached yet: repeat it until the loop has returned.
  std::unique_lock lock(mu_);
  while (!finished_) {
    server_->stop();
    cv_.wait_for(lock, 10ms, [this] { return finished_; });
  }
  lock.unlock();
  thread_.join();
}

}  // namespace service::metrics
