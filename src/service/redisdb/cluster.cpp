/*
 * Routes Redis commands to the master that owns their hash slot and keeps the slot map that
 * decides this current. Single commands and transactions go through Routed, which takes a pool
 * from Route, exchanges the commands and lets Follow turn the replies into another attempt or a
 * final answer. A pipeline without a transaction sends one batch per node and passes redirected
 * commands to Do. Failures and redirections mark the map stale, and the next Route then tries to
 * reload it. Network calls run without mu_ held, so code that takes the lock again has to recheck
 * closed_.
 */
#include "service/redisdb/cluster.h"

#include <algorithm>
#include <cctype>

namespace service::redisdb {

using namespace std::chrono_literals;

// Bitwise CRC, high bit first, starting from 0: each byte enters at the top of the register and
// eight shifts fold it in. The text "123456789" gives 0x31C3.
uint16_t CRC16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc ^= static_cast<uint16_t>(b) << 8;
    // The casts cut the promoted int back to 16 bits, dropping the bit shifted out at the top.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

int KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // "{user1}.a" and "{user1}.b" both hash "user1" and share a slot. "a{}b" has an empty tag and
    // is hashed whole, and "{{x}}" hashes "{x" because the first closing brace ends the tag.
    if (close != std::string_view::npos && close != open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // The mask equals a modulo only because kSlots is a power of two: 0x31C3 & 0x3FFF is 12739.
  return CRC16(key) & (kSlots - 1);
}

namespace {

// The slot of a command: that of its first key (always the first argument of
// the commands this client sends); -1 for commands without a key.
int CommandSlot(const Args& command) {
  if (command.size() < 2) return -1;
  // Works on an upper-case copy, so "ping" is recognised too while the command itself is sent as
  // the caller wrote it.
  std::string name = command[0];
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  if (name == "PING" || name == "ECHO" || name == "CLUSTER" || name == "INFO") return -1;
  return KeySlot(command[1]);
}

// Reads a cluster redirection or transient error reply. `from` is the node
// that answered (an empty host in the target means that node's host).
Redirect ReadRedirect(const Reply& r, const Address& from) {
  Redirect out;
  if (!r.IsError()) return out;
  if (r.IsErrorWord("MOVED") || r.IsErrorWord("ASK")) {
    out.kind = r.IsErrorWord("MOVED") ? Redirect::Moved : Redirect::Ask;
    auto s1 = r.str.find(' ');
    auto s2 = r.str.find(' ', s1 + 1);
    // A reply without two spaces is treated as no redirection at all. If even the first space is
    // missing, s1 + 1 wraps to 0 and the second search fails as well.
    if (s2 == std::string::npos) return Redirect{};
    out.slot = std::atoi(r.str.substr(s1 + 1, s2 - s1 - 1).c_str());
    out.addr = r.str.substr(s2 + 1);
    // With "MOVED 3999 :6381" from a node whose host is "h", the target becomes "h:6381".
    if (!out.addr.empty() && out.addr[0] == ':') out.addr = from.host + out.addr;
    return out;
  }
  // Other error replies keep kind None, so they reach the caller as the command's result.
  if (r.IsErrorWord("TRYAGAIN") || r.IsErrorWord("LOADING")) out.kind = Redirect::Retry;
  if (r.IsErrorWord("CLUSTERDOWN")) out.kind = Redirect::Down;
  return out;
}

// Waits a little before retrying a transient failure; false when the context ended.
bool Backoff(const Context& ctx, int attempt) {
  // The wait grows with the attempt: 20 ms for attempt 0, 40 ms for attempt 1, up to 120 ms for
  // attempt 5.
  return !ctx.WaitFor(std::chrono::milliseconds(20 * (attempt + 1)));
}

// Both ends are inclusive, as in the CLUSTER SLOTS reply.
struct SlotRange {
  int start;
  int end;
  std::string addr;
};

// CLUSTER SLOTS: [[start, end, [host, port, id, ...], replicas...], ...]; the
// first node of each range is its master.
errors::Result<std::vector<SlotRange>> ParseSlots(const Reply& r, const Address& from) {
  if (r.IsError()) return {{}, errors::Plain(r.str)};
  if (r.type != Reply::Type::Array) return {{}, errors::Plain("redis: unexpected CLUSTER SLOTS reply")};
  std::vector<SlotRange> out;
  for (const auto& e : r.elements) {
    // Malformed entries are skipped rather than failing the load; only a reply that leaves no
    // usable range is an error.
    if (e.type != Reply::Type::Array || e.elements.size() < 3) continue;
    const auto& master = e.elements[2];
    if (master.type != Reply::Type::Array || master.elements.size() < 2) continue;
    std::string host = master.elements[0].str;
    // A node that does not know its own host name is reached under the host that was used to ask
    // it.
    if (host.empty() || host == "?") host = from.host;
    int start = static_cast<int>(e.elements[0].integer);
    int end = static_cast<int>(e.elements[1].integer);
    if (start < 0 || end >= kSlots || start > end) continue;
    out.push_back({start, end, Address{host, static_cast<int>(master.elements[1].integer)}.String()});
  }
  if (out.empty()) return {{}, errors::Plain("redis: the cluster serves no slots")};
  return {std::move(out), {}};
}

}  // namespace

// The constructor is private, so make_shared cannot be used here. The slot table gets its full
// size at once, which keeps indexing valid before the first load.
std::shared_ptr<RedisCluster> RedisCluster::Make(const std::vector<std::string>& seeds, Options options) {
  std::shared_ptr<RedisCluster> c(new RedisCluster());
  c->seeds_ = seeds;
  c->options_ = std::move(options);
  c->slots_.resize(kSlots);
  return c;
}

errors::Error RedisCluster::Close() {
  std::map<std::string, PoolPtr> nodes;
  {
    std::unique_lock lk(mu_);
    if (closed_) return ErrClosed();
    closed_ = true;
    // The pools are moved out under the lock and closed after it is released, so closing
    // connections does not hold up readers of the map. The slot table is refilled with nulls
    // rather than emptied, keeping its size.
    nodes.swap(nodes_);
    slots_.assign(kSlots, nullptr);
  }
  errors::Error first;
  for (auto& [addr, pool] : nodes) {
    if (auto e = pool->Close(); e && !first) first = e;
  }
  return first;
}

bool RedisCluster::IsClosed() const {
  std::shared_lock lk(mu_);
  return closed_;
}

std::string RedisCluster::NodeOf(int slot) const {
  std::shared_lock lk(mu_);
  if (slot < 0 || slot >= kSlots || !slots_[slot]) return {};
  return slots_[slot]->Addr().String();
}

std::vector<std::string> RedisCluster::Nodes() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [addr, pool] : nodes_) out.push_back(addr);
  return out;
}

