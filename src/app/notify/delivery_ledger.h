// What the runs of one job did about its notification, kept where every
// worker instance sees it, so that a job run again (its completion was lost,
// its lock ran out, the process was stopped) does not notify twice.
//
// A run claims the job's notification before sending (a short lease: only
// one run at a time sends), records each batch DingTalk accepted and, at the
// end, that the whole notification was sent. A later run that finds it sent
// completes the job without sending; one that finds a live claim of another
// run leaves the sending to it; one that finds a send whose outcome was
// unknown does not send blindly. What remains: a process that dies between
// DingTalk's answer and the record of that batch (a few milliseconds) leaves
// the batch unrecorded, and a later run sends it again.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "service/core/context.h"
#include "service/errors/result.h"

namespace app::notify {

struct DeliveryRecord {
  enum class State { Open, Sent, Unknown };
  State state = State::Open;      // Open: nothing or only some batches sent
  std::map<int, std::string> sent;  // batch index -> DingTalk's task id
  int unknown_batch = -1;         // State::Unknown: the batch whose send may or may not have arrived
  std::string reason;             // State::Unknown: what went wrong
};

class DeliveryLedger {
 public:
  enum class ClaimResult {
    Claimed,         // this run sends; `record` says which batches are done
    AlreadySent,     // an earlier run sent the whole notification
    HeldByOther,     // another run holds a live claim
    OutcomeUnknown,  // an earlier send may or may not have arrived
  };
  struct Claim {
    ClaimResult result = ClaimResult::Claimed;
    DeliveryRecord record;
  };

  virtual ~DeliveryLedger() = default;
  // Claims the notification of `job` for the run `run` for `lease`. A
  // final record (sent, or an unknown outcome) answers without the claim:
  // whoever holds it has nothing left to send either.
  virtual service::errors::Result<Claim> Acquire(const service::Context& ctx, const std::string& job,
                                                 const std::string& run, std::chrono::milliseconds lease) = 0;
  // Stores the record (after each accepted batch, and at the end).
  virtual service::errors::Error Save(const service::Context& ctx, const std::string& job,
                                      const DeliveryRecord& record) = 0;
  // Gives the claim up, so the next run may send at once.
  virtual service::errors::Error Release(const service::Context& ctx, const std::string& job,
                                         const std::string& run) = 0;
  // Stores the run's last record, then gives the claim up (Save, then
  // Release). The error is the record's: a claim not given up runs out with
  // its lease. A ledger whose Acquire answers final records without the
  // claim may leave the claim of a final record to its lease.
  virtual service::errors::Error Finish(const service::Context& ctx, const std::string& job,
                                        const DeliveryRecord& record, const std::string& run) {
    auto err = Save(ctx, job, record);
    Release(ctx, job, run);
    return err;
  }
};

}  // namespace app::notify
