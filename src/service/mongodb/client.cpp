#include "service/mongodb/client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/config/mongo_uri.h"
#include "service/logger/logger.h"
#include "service/mongodb/client_impl.h"

namespace service::mongodb {
namespace {

// The driver's own log lines go to the service logger: warnings and errors
// only (its informational and trace output is noise for the service).
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      logger::Errorf("mongoc {}: {}", domain ? domain : "", message ? message : "");
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      logger::Warnf("mongoc {}: {}", domain ? domain : "", message ? message : "");
      break;
    default:
      break;
  }
}

// mongoc_init once per process; mongoc_cleanup when the process exits.
void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(DriverLog, nullptr);
    mongoc_init();
    std::atexit([] { mongoc_cleanup(); });
  });
}

}  // namespace

const errors::Error& ErrClientDisconnected() {
  static const errors::Error e = errors::Plain("client is disconnected");
  return e;
}

errors::Error DriverError(const bson_error_t& error) { return errors::Plain(error.message); }

Lease::Lease(Client& client, const Context& ctx) : lock_(client.impl().mu), impl_(client.impl()) {
  if (impl_.pool == nullptr) {
    err_ = ErrClientDisconnected();
    return;
  }
  // A bounded pool may be exhausted: wait for a returned connection while the
  // caller's context allows (try_pop, so that a deadline can end the wait).
  std::chrono::milliseconds wait(1);
  while (true) {
    if (auto err = ctx.Err()) {
      err_ = err;
      return;
    }
    client_ = mongoc_client_pool_try_pop(impl_.pool);
    if (client_ != nullptr) return;
    ctx.WaitFor(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(20));
  }
}

Lease::~Lease() {
  if (client_ != nullptr) mongoc_client_pool_push(impl_.pool, client_);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Disconnect(); }

errors::Result<std::shared_ptr<Client>> Client::Connect(const config::Mongo& cfg) {
  InitDriver();
  // The driver would end such a password at its '@' and name the rest as a
  // host in its errors: refused before it reads the string, naming no part of it.
  if (config::MongoUserInfoHasUnescapedAt(cfg.Addr)) {
    return {nullptr, errors::Plain("the user name or password in the connection string holds an '@' that is not "
                                   "written as %40")};
  }
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(cfg.Addr.c_str(), &error);
  if (uri == nullptr) return {nullptr, DriverError(error)};

  // The section's settings override the connection string's.
  int32_t max_pool = kUnlimitedPoolSize;
  if (cfg.PoolSize > 0) {
    max_pool = static_cast<int32_t>(std::min<uint64_t>(cfg.PoolSize, static_cast<uint64_t>(kUnlimitedPoolSize)));
  }
  bool ok = mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, max_pool);
  if (cfg.HeartbeatInterval > 0) {
    ok = ok && mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS,
                                              static_cast<int32_t>(cfg.HeartbeatInterval) * 1000);
  }
  ok = ok && mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS,
                                            static_cast<int32_t>(cfg.MaxConnIdleTime) * 1000);
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS)) {
    ok = ok && mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                              kDefaultServerSelectionTimeoutMS);
  }
  if (!ok) {
    mongoc_uri_destroy(uri);
    return {nullptr, errors::Plain("invalid client options")};
  }

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  if (pool == nullptr) {
    mongoc_uri_destroy(uri);
    return {nullptr, DriverError(error)};
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);

  auto impl = std::make_unique<Impl>();
  impl->pool = pool;
  impl->uri = uri;
  return {std::shared_ptr<Client>(new Client(std::move(impl))), {}};
}

