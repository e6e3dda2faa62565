/*
 * Turns typed Redis calls into argument lists, passes them to a transport and reads the replies
 * into typed result objects. The builders in args and the Read functions serve two routes, so a
 * command behaves alike in both. Run sends one command through Do at once, while QueuedPipeline
 * stores argument lists with their readers and sends them together in Exec through DoPipeline.
 * Either way an Outcome comes back, and a transport error or error reply ends up in the result's
 * err. TransactionOutcomes cuts a MULTI/EXEC exchange into one Outcome per command, the shape the
 * readers take.
 */
#include "service/redisdb/commander.h"

#include <charconv>
#include <functional>

namespace service::redisdb {

// ------------------------------------------------------------------ commands

namespace args {
namespace {

// EX in whole seconds when exact, else PX in milliseconds.
void AppendExpiration(Args& a, std::chrono::milliseconds expiration) {
  // EX takes whole seconds, so it is used for exact multiples of 1000 ms: 2000 gives EX 2, while
  // 1500 gives PX 1500, as EX 1 would lose half a second. Set and SetNX call this with positive
  // values only; Redis refuses an expiry of zero.
  if (expiration.count() % 1000 == 0) {
    a.insert(a.end(), {"EX", std::to_string(expiration.count() / 1000)});
  } else {
    a.insert(a.end(), {"PX", std::to_string(expiration.count())});
  }
}

// `a` followed by `rest`.
Args NameAnd(Args a, const std::vector<std::string>& rest) {
  // An empty `rest` leaves the bare command, such as DEL without keys, which Redis answers with an
  // error reply.
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

Args KeyAnd(const char* name, const std::string& key, const std::vector<std::string>& rest) {
  return NameAnd({name, key}, rest);
}

Args KeyPairs(const char* name, const std::string& key, const FieldValues& values) {
  Args a = {name, key};
  // Room for the name, the key and two entries per field: 3 fields make 8 arguments.
  a.reserve(2 + 2 * values.size());
  for (const auto& [f, v] : values) {
    a.push_back(f);
    a.push_back(v);
  }
  return a;
}

}  // namespace

Args Get(const std::string& key) { return {"GET", key}; }
Args HGet(const std::string& key, const std::string& field) { return {"HGET", key, field}; }
Args HMGet(const std::string& key, const std::vector<std::string>& fields) { return KeyAnd("HMGET", key, fields); }
Args Del(const std::vector<std::string>& keys) { return NameAnd({"DEL"}, keys); }
Args HDel(const std::string& key, const std::vector<std::string>& fields) { return KeyAnd("HDEL", key, fields); }
// A zero or negative expiration adds no option, so the key is stored without a time to live. A
// plain SET also drops one the key had before.
Args Set(const std::string& key, const std::string& value, std::chrono::milliseconds expiration) {
  Args a = {"SET", key, value};
  if (expiration.count() > 0) AppendExpiration(a, expiration);
  return a;
}
Args HSet(const std::string& key, const FieldValues& values) { return KeyPairs("HSET", key, values); }
Args HMSet(const std::string& key, const FieldValues& values) { return KeyPairs("HMSET", key, values); }
Args HSetNX(const std::string& key, const std::string& field, const std::string& value) {
  return {"HSETNX", key, field, value};
}
// SETNX takes no expiry, and a separate expire command would not be atomic, hence two forms.
// Without expiration the reply is the integer 1 or 0; with 1500 ms, SET key value PX 1500 NX
// answers OK or nil. ReadBool must keep accepting both.
Args SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds expiration) {
  if (expiration.count() <= 0) return {"SETNX", key, value};
  Args a = {"SET", key, value};
  AppendExpiration(a, expiration);
  a.push_back("NX");
  return a;
}
Args HGetAll(const std::string& key) { return {"HGETALL", key}; }
Args Exists(const std::vector<std::string>& keys) { return NameAnd({"EXISTS"}, keys); }
Args HIncrBy(const std::string& key, const std::string& field, int64_t increment) {
  return {"HINCRBY", key, field, std::to_string(increment)};
}
// Unlike in Set, zero and negative values are sent as they are; Redis then deletes the key at
// once.
Args PExpire(const std::string& key, std::chrono::milliseconds ttl) {
  return {"PEXPIRE", key, std::to_string(ttl.count())};
}

}  // namespace args

// ------------------------------------------------------------------ replies

namespace {

// The type's numeric value indexes `names`, so the list must keep the order of Reply::Type, and a
// new type needs an entry here or the lookup runs past the end.
errors::Error Unexpected(const Reply& r) {
  static const char* names[] = {"nil", "status", "error", "integer", "string", "array"};
  return errors::Errorf("redis: unexpected {} reply", names[static_cast<int>(r.type)]);
}

// A reply of a type the reader does not take: "redis: nil" for nil, else
// the unexpected type.
errors::Error NotReadable(const Reply& r) { return r.type == Reply::Type::Nil ? Nil() : Unexpected(r); }

// Common start of every reader: true when the outcome is an error and `err` is set.
bool Failed(const Outcome& o, errors::Error& err) {
  // The transport error is tested first: with it set, the reply may be just the default Nil, which
  // a reader would take for a missing key.
  if (o.err) {
    err = o.err;
    return true;
  }
  if (o.reply.IsError()) {
    err = errors::Plain(o.reply.str);
    return true;
  }
  return false;
}

}  // namespace

// A missing key arrives as Nil and becomes the error "redis: nil", which keeps it apart from a
// stored empty string. An integer is taken as text: 42 reads as "42".
void ReadString(const Outcome& o, Cmd<std::string>& cmd) {
  if (Failed(o, cmd.err)) return;
  switch (o.reply.type) {
    case Reply::Type::String:
    case Reply::Type::Status:
      cmd.val = o.reply.str;
      break;
    case Reply::Type::Integer:
      cmd.val = std::to_string(o.reply.integer);
      break;
    default:
      cmd.err = NotReadable(o.reply);
  }
}

void ReadInt(const Outcome& o, IntCmd& cmd) {
  if (Failed(o, cmd.err)) return;
  switch (o.reply.type) {
    case Reply::Type::Integer:
      cmd.val = o.reply.integer;
      break;
    case Reply::Type::String:
    case Reply::Type::Status: {
      const auto& s = o.reply.str;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), cmd.val);
      // The whole text must be a number. "12ab" stores 12 and stops at the a, so val has to be set
      // back to 0; a number too large for val gives an error code instead.
      if (ec != std::errc() || p != s.data() + s.size()) {
        cmd.val = 0;
        cmd.err = errors::Errorf("redis: cannot read {:?} as an integer", s);
      }
      break;
    }
    default:
      cmd.err = NotReadable(o.reply);
  }
}

