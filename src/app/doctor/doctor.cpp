/*
 * Checks, one after another, whether the service could work with a given configuration file and
 * the servers it names, and reports each result as ok, failed or skipped. Run drives the sequence
 * through a Runner, which times each check, gives it its own time limit and passes the result on
 * at once. Later checks use what earlier ones left in Run's local variables: the loaded
 * configuration, the Redis and MongoDB clients and the DingTalk credentials. A check whose
 * prerequisite failed is therefore skipped with the reason, so the report still has a line for it.
 * The clients are released only after the last check.
 */
#include "app/doctor/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <memory>

#include "app/dingtalk/client.h"
#include "service/api/client.h"
#include "service/cache/cache.h"
#include "service/cache/settings_source.h"
#include "service/config/mongo_uri.h"
#include "service/json/json.h"
#include "service/mongodb/client.h"
#include "service/mongodb/mongodb.h"
#include "service/redisdb/connection.h"
#include "service/redisdb/redisdb.h"
#include "service/zeebe/client.h"

namespace app::doctor {

namespace errors = service::errors;
namespace json = service::json;
using service::Context;
using Clock = std::chrono::steady_clock;

namespace {

// Flattens a configuration print-out into "A.B" -> value.
void Flatten(const json::Value& v, const std::string& prefix, std::vector<std::pair<std::string, json::Value>>& out) {
  // An empty object is kept as a value of its own; descending into it would yield nothing and the
  // setting would vanish from the list. {"A":{"B":1,"C":{}}} gives "A.B" -> 1 and "A.C" -> {}.
  if (v.IsObject() && !v.AsObject().empty()) {
    for (const auto& [k, member] : v.AsObject()) Flatten(member, prefix.empty() ? k : prefix + "." + k, out);
    return;
  }
  out.emplace_back(prefix, v);
}

// The slot ranges a cluster node reports (CLUSTER SLOTS) that leave a slot
// unserved, as "a-b" texts.
errors::Result<std::vector<std::string>> UncoveredSlots(const Context& ctx, const service::config::Redis& cfg) {
  namespace rdb = service::redisdb;
  std::vector<std::string> addrs = cfg.Addrs.value_or(std::vector<std::string>{});
  if (addrs.empty()) return {{}, errors::Plain("no redis address configured")};
  // The seeds in turn, as the client finds the cluster: a node that is down
  // does not leave the others unasked.
  rdb::Options options;
  options.password = cfg.Password;
  rdb::Args cmd{"CLUSTER", "SLOTS"};
  std::vector<rdb::Reply> replies;
  errors::Error err;
  for (const auto& seed : addrs) {
    // Replies are cleared for each seed so that something left by a failed exchange is not counted
    // with the next node's answer.
    replies.clear();
    auto addr = rdb::Address::Parse(seed);
    // An address that cannot be parsed ends the search at once, unlike a node that cannot be
    // reached: it is a mistake in the configuration, not an outage.
    if (addr.err) return {{}, addr.err};
    auto conn = rdb::Connection::Dial(ctx, addr.value, options);
    err = conn.err ? conn.err : conn.value->Exchange(ctx, {&cmd}, &replies);
    // The first node that answers is enough, since it describes the whole cluster. Once the
    // context has ended, further seeds could only fail as well.
    if (!err || ctx.Done()) break;
  }
  if (err) return {{}, err};
  if (replies.size() != 1) return {{}, errors::Plain("CLUSTER SLOTS: no reply")};
  const rdb::Reply& r = replies.front();
  // An error reply arrives as a reply, not as a failed exchange, so it needs its own test.
  if (r.IsError()) return {{}, errors::Errorf("CLUSTER SLOTS: {}", r.str)};
  // Redis Cluster divides its keys among 16384 slots, numbered 0 to 16383. Each one starts as
  // unserved and is marked by the ranges that follow.
  std::vector<bool> served(16384, false);
  for (const auto& range : r.elements) {
    // A range lists its first slot, its last slot and then its nodes, master first, so fewer than
    // three elements mean that no node is named.
    if (range.elements.size() < 3) continue;  // a range without a master serves nothing
    int64_t from = range.elements[0].integer, to = range.elements[1].integer;
    // The bounds are clamped to 0 and 16383, so a range outside them cannot write past the vector.
    for (int64_t s = std::max<int64_t>(from, 0); s <= std::min<int64_t>(to, 16383); ++s) served[s] = true;
  }
  std::vector<std::string> gaps;
  // Neighbouring unserved slots are joined into one text: if only 5 and 100 to 200 are unserved,
  // the result is "5" and "100-200". The loop moves s itself, because a gap is passed in one step.
  for (int s = 0; s < 16384;) {
    if (served[s]) {
      ++s;
      continue;
    }
    int e = s;
    while (e + 1 < 16384 && !served[e + 1]) ++e;
    gaps.push_back(s == e ? std::to_string(s) : fmt::format("{}-{}", s, e));
    s = e + 1;
  }
  return {gaps, {}};
}

// A PING within the context: what the service's constructor sends, but
// bounded by the check's time limit where the constructor waits up to its own
// 10-second time-outs. A single server: the first address; a cluster: the
// seeds in turn until one answers. Errors read as the constructor's
// ("Redis客户端Ping错误: %s").
errors::Error PingWithin(const Context& ctx, const service::config::Redis& cfg) {
  namespace rdb = service::redisdb;
  // Opens a fresh connection for each address and drops it when the lambda returns; nothing is
  // shared with the client that Run creates later.
  auto ping = [&](const std::string& text) -> errors::Error {
    auto addr = rdb::Address::Parse(text);
    if (addr.err) return addr.err;
    rdb::Options options;
    options.password = cfg.Password;
    auto conn = rdb::Connection::Dial(ctx, addr.value, options);
    if (conn.err) return conn.err;
    rdb::Args cmd{"PING"};
    std::vector<rdb::Reply> replies;
    if (auto err = conn.value->Exchange(ctx, {&cmd}, &replies)) return err;
    if (replies.size() == 1 && replies.front().IsError()) return errors::Plain(replies.front().str);
    return {};
  };
  std::vector<std::string> addrs = cfg.Addrs.value_or(std::vector<std::string>{});
  // Without cluster mode the addresses after the first are not tried, so one that answers cannot
  // hide a dead first server.
  if (!service::redisdb::IsCluster(cfg) && addrs.size() > 1) addrs.resize(1);
  // This error stands when the list is empty and the loop never runs; otherwise the first ping
  // overwrites it.
  errors::Error err = errors::Plain("no redis address configured");
  for (const auto& a : addrs) {
    err = ping(a);
    if (!err || ctx.Done()) break;
  }
  if (err) return errors::Errorf("Redis客户端Ping错误: {}", err.Text());
  return {};
}

// Collects the results in the order in which the checks run. It keeps a reference to the options,
// so they must outlive it.
class Runner {
 public:
  Runner(const Options& o, std::function<void(const Check&)> on_check) : o_(o), on_check_(std::move(on_check)) {}

