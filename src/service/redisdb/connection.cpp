/*
 * Opens a blocking hiredis connection to one Redis server and runs request and reply exchanges
 * over it. Dial connects and, with a password set, authenticates through Exchange, the same path
 * later commands take. Exchange sets the socket time-outs, buffers the commands, then reads the
 * replies in order and copies them into Reply values. A failure once commands are being buffered
 * or read marks the connection broken for good, because replies left unread would be taken for
 * answers to later commands.
 */
#include "service/redisdb/connection.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace service::redisdb {

using namespace std::chrono_literals;

// Matches whole words only: "MOVED 3999 host:port" matches MOVED, but an error starting with
// "ASKING" does not match ASK.
bool Reply::IsErrorWord(std::string_view word) const {
  if (type != Type::Error || str.size() < word.size()) return false;
  if (str.compare(0, word.size(), word) != 0) return false;
  return str.size() == word.size() || str[word.size()] == ' ';
}

// Host ::1 with port 6379 gives "[::1]:6379"; without brackets the port could not be told from the
// address.
std::string Address::String() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

errors::Result<Address> Address::Parse(const std::string& text) {
  // The last colon is the separator, so those inside an IPv6 literal stay in the host:
  // "[::1]:6379" splits into "[::1]" and "6379", and the brackets are dropped below.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return {{}, errors::Errorf("address {}: missing port in address", text)};
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";  // ":6379" means this machine
  // At most five digits and nothing else, so std::stoi cannot throw: 99999 still fits an int.
  // Signs and spaces are refused here, 0 and values such as 70000 by the range test below.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char ch) { return ch >= 0x30 && ch <= 0x39; })) {
    return {{}, errors::Errorf("address {}: invalid port", text)};
  }
  int p = std::stoi(port);
  if (p <= 0 || p > 65535) return {{}, errors::Errorf("address {}: invalid port", text)};
  return {Address{host, p}, {}};
}

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  // A zero socket time-out means "wait forever": never hand one over.
  if (d < 1ms) d = 1ms;
  // 1500 ms becomes 1 s and 500000 µs.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The configured time-out, shortened to the time left before the deadline.
std::chrono::milliseconds Bounded(std::chrono::milliseconds configured, const Context& ctx) {
  // Without a deadline the configured value stands. With 10 s configured and 300 ms left the
  // result is 300 ms; what is left may have reached zero, which ToTimeval raises to 1 ms.
  auto remaining = ctx.Remaining();
  if (remaining && *remaining < configured) return *remaining;
  return configured;
}

// Makes a deep copy, arrays included, so the result outlives the hiredis reply that Exchange
// frees. Lengths are passed along because values may contain zero bytes. Types not listed,
// REDIS_REPLY_NIL among them, become Nil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

