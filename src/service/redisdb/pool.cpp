/*
 * Lends out connections to one server and takes them back through Lease. Acquire prefers an idle
 * connection, dials a new one while open_ is below max_, and otherwise waits on cv_; a Lease that
 * is destroyed or overwritten calls Put, which keeps or drops the connection and wakes a waiter.
 * open_ counts idle, loaned and still-dialing connections, so a path that loses one must lower it
 * under mu_. Dialing, health checks and closing happen with mu_ released.
 */
#include "service/redisdb/pool.h"

namespace service::redisdb {

using namespace std::chrono_literals;

const errors::Error& ErrClosed() {
  static const errors::Error e = errors::Plain("redis: client is closed");
  return e;
}

const errors::Error& ErrPoolTimeout() {
  static const errors::Error e = errors::Plain("redis: connection pool timeout");
  return e;
}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection already held goes back to its own pool before pool_ is overwritten; the other
    // order would hand it to the wrong pool.
    if (pool_ && conn_) pool_->Put(std::move(conn_));
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

ConnectionPool::Lease::~Lease() {
  if (pool_ && conn_) pool_->Put(std::move(conn_));
}

std::shared_ptr<ConnectionPool> ConnectionPool::Make(Address addr, Options options) {
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(addr), std::move(options)));
}

ConnectionPool::ConnectionPool(Address addr, Options options)
    : addr_(std::move(addr)),
      options_(std::move(options)),
      max_(options_.pool_size > 0 ? options_.pool_size : kDefaultPoolSize) {}

ConnectionPool::~ConnectionPool() = default;

int ConnectionPool::Open() const {
  std::lock_guard lk(mu_);
  return open_;
}

int ConnectionPool::Idle() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(idle_.size());
}

errors::Result<ConnectionPool::Lease> ConnectionPool::Acquire(const Context& ctx) {
  if (auto e = ctx.Err()) return {{}, e};
  const auto pool_deadline = SteadyClock::now() + options_.pool_timeout;
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) return {{}, ErrClosed()};
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      if (conn->Healthy()) return {Lease(shared_from_this(), std::move(conn)), {}};
      conn.reset();  // closed by the server while idle
      lk.lock();
      --open_;
      continue;
    }
    if (open_ < max_) {
      // The slot is reserved before unlocking, so with max_ at 10 and nine open, two simultaneous
      // callers cannot both dial.
      ++open_;
      lk.unlock();
      auto dialed = Connection::Dial(ctx, addr_, options_);
      if (dialed.err) {
        lk.lock();
        --open_;
        lk.unlock();
        // The reserved slot is free again, so one waiter may try its own dial.
        cv_.notify_one();
        return {{}, dialed.err};
      }
      return {Lease(shared_from_this(), std::move(dialed.value)), {}};
    }
    // At the size limit: wait for a returned connection. Wake up now and
    // then to notice the context's cancellation.
    auto now = SteadyClock::now();
    if (now >= pool_deadline) return {{}, ErrPoolTimeout()};
    auto until = std::min(pool_deadline, now + 50ms);
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    cv_.wait_until(lk, until);
    if (auto e = ctx.Err()) return {{}, e};
  }
}

void ConnectionPool::Put(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !conn->Broken()) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  conn.reset();  // a discarded connection is closed outside the lock
}

errors::Error ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    idle.swap(idle_);
    // What stays in open_ are loans and dials in progress: with five open and three idle it
    // becomes 2, and Put or a failed dial counts those down later.
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  return {};
}

}  // namespace service::redisdb