// The error is dropped: the result is null when the address cannot be parsed or the cluster is
// closed.
std::shared_ptr<ConnectionPool> RedisCluster::PoolOf(const std::string& addr) { return PoolFor(addr).value; }

errors::Result<RedisCluster::PoolPtr> RedisCluster::PoolFor(const std::string& addr) {
  auto parsed = Address::Parse(addr);
  if (parsed.err) return {nullptr, parsed.err};
  // The parsed form is the key, so that different spellings of an address that parse alike share
  // one pool.
  const std::string key = parsed.value.String();
  {
    std::shared_lock lk(mu_);
    if (closed_) return {nullptr, ErrClosed()};
    if (auto it = nodes_.find(key); it != nodes_.end()) return {it->second, {}};
  }
  std::unique_lock lk(mu_);
  // Between the two locks another thread may have closed the cluster or created the same pool,
  // hence the second check and the test for an empty entry below.
  if (closed_) return {nullptr, ErrClosed()};
  auto& slot = nodes_[key];
  if (!slot) slot = ConnectionPool::Make(parsed.value, options_);
  return {slot, {}};
}

void RedisCluster::SetSlot(int slot, const PoolPtr& pool) {
  if (slot < 0 || slot >= kSlots) return;
  std::unique_lock lk(mu_);
  // A redirection handled after Close must not put a pool back into the cleared table.
  if (!closed_) slots_[slot] = pool;
}