  // Runs `body` under a context of the check time-out; its text is the
  // detail, its error the failure.
  template <class F>
  bool Do(const std::string& name, F body) {
    // The time limit starts anew for each check, so a slow one takes nothing from those after it.
    // The body has to pass the context on to its calls for the limit to have effect. The returned
    // bool tells Run whether dependent checks can go ahead.
    Check c;
    c.name = name;
    auto start = Clock::now();
    auto ctx = Context::Background().WithTimeout(o_.timeout);
    errors::Result<std::string> r = body(ctx);
    c.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    c.status = r.err ? Status::Fail : Status::Ok;
    c.detail = r.err ? r.err.Text() : r.value;
    Add(std::move(c));
    return !r.err;
  }
  // Records a check that did not run; its elapsed time is not measured, and the reason takes the
  // place of the detail.
  void Skip(const std::string& name, std::string why) {
    Check c;
    c.name = name;
    c.status = Status::Skip;
    c.detail = std::move(why);
    Add(std::move(c));
  }
  // Moves the results out, so it is to be called once, as the last use of the runner.
  std::vector<Check> Take() { return std::move(checks_); }

 private:
  void Add(Check c) {
    // The callback comes before the move into the list, which would leave it an emptied check. It
    // also lets a caller print each line while later checks are still running.
    if (on_check_) on_check_(c);
    checks_.push_back(std::move(c));
  }
  const Options& o_;
  std::function<void(const Check&)> on_check_;
  std::vector<Check> checks_;
};

}  // namespace

// Lists the settings that differ from a default-constructed Config as "name=value", by comparing
// the two JSON print-outs leaf by leaf. The comparison sees only what the print-out shows. If
// either text cannot be parsed the list is empty, which reads the same as no difference.
std::vector<std::string> ChangedSettings(const config::Config& cfg) {
  json::Value now, dflt;
  if (json::Unmarshal(config::FormatWithJSON(cfg), now) || json::Unmarshal(config::FormatWithJSON(config::Config{}), dflt)) {
    return {};
  }
  std::vector<std::pair<std::string, json::Value>> a, b;
  Flatten(now, "", a);
  Flatten(dflt, "", b);
  std::vector<std::string> out;
  for (const auto& setting : a) {
    const std::string& name = setting.first;
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& p) { return p.first == name; });
    // A name missing from the defaults also counts as changed. This happens when an object is
    // empty by default but filled in the configuration, because Flatten then gives the two sides
    // different names.
    if (it == b.end() || !(it->second == setting.second)) out.push_back(name + "=" + json::Compact(setting.second));
  }
  return out;
}

