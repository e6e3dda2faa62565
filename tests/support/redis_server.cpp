/*
 * Runs redis-server alone or as a cluster of several nodes, and drives both by running redis-cli
 * as a child process. The single server leaves ports, directory and retries to
 * ServerProcess::Launch; the cluster does this itself, because its nodes must come up together and
 * be joined before use. A node's index is its position in both ports_ and processes_, and the
 * methods taking a node number depend on that order. MoveSlot hands a slot and its keys from one
 * running node to another.
 */
#include "support/redis_server.h"

#include <filesystem>
#include <sstream>
#include <thread>

namespace testsupport {

namespace errors = service::errors;
using namespace std::chrono_literals;

namespace {

// Counts attempts at the whole cluster; one node that fails to start discards them all.
constexpr int kStartAttempts = 5;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Empty lines are dropped, so an empty reply gives an empty list; the key loop in MoveSlot ends on
// that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// redis-cli against 127.0.0.1:port; `follow` adds -c (follow cluster redirections).
errors::Result<std::string> RunCli(int port, const std::string& password, bool follow,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)};
  if (!password.empty()) {
    // The warning about a password on the command line goes to stderr, which RunCommand mixes into
    // the output. Without the flag it would become part of each reply and break comparisons such
    // as the one with "PONG".
    argv.insert(argv.end(), {"-a", password, "--no-auth-warning"});
  }
  if (follow) argv.push_back("-c");
  // Options of redis-cli must stand before the command, since what follows the command is taken as
  // its arguments.
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, 30s);
  if (r.err) return {{}, r.err};
  std::string out = TrimRight(r.value.output);
  if (r.value.exit_code != 0) return {out, errors::Errorf("redis-cli exited with {}: {}", r.value.exit_code, out)};
  return {out, {}};
}

std::vector<std::string> BaseArgs(int port, const std::string& dir, const std::string& password) {
  // "--daemonize no" keeps the server in the forked process itself; a daemon would detach under
  // another PID, which Process could neither stop nor reap.
  std::vector<std::string> argv = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                   "--dir", dir, "--save", "", "--appendonly", "no", "--daemonize", "no",
                                   "--logfile", ""};
  if (!password.empty()) argv.insert(argv.end(), {"--requirepass", password});
  return argv;
}

}  // namespace

// ---------------------------------------------------------------- RedisServer

errors::Result<std::unique_ptr<RedisServer>> RedisServer::Start(const RedisServerOptions& options) {
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->password_ = options.password;
  LaunchPlan plan;
  plan.name = "redis-server";
  plan.argv = [&options](int port, const std::string& dir) {
    auto argv = BaseArgs(port, dir, options.password);
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    return argv;
  };
  // An accepted connection does not show that Redis answers commands, so a PING must come back as
  // "PONG". The reference to s holds because s is moved from only after Launch has returned.
  plan.ready = [&s]() -> errors::Error {
    auto pong = s->Cli({"PING"});
    if (pong.err) return pong.err;
    if (pong.value != "PONG") return errors::Errorf("PING answered {}", pong.value);
    return {};
  };
  if (auto err = s->Launch(plan)) return {nullptr, err};
  return {std::move(s), {}};
}

std::string RedisServer::Addr() const { return "127.0.0.1:" + std::to_string(Port()); }

service::config::Redis RedisServer::ClientConfig() const {
  service::config::Redis c;
  c.Addrs = std::vector<std::string>{Addr()};
  c.Password = password_;
  return c;
}

errors::Result<std::string> RedisServer::Cli(const std::vector<std::string>& args) const {
  return RunCli(Port(), password_, false, args);
}

// --------------------------------------------------------- RedisClusterServer