// Without a `seen` epoch the load is not skipped in favour of one that another caller has just
// finished.
errors::Error RedisCluster::Reload(const Context& ctx) { return ReloadAfter(ctx, std::nullopt, true); }

errors::Error RedisCluster::ReloadAfter(const Context& ctx, std::optional<uint64_t> seen, bool wait) {
  {
    std::unique_lock lk(reload_mu_);
    if (reloading_ && !wait) return {};  // being reloaded right now: route by the current map
    while (reloading_) {
      // The end of a context does not signal reload_cv_, so the wait wakes every 20 ms to check
      // it.
      reload_cv_.wait_for(lk, 20ms);
      if (auto e = ctx.Err()) return e;
    }
    reloading_ = true;
  }
  // Clears reloading_ on every way out, errors included; otherwise later callers would wait until
  // their contexts ended.
  struct Done {
    RedisCluster* self;
    ~Done() {
      {
        std::lock_guard lk(self->reload_mu_);
        self->reloading_ = false;
      }
      self->reload_cv_.notify_all();
    }
  } done{this};
  // Another caller loaded the map while this one waited: nothing to do.
  if (seen && *seen != epoch_.load() && !stale_) return {};
  // Ask the known nodes first, then the seeds.
  std::vector<std::string> candidates;
  // A snapshot, so that mu_ is free during the exchanges below. The shared pointers keep these
  // pools alive even if the map changes meanwhile.
  std::map<std::string, PoolPtr> known;
  {
    std::shared_lock lk(mu_);
    if (closed_) return ErrClosed();
    known = nodes_;
  }
  for (const auto& [addr, pool] : known) candidates.push_back(addr);
  for (const auto& s : seeds_) {
    auto parsed = Address::Parse(s);
    // A seed that cannot be parsed stays in the list as text; the loop below then records its
    // parse error instead of dropping it silently.
    std::string key = parsed.err ? s : parsed.value.String();
    if (std::find(candidates.begin(), candidates.end(), key) == candidates.end()) candidates.push_back(key);
  }
  if (candidates.empty()) return errors::Plain("no redis address configured");

  errors::Error last;
  std::map<std::string, PoolPtr> temporary;  // seeds that are not (yet) nodes
  std::vector<SlotRange> ranges;
  for (const auto& addr : candidates) {
    if (auto e = ctx.Err()) return e;
    PoolPtr pool;
    if (auto it = known.find(addr); it != known.end()) {
      pool = it->second;
    } else {
      auto parsed = Address::Parse(addr);
      if (parsed.err) {
        last = parsed.err;
        continue;
      }
      // Kept apart from nodes_ because a seed may turn out to be a replica or no longer part of
      // the cluster; it joins the map only if the new ranges name it.
      pool = temporary[addr] = ConnectionPool::Make(parsed.value, options_);
    }
    auto lease = pool->Acquire(ctx);
    if (lease.err) {
      last = lease.err;
      continue;
    }
    static const Args slots_cmd = {"CLUSTER", "SLOTS"};
    std::vector<Reply> replies;
    if (auto e = lease.value->Exchange(ctx, {&slots_cmd}, &replies)) {
      last = e;
      continue;
    }
    auto parsed = ParseSlots(replies.at(0), pool->Addr());
    if (parsed.err) {
      last = parsed.err;
      continue;
    }
    ranges = std::move(parsed.value);
    // The first usable answer wins; the remaining candidates are not asked.
    break;
  }
  // Every candidate failed. The old map stays in place, stale_ is not cleared and the epoch does
  // not move, so a later call can try again. The caller gets the error of the last candidate.
  if (ranges.empty()) {
    for (auto& [addr, pool] : temporary) pool->Close();
    return last;
  }

  // Install the new map; pools of nodes that left are closed.
  std::map<std::string, PoolPtr> fresh;
  std::vector<PoolPtr> slots(kSlots);
  for (const auto& r : ranges) {
    // Ranges with the same master share one pool. An existing pool is reused where possible, which
    // preserves its connections across the reload.
    PoolPtr& pool = fresh[r.addr];
    if (!pool) {
      if (auto it = known.find(r.addr); it != known.end()) {
        pool = it->second;
      } else if (auto t = temporary.find(r.addr); t != temporary.end()) {
        pool = t->second;
      } else {
        pool = ConnectionPool::Make(Address::Parse(r.addr).value, options_);
      }
    }
    for (int s = r.start; s <= r.end; ++s) slots[s] = pool;
  }
  // Gathers pools to be closed once mu_ is released.
  std::vector<PoolPtr> retired;
  for (auto& [addr, pool] : temporary) {
    if (!fresh.count(addr)) retired.push_back(pool);
  }
  bool closed;
  {
    std::unique_lock lk(mu_);
    // Close may have run during the exchanges. The new map is then discarded, because installing
    // it would bring open pools back into a closed cluster.
    closed = closed_;
    if (closed_) {
      for (auto& [addr, pool] : fresh) retired.push_back(pool);
    } else {
      // Pools of nodes that are no longer masters (or were only ASK targets) go.
      for (auto& [addr, pool] : nodes_) {
        if (!fresh.count(addr)) retired.push_back(pool);
      }
      nodes_ = std::move(fresh);
      slots_ = std::move(slots);
      loaded_ = true;
      stale_ = false;
    }
  }
  for (auto& pool : retired) pool->Close();
  if (closed) return ErrClosed();
  // Counted only after the map is installed and before Done releases the waiters, so a waiter that
  // compares its `seen` value finds the finished load.
  ++epoch_;
  return {};
}