// Adds the check's time limit to a MongoDB address as driver options. A text without "://" is
// returned untouched, and so is one that needs no addition.
std::string WithCheckLimits(const std::string& uri, std::chrono::milliseconds limit) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  // The host list starts after the user information (a '?' or '/' in a
  // password does not end it).
  const auto user_info = service::config::FindMongoUserInfo(uri);
  const size_t hosts = user_info.found ? user_info.end + 1 : scheme + 3;
  // The search text is lowered because MongoDB option names ignore case. It starts at the hosts,
  // so a password that happens to contain an option name is not taken for the option.
  std::string lower = uri.substr(hosts);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The server selection ends the ping; the connection's own time-out ends
  // the driver's handshake with a server that accepts and never answers,
  // which closing the client waits for (10 s by default).
  constexpr int64_t kDriverConnectTimeoutMS = 10000;
  const std::pair<const char*, int64_t> options[] = {
      {"serverSelectionTimeoutMS", service::mongodb::kDefaultServerSelectionTimeoutMS},
      {"connectTimeoutMS", kDriverConnectTimeoutMS}};
  std::string added;
  for (const auto& [name, default_ms] : options) {
    std::string key = std::string(name) + "=";
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // An option is added only to shorten a wait: a limit at or above the default changes nothing,
    // and a value already written in the address wins.
    if (limit.count() >= default_ms || lower.find(key) != std::string::npos) continue;
    added += fmt::format("{}{}={}", added.empty() ? "" : "&", name, limit.count());
  }
  if (added.empty()) return uri;
  const size_t slash = uri.find('/', hosts);
  if (slash == std::string::npos) return uri + "/?" + added;
  const size_t query = uri.find('?', slash);
  if (query == std::string::npos) return uri + "?" + added;
  return uri + (query + 1 == uri.size() || uri.back() == '&' ? "" : "&") + added;
}

std::string FormatLine(const Check& c) {
  const char* word = c.status == Status::Ok ? "ok" : c.status == Status::Fail ? "FAIL" : "skip";
  // The padding lines up the columns: 17 is the length of "dingtalk settings", the longest check
  // name. A longer name or time is not cut, it only shifts the rest of its line.
  return fmt::format("{:<4} {:<17} {:>6}ms  {}", word, c.name, c.elapsed.count(), c.detail);
}