// Yes and no come in several shapes: integer 1 or 0 (HSETNX, PEXPIRE), the text OK (HMSET), or
// nil. Nil is therefore a plain false here, not "redis: nil". Text other than OK is false without
// an error, while an array is an error.
void ReadBool(const Outcome& o, BoolCmd& cmd) {
  if (Failed(o, cmd.err)) return;
  switch (o.reply.type) {
    case Reply::Type::Integer:
      cmd.val = o.reply.integer != 0;
      break;
    case Reply::Type::Status:
    case Reply::Type::String:
      cmd.val = o.reply.str == "OK";
      break;
    case Reply::Type::Nil:  // SET ... NX that did not set
      cmd.val = false;
      break;
    default:
      cmd.err = Unexpected(o.reply);
  }
}

// HGETALL answers with fields and values in turn. A missing hash comes back as an empty array, so
// it yields an empty map and no error.
void ReadMap(const Outcome& o, StringStringMapCmd& cmd) {
  if (Failed(o, cmd.err)) return;
  if (o.reply.type != Reply::Type::Array) {
    cmd.err = Unexpected(o.reply);
    return;
  }
  const auto& e = o.reply.elements;
  // Tested before anything is stored, so a malformed reply leaves no half-filled map.
  if (e.size() % 2 != 0) {
    cmd.err = errors::Plain("redis: got an odd number of map elements");
    return;
  }
  for (size_t i = 0; i + 1 < e.size(); i += 2) cmd.val[e[i].str] = e[i + 1].str;
}