errors::Result<RedisCluster::PoolPtr> RedisCluster::Route(const Context& ctx, int slot) {
  bool need;
  // Read before the map is examined: a load that finishes from here on changes the epoch, and
  // ReloadAfter can then skip a second one.
  const uint64_t seen = epoch_.load();
  {
    std::shared_lock lk(mu_);
    if (closed_) return {nullptr, ErrClosed()};
    need = !loaded_;
  }
  if (need || stale_) {
    // Waits for a load under way only when there is no map yet. With an old map the caller routes
    // by it at once, and a failed reload is tolerated as well; a wrong guess is corrected by a
    // redirection.
    auto e = ReloadAfter(ctx, seen, need);
    if (e) {
      std::shared_lock lk(mu_);
      if (closed_ || !loaded_) return {nullptr, e};  // no map at all: nothing to route by
    }
  }
  std::shared_lock lk(mu_);
  if (closed_) return {nullptr, ErrClosed()};
  if (slot >= 0 && slots_[slot]) return {slots_[slot], {}};
  // A keyless command, or a slot nobody serves: any node (the server answers
  // with a redirection or CLUSTERDOWN).
  if (nodes_.empty()) return {nullptr, errors::Plain("redis: the cluster has no nodes")};
  auto it = nodes_.begin();
  // With three nodes, successive calls pick index 0, 1, 2 and then 0 again, in address order.
  std::advance(it, static_cast<long>(next_++ % nodes_.size()));
  return {it->second, {}};
}