// Runs the checks in order of dependency. Gateway, redis and mongodb need only a valid
// configuration and run even if one of them fails; the platform and DingTalk checks also need a
// project and a working Redis.
std::vector<Check> Run(const Options& o, const std::function<void(const Check&)>& on_check) {
  Runner run(o, on_check);
  config::Config cfg;

  // The configuration as the service loads it, and what it must name.
  bool config_ok = run.Do("configuration", [&](const Context&) -> errors::Result<std::string> {
    std::vector<std::string> not_read;
    if (auto err = config::Load({o.conf}, cfg, &not_read)) {
      // The service looks only in the directory a path names, and a bare
      // file name names none: say how to name the file that is right here.
      std::error_code ec;
      // The error_code overload keeps a file system problem from throwing; the hint is then left
      // out and the load error is reported alone.
      if (o.conf.find('/') == std::string::npos && std::filesystem::is_regular_file(o.conf, ec)) {
        return {{}, errors::Errorf("{} (a path without a directory is not searched: name it ./{})", err.Text(),
                                   o.conf)};
      }
      return {{}, err};
    }
    // The missing names are gathered before failing, so one run shows all of them instead of the
    // first.
    std::vector<std::string> missing;
    if (cfg.FlowTypeName.empty()) missing.push_back("FlowTypeName");
    if (cfg.Zeebe.GatewayAddress.empty()) missing.push_back("Zeebe.GatewayAddress");
    if (!cfg.Redis.Addrs || cfg.Redis.Addrs->empty()) missing.push_back("Redis.Addrs");
    if (cfg.Mongo.Addr.empty()) missing.push_back("Mongo.Addr");
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
      return {{}, errors::Errorf("{}: not set: {}", o.conf, names)};
    }
    std::string changed;
    for (const auto& c : ChangedSettings(cfg)) changed += (changed.empty() ? "" : ", ") + c;
    std::string line = o.conf + " valid; differs from the defaults: " + (changed.empty() ? "nothing" : changed);
    // Not an error: the platform's services may share one file. A misspelt
    // key shows here, and its setting among the defaults.
    if (!not_read.empty()) {
      line += "; not read by this service:";
      for (size_t i = 0; i < not_read.size(); ++i) line += (i ? ", " : " ") + not_read[i];
    }
    return {line, {}};
  });
  if (!config_ok) {
    // These names repeat those of the checks below and have to be kept in step with them, so that
    // a report has the same lines whether or not the configuration loads.
    for (const char* name : {"gateway", "redis", "mongodb", "platform token", "platform", "dingtalk settings",
                             "dingtalk token"}) {
      run.Skip(name, "not checked: no valid configuration");
    }
    return run.Take();
  }

  run.Do("gateway", [&](const Context& ctx) -> errors::Result<std::string> {
    // Through the engine client as the worker makes it: TLS, authority, OAuth.
    auto t = service::zeebe::QueryTopology(ctx, cfg.Zeebe);
    if (t.err) return {{}, errors::Errorf("{}: {}", cfg.Zeebe.GatewayAddress, t.err.Text())};
    return {fmt::format("{}: {} broker(s), {} partition(s), gateway version {}", cfg.Zeebe.GatewayAddress,
                        t.value.brokers.size(), t.value.partitionsCount,
                        t.value.gatewayVersion.empty() ? "unknown" : t.value.gatewayVersion),
            {}};
  });

  std::shared_ptr<service::redisdb::Client> redis;
  std::function<void()> redis_cleanup;
  bool redis_ok = run.Do("redis", [&](const Context& ctx) -> errors::Result<std::string> {
    // The bounded ping comes first because the constructor called next does not take the context:
    // a dead server is found here within the check's limit.
    if (auto err = PingWithin(ctx, cfg.Redis)) return {{}, err};
    auto db = service::redisdb::NewRedisDB(cfg.Redis);
    // The cleanup is kept before the error is looked at, so whatever a failed constructor hands
    // back is still released at the end of Run.
    redis_cleanup = db.cleanup;
    if (db.err) return {{}, db.err};
    redis = db.client;
    std::string addrs;
    for (const auto& a : cfg.Redis.Addrs.value_or(std::vector<std::string>{})) addrs += (addrs.empty() ? "" : ",") + a;
    if (!service::redisdb::IsCluster(cfg.Redis)) return {"single server " + addrs + " answers PING", {}};
    // A cluster can answer PING while part of its keys has no server, so the check goes on to the
    // slots. A gap fails it, and the checks that need Redis are then skipped.
    auto gaps = UncoveredSlots(ctx, cfg.Redis);
    if (gaps.err) return {{}, errors::Errorf("cluster {}: {}", addrs, gaps.err.Text())};
    if (!gaps.value.empty()) {
      std::string list;
      for (const auto& g : gaps.value) list += (list.empty() ? "" : ",") + g;
      return {{}, errors::Errorf("cluster {}: slots not served: {}", addrs, list)};
    }
    return {"cluster " + addrs + " answers PING; all 16384 slots served", {}};
  });

  std::shared_ptr<service::mongodb::Client> mongo;
  std::function<void()> mongo_cleanup;
  bool mongo_ok = run.Do("mongodb", [&](const Context& ctx) -> errors::Result<std::string> {
    if (service::config::MongoUserInfoHasUnescapedAt(cfg.Mongo.Addr)) {
      return {{}, errors::Plain("Mongo.Addr: the user name or password holds an '@' that is not written as %40")};
    }
    // The constructor's ping waits for the server selection time-out: no
    // longer than the check's own limit.
    service::config::Mongo bounded = cfg.Mongo;
    bounded.Addr = WithCheckLimits(cfg.Mongo.Addr, o.timeout);
    auto db = service::mongodb::NewMongoDB(bounded);
    mongo_cleanup = db.cleanup;
    if (db.err) return {{}, db.err};
    mongo = db.client;
    // The address goes into the report, so it is shown with its credentials masked.
    std::string where = config::MaskURICredentials(cfg.Mongo.Addr);
    if (o.project.empty()) return {where + " answers ping (no --project: the settings collection is not read)", {}};
    // The project id names its database, and a job refuses one that cannot
    // name it as it is ("a.b" would read database "a").
    if (auto err = service::mongodb::CheckProjectID(o.project)) {
      return {{}, errors::Errorf("{}: {}", where, err.Text())};
    }
    // The ping proves only that the server answers; counting the settings documents also shows
    // that this user may read the project's database. A count of 0 still passes.
    auto n = service::mongodb::FindCount(ctx, mongo->GetCollection(o.project, service::cache::kSettingTable), {});
    if (n.err) return {{}, errors::Errorf("{}: {}.{} not readable: {}", where, o.project,
                                          service::cache::kSettingTable, n.err.Text())};
    return {fmt::format("{} answers ping; {}.{} readable ({} document(s))", where, o.project,
                        service::cache::kSettingTable, n.value),
            {}};
  });

  const std::string no_project = "not checked: no --project";
  if (o.project.empty() || !redis_ok) {
    // A missing project is named first even when Redis failed too, since without one these checks
    // could not run anyway.
    std::string why = o.project.empty() ? no_project : "not checked: redis failed";
    for (const char* name : {"platform token", "platform", "dingtalk settings", "dingtalk token"}) run.Skip(name, why);
  } else {
    auto platform = service::api::NewClient(redis, cfg.API);
    bool token_ok = run.Do("platform token", [&](const Context& ctx) -> errors::Result<std::string> {
      auto t = platform->FindToken(ctx, o.project);
      // A missing field is told apart from other Redis errors, so that the text can name the exact
      // hash and field to look at.
      if (t.err == service::redisdb::Nil()) {
        return {{}, errors::Errorf("redis hash \"{}\" has no field \"{}\"", service::api::kAuthTokenKey, o.project)};
      }
      if (t.err) return {{}, t.err};
      int64_t now = static_cast<int64_t>(std::time(nullptr));
      // A token that ends in this very second counts as expired: with ExpiresAt and now both 1000
      // the text says "expired 0 s ago".
      if (t.value.ExpiresAt <= now) {
        return {{}, errors::Errorf("the token of project \"{}\" expired {} s ago", o.project, now - t.value.ExpiresAt)};
      }
      return {fmt::format("\"{}\" field \"{}\": a {} token, valid for {} s more", service::api::kAuthTokenKey,
                          o.project, t.value.TokenType, t.value.ExpiresAt - now),
              {}};
    });
    if (!token_ok) {
      run.Skip("platform", "not checked: no platform token");
    } else {
      run.Do("platform", [&](const Context& ctx) -> errors::Result<std::string> {
        // A query for no user at all: cheap, and the answer must still be a list.
        service::api::Headers headers{{"x-request-project", o.project}};
        json::Value query(json::Object{{"filter", json::Object{{"_id", json::Object{{"$in", json::Array{}}}}}},
                                       {"project", json::Object{{"id", 1}, {"dduserid", 1}}}});
        json::Value answer;
        if (auto err = platform->FindUserQuery(ctx, headers, query, &answer)) {
          return {{}, errors::Errorf("user query: {}", err.Text())};
        }
        // A successful call is not enough: a JSON object, for instance, would mean that something
        // other than the expected query service answered.
        if (!answer.IsArray()) return {{}, errors::Errorf("user query: the answer is {}, not a list", answer.KindName())};
        return {"answers a user query", {}};
      });
    }

    // Filled by the settings check and read by the token check, which runs only if all three
    // credentials were found.
    service::cache::entity::DingtalkApp app;
    bool settings_ok = false;
    if (!mongo_ok) {
      run.Skip("dingtalk settings", "not checked: mongodb failed");
    } else {
      settings_ok = run.Do("dingtalk settings", [&](const Context& ctx) -> errors::Result<std::string> {
        // The settings are read through the cache, so this check needs both clients: Redis is
        // known to work in this branch, and MongoDB is tested just above.
        service::cache::SettingsCache cache(redis, mongo);
        auto s = cache.ProjectSettings(ctx, o.project);
        if (s.err) return {{}, s.err};
        app = s.value.Dingtalk;
        std::vector<std::string> missing;
        if (app.AgentID.empty()) missing.push_back("agentid");
        if (app.AppKey.empty()) missing.push_back("appKey");
        if (app.AppSecret.empty()) missing.push_back("appSecret");
        if (!missing.empty()) {
          std::string names;
          for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
          return {{}, errors::Errorf("project \"{}\" has no DingTalk {}", o.project, names)};
        }
        // The agent id and the app key are shown so that they can be compared with DingTalk's
        // console; the secret is left out.
        return {fmt::format("project \"{}\": agentid {}, appKey {}", o.project, app.AgentID, app.AppKey), {}};
      });
    }
    if (!settings_ok) {
      run.Skip("dingtalk token", "not checked: no DingTalk settings");
    } else {
      run.Do("dingtalk token", [&](const Context& ctx) -> errors::Result<std::string> {
        dingtalk::Options dt;
        // An empty setting keeps the default address of the options, and the texts below then name
        // that one.
        if (!cfg.DingTalk.BaseURL.empty()) dt.base_url = cfg.DingTalk.BaseURL;
        dingtalk::Client client(dt);
        auto token = client.AccessToken(ctx, o.project, app);
        if (token.err) return {{}, errors::Errorf("{}: {}", dt.base_url, token.err.Text())};
        return {"an access token obtained from " + dt.base_url, {}};
      });
    }
  }

  // The platform client and the settings cache use these connections, so they are closed only now.
  // A function is empty when its check ended before the client was constructed.
  if (redis_cleanup) redis_cleanup();
  if (mongo_cleanup) mongo_cleanup();
  return run.Take();
}

}  // namespace app::doctor
