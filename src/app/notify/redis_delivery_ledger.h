// The delivery ledger in Redis. Per job two keys in one cluster slot:
//   "dingtalk/delivery/{<job key>}"        the record as JSON, kept `retention`
//   "dingtalk/delivery/{<job key>}/claim"  the run holding the claim (SET NX with the lease)
// Only the holder of the claim writes the record, so single-key commands
// suffice. The job key stays the same across the job's activations. The
// claim goes out pipelined with the read of the record (one exchange); a
// final record (sent, unknown outcome) is one write that leaves the claim to
// its lease, since every later run reads the record whoever holds the claim.
// A notification sent in one batch costs two exchanges.
#pragma once

#include <chrono>
#include <memory>

#include "app/notify/delivery_ledger.h"

namespace service::redisdb {
class Client;
}

namespace app::notify {

class RedisDeliveryLedger final : public DeliveryLedger {
 public:
  // `retention` must outlast the job's whole retry life (its retries and
  // their back-offs, and the time an incident may wait to be resolved).
  RedisDeliveryLedger(std::shared_ptr<service::redisdb::Client> redis, std::chrono::milliseconds retention);

  service::errors::Result<Claim> Acquire(const service::Context& ctx, const std::string& job, const std::string& run,
                                         std::chrono::milliseconds lease) override;
  service::errors::Error Save(const service::Context& ctx, const std::string& job,
                              const DeliveryRecord& record) override;
  service::errors::Error Release(const service::Context& ctx, const std::string& job, const std::string& run) override;
  service::errors::Error Finish(const service::Context& ctx, const std::string& job, const DeliveryRecord& record,
                                const std::string& run) override;

  static std::string RecordKey(const std::string& job);
  static std::string ClaimKey(const std::string& job);

 private:
  // Removes the claim when its read (`holder`, or the read's error) names `run`.
  service::errors::Error RemoveIfHeld(const service::Context& ctx, const std::string& job, const std::string& run,
                                      const service::errors::Error& readErr, const std::string& holder);

  std::shared_ptr<service::redisdb::Client> redis_;
  std::chrono::milliseconds retention_;
};

}  // namespace app::notify