RedisCluster::Next RedisCluster::Follow(const Context& ctx, const Redirect& rd, int attempt, PoolPtr& pool,
                                        bool& asking) {
  switch (rd.kind) {
    case Redirect::None:
      return Next::Done;
    case Redirect::Moved: {
      auto target = PoolFor(rd.addr);
      if (target.err) return Next::Done;
      // Only this slot is corrected now, and the retry goes straight to the new owner. stale_
      // leaves the full reload to the next Route, since other slots may have moved too.
      SetSlot(rd.slot, target.value);
      stale_ = true;
      pool = target.value;
      asking = false;
      return Next::Again;
    }
    case Redirect::Ask: {
      auto target = PoolFor(rd.addr);
      if (target.err) return Next::Done;
      // The slot map is left alone: during a migration the slot still belongs to the node that
      // answered, and ASK applies to this attempt only.
      pool = target.value;
      asking = true;
      return Next::Again;
    }
    case Redirect::Down:
      stale_ = true;
      [[fallthrough]];
    case Redirect::Retry:
      if (!Backoff(ctx, attempt)) return Next::Expired;
      // A null pool makes the next attempt go through Route again, which after CLUSTERDOWN tries a
      // reload first.
      pool = nullptr;
      asking = false;
      return Next::Again;
  }
  return Next::Done;
}

errors::Result<std::vector<Reply>> RedisCluster::Routed(const Context& ctx, int slot,
                                                       const std::vector<const Args*>& body) {
  static const Args asking_cmd = {"ASKING"};
  PoolPtr pool;
  bool asking = false;
  bool redialled = false;
  std::vector<Reply> last;
  // Attempts run from 0 to kMaxRedirects, so a command is tried at most six times: once and then
  // five more.
  for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
    if (auto e = ctx.Err()) return {{}, e};
    if (!pool) {
      auto r = Route(ctx, slot);
      if (r.err) return {{}, r.err};
      pool = r.value;
    }
    auto lease = pool->Acquire(ctx);
    if (lease.err) {
      // The node cannot be reached: the map may be out of date. One more try
      // after a reload; nothing was sent, so retrying is safe.
      if (ctx.Err() || redialled || IsClosed()) return {{}, lease.err};
      redialled = true;
      stale_ = true;
      pool = nullptr;
      asking = false;
      continue;
    }
    std::vector<const Args*> send;
    if (asking) send.push_back(&asking_cmd);  // holds for a whole MULTI block too
    send.insert(send.end(), body.begin(), body.end());
    std::vector<Reply> replies;
    if (auto e = lease.value->Exchange(ctx, send, &replies)) {
      stale_ = true;  // a failed node is a topology change worth a look
      // Not retried, unlike a failed Acquire: the commands may already have reached the server,
      // and sending them again could apply them twice.
      return {{}, e};
    }
    // Drops the reply to ASKING so that replies[i] belongs to body[i] again.
    if (asking) replies.erase(replies.begin());
    // The first redirection decides. In a transaction a redirected queued
    // command aborted the whole of it (EXECABORT): nothing was applied, so it
    // is run again where it belongs.
    Redirect rd;
    for (size_t i = 0; i < replies.size() && rd.kind == Redirect::None; ++i) {
      rd = ReadRedirect(replies[i], pool->Addr());
    }
    last = std::move(replies);
    switch (Follow(ctx, rd, attempt, pool, asking)) {
      case Next::Done: return {std::move(last), {}};
      case Next::Expired: return {{}, ctx.Err()};
      case Next::Again: break;
    }
  }
  // The attempts are used up, so the caller receives the last replies, with the redirection or
  // transient error still in them.
  return {std::move(last), {}};
}

Outcome RedisCluster::Do(const Context& ctx, const Args& command) {
  auto r = Routed(ctx, CommandSlot(command), {&command});
  if (r.err) return {{}, r.err};
  if (r.value.empty()) return {};
  return {std::move(r.value.back()), {}};
}