// Writing to a socket the server has closed raises SIGPIPE, whose default
// action ends the process; hiredis writes without MSG_NOSIGNAL. While a
// guard lives, SIGPIPE is blocked on this thread, and one raised meanwhile is
// consumed before unblocking: the write fails with EPIPE instead.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Noted before blocking, so that a SIGPIPE already pending from elsewhere is left for its
    // owner.
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  // Must run on the thread that made the guard, since the mask is per thread. The signal is
  // consumed before the old mask returns; the other way round it would be delivered at once.
  ~SigpipeGuard() {
    if (!blocked_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      // A zero time-out makes this a poll, so it cannot hang if the signal is gone.
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

}  // namespace

errors::Result<std::unique_ptr<Connection>> Connection::Dial(const Context& ctx, const Address& addr,
                                                            const Options& options) {
  if (auto e = ctx.Err()) return {nullptr, e};
  redisContext* c = redisConnectWithTimeout(addr.host.c_str(), addr.port, ToTimeval(Bounded(options.dial_timeout, ctx)));
  if (c == nullptr) return {nullptr, errors::Errorf("dial tcp {}: out of memory", addr.String())};
  if (c->err) {
    auto err = errors::Errorf("dial tcp {}: {}", addr.String(), c->errstr);
    redisFree(c);
    // A connect cut short by the deadline is reported as the context's error, not as a dial
    // failure.
    if (auto e = ctx.Err()) return {nullptr, e};
    return {nullptr, err};
  }
  redisEnableKeepAlive(c);
  // Not inherited by programs this process may start.
  ::fcntl(c->fd, F_SETFD, ::fcntl(c->fd, F_GETFD) | FD_CLOEXEC);
  // From here on `conn` owns the context, so the early returns below free it.
  std::unique_ptr<Connection> conn(new Connection(c, addr, options));
  if (!options.password.empty()) {
    Args auth = {"AUTH", options.password};
    std::vector<Reply> replies;
    if (auto e = conn->Exchange(ctx, {&auth}, &replies)) return {nullptr, e};
    if (replies.at(0).IsError()) return {nullptr, errors::Plain(replies[0].str)};
  }
  return {std::move(conn), {}};
}

Connection::Connection(redisContext* c, Address addr, const Options& options)
    : c_(c), addr_(std::move(addr)), read_timeout_(options.read_timeout), write_timeout_(options.write_timeout) {
  struct sigaction current {};
  // A null new action only queries the current one.
  sigpipe_ignored_ = ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

Connection::~Connection() { redisFree(c_); }

bool Connection::Broken() const { return broken_ || c_->err != 0; }

bool Connection::Healthy() const {
  if (Broken()) return false;
  // Zero time-out, so the call does not wait. Hang-ups and socket errors are reported even though
  // only POLLIN is asked for, and a failed poll gives -1; both count as unhealthy.
  pollfd p{c_->fd, POLLIN, 0};
  // Nothing may be readable on an idle connection: readable means the server
  // closed it (EOF) or sent something nobody asked for.
  return ::poll(&p, 1, 0) == 0;
}

// The time-outs stay on the socket, so each exchange sets them anew; otherwise one caller's short
// deadline would carry over to the next. A context that has already ended returns before anything
// is sent and leaves the connection usable.
errors::Error Connection::ApplyTimeouts(const Context& ctx) {
  if (auto e = ctx.Err()) return e;
  timeval rt = ToTimeval(Bounded(read_timeout_, ctx));
  timeval wt = ToTimeval(Bounded(write_timeout_, ctx));
  if (::setsockopt(c_->fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) != 0 ||
      ::setsockopt(c_->fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt) != 0) {
    broken_ = true;
    return errors::Errorf("redis {}: setsockopt: {}", addr_.String(), std::strerror(errno));
  }
  return {};
}

errors::Error Connection::IOError(const Context& ctx, const char* op) const {
  // The socket time-out may have been shortened to the deadline, so the context's error is the
  // real cause and comes first.
  if (auto e = ctx.Err()) return e;
  std::string detail = c_->errstr;
  if (c_->err == REDIS_ERR_IO && (detail.find("temporarily unavailable") != std::string::npos ||
                                  detail.find("timed out") != std::string::npos)) {
    detail = "i/o timeout";
  } else if (c_->err == REDIS_ERR_EOF) {
    detail = "EOF";
  }
  return errors::Errorf("{} tcp {}: {}", op, addr_.String(), detail);
}

errors::Error Connection::Exchange(const Context& ctx, const std::vector<const Args*>& commands,
                                   std::vector<Reply>* replies) {
  replies->clear();
  if (Broken()) return errors::Errorf("redis {}: connection is broken", addr_.String());
  if (auto e = ApplyTimeouts(ctx)) return e;
  // Lives until the function returns, because the writing happens inside redisGetReply further
  // down.
  std::optional<SigpipeGuard> no_sigpipe;
  if (!sigpipe_ignored_) no_sigpipe.emplace();
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const Args* cmd : commands) {
    argv.clear();
    lens.clear();
    for (const auto& a : *cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Copies the command into the output buffer and sends nothing yet, so argv and lens can be
    // reused. After a failure, earlier commands remain in that buffer, hence broken_.
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      broken_ = true;
      return IOError(ctx, "write");
    }
  }
  replies->reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // The first call flushes the whole buffer, then waits for a reply; later calls read on. On
    // failure the replies already collected are dropped, so callers get all of them or none.
    if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) {
      broken_ = true;
      replies->clear();
      return IOError(ctx, "read");
    }
    // Frees the hiredis reply even if Convert throws.
    std::unique_ptr<redisReply, void (*)(void*)> r(static_cast<redisReply*>(raw), freeReplyObject);
    replies->push_back(Convert(r.get()));
  }
  return {};
}

}  // namespace service::redisdb
