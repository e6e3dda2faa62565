// A raw TCP peer on 127.0.0.1 for tests about what happens to a connection
// (an HTTP server library would hide it): it reads whole HTTP/1.1 requests
// (head and Content-Length body), records them, and then does what the test
// decides for that request: answer 200 and keep the connection open, close
// the connection, or stay silent for good. Started on a free port by the
// constructor; the destructor stops its thread and closes every socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RawPeer {
 public:
  enum class Action {
    Answer,  // 200 with body {"request":<number>}, connection kept open
    Close,   // close the connection without answering
    Silent,  // never answer; read and drop whatever else comes
  };
  // What to do once request number `n` (counted from 0 over all connections)
  // has been read completely.
  using Decide = std::function<Action(size_t n)>;

  struct Seen {
    std::string head;  // request line and headers
    std::string body;
    size_t connection = 0;  // number of the connection it came on, from 0
  };

  explicit RawPeer(Decide decide) : decide_(std::move(decide)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot set up a loopback peer");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }

  ~RawPeer() {
    stop_ = true;
    Wake();
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }

  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& target) const { return "http://" + Addr() + target; }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  size_t Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

  // Waits until `n` requests have been read or `limit` has passed; true when they have.
  bool WaitCount(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

  // Closes every open connection that has no request in progress (an idle
  // kept-alive one) and returns once they are closed.
  void CloseIdle() {
    std::unique_lock lock(mu_);
    close_idle_ = true;
    Wake();
    cv_.wait(lock, [&] { return !close_idle_; });
  }

 private:
  struct Conn {
    int fd = -1;
    size_t number = 0;
    std::string buf;
    bool silent = false;
  };

  void Wake() {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
  }

  // Content-Length of a request head (0 when absent).
  static size_t BodyLength(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }

  // Handles the complete requests in the buffer; false when the connection is to be closed.
  bool Serve(Conn& c) {
    for (;;) {
      if (c.silent) {
        c.buf.clear();
        return true;
      }
      auto end = c.buf.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      const size_t body = BodyLength(c.buf.substr(0, end + 2));
      if (c.buf.size() < end + 4 + body) return true;
      Seen s{c.buf.substr(0, end + 2), c.buf.substr(end + 4, body), c.number};
      c.buf.erase(0, end + 4 + body);
      size_t n;
      {
        std::lock_guard lock(mu_);
        n = seen_.size();
        seen_.push_back(std::move(s));
      }
      cv_.notify_all();
      switch (decide_(n)) {
        case Action::Close:
          return false;
        case Action::Silent:
          c.silent = true;
          break;
        case Action::Answer: {
          const std::string payload = "{\"request\":" + std::to_string(n) + "}";
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(payload.size()) + "\r\n\r\n" + payload;
          if (write(c.fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return false;
          break;
        }
      }
    }
  }

  void Loop() {
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char buf[64];
        (void)!read(wake_[0], buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (close_idle_) {
          std::erase_if(conns, [](Conn& c) {
            if (!c.buf.empty() || c.silent) return false;
            close(c.fd);
            return true;
          });
          close_idle_ = false;
          cv_.notify_all();
        }
        continue;  // the connection list may have changed
      }
      std::vector<Conn> keep;
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        bool open = true;
        if (fds[i + 2].revents) {
          char buf[4096];
          ssize_t n = read(c.fd, buf, sizeof buf);
          if (n <= 0) {
            open = false;
          } else {
            c.buf.append(buf, static_cast<size_t>(n));
            open = Serve(c);
          }
        }
        if (open) {
          keep.push_back(std::move(c));
        } else {
          close(c.fd);
        }
      }
      conns = std::move(keep);
      if (fds[1].revents) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mu_);
          conns.push_back(Conn{fd, connections_++, {}, false});
        }
      }
    }
    for (auto& c : conns) close(c.fd);
  }

  Decide decide_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards seen_, connections_, close_idle_
  mutable std::condition_variable cv_;
  std::vector<Seen> seen_;
  size_t connections_ = 0;
  bool close_idle_ = false;
  std::thread thread_;
};

}  // namespace testsupport