// HMGET answers in the order of the requested fields. Each element yields one entry, nullopt for
// an absent field, so val[i] belongs to fields[i]; skipping the nils would shift the later values.
void ReadSlice(const Outcome& o, SliceCmd& cmd) {
  if (Failed(o, cmd.err)) return;
  if (o.reply.type != Reply::Type::Array) {
    cmd.err = Unexpected(o.reply);
    return;
  }
  cmd.val.reserve(o.reply.elements.size());
  for (const auto& e : o.reply.elements) {
    switch (e.type) {
      case Reply::Type::Nil:
        cmd.val.emplace_back(std::nullopt);
        break;
      case Reply::Type::Integer:
        cmd.val.emplace_back(std::to_string(e.integer));
        break;
      default:
        cmd.val.emplace_back(e.str);
    }
  }
}

const errors::Error& ErrTxFailed() {
  static const errors::Error e = errors::Plain("redis: transaction failed");
  return e;
}

std::vector<Outcome> TransactionOutcomes(const std::vector<Reply>& replies, size_t n) {
  std::vector<Outcome> out(n);
  // With n = 2 there are 4 replies: MULTI at 0, the queue acknowledgements at 1 and 2, EXEC at 3.
  // The count is settled first because the code below indexes up to n + 1.
  if (replies.size() != n + 2) {
    for (auto& o : out) o.err = errors::Plain("redis: incomplete transaction reply");
    return out;
  }
  // Handed on as a reply, not as err; each reader turns it into its command's error through
  // Failed.
  if (replies[0].IsError()) {  // MULTI refused
    for (auto& o : out) o.reply = replies[0];
    return out;
  }
  const Reply& exec = replies[n + 1];
  switch (exec.type) {
    case Reply::Type::Array:
      // Redis does not roll back, so one element may be an error while its neighbours succeeded;
      // only that command then fails.
      if (exec.elements.size() == n) {
        for (size_t i = 0; i < n; ++i) out[i].reply = exec.elements[i];
      } else {
        for (auto& o : out) o.err = errors::Plain("redis: transaction reply has the wrong length");
      }
      break;
    // EXEC answers nil when a watched key has changed. No command ran, so they all get the same
    // error.
    case Reply::Type::Nil:
      for (auto& o : out) o.err = ErrTxFailed();
      break;
    // No command ran here either. With n = 2 and the second one refused, out[1] gets replies[2]
    // and out[0] gets the EXEC error, so neither looks successful.
    case Reply::Type::Error:
      // EXECABORT: commands refused while queuing carry their own error.
      for (size_t i = 0; i < n; ++i) out[i].reply = replies[i + 1].IsError() ? replies[i + 1] : exec;
      break;
    default:
      for (auto& o : out) o.err = Unexpected(exec);
  }
  return out;
}

// ------------------------------------------------------------------ pipeline

namespace {

// Collects commands until Exec sends them together. A result handed out before that holds its
// defaults, so reading it early shows neither value nor error. The queue has no lock: use one
// pipeline from one thread at a time.
class QueuedPipeline final : public Pipeliner {
 public:
  QueuedPipeline(std::shared_ptr<Commander> owner, bool tx) : owner_(std::move(owner)), tx_(tx) {}

