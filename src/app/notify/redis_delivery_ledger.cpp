#include "app/notify/redis_delivery_ledger.h"

#include <charconv>

#include "service/json/json.h"
#include "service/redisdb/redisdb.h"

namespace app::notify {

namespace errors = service::errors;
namespace json = service::json;
namespace redisdb = service::redisdb;
using service::Context;

namespace {

const char* StateName(DeliveryRecord::State s) {
  switch (s) {
    case DeliveryRecord::State::Sent: return "sent";
    case DeliveryRecord::State::Unknown: return "unknown";
    default: return "open";
  }
}

std::string Encode(const DeliveryRecord& r) {
  json::Object sent;
  for (const auto& [batch, task] : r.sent) sent.Set(std::to_string(batch), json::Value(task));
  json::Object o{{"state", StateName(r.state)}, {"sent", std::move(sent)}};
  if (r.state == DeliveryRecord::State::Unknown) {
    o.Set("unknownBatch", json::Value(static_cast<int64_t>(r.unknown_batch)));
    o.Set("reason", json::Value(r.reason));
  }
  auto text = json::Marshal(json::Value(std::move(o)));
  return text.value;
}

errors::Result<DeliveryRecord> Decode(const std::string& text) {
  json::Value v;
  if (auto err = json::Unmarshal(text, v)) return {{}, err};
  if (!v.IsObject()) return {{}, errors::Plain("not an object")};
  DeliveryRecord r;
  const json::Value* state = v.Find("state");
  const std::string s = state && state->IsString() ? state->AsString() : "";
  if (s == "sent") {
    r.state = DeliveryRecord::State::Sent;
  } else if (s == "unknown") {
    r.state = DeliveryRecord::State::Unknown;
  } else if (s != "open") {
    return {{}, errors::Errorf("unknown state \"{}\"", s)};
  }
  if (const json::Value* sent = v.Find("sent"); sent && sent->IsObject()) {
    for (const auto& [batch, task] : sent->AsObject()) {
      int index = -1;
      auto [end, ec] = std::from_chars(batch.data(), batch.data() + batch.size(), index);
      if (ec != std::errc() || end != batch.data() + batch.size() || index < 0) {
        return {{}, errors::Errorf("bad batch \"{}\"", batch)};
      }
      r.sent[index] = task.IsString() ? task.AsString() : "";
    }
  }
  if (const json::Value* b = v.Find("unknownBatch"); b && b->IsInt()) r.unknown_batch = static_cast<int>(b->AsInt());
  if (const json::Value* why = v.Find("reason"); why && why->IsString()) r.reason = why->AsString();
  return {std::move(r), {}};
}

}  // namespace

RedisDeliveryLedger::RedisDeliveryLedger(std::shared_ptr<redisdb::Client> redis, std::chrono::milliseconds retention)
    : redis_(std::move(redis)), retention_(retention) {}

std::string RedisDeliveryLedger::RecordKey(const std::string& job) { return "dingtalk/delivery/{" + job + "}"; }
std::string RedisDeliveryLedger::ClaimKey(const std::string& job) { return RecordKey(job) + "/claim"; }

errors::Result<DeliveryLedger::Claim> RedisDeliveryLedger::Acquire(const Context& ctx, const std::string& job,
                                                                    const std::string& run,
                                                                    std::chrono::milliseconds lease) {
  // The record is read in the same exchange as the claim is taken; it counts
  // only when the claim was taken, which happens first.
  auto pipe = redis_->Pipeline();
  auto claimed = pipe->SetNX(ClaimKey(job), run, lease);
  auto stored = pipe->Get(RecordKey(job));
  pipe->Exec(ctx);  // each command's own outcome is judged below
  // Redis that cannot be reached is a passing fault; a record that does not
  // read is not (nobody can tell what was sent).
  if (claimed->Err()) return {{}, errors::Transient(claimed->Err())};
  const bool mine = claimed->Val();
  auto giveUp = [&] {
    if (mine) Release(ctx, job, run);
  };

  Claim c;
  if (stored->Err() && !(stored->Err() == redisdb::Nil())) {
    giveUp();
    return {{}, errors::Transient(stored->Err())};
  }
  if (!stored->Err()) {
    auto record = Decode(stored->Val());
    if (record.err) {
      giveUp();
      return {{}, errors::Errorf("{}: {}", RecordKey(job), record.err.Text())};
    }
    c.record = std::move(record.value);
  }
  // A final record settles the matter whoever holds the claim: a run that
  // finished leaves its claim to its lease (Finish).
  if (c.record.state == DeliveryRecord::State::Sent) c.result = ClaimResult::AlreadySent;
  if (c.record.state == DeliveryRecord::State::Unknown) c.result = ClaimResult::OutcomeUnknown;
  if (c.result == ClaimResult::Claimed && !mine) return {Claim{ClaimResult::HeldByOther, {}}, {}};
  // Nothing left to send for this run: the claim is not needed.
  if (c.result != ClaimResult::Claimed) giveUp();
  return {std::move(c), {}};
}

errors::Error RedisDeliveryLedger::Save(const Context& ctx, const std::string& job, const DeliveryRecord& record) {
  auto set = redis_->Set(ctx, RecordKey(job), Encode(record), retention_);
  if (set.Err()) return errors::Transient(set.Err());
  return {};
}

// Only the holder removes the claim. Between the read and the removal the
// claim cannot change hands: it is live and this run holds it.
errors::Error RedisDeliveryLedger::RemoveIfHeld(const Context& ctx, const std::string& job, const std::string& run,
                                                const errors::Error& readErr, const std::string& holder) {
  if (readErr == redisdb::Nil()) return {};
  if (readErr) return errors::Transient(readErr);
  if (holder != run) return {};
  auto del = redis_->Del(ctx, {ClaimKey(job)});
  if (del.Err()) return errors::Transient(del.Err());
  return {};
}

errors::Error RedisDeliveryLedger::Release(const Context& ctx, const std::string& job, const std::string& run) {
  auto holder = redis_->Get(ctx, ClaimKey(job));
  return RemoveIfHeld(ctx, job, run, holder.Err(), holder.Val());
}

errors::Error RedisDeliveryLedger::Finish(const Context& ctx, const std::string& job, const DeliveryRecord& record,
                                          const std::string& run) {
  // A final record answers every later run (Acquire) whoever holds the
  // claim, so the claim is left to run out with its lease: one write.
  if (record.state != DeliveryRecord::State::Open) return Save(ctx, job, record);
  // The record is written before the holder is read, on one connection, in
  // one exchange: the claim is never given up before the record is stored.
  auto pipe = redis_->Pipeline();
  auto set = pipe->Set(RecordKey(job), Encode(record), retention_);
  auto holder = pipe->Get(ClaimKey(job));
  pipe->Exec(ctx);  // each command's own outcome is judged below
  RemoveIfHeld(ctx, job, run, holder->Err(), holder->Val());
  if (set->Err()) return errors::Transient(set->Err());
  return {};
}

}  // namespace app::notify
