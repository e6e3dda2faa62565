/*
 * Runs single commands and pipelines against one server, borrowing a pooled connection for each
 * call. Do and DoPipeline first report a stored address error, which also keeps them from touching
 * the null pool_, then acquire a Lease and exchange on it; the Lease gives the connection back
 * when the function ends.
 */
#include "service/redisdb/redis.h"

namespace service::redisdb {

std::shared_ptr<Redis> Redis::Make(const std::string& addr, Options options) {
  std::shared_ptr<Redis> r(new Redis());
  auto parsed = Address::Parse(addr);
  if (parsed.err) {
    r->addr_err_ = parsed.err;
  } else {
    r->pool_ = ConnectionPool::Make(parsed.value, std::move(options));
  }
  return r;
}

errors::Error Redis::Close() { return pool_ ? pool_->Close() : errors::Error(); }

Outcome Redis::Do(const Context& ctx, const Args& command) {
  if (addr_err_) return {{}, addr_err_};
  auto lease = pool_->Acquire(ctx);
  if (lease.err) return {{}, lease.err};
  std::vector<Reply> replies;
  if (auto e = lease.value->Exchange(ctx, {&command}, &replies)) return {{}, e};
  return {std::move(replies.at(0)), {}};
}

std::vector<Outcome> Redis::DoPipeline(const Context& ctx, const std::vector<Args>& commands, bool tx) {
  std::vector<Outcome> out(commands.size());
  // A failure before or during the exchange is given to every command, even if some replies had
  // already arrived.
  auto fail = [&](const errors::Error& e) {
    for (auto& o : out) o.err = e;
    return out;
  };
  if (addr_err_) return fail(addr_err_);
  auto lease = pool_->Acquire(ctx);
  if (lease.err) return fail(lease.err);

  // send holds pointers, so these must outlive the Exchange call; static storage also builds them
  // just once.
  static const Args multi = {"MULTI"};
  static const Args exec = {"EXEC"};
  std::vector<const Args*> send;
  send.reserve(commands.size() + 2);
  if (tx) send.push_back(&multi);
  for (const auto& c : commands) send.push_back(&c);
  if (tx) send.push_back(&exec);

  std::vector<Reply> replies;
  if (auto e = lease.value->Exchange(ctx, send, &replies)) return fail(e);
  // Here the replies also cover MULTI and EXEC, so they do not line up with commands by index as
  // they do below.
  if (tx) return TransactionOutcomes(replies, commands.size());
  for (size_t i = 0; i < commands.size(); ++i) out[i].reply = std::move(replies[i]);
  return out;
}

}  // namespace service::redisdb