  std::shared_ptr<StringCmd> Get(const std::string& key) override { return Queue(args::Get(key), ReadString); }
  std::shared_ptr<StringCmd> HGet(const std::string& key, const std::string& field) override {
    return Queue(args::HGet(key, field), ReadString);
  }
  std::shared_ptr<SliceCmd> HMGet(const std::string& key, const std::vector<std::string>& fields) override {
    return Queue(args::HMGet(key, fields), ReadSlice);
  }
  std::shared_ptr<IntCmd> Del(const std::vector<std::string>& keys) override {
    return Queue(args::Del(keys), ReadInt);
  }
  std::shared_ptr<IntCmd> HDel(const std::string& key, const std::vector<std::string>& fields) override {
    return Queue(args::HDel(key, fields), ReadInt);
  }
  std::shared_ptr<StatusCmd> Set(const std::string& key, const std::string& value,
                                 std::chrono::milliseconds expiration) override {
    return Queue(args::Set(key, value, expiration), ReadString);
  }
  std::shared_ptr<IntCmd> HSet(const std::string& key, const FieldValues& values) override {
    return Queue(args::HSet(key, values), ReadInt);
  }
  std::shared_ptr<BoolCmd> HMSet(const std::string& key, const FieldValues& values) override {
    return Queue(args::HMSet(key, values), ReadBool);
  }
  std::shared_ptr<BoolCmd> HSetNX(const std::string& key, const std::string& field,
                                  const std::string& value) override {
    return Queue(args::HSetNX(key, field, value), ReadBool);
  }
  std::shared_ptr<BoolCmd> SetNX(const std::string& key, const std::string& value,
                                 std::chrono::milliseconds expiration) override {
    return Queue(args::SetNX(key, value, expiration), ReadBool);
  }
  std::shared_ptr<StringStringMapCmd> HGetAll(const std::string& key) override {
    return Queue(args::HGetAll(key), ReadMap);
  }
  std::shared_ptr<IntCmd> Exists(const std::vector<std::string>& keys) override {
    return Queue(args::Exists(keys), ReadInt);
  }
  std::shared_ptr<IntCmd> HIncrBy(const std::string& key, const std::string& field, int64_t increment) override {
    return Queue(args::HIncrBy(key, field, increment), ReadInt);
  }
  std::shared_ptr<BoolCmd> PExpire(const std::string& key, std::chrono::milliseconds ttl) override {
    return Queue(args::PExpire(key, ttl), ReadBool);
  }

  size_t Len() const override { return commands_.size(); }

  errors::Error Exec(const Context& ctx) override {
    std::vector<Args> commands;
    std::vector<std::function<errors::Error(const Outcome&)>> fills;
    // Taking both lists away first leaves the pipeline empty whatever happens next, so it can be
    // filled again and a second Exec does not resend these commands.
    commands.swap(commands_);
    fills.swap(fills_);
    if (commands.empty()) return {};
    std::vector<Outcome> outcomes = owner_->DoPipeline(ctx, commands, tx_);
    // The loop below needs one outcome per command. If the count differs, replies can no longer be
    // matched to commands, so every one of them gets the error.
    if (outcomes.size() != commands.size()) {
      outcomes.assign(commands.size(), Outcome{{}, errors::Plain("redis: pipeline reply count mismatch")});
    }
    errors::Error first;
    // The loop goes on after a failure so that every result is filled; only the first error in
    // queue order is returned. A missing key counts too: GET of an absent key followed by a
    // successful SET returns "redis: nil".
    for (size_t i = 0; i < fills.size(); ++i) {
      errors::Error e = fills[i](outcomes[i]);
      if (e && !first) first = e;
    }
    return first;
  }

 private:
  // C comes from the reader's signature, so result type and reader cannot disagree. Both lists
  // grow together here, which keeps index i the same command in each. The lambda shares ownership
  // of the result, so it outlives a caller that drops it before Exec.
  template <class C>
  std::shared_ptr<C> Queue(Args a, void (*read)(const Outcome&, C&)) {
    auto cmd = std::make_shared<C>();
    commands_.push_back(std::move(a));
    fills_.push_back([cmd, read](const Outcome& o) {
      read(o, *cmd);
      return cmd->err;
    });
    return cmd;
  }