errors::Error RunWithClient(const Context& ctx, std::shared_ptr<Client> client,
                            std::function<errors::Error(mongoc_client_t*)> op) {
  if (auto err = ctx.Err()) return err;
  if (!client) return errors::Plain("mongo: no client");
  struct Task {
    std::shared_ptr<Client> client;
    std::function<errors::Error(mongoc_client_t*)> op;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    errors::Error err;
  };
  auto task = std::make_shared<Task>();
  task->client = std::move(client);
  task->op = std::move(op);
  auto body = [task, ctx] {
    errors::Error err;
    {
      Lease lease(*task->client, ctx);
      err = lease.Err() ? lease.Err() : task->op(lease.get());
    }  // the connection is back in the pool before the caller hears of the result
    {
      std::lock_guard lock(task->mu);
      task->done = true;
      task->err = std::move(err);
    }
    task->cv.notify_all();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();  // no thread to be had: run here, without the early return on the deadline
  }
  std::unique_lock lock(task->mu);
  while (!task->done) {
    // Wake at the deadline, and now and then to notice a cancellation.
    auto until = SteadyClock::now() + std::chrono::milliseconds(50);
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    task->cv.wait_until(lock, until, [&] { return task->done; });
    if (task->done) break;
    if (auto err = ctx.Err()) return err;
  }
  if (task->err) {
    if (auto err = ctx.Err()) return err;
  }
  return task->err;
}

errors::Error Client::Ping(const Context& ctx) {
  return RunWithClient(ctx, shared_from_this(), [ctx](mongoc_client_t* client) -> errors::Error {
    bson_t cmd;
    bson_init(&cmd);
    BSON_APPEND_INT32(&cmd, "ping", 1);
    if (auto left = ctx.Remaining()) BSON_APPEND_INT64(&cmd, "maxTimeMS", std::max<int64_t>(1, left->count()));
    bson_t reply;
    bson_error_t error;
    bool ok = mongoc_client_command_simple(client, "admin", &cmd, mongoc_client_get_read_prefs(client), &reply, &error);
    bson_destroy(&cmd);
    bson_destroy(&reply);
    if (!ok) return DriverError(error);
    return {};
  });
}

errors::Error Client::Disconnect() {
  // Operations still running (for example left behind by a caller whose
  // deadline passed while the server did not answer) keep their connection;
  // the pool cannot be destroyed under them, so it is left open after a wait.
  std::unique_lock lock(impl_->mu, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(kDisconnectWaitMS))) {
    return errors::Errorf("operations still running after {} ms; connection pool left open", kDisconnectWaitMS);
  }
  if (impl_->pool != nullptr) {
    mongoc_client_pool_destroy(impl_->pool);
    impl_->pool = nullptr;
  }
  if (impl_->uri != nullptr) {
    mongoc_uri_destroy(impl_->uri);
    impl_->uri = nullptr;
  }
  return {};
}

Collection Client::GetCollection(std::string db, std::string name) {
  return Collection{shared_from_this(), std::move(db), std::move(name)};
}

errors::Error CheckProjectID(const std::string& project) {
  if (project.size() > kMaxDatabaseName) {
    return errors::Errorf("项目ID不合法: {:?}: 超过{}字节", project, kMaxDatabaseName);
  }
  static constexpr std::string_view kForbidden("\0/\\.\" $*<>:|?", 13);
  if (auto at = project.find_first_of(kForbidden); at != std::string::npos) {
    return errors::Errorf("项目ID不合法: {:?}: 含有字符 {:?}", project, project[at]);
  }
  return {};
}

MongoDB NewMongoDB(const config::Mongo& cfg) {
  auto connected = Client::Connect(cfg);
  if (connected.err) return {nullptr, nullptr, errors::Errorf("创建Mongo客户端错误: {}", connected.err.Detailed())};
  std::shared_ptr<Client> client = connected.value;
  std::function<void()> cleanup = [client] {
    if (auto err = client->Disconnect()) logger::Errorf("mongo close error: {}", err.Text());
  };
  if (auto err = client->Ping(Context::Background())) {
    return {nullptr, cleanup, errors::Errorf("Mongo客户端Ping错误: {}", err.Detailed())};
  }
  return {client, cleanup, {}};
}

}  // namespace service::mongodb
