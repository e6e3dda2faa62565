// A thread-safe pool of connections to one Redis server.
//
// Connections are made lazily, at most `pool_size` at a time (in use plus
// idle). A caller that finds the pool at its size waits for a returned
// connection until the pool time-out or its context ends. A connection that
// broke during use is discarded instead of returned; an idle connection found
// closed by the server is discarded before reuse.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "service/redisdb/connection.h"

namespace service::redisdb {

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // A connection on loan; it goes back to the pool (or away, when broken) on
  // destruction.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  static std::shared_ptr<ConnectionPool> Make(Address addr, Options options);
  ~ConnectionPool();

  errors::Result<Lease> Acquire(const Context& ctx);
  // Closes the idle connections and refuses new loans; loaned connections are
  // closed when they come back. A second Close returns "redis: client is closed".
  errors::Error Close();

  const Address& Addr() const { return addr_; }
  int MaxSize() const { return max_; }
  // Connections currently open (idle plus on loan).
  int Open() const;
  int Idle() const;

 private:
  ConnectionPool(Address addr, Options options);
  void Put(std::unique_ptr<Connection> conn);

  const Address addr_;
  const Options options_;
  const int max_;
  mutable std::mutex mu_;  // guards idle_, open_, closed_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// "redis: client is closed"
const errors::Error& ErrClosed();
// "redis: connection pool timeout"
const errors::Error& ErrPoolTimeout();

}  // namespace service::redisdb
