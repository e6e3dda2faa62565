#include "service/metrics/listener.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

namespace service::metrics {

using namespace std::chrono_literals;

namespace {

// One connection of the listener: reads end at the request's deadline or
// after its byte cap, writes at the answer's deadline, both at once when the
// listener stops. The library's own socket stream bounds each wait only, so a
// client sending a byte now and then, or headers without end, would hold a
// serving thread (and a stop) for as long as it liked.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int sock, int stop_fd, const ListenerOptions& o)
      : sock_(sock),
        stop_fd_(stop_fd),
        read_until_(SteadyClock::now() + o.RequestTime),
        write_time_(o.WriteTime),
        left_(o.MaxRequestBytes) {}

  bool is_readable() const override { return pos_ < len_ || Wait(POLLIN, read_until_); }
  bool is_writable() const override { return Wait(POLLOUT, WriteUntil()); }

  ssize_t read(char* ptr, size_t size) override {
    while (pos_ == len_) {
      if (left_ == 0 || !Wait(POLLIN, read_until_)) return -1;
      ssize_t n = ::recv(sock_, buf_, std::min(sizeof buf_, left_), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      left_ -= len_;
    }
    size_t n = std::min(size, len_ - pos_);
    std::copy_n(buf_ + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!Wait(POLLOUT, WriteUntil())) return -1;
      ssize_t n = ::send(sock_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  SteadyClock::time_point WriteUntil() const {
    if (!write_until_) write_until_ = SteadyClock::now() + write_time_;
    return *write_until_;
  }

  // Until the socket is ready for `events` (or has failed: the next call
  // tells), false at `until` or once the listener stops.
  bool Wait(short events, SteadyClock::time_point until) const {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{sock_, events, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  template <class F>
  void Address(F get, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) ip = text;
      port = ntohs(a->sin6_port);
    }
  }

  const int sock_;
  const int stop_fd_;
  const SteadyClock::time_point read_until_;
  const std::chrono::milliseconds write_time_;
  mutable std::optional<SteadyClock::time_point> write_until_;  // set by the first write
  size_t left_;  // bytes the request may still take
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// The library's server, with each connection served through a BoundedStream.
class BoundedServer final : public httplib::Server {
 public:
  BoundedServer(int stop_fd, const ListenerOptions& options) : stop_fd_(stop_fd), options_(options) { Prime(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool closed = false;
    bool ok = false;
    {
      BoundedStream stream(sock, stop_fd_, options_);
      ok = process_request(stream, /*close_connection=*/true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Serves one request from memory before any thread of the library runs.
  // The library keeps tables in function-local statics that its first
  // request sets up (the methods it knows, the pattern of a range). Set up
  // here, they reach its serving threads through the threads' creation, an
  // order the thread sanitizer can see; set up by one of several threads
  // serving at once, the others read them past a guard check made inside the
  // uninstrumented library, which that checker reports as a race.
  void Prime() {
    class MemoryStream final : public httplib::Stream {
     public:
      explicit MemoryStream(std::string_view request) : in_(request) {}
      bool is_readable() const override { return !in_.empty(); }
      bool is_writable() const override { return true; }
      ssize_t read(char* ptr, size_t size) override {
        size_t n = std::min(size, in_.size());
        std::copy_n(in_.data(), n, ptr);
        in_.remove_prefix(n);
        return static_cast<ssize_t>(n);
      }
      ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
      void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
      }
      void get_local_ip_and_port(std::string& ip, int& port) const override { get_remote_ip_and_port(ip, port); }
      socket_t socket() const override { return INVALID_SOCKET; }

     private:
      std::string_view in_;
    };
    MemoryStream stream(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nRange: bytes=0-0\r\n"
        "Connection: close\r\n\r\n");
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }

  const int stop_fd_;
  const ListenerOptions options_;
};

}  // namespace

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

Listener::Listener(const Metrics& metrics, const Health& health, const ListenerOptions& options)
    : metrics_(metrics),
      health_(health),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      server_(std::make_unique<BoundedServer>(stop_fd_, options)),
      ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
}

errors::Result<std::unique_ptr<Listener>> Listener::Start(const std::string& addr, const Metrics& metrics,
                                                          const Health& health, ListenerOptions options) {
  std::string host;
  int port = 0;
  if (auto err = SplitHostPort(addr, host, port)) return {nullptr, err};

  std::unique_ptr<Listener> l(new Listener(metrics, health, options));
  if (l->stop_fd_ < 0) return {nullptr, errors::Errorf("metrics listener: eventfd: {}", std::strerror(errno))};
  auto& s = *l->server_;
  s.new_task_queue = [threads = std::max(options.Threads, 1)] { return new httplib::ThreadPool(threads); };
  s.set_payload_max_length(options.MaxRequestBytes);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, with
  // which a second instance on the same port would bind without error and
  // silently take half of the scrapes.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  Listener* self = l.get();
  s.Get("/metrics", [self](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(self->serve_mu_);
    res.set_content(self->metrics_.Scrape(), "text/plain; version=0.0.4; charset=utf-8");
  });
  s.Get("/healthz", [self](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(self->serve_mu_);
    auto st = self->health_.Alive();
    res.status = st.ok ? 200 : 503;
    res.set_content(st.ok ? std::string("ok\n") : st.detail, "text/plain; charset=utf-8");
  });
  s.Get("/readyz", [self](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(self->serve_mu_);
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

Listener::~Listener() {
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Listener::Stop() {
  cancel_();
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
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