  // Keeps the connection object alive for as long as the pipeline exists.
  std::shared_ptr<Commander> owner_;
  bool tx_;
  std::vector<Args> commands_;
  std::vector<std::function<errors::Error(const Outcome&)>> fills_;
};

// The immediate counterpart of Queue: same builders and readers, but the result is returned by
// value and is already filled.
template <class C>
C Run(Commander& c, const Context& ctx, const Args& a, void (*read)(const Outcome&, C&)) {
  C cmd;
  read(c.Do(ctx, a), cmd);
  return cmd;
}

}  // namespace

// ------------------------------------------------------------------ client commands

StringCmd Commander::Get(const Context& ctx, const std::string& key) {
  return Run(*this, ctx, args::Get(key), ReadString);
}
StringCmd Commander::HGet(const Context& ctx, const std::string& key, const std::string& field) {
  return Run(*this, ctx, args::HGet(key, field), ReadString);
}
SliceCmd Commander::HMGet(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  return Run(*this, ctx, args::HMGet(key, fields), ReadSlice);
}
IntCmd Commander::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return Run(*this, ctx, args::Del(keys), ReadInt);
}
IntCmd Commander::HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  return Run(*this, ctx, args::HDel(key, fields), ReadInt);
}
StatusCmd Commander::Set(const Context& ctx, const std::string& key, const std::string& value,
                         std::chrono::milliseconds expiration) {
  return Run(*this, ctx, args::Set(key, value, expiration), ReadString);
}
// HSET counts the fields it added, so overwriting an existing field gives 0 without an error.
IntCmd Commander::HSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  return Run(*this, ctx, args::HSet(key, values), ReadInt);
}
BoolCmd Commander::HMSet(const Context& ctx, const std::string& key, const FieldValues& values) {
  return Run(*this, ctx, args::HMSet(key, values), ReadBool);
}
BoolCmd Commander::HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                          const std::string& value) {
  return Run(*this, ctx, args::HSetNX(key, field, value), ReadBool);
}
BoolCmd Commander::SetNX(const Context& ctx, const std::string& key, const std::string& value,
                         std::chrono::milliseconds expiration) {
  return Run(*this, ctx, args::SetNX(key, value, expiration), ReadBool);
}
StringStringMapCmd Commander::HGetAll(const Context& ctx, const std::string& key) {
  return Run(*this, ctx, args::HGetAll(key), ReadMap);
}
// A key listed twice is counted twice.
IntCmd Commander::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  return Run(*this, ctx, args::Exists(keys), ReadInt);
}
IntCmd Commander::HIncrBy(const Context& ctx, const std::string& key, const std::string& field, int64_t increment) {
  return Run(*this, ctx, args::HIncrBy(key, field, increment), ReadInt);
}
BoolCmd Commander::PExpire(const Context& ctx, const std::string& key, std::chrono::milliseconds ttl) {
  return Run(*this, ctx, args::PExpire(key, ttl), ReadBool);
}
StatusCmd Commander::Ping(const Context& ctx) { return Run(*this, ctx, Args{"PING"}, ReadString); }

// The object must already be held by a shared_ptr, otherwise shared_from_this throws
// std::bad_weak_ptr; this also rules out calls from a constructor.
std::unique_ptr<Pipeliner> Commander::TxPipeline() {
  return std::make_unique<QueuedPipeline>(shared_from_this(), true);
}
// Without MULTI/EXEC, commands of other clients may run between the queued ones.
std::unique_ptr<Pipeliner> Commander::Pipeline() {
  return std::make_unique<QueuedPipeline>(shared_from_this(), false);
}

}  // namespace service::redisdb
