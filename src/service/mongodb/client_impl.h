// Internal: the pool behind Client and the lease of one pooled connection.
#pragma once

#include <mongoc/mongoc.h>

#include <functional>
#include <memory>
#include <shared_mutex>

#include "service/core/context.h"
#include "service/errors/error.h"
#include "service/mongodb/client.h"

namespace service::mongodb {

struct Client::Impl {
  // Guards `pool` against Disconnect: operations hold it shared for their
  // whole duration, Disconnect holds it exclusively while destroying the pool.
  std::shared_timed_mutex mu;
  mongoc_client_pool_t* pool = nullptr;  // null once disconnected
  mongoc_uri_t* uri = nullptr;
};

// "client is disconnected": an operation after Disconnect.
const errors::Error& ErrClientDisconnected();

// The driver's error as an Error value (its message text).
errors::Error DriverError(const bson_error_t& error);

// One pooled connection, borrowed for one operation and returned on
// destruction. While a lease is held the pool cannot be destroyed.
class Lease {
 public:
  // Waits for a free connection while `ctx` is live.
  Lease(Client& client, const Context& ctx);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Set when no connection could be had (context done, client disconnected).
  const errors::Error& Err() const { return err_; }
  mongoc_client_t* get() const { return client_; }

 private:
  std::shared_lock<std::shared_timed_mutex> lock_;
  Client::Impl& impl_;
  mongoc_client_t* client_ = nullptr;
  errors::Error err_;
};

// Runs `op` with a pooled connection on a helper thread and waits for it
// while `ctx` is live. When the context ends first (deadline or
// cancellation), the context's error is returned at once and the helper
// finishes on its own: `op` must therefore own everything it touches
// (capture by value / shared_ptr). The driver's server-side limit
// (maxTimeMS) ends most such operations soon after; a server that stops
// answering holds the helper until the socket time-out.
// An operation that fails once the context is done reports the context's error.
errors::Error RunWithClient(const Context& ctx, std::shared_ptr<Client> client,
                            std::function<errors::Error(mongoc_client_t*)> op);

}  // namespace service::mongodb
