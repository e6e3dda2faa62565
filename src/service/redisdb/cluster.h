// The cluster connection object: one pool per master node and the slot map.
//
// Keys are routed by hash slot (CRC16 of the key, or of its {hash tag}, mod
// 16384). The slot map comes from CLUSTER SLOTS of any known node or seed,
// loaded on first use and reloaded when the topology changes (a MOVED
// redirection, a CLUSTERDOWN reply, or a node that cannot be reached). MOVED
// updates the slot and retries on the new owner; ASK retries once on the
// named node after ASKING; TRYAGAIN waits briefly and retries. Redirections
// per command are bounded (kMaxRedirects).
//
// TxPipeline groups its commands by hash slot and runs one MULTI/EXEC per
// group (a transaction cannot span slots); Pipeline groups by node.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/redisdb/commander.h"
#include "service/redisdb/pool.h"

namespace service::redisdb {

inline constexpr int kSlots = 16384;
inline constexpr int kMaxRedirects = 5;

// A cluster redirection (MOVED, ASK) or transient error (TRYAGAIN/LOADING,
// CLUSTERDOWN) read from a reply.
struct Redirect {
  enum Kind { None, Moved, Ask, Retry, Down } kind = None;
  int slot = -1;
  std::string addr;
};

// CRC16/XMODEM, the checksum behind cluster key slots.
uint16_t CRC16(std::string_view data);
// The hash slot of a key; only the part between the first '{' and the next
// '}' counts when it is not empty.
int KeySlot(std::string_view key);

class RedisCluster final : public Commander {
 public:
  // Nothing is dialled here; the slot map is loaded on first use.
  static std::shared_ptr<RedisCluster> Make(const std::vector<std::string>& seeds, Options options);

  errors::Error Close() override;
  Outcome Do(const Context& ctx, const Args& command) override;
  std::vector<Outcome> DoPipeline(const Context& ctx, const std::vector<Args>& commands, bool tx) override;

  // Loads the slot map now.
  errors::Error Reload(const Context& ctx);
  // The node serving `slot` per the current map ("" when unknown).
  std::string NodeOf(int slot) const;
  // Addresses of the known master nodes.
  std::vector<std::string> Nodes() const;
  // Successful slot-map loads so far.
  uint64_t Reloads() const { return epoch_.load(); }
  // The pool of a node, created when missing (for tests and statistics).
  std::shared_ptr<ConnectionPool> PoolOf(const std::string& addr);

 private:
  RedisCluster() = default;
  using PoolPtr = std::shared_ptr<ConnectionPool>;

  errors::Result<PoolPtr> Route(const Context& ctx, int slot);
  errors::Result<PoolPtr> PoolFor(const std::string& addr);
  void SetSlot(int slot, const PoolPtr& pool);
  bool IsClosed() const;
  // Loads the map unless another load finished after epoch `seen`. With
  // `wait` false, a load already under way elsewhere is not waited for.
  errors::Error ReloadAfter(const Context& ctx, std::optional<uint64_t> seen, bool wait);
  // One routed exchange: sends `body` (after ASKING when an ASK said so) to
  // the owner of `slot` and follows what the replies ask for (MOVED, ASK,
  // TRYAGAIN, CLUSTERDOWN, a node that cannot be reached) up to
  // kMaxRedirects times. The replies to `body` of the last attempt, or the
  // error that ended it. Single commands and transactions both go here.
  errors::Result<std::vector<Reply>> Routed(const Context& ctx, int slot, const std::vector<const Args*>& body);
  // One MULTI/EXEC of `commands` (all in `slot`) through Routed.
  std::vector<Outcome> RunTransaction(const Context& ctx, int slot, const std::vector<const Args*>& commands);
  // What a command does after reading a reply. Follow updates the slot map,
  // the target pool and the ASKING flag for the next attempt: Done when the
  // reply stands (no redirection, or an unknown target), Expired when the
  // back-off ran into the caller's deadline.
  enum class Next { Done, Again, Expired };
  Next Follow(const Context& ctx, const Redirect& rd, int attempt, PoolPtr& pool, bool& asking);

  std::vector<std::string> seeds_;
  Options options_;

  mutable std::shared_mutex mu_;  // guards nodes_, slots_, loaded_, closed_
  std::map<std::string, PoolPtr> nodes_;
  std::vector<PoolPtr> slots_;
  bool loaded_ = false;
  bool closed_ = false;

  // One slot-map load at a time: reloading_ is set while one runs (guarded by
  // reload_mu_); others wait on reload_cv_ within their deadline, or skip.
  std::mutex reload_mu_;
  std::condition_variable reload_cv_;
  bool reloading_ = false;
  std::atomic<uint64_t> epoch_{0};
  std::atomic<bool> stale_{false};  // reload before the next routing
  std::atomic<uint64_t> next_{0};   // round robin over nodes for keyless commands
};

}  // namespace service::redisdb