std::vector<Outcome> RedisCluster::RunTransaction(const Context& ctx, int slot,
                                                  const std::vector<const Args*>& commands) {
  static const Args multi = {"MULTI"};
  static const Args exec = {"EXEC"};
  std::vector<const Args*> body;
  body.reserve(commands.size() + 2);
  body.push_back(&multi);
  body.insert(body.end(), commands.begin(), commands.end());
  body.push_back(&exec);
  auto r = Routed(ctx, slot, body);
  // A failed exchange says nothing about single commands, so each one gets the same error.
  if (r.err) return std::vector<Outcome>(commands.size(), Outcome{{}, r.err});
  // The replies cover MULTI, one per queued command and EXEC, two more than the commands counted
  // here.
  return TransactionOutcomes(r.value, commands.size());
}

std::vector<Outcome> RedisCluster::DoPipeline(const Context& ctx, const std::vector<Args>& commands, bool tx) {
  std::vector<Outcome> out(commands.size());
  if (tx) {
    // One MULTI/EXEC per hash slot, in the order the slots first appear.
    std::vector<int> order;
    // Commands in slots 5, 9, 5 give order {5, 9} with groups 5: {0, 2} and 9: {1}. The indexes
    // bring each result back to its command's position. The groups are separate transactions, so
    // one may fail after another was applied.
    std::map<int, std::vector<size_t>> groups;
    for (size_t i = 0; i < commands.size(); ++i) {
      int slot = CommandSlot(commands[i]);
      auto& g = groups[slot];
      if (g.empty()) order.push_back(slot);
      g.push_back(i);
    }
    for (int slot : order) {
      const auto& idx = groups[slot];
      std::vector<const Args*> group;
      for (size_t i : idx) group.push_back(&commands[i]);
      auto results = RunTransaction(ctx, slot, group);
      for (size_t k = 0; k < idx.size(); ++k) out[idx[k]] = std::move(results[k]);
    }
    return out;
  }

  // Without a transaction: one round trip per node; redirected commands are
  // then run one by one (following their redirections).
  std::vector<PoolPtr> order;
  // Keyed by pool pointer, whose order is arbitrary; the vector above keeps the order in which
  // nodes first appear.
  std::map<PoolPtr, std::vector<size_t>> groups;
  for (size_t i = 0; i < commands.size(); ++i) {
    auto r = Route(ctx, CommandSlot(commands[i]));
    if (r.err) {
      // A routing failure affects this command alone; the others are still sent.
      out[i].err = r.err;
      continue;
    }
    auto& g = groups[r.value];
    if (g.empty()) order.push_back(r.value);
    g.push_back(i);
  }
  std::vector<size_t> redo;
  for (const auto& pool : order) {
    const auto& idx = groups[pool];
    auto lease = pool->Acquire(ctx);
    if (lease.err) {
      stale_ = true;
      for (size_t i : idx) out[i].err = lease.err;
      continue;
    }
    std::vector<const Args*> send;
    for (size_t i : idx) send.push_back(&commands[i]);
    std::vector<Reply> replies;
    if (auto e = lease.value->Exchange(ctx, send, &replies)) {
      stale_ = true;
      // The batch shares one exchange, so its failure is reported for every command in it and none
      // is repeated.
      for (size_t i : idx) out[i].err = e;
      continue;
    }
    for (size_t k = 0; k < idx.size(); ++k) {
      // Transient errors such as TRYAGAIN count here too. The reply stored below is a placeholder
      // for these commands, replaced when Do runs them.
      if (ReadRedirect(replies[k], pool->Addr()).kind != Redirect::None) redo.push_back(idx[k]);
      out[idx[k]].reply = std::move(replies[k]);
    }
  }
  // Indexes were collected node by node, for example 3 from the first and 1 from the second;
  // sorting restores the caller's order for the repeats.
  std::sort(redo.begin(), redo.end());
  for (size_t i : redo) out[i] = Do(ctx, commands[i]);
  return out;
}

}  // namespace service::redisdb
