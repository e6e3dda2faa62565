// The single-server connection object: one pool of connections to one server.
#pragma once

#include <memory>
#include <string>

#include "service/redisdb/commander.h"
#include "service/redisdb/pool.h"

namespace service::redisdb {

class Redis final : public Commander {
 public:
  // Nothing is dialled here; connections are made on first use. An address
  // that cannot be parsed makes every command fail with that error.
  static std::shared_ptr<Redis> Make(const std::string& addr, Options options);

  errors::Error Close() override;
  Outcome Do(const Context& ctx, const Args& command) override;
  std::vector<Outcome> DoPipeline(const Context& ctx, const std::vector<Args>& commands, bool tx) override;

  // The pool (null when the address was invalid); for tests and statistics.
  const std::shared_ptr<ConnectionPool>& Pool() const { return pool_; }

 private:
  Redis() = default;
  std::shared_ptr<ConnectionPool> pool_;
  errors::Error addr_err_;
};

}  // namespace service::redisdb