errors::Result<std::unique_ptr<RedisClusterServer>> RedisClusterServer::Start(const RedisClusterOptions& options) {
  errors::Error last;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Each attempt has its own object. Leaving the iteration by continue or return destroys it,
    // and the destructor stops the nodes started so far and removes the directory.
    std::unique_ptr<RedisClusterServer> c(new RedisClusterServer());
    c->password_ = options.password;
    auto dir = MakeTempDir("redis-cluster-");
    if (dir.err) return {nullptr, dir.err};
    c->dir_ = dir.value;

    // Each node needs its port and its cluster bus port (port + 10000) free.
    while (static_cast<int>(c->ports_.size()) < kNodes) {
      int p = FreePortWith({0, 10000});
      if (p == 0) return {nullptr, errors::Plain("redis cluster: no free port pair")};
      bool clash = false;
      // The ports chosen so far are not bound yet, so FreePortWith cannot see them as taken. With
      // q = 20000, whose bus port is 30000, a p of 30000 is refused; with q = 30000, a p of 20000
      // is refused.
      for (int q : c->ports_) clash = clash || q == p || q + 10000 == p || p + 10000 == q;
      if (!clash) c->ports_.push_back(p);
    }

    bool started = true;
    for (int i = 0; i < kNodes && started; ++i) {
      // The nodes share the config file name nodes.conf, so each needs a directory of its own.
      std::string node_dir = c->dir_ + "/node" + std::to_string(i);
      std::error_code ec;
      std::filesystem::create_directories(node_dir, ec);
      if (ec) return {nullptr, errors::Errorf("mkdir {}: {}", node_dir, ec.message())};
      auto argv = BaseArgs(c->ports_[i], node_dir, options.password);
      argv.insert(argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                               "--cluster-node-timeout", "5000"});
      if (!options.password.empty()) argv.insert(argv.end(), {"--masterauth", options.password});
      ProcessOptions popts;
      popts.output_file = node_dir + "/redis.log";
      auto p = Process::Start(argv, popts);
      if (p.err) return {nullptr, p.err};
      c->processes_.push_back(std::move(p.value));
    }
    // Waiting begins only after all nodes are launched, so they start up side by side.
    for (int i = 0; i < kNodes && started; ++i) {
      // As in Launch, Running is asked again in case another program answered on the port.
      if (!WaitForPort(c->ports_[i], 10s, c->processes_[i].get()) || !c->processes_[i]->Running()) {
        last = errors::Errorf("redis cluster node did not start on port {}", c->ports_[i]);
        started = false;
      }
    }
    if (!started) continue;

    std::vector<std::string> create = {"--cluster", "create"};
    for (auto& a : c->Addrs()) create.push_back(a);
    // With 0 replicas each node becomes a master. "--cluster-yes" accepts the proposed layout
    // without a prompt, which nobody could answer because the child's stdin is /dev/null.
    create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
    auto created = RunCli(c->ports_[0], options.password, false, create);
    if (created.err) {
      last = errors::Errorf("redis-cli --cluster create failed: {}", created.err.Text());
      continue;
    }

    // Ready when every node sees every slot served.
    bool ready = false;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!ready && std::chrono::steady_clock::now() < until) {
      // Each round assumes success until a node disagrees; the first that fails or reports another
      // state ends the round, and the next one starts over from node 0.
      ready = true;
      for (int i = 0; i < kNodes && ready; ++i) {
        auto info = c->Cli(i, {"CLUSTER", "INFO"});
        ready = !info.err && info.value.find("cluster_state:ok") != std::string::npos;
      }
      if (!ready) std::this_thread::sleep_for(50ms);
    }
    if (!ready) {
      last = errors::Plain("redis cluster did not reach cluster_state:ok");
      continue;
    }
    return {std::move(c), {}};
  }
  return {nullptr, last};
}

RedisClusterServer::~RedisClusterServer() { Stop(); }

std::vector<std::string> RedisClusterServer::Addrs() const {
  std::vector<std::string> out;
  for (int p : ports_) out.push_back("127.0.0.1:" + std::to_string(p));
  return out;
}

pid_t RedisClusterServer::Pid(int node) const {
  // Stop empties processes_, so this gives -1 afterwards, while ports_ keeps its entries.
  if (node < 0 || node >= static_cast<int>(processes_.size()) || !processes_[node]) return -1;
  return processes_[node]->Pid();
}

errors::Result<std::string> RedisClusterServer::Cli(int node, const std::vector<std::string>& args) const {
  if (node < 0 || node >= static_cast<int>(ports_.size())) return {{}, errors::Errorf("no cluster node {}", node)};
  // With redirections followed, a command on a key may be answered by the node that owns its slot
  // rather than by the one given.
  return RunCli(ports_[node], password_, true, args);
}

errors::Result<std::string> RedisClusterServer::NodeID(int node) const {
  if (node < 0 || node >= static_cast<int>(ports_.size())) return {{}, errors::Errorf("no cluster node {}", node)};
  // Redirections stay off, as the question is about this very node.
  return RunCli(ports_[node], password_, false, {"CLUSTER", "MYID"});
}

