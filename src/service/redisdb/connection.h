// One connection to one Redis server (a RAII wrapper over hiredis'
// blocking redisContext) and the reply value read from it.
//
// A Connection is used by one thread at a time (the pool hands it out). Every
// exchange takes the caller's context: the socket time-outs of that exchange
// are the configured read/write time-outs, shortened to the time left before
// the context's deadline. Cancellation is checked before every exchange (and
// while waiting for a pooled connection); an exchange under way ends with its
// reply, the deadline or the time-out. An I/O error or time-out leaves the
// connection broken; the pool then discards it. A write to a connection the
// server closed fails with an error instead of raising SIGPIPE (blocked around
// each exchange, unless the process ignored SIGPIPE when the connection was
// made).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/core/context.h"
#include "service/errors/result.h"

struct redisContext;

namespace service::redisdb {

using Args = std::vector<std::string>;

// A RESP reply.
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;  // Status, Error and String
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::Error; }
  // True when an error reply starts with this word ("MOVED", "ASK", ...).
  bool IsErrorWord(std::string_view word) const;
};

// Connection settings shared by every connection of a client.
struct Options {
  std::string password;  // AUTH on connect; empty: none
  int pool_size = 0;     // connections per server; 0: kDefaultPoolSize
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // Longest wait for a free connection when the pool is at its size.
  std::chrono::milliseconds pool_timeout{std::chrono::seconds(11)};
};

inline constexpr int kDefaultPoolSize = 10;

// host:port ("[v6]:port" for IPv6 literals).
struct Address {
  std::string host;
  int port = 0;

  std::string String() const;
  static errors::Result<Address> Parse(const std::string& text);
};

class Connection {
 public:
  // Connects (dial time-out shortened by the context) and sends AUTH when a
  // password is set. An AUTH error reply is returned as the server's text.
  static errors::Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const Address& addr,
                                                         const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends every command in one write and reads one reply per command into
  // `replies`. Returns a transport error (the context's error when its
  // deadline or cancellation ended the exchange); Redis error replies are
  // replies, not transport errors.
  errors::Error Exchange(const Context& ctx, const std::vector<const Args*>& commands, std::vector<Reply>* replies);

  // True after an I/O or protocol error: the connection must not be reused.
  bool Broken() const;
  // For an idle connection about to be reused: false when the peer has closed
  // it or sent something unexpected.
  bool Healthy() const;
  const Address& Addr() const { return addr_; }

 private:
  Connection(redisContext* c, Address addr, const Options& options);
  errors::Error ApplyTimeouts(const Context& ctx);
  errors::Error IOError(const Context& ctx, const char* op) const;

  redisContext* c_;
  Address addr_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  bool broken_ = false;
  // SIGPIPE was ignored by the process when the connection was made (as the
  // service does from its start): writes then need no guard against it.
  bool sigpipe_ignored_ = false;
};

}  // namespace service::redisdb
