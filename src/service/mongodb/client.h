// The service's one MongoDB client: a thread-safe pool of libmongoc clients.
//
// The client is not bound to a database: every operation names the database
// and the collection through a Collection handle. Each operation borrows a
// pooled connection for its duration, so one Client is shared by all threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/config/sections.h"
#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/errors/result.h"

namespace service::mongodb {

class Client;

// A collection of a database, reached through a client.
struct Collection {
  std::shared_ptr<Client> client;
  std::string db;
  std::string name;
};

// Default server-selection time-out when the connection string does not set
// serverSelectionTimeoutMS: an unreachable server fails start-up (and each
// operation) within a few seconds instead of the driver's 30 seconds; a job
// has 10 seconds in all.
inline constexpr int kDefaultServerSelectionTimeoutMS = 5000;

// How long Disconnect waits for running operations to return their connections.
inline constexpr int kDisconnectWaitMS = 5000;

// Maximum pool size used for PoolSize 0 ("no limit"): libmongoc needs a
// bound, this one is never reached in practice.
inline constexpr int kUnlimitedPoolSize = 0x7fffffff;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Parses the connection string, applies the section's numeric settings over
  // it and creates the pool. Nothing is sent yet (the driver connects lazily).
  // Errors carry the driver's text.
  static errors::Result<std::shared_ptr<Client>> Connect(const config::Mongo& cfg);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs {ping: 1} on "admin" with the client's read preference.
  errors::Error Ping(const Context& ctx);

  // Releases the pool. Operations still running finish first (waiting at
  // most kDisconnectWaitMS, else an error and the pool stays open); later
  // ones fail with "client is disconnected". Safe to call more than once.
  errors::Error Disconnect();

  Collection GetCollection(std::string db, std::string name);

  // Implementation detail shared with the document operations.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline Collection GetCollection(std::shared_ptr<Client> client, std::string db, std::string name) {
  return Collection{std::move(client), std::move(db), std::move(name)};
}

// The longest database name MongoDB accepts, in bytes.
inline constexpr size_t kMaxDatabaseName = 63;

// A project id names the project's database (and prefixes its Redis keys), so
// it must be a database name MongoDB accepts as it is: at most
// kMaxDatabaseName bytes, none of NUL / \ . " $ * < > : | ? or space. The
// driver takes the name as a C string, so a NUL would silently cut it short
// and reach another project's database. The empty id passes (a job may carry
// none; what is read by it reports its own error).
// Error: "项目ID不合法: <the id quoted>: <the reason>".
errors::Error CheckProjectID(const std::string& project);

// What NewMongoDB hands back: the client, the cleanup function (disconnects;
// logs "mongo close error: %s" on failure; never fails) and the error.
struct MongoDB {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  errors::Error err;
};

// Creates the client from the Mongo section and pings the server.
//  - Addr: connection string; hosts, credentials and options come from it.
//  - PoolSize: maximum pool size (maxPoolSize); 0 means no limit.
//  - HeartbeatInterval: seconds between server checks (heartbeatFrequencyMS);
//    0 leaves the driver's default (10 seconds).
//  - MaxConnIdleTime: seconds an idle pooled connection is kept (maxIdleTimeMS);
//    0 means no limit. libmongoc 1.23 accepts the option but does not yet
//    close idle pooled connections by it.
// Without serverSelectionTimeoutMS in the connection string, server
// selection gives up after kDefaultServerSelectionTimeoutMS.
// The three override any value in the connection string.
// Failures: "创建Mongo客户端错误: %+v" (no client, no cleanup) and
// "Mongo客户端Ping错误: %+v" (the cleanup is returned).
MongoDB NewMongoDB(const config::Mongo& cfg);

}  // namespace service::mongodb