errors::Result<int> RedisClusterServer::NodeOfSlot(int slot) const {
  // The answer is the cluster as node 0 sees it.
  auto nodes = RunCli(ports_[0], password_, false, {"CLUSTER", "NODES"});
  if (nodes.err) return {-1, nodes.err};
  // <id> <ip:port@bus> <flags> <master> <ping> <pong> <epoch> <link> <slot ranges...>
  for (const auto& line : Lines(nodes.value)) {
    std::stringstream ss(line);
    std::vector<std::string> f;
    std::string w;
    while (ss >> w) f.push_back(w);
    // Eight fixed fields come before the slot ranges, so a line with fewer than nine serves no
    // slots.
    if (f.size() < 9 || f[2].find("master") == std::string::npos) continue;
    auto colon = f[1].find(':');
    auto at = f[1].find('@');
    if (colon == std::string::npos) continue;
    int port = std::atoi(f[1].substr(colon + 1, at - colon - 1).c_str());
    for (size_t i = 8; i < f.size(); ++i) {
      if (f[i].empty() || f[i][0] == '[') continue;  // migrating/importing markers
      auto dash = f[i].find('-');
      int lo = std::atoi(f[i].substr(0, dash).c_str());
      // "0-5460" gives lo 0 and hi 5460; a single slot such as "7" has no dash and gives 7 for
      // both.
      int hi = dash == std::string::npos ? lo : std::atoi(f[i].substr(dash + 1).c_str());
      if (slot >= lo && slot <= hi) {
        for (int n = 0; n < static_cast<int>(ports_.size()); ++n) {
          if (ports_[n] == port) return {n, {}};
        }
      }
    }
  }
  // Also reached for a slot number outside the valid range, and when the owner's port is not in
  // ports_.
  return {-1, errors::Errorf("no node serves slot {}", slot)};
}

errors::Error RedisClusterServer::MoveSlot(int slot, int from, int to) const {
  // NodeID also checks the range of its index, so once both calls have succeeded, from and to can
  // index ports_ below.
  auto from_id = NodeID(from);
  auto to_id = NodeID(to);
  if (from_id.err) return from_id.err;
  if (to_id.err) return to_id.err;
  const std::string s = std::to_string(slot);
  auto check = [](const errors::Result<std::string>& r) -> errors::Error {
    if (r.err) return r.err;
    // SETSLOT answers OK. MIGRATE may answer NOKEY when the listed keys are gone by then, for
    // example expired, which leaves nothing to move and is no failure.
    if (r.value != "OK" && r.value != "NOKEY") return errors::Errorf("unexpected reply: {}", r.value);
    return {};
  };
  // The target must be importing before the source is migrating: from then on the source sends
  // clients asking for missing keys to the target, which would otherwise turn them away.
  if (auto e = check(RunCli(ports_[to], password_, false, {"CLUSTER", "SETSLOT", s, "IMPORTING", from_id.value})))
    return e;
  if (auto e = check(RunCli(ports_[from], password_, false, {"CLUSTER", "SETSLOT", s, "MIGRATING", to_id.value})))
    return e;
  while (true) {
    // MIGRATE removes the keys it moved from the source, so asking again yields the next batch:
    // 250 keys go as 100, 100 and 50, and the fourth reply is empty.
    auto keys = RunCli(ports_[from], password_, false, {"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (keys.err) return keys.err;
    auto list = Lines(keys.value);
    if (list.empty()) break;
    std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", std::to_string(ports_[to]), "", "0", "5000"};
    // AUTH has to come before KEYS, because everything after KEYS is read as a key name.
    if (!password_.empty()) migrate.insert(migrate.end(), {"AUTH", password_});
    migrate.push_back("KEYS");
    migrate.insert(migrate.end(), list.begin(), list.end());
    if (auto e = check(RunCli(ports_[from], password_, false, migrate))) return e;
  }
  // The new owner first, then the others, as redis-cli --cluster reshard does.
  std::vector<int> order = {to, from};
  for (int n = 0; n < static_cast<int>(ports_.size()); ++n) {
    if (n != to && n != from) order.push_back(n);
  }
  // The first error ends the move, and steps already taken are not undone.
  for (int n : order) {
    if (auto e = check(RunCli(ports_[n], password_, false, {"CLUSTER", "SETSLOT", s, "NODE", to_id.value})))
      return e;
  }
  return {};
}

void RedisClusterServer::Stop() {
  // Nodes are stopped one after the other, each with the default grace period, and all are gone
  // before their shared parent directory is removed.
  for (auto& p : processes_) {
    if (p) p->Stop();
  }
  processes_.clear();
  if (!dir_.empty()) {
    RemoveAll(dir_);
    dir_.clear();
  }
}

}  // namespace testsupport
