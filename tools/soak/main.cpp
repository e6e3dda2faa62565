// dingtalk_soak: a fault soak of the running service. Embeds the gateway
// stand-in (failed jobs with retries left are handed out again once their
// retry back-off passed; job locks capped at --job-timeout-ms so that jobs
// whose outcome was lost come back soon), owns a redis-server (append-only
// file, so a restart keeps the project's settings and tokens), starts
// --instances copies of the `dingtalk` binary (worker names soak-1, soak-2,
// ...; one instance: "soak") and feeds them N DingTalk jobs (every tenth with
// moment/Lodash texts; every content carries the marker "[job <key>]" so that
// the DingTalk stand-in counts the sends of each job) at a steady rate, in
// phases of equal shares, in this order:
//   hostile     --hostile-jobs (12) of the phase's jobs, spread over it (every
//               eighth job at most), have hostile texts (a 1e9-character repeat,
//               endless loops, one of them 1,500 times in one configuration, a
//               huge BigInt, 500 MB of strings, 6,000 placeholders over 2 MB
//               of variables): the other jobs must complete, each hostile run
//               end within the 10 s job budget + --hostile-margin-s (2) from
//               the moment its instance could start it (fewer than four of
//               the jobs it took before were still open), and
//               the instances' peak RSS stay within --rss-limit-mb (200);
//   redis       Redis is killed (SIGKILL) and started again on the same port
//               --redis-down-s (5) later;
//   redis-long  the same for --redis-long-down-s (30): the jobs' retry
//               back-off must outlast it;
//   dingtalk    the DingTalk stand-in answers every second send with an
//               errcode, then holds one send per handler thread beyond the
//               job's 10 s budget;
//   dt-drop     every --drop-every-th send is read and its connection closed
//               without an answer (the service must report an unknown outcome
//               and never send that job again);
//   lost-cmpl   every --lose-complete-every-th CompleteJob answer is lost,
//               alternately after and before the gateway applied it;
//   gateway     while one send per handler thread is held for 3 s, the
//               gateway stand-in stops for --gateway-down-s (5) and serves
//               again on the same port with its job table;
//   sigterm     (two instances or more) while sends are held, the last
//               instance gets SIGTERM and hands back the jobs it has not
//               started: another instance must activate each before its lock
//               would have run out (the slowest hand-over is reported);
//   final       no faults: every job of this batch must complete.
// Then it waits for every job to end, stops the instances with SIGTERM and
// checks, from the engine's side: exactly one accepted terminal outcome per
// job (a completion, or a failure with retries 0); every FailJob with the
// activated retries - 1 (a hand-back: the activated retries) and an error
// text; from the DingTalk side: no job sent more than once, every completed
// job sent (a failed job may have none); no job of a Redis phase out of
// retries; the dropped sends ending as unknown outcomes; every job of the
// lost-answer phase completed; with several instances, every instance
// completed some; every instance alive throughout and exiting 0; with
// --check-memory 1, the mean RSS (of the first instance) of the run's last
// quarter at most --rss-margin-pct above that of its second quarter.
//
//   dingtalk_soak --dingtalk BIN --work DIR --redis-port N --mongo-port N
//                 --platform-port N --dingtalk-port N [--project P] [--jobs N]
//                 [--redis-server BIN] [--job-timeout-ms N] [--rate N]
//                 [--check-memory 0|1] [--rss-margin-pct N] [--redis-down-s N]
//                 [--redis-long-down-s N] [--gateway-down-s N] [--script-memory-mb N]
//                 [--redis-fault kill|pause] [--instances N] [--retry-backoff-ms N]
//                 [--drop-every N] [--lose-complete-every N] [--redis-cluster 0|1]
//                 [--rss-limit-mb N] [--hostile-margin-s N] [--rss-kill-mb N]
//                 [--phases NAME,...] [--hostile-kinds K,...] [--hostile-jobs N]
// --redis-port is the port the soak's own redis-server listens on. The
// DingTalk stand-in is http_standins (its /standin/faults and /standin/sends).
// --script-memory-mb sets the service's Script.MaxMemoryMB (default: its own).
// --redis-fault pause stops Redis with SIGSTOP instead of killing it:
// connections stay open and nothing answers.
// --retry-backoff-ms sets Zeebe.RetryBackOff.Initial (Max: nine times it;
// default: the service's own, 10 s x3), for a shorter run with a
// proportionally shorter --redis-long-down-s.
// --redis-cluster 1 runs Redis as a cluster of three masters on free ports
// of their own (each with its bus port +10000; --redis-port is then unused);
// the outages stop every node.
// --rss-kill-mb (1000): an instance whose RSS passes it is killed at once
// (the run shares its machine) and the run fails, naming the hostile texts
// the instance held.
// --hostile-kinds picks the hostile texts by their index in the list above
// (default 0,1,2,3,4,5).
// --hostile-jobs bounds the hostile jobs of the phase: each holds a handler
// thread for up to the whole budget in each of its runs, and a few hundred
// of them would measure how long four threads take to get through them, not
// whether the others are kept apart from them.
// --phases runs only the named phases (e.g. "hostile,final"), in their order.
// Exit status 0 only when every check passed.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "driver_support.h"
#include "service/json/json.h"
#include "standin.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using service::json::Value;

namespace {

// The service's FailJob texts for a job handed back (retries kept) at
// SIGTERM and when too little of its lock was left to start it, and the
// part of the text of a send whose outcome the service cannot know.
constexpr const char* kHandBackMessage = "worker stopped: job handed back";
constexpr const char* kBusyHandBackMessage = "worker busy: job handed back before its lock ran out";
constexpr const char* kUnknownOutcome = "钉钉发送结果未知";
// The service's handler threads per instance (Zeebe.Concurrency, which the
// soak leaves at its default).
constexpr size_t kServiceConcurrency = 4;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the engine (the gateway stand-in) saw of every job, from its events.
class Ledger {
 public:
  void OnEvent(const std::string& event, const std::string& json) {
    auto now = Clock::now();
    Value v;
    if (service::json::Unmarshal(json, v)) return;
    std::lock_guard lk(mu_);
    if (event == "activate") {
      auto* keys = v.Find("keys");
      auto* retries = v.Find("retries");
      auto* worker = v.Find("worker");
      if (!keys || !keys->IsArray() || !retries || !retries->IsArray()) return;
      for (size_t i = 0; i < keys->AsArray().size() && i < retries->AsArray().size(); ++i) {
        auto& k = keys_[keys->AsArray()[i].AsInt()];
        k.activations++;
        k.activatedRetries.insert(retries->AsArray()[i].AsInt());
        k.worker = worker && worker->IsString() ? worker->AsString() : "";
        k.activatedAt.emplace_back(now, k.worker);
        openRun_[keys->AsArray()[i].AsInt()] = runs_.size();
        runs_.push_back({k.worker, keys->AsArray()[i].AsInt(), now, std::nullopt});
      }
      return;
    }
    auto* key = v.Find("jobKey");
    auto* found = v.Find("found");
    if (!key || !key->IsInt() || !found || !found->IsBool()) return;
    auto& k = keys_[key->AsInt()];
    outcomes_++;
    if (!k.activatedAt.empty()) {
      k.longestRun = std::max(k.longestRun, std::chrono::duration<double>(now - k.activatedAt.back().first).count());
    }
    if (auto open = openRun_.find(key->AsInt()); open != openRun_.end()) {
      runs_[open->second].ended = now;
      openRun_.erase(open);
    }
    bool terminal = false;
    if (event == "complete") {
      if (found->AsBool()) {
        k.completes++;
        completedBy_[k.worker]++;
        terminal = true;
      }
    } else if (event == "fail") {
      auto* retries = v.Find("retries");
      auto* text = v.Find("errorMessage");
      int64_t r = retries && retries->IsInt() ? retries->AsInt() : -1;
      std::string msg = text && text->IsString() ? text->AsString() : "";
      auto* backOff = v.Find("retryBackOff");
      const bool handBack = msg == kHandBackMessage || msg == kBusyHandBackMessage;
      if (found->AsBool() && r > 0 && !handBack && (!backOff || !backOff->IsInt() || backOff->AsInt() <= 0))
        k.failsNoBackOff++;
      if (handBack) {
        k.handBacks.emplace_back(now, r);
      } else {
        k.failRetries.push_back(r);
      }
      if (msg.empty()) k.emptyTexts++;
      if (found->AsBool() && r == 0 && msg.find(kUnknownOutcome) != std::string::npos) k.unknownFinal++;
      std::replace(msg.begin(), msg.end(), '\n', ' ');
      errorTexts_[msg]++;
      if (found->AsBool()) {
        k.failCommands++;
        if (r == 0) {
          k.finalFails++;
          terminal = true;
        }
      }
    }
    if (!found->AsBool()) k.notFound++;
    if (terminal && k.completes + k.finalFails == 1) ended_++;
  }

  struct Counts {
    size_t jobs = 0, completed = 0, failedFinal = 0, failCommands = 0, reactivated = 0, notFound = 0;
    size_t duplicates = 0, both = 0, lost = 0, failChecked = 0, retriesWrong = 0, emptyTexts = 0;
    size_t sends = 0, unknownFinal = 0, handBacks = 0, failsNoBackOff = 0;
    // Jobs sent more than once; completed jobs sent never.
    size_t sentTwice = 0, completedUnsent = 0;
    std::vector<int64_t> duplicateKeys, lostKeys, wrongKeys, sentTwiceKeys, unsentKeys;

    void Add(const Counts& o) {
      jobs += o.jobs, completed += o.completed, failedFinal += o.failedFinal, failCommands += o.failCommands;
      reactivated += o.reactivated, notFound += o.notFound, duplicates += o.duplicates, both += o.both;
      lost += o.lost, failChecked += o.failChecked, retriesWrong += o.retriesWrong, emptyTexts += o.emptyTexts;
      sends += o.sends, unknownFinal += o.unknownFinal, handBacks += o.handBacks, failsNoBackOff += o.failsNoBackOff;
      sentTwice += o.sentTwice, completedUnsent += o.completedUnsent;
      for (auto [to, from] : {std::pair{&duplicateKeys, &o.duplicateKeys}, std::pair{&lostKeys, &o.lostKeys},
                              std::pair{&wrongKeys, &o.wrongKeys}, std::pair{&sentTwiceKeys, &o.sentTwiceKeys},
                              std::pair{&unsentKeys, &o.unsentKeys}}) {
        to->insert(to->end(), from->begin(), from->end());
      }
    }
  };

  // `sends`: the DingTalk stand-in's sends per job key.
  Counts Count(const std::vector<int64_t>& keys, const std::map<int64_t, int64_t>& sends) const {
    std::lock_guard lk(mu_);
    Counts c;
    c.jobs = keys.size();
    for (auto key : keys) {
      auto sent = sends.find(key);
      int64_t n = sent == sends.end() ? 0 : sent->second;
      c.sends += n;
      if (n > 1) {
        c.sentTwice++;
        c.sentTwiceKeys.push_back(key);
      }
      auto it = keys_.find(key);
      if (it == keys_.end()) {
        c.lost++;
        c.lostKeys.push_back(key);
        continue;
      }
      const auto& k = it->second;
      c.completed += k.completes;
      c.failedFinal += k.finalFails;
      c.failCommands += k.failCommands;
      c.notFound += k.notFound;
      if (k.activations > 1) c.reactivated += k.activations - 1;
      int ends = k.completes + k.finalFails;
      if (ends == 0) {
        c.lost++;
        c.lostKeys.push_back(key);
      } else if (ends > 1) {
        c.duplicates++;
        c.duplicateKeys.push_back(key);
      }
      if (k.completes > 0 && k.finalFails > 0) c.both++;
      if (k.completes > 0 && n == 0) {
        c.completedUnsent++;
        c.unsentKeys.push_back(key);
      }
      c.unknownFinal += k.unknownFinal;
      c.failsNoBackOff += k.failsNoBackOff;
      // A hand-back returns the job with the retries it was activated with.
      for (auto& [at, r] : k.handBacks) {
        c.handBacks++;
        c.failChecked++;
        if (!k.activatedRetries.count(r)) {
          c.retriesWrong++;
          c.wrongKeys.push_back(key);
        }
      }
      // Every FailJob names one retry less than some activation of the job
      // handed out (checked at the end: a fast job can fail before the
      // stand-in's activation event was recorded).
      for (auto r : k.failRetries) {
        c.failChecked++;
        if (!k.activatedRetries.count(r + 1)) {
          c.retriesWrong++;
          c.wrongKeys.push_back(key);
        }
      }
      c.emptyTexts += k.emptyTexts;
    }
    return c;
  }

  size_t Ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }
  size_t Outcomes() const {
    std::lock_guard lk(mu_);
    return outcomes_;
  }
  std::map<std::string, size_t> ErrorTexts() const {
    std::lock_guard lk(mu_);
    return errorTexts_;
  }
  // Jobs whose last activation went to `worker` and that have not ended.
  std::vector<int64_t> InHand(const std::string& worker) const {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (const auto& [key, k] : keys_)
      if (k.worker == worker && k.completes + k.finalFails == 0) out.push_back(key);
    return out;
  }
  // The longest time from an activation to the outcome that followed it,
  // over `keys`, and the key it was seen at.
  std::pair<double, int64_t> LongestRun(const std::vector<int64_t>& keys) const {
    std::lock_guard lk(mu_);
    std::pair<double, int64_t> out{0, 0};
    for (auto key : keys) {
      auto it = keys_.find(key);
      if (it != keys_.end() && it->second.longestRun > out.first) out = {it->second.longestRun, key};
    }
    return out;
  }
  // The longest run over `keys` from the moment it could start to its
  // outcome, and that run's wait before it: an instance takes the jobs it
  // activated in order on `concurrency` handler threads, so a run starts
  // once fewer than `concurrency` of the jobs its instance activated before
  // it are still open (their outcomes mark their ends). Returns {run, wait,
  // key}.
  std::tuple<double, double, int64_t> LongestStartedRun(const std::vector<int64_t>& keys, size_t concurrency) const {
    std::lock_guard lk(mu_);
    std::set<int64_t> wanted(keys.begin(), keys.end());
    std::tuple<double, double, int64_t> out{0, 0, 0};
    for (size_t i = 0; i < runs_.size(); ++i) {
      const auto& r = runs_[i];
      if (!r.ended || !wanted.count(r.key)) continue;
      std::vector<Clock::time_point> ends;  // of the runs ahead of it still open at its activation
      bool unknown = false;
      for (size_t j = 0; j < i; ++j) {
        const auto& p = runs_[j];
        if (p.worker != r.worker || (p.ended && *p.ended <= r.activated)) continue;
        if (!p.ended) unknown = true;
        ends.push_back(p.ended.value_or(Clock::time_point::max()));
      }
      Clock::time_point start = r.activated;
      if (ends.size() >= concurrency) {
        std::sort(ends.begin(), ends.end());
        auto freed = ends[ends.size() - concurrency];
        if (!unknown && freed < *r.ended) start = std::max(start, freed);
      }
      double run = std::chrono::duration<double>(*r.ended - start).count();
      if (run > std::get<0>(out)) {
        out = {run, std::chrono::duration<double>(start - r.activated).count(), r.key};
      }
    }
    return out;
  }
  // Accepted completions per worker (the worker of the job's last activation).
  std::map<std::string, size_t> CompletedBy() const {
    std::lock_guard lk(mu_);
    return completedBy_;
  }
  // For every hand-back by `worker`: seconds until the job's next activation
  // by another worker, or -1 when there was none.
  std::vector<std::pair<int64_t, double>> HandOvers(const std::string& worker) const {
    std::lock_guard lk(mu_);
    std::vector<std::pair<int64_t, double>> out;
    for (const auto& [key, k] : keys_) {
      for (const auto& [at, r] : k.handBacks) {
        bool byWorker = false;
        for (const auto& [t, w] : k.activatedAt)
          if (t <= at) byWorker = w == worker;
        if (!byWorker) continue;
        double took = -1;
        for (const auto& [t, w] : k.activatedAt) {
          if (t >= at && w != worker) {
            took = std::chrono::duration<double>(t - at).count();
            break;
          }
        }
        out.emplace_back(key, took);
      }
    }
    return out;
  }

 private:
  struct Key {
    int activations = 0;
    std::set<int64_t> activatedRetries;
    std::string worker;  // of the last activation
    std::vector<std::pair<Clock::time_point, std::string>> activatedAt;  // when, by which worker
    int completes = 0, finalFails = 0;  // accepted terminal outcomes
    int failCommands = 0, notFound = 0, emptyTexts = 0, unknownFinal = 0;
    int failsNoBackOff = 0;  // accepted FailJob with retries left but no retry back-off
    std::vector<int64_t> failRetries;  // of every FailJob but hand-backs, accepted or not
    std::vector<std::pair<Clock::time_point, int64_t>> handBacks;  // when, retries
    double longestRun = 0;  // seconds from an activation to the outcome that followed it
  };
  // One activation of a job by one instance, until the outcome that followed.
  struct Run {
    std::string worker;
    int64_t key = 0;
    Clock::time_point activated;
    std::optional<Clock::time_point> ended;
  };
  mutable std::mutex mu_;  // guards every member below
  std::unordered_map<int64_t, Key> keys_;
  std::vector<Run> runs_;                      // in activation order
  std::unordered_map<int64_t, size_t> openRun_;  // job key -> its open run in runs_
  std::map<std::string, size_t> errorTexts_, completedBy_;
  size_t ended_ = 0, outcomes_ = 0;
};

// The soak's own redis-server, or a cluster of three masters (no replicas),
// killed and started again on the same ports (a cluster node keeps its
// nodes.conf and append-only file, so the cluster comes back as it was).
class Redis {
 public:
  Redis(std::string bin, std::string dir, std::vector<int> ports, bool cluster)
      : bin_(std::move(bin)), dir_(std::move(dir)), ports_(std::move(ports)), cluster_(cluster) {
    pids_.assign(ports_.size(), -1);
  }
  ~Redis() { Kill(); }
  bool Start() {
    for (size_t i = 0; i < ports_.size(); ++i) {
      std::string dir = dir_ + "/redis-" + std::to_string(ports_[i]);
      mkdir(dir.c_str(), 0755);
      std::vector<std::string> argv = {bin_,   "--bind",  "127.0.0.1", "--port",       std::to_string(ports_[i]),
                                       "--dir", dir,       "--save",    "",             "--appendonly",
                                       "yes",   "--appendfsync", "always"};
      if (cluster_) {
        argv.insert(argv.end(), {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                 "--cluster-node-timeout", "5000"});
      }
      pids_[i] = driver::Spawn(argv, dir + "/redis.log");
      if (pids_[i] <= 0) return false;
    }
    for (int port : ports_)
      if (!driver::WaitPort(port, 10s)) return false;
    if (!cluster_) return true;
    if (!created_) {
      std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
      for (int port : ports_) create.push_back("127.0.0.1:" + std::to_string(port));
      create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
      if (driver::Run(create, dir_ + "/cluster-create.log") != 0) return false;
      created_ = true;
    }
    // Ready when every node sees every slot served.
    for (auto until = Clock::now() + 60s; Clock::now() < until;) {
      bool ok = true;
      for (size_t i = 0; i < ports_.size() && ok; ++i) {
        std::string out = dir_ + "/cluster-info.txt";
        unlink(out.c_str());
        ok = driver::Run({"redis-cli", "-p", std::to_string(ports_[i]), "CLUSTER", "INFO"}, out) == 0;
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ok = ok && text.find("cluster_state:ok") != std::string::npos;
      }
      if (ok) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // SIGSTOP / SIGCONT: a Redis that accepts connections but does not answer.
  void Pause(bool on) {
    for (auto pid : pids_)
      if (pid > 0) kill(pid, on ? SIGSTOP : SIGCONT);
  }
  void Kill() {
    Pause(false);
    for (auto& pid : pids_) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }

 private:
  std::string bin_, dir_;
  std::vector<int> ports_;
  bool cluster_;
  bool created_ = false;
  std::vector<pid_t> pids_;
};

// Ports for the nodes of a Redis cluster: each with its bus port (+10000) free.
std::vector<int> ClusterPorts() {
  std::vector<int> ports;
  for (int tries = 0; ports.size() < 3 && tries < 100; ++tries) {
    int p = driver::FreePort();
    bool clash = p == 0 || p + 10000 > 65535;
    for (int q : ports) clash = clash || q == p || q + 10000 == p || p + 10000 == q;
    if (clash) continue;
    // The bus port must be free as well: bound and released at once.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(p + 10000));
    bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (free) ports.push_back(p);
  }
  return ports;
}

// The service process: alive checks, RSS samples, the final SIGTERM.
class Service {
 public:
  Service(pid_t pid, std::string worker) : pid_(pid), worker_(std::move(worker)) {}
  const std::string& Worker() const { return worker_; }
  pid_t Pid() const { return pid_; }
  // Stopped on purpose by Terminate().
  bool Stopped() const { return stopped_; }
  ~Service() {
    StopSampling();
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // False once the process has ended (the main thread reaps it).
  bool Alive() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  bool Exited() const { return exited_; }
  int Status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_); }

  void StartSampling(std::chrono::milliseconds every) {
    sampler_ = std::thread([this, every] {
      auto start = Clock::now();
      std::unique_lock lk(mu_);
      while (!stopSampling_) {
        long kb = driver::StatusKb(pid_, "VmRSS");
        if (kb > 0) samples_.emplace_back(Since(start), kb);
        cv_.wait_for(lk, every, [this] { return stopSampling_; });
      }
    });
  }
  void StopSampling() {
    {
      std::lock_guard lk(mu_);
      stopSampling_ = true;
    }
    cv_.notify_all();
    if (sampler_.joinable()) sampler_.join();
  }
  std::vector<std::pair<double, long>> Samples() {
    std::lock_guard lk(mu_);
    return samples_;
  }

  // SIGTERM, then up to `wait` for the exit; false when it did not exit in time.
  bool Terminate(std::chrono::seconds wait, double* seconds) {
    auto at = Clock::now();
    stopped_ = true;
    kill(pid_, SIGTERM);
    while (Alive() && Clock::now() < at + wait) std::this_thread::sleep_for(50ms);
    *seconds = Since(at);
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_;
  std::string worker_;
  int status_ = 0;
  bool exited_ = false, stopped_ = false;
  std::thread sampler_;
  std::mutex mu_;  // guards samples_ and stopSampling_
  std::condition_variable cv_;
  bool stopSampling_ = false;
  std::vector<std::pair<double, long>> samples_;  // seconds since sampling began, VmRSS kB
};

// Sends the DingTalk stand-in holds beyond the job's 10 s budget (one per
// handler thread of the service), and for how long.
constexpr int kSlowSends = 4;
constexpr int kSlowMs = 12000;

struct Phase {
  std::string name;
  // Fault steps: run once the given share of the phase's jobs was fed.
  std::vector<std::pair<double, std::function<bool()>>> steps;
  std::vector<int64_t> keys;
  double seconds = 0;
  // How long to wait at most for the phase's jobs to end before the next one.
  std::chrono::seconds settle{20};
  // Every eighth job is hostile (HostileJob); their keys, and the others'.
  bool hostile = false;
  std::vector<int64_t> hostileKeys, ordinaryKeys;
};

// Texts meant to exhaust the script engine: time, memory, result size.
constexpr int kHostileKinds = 6;
const char* const kHostileNames[kHostileKinds] = {"'x'.repeat(1e9)",
                                                  "while(true){}",
                                                  "(2n ** 1000000n).toString().length",
                                                  "new Array(500).fill('x'.repeat(2 ** 20))",
                                                  "1,500 texts of while(true){}",
                                                  "6,000 placeholders over 2 MB of variables"};

// A DingTalk job whose configuration is hostile (kind: see kHostileNames);
// its title carries the job's send marker.
standin::Job HostileJob(const std::string& project, int kind, int64_t ref) {
  using service::json::Array;
  using service::json::Object;
  Object task;
  task.Set("title", "告警 [job ${jobRef}]");
  Object vars{{"#project", project}, {"jobRef", ref}};
  switch (kind) {
    case 0: task.Set("content", "'x'.repeat(1e9)"); break;
    case 1: task.Set("content", "while(true){}"); break;
    case 2: task.Set("content", "(2n ** 1000000n).toString().length"); break;
    case 3: task.Set("content", "new Array(500).fill('x'.repeat(2 ** 20))"); break;
    case 4: {
      task.Set("content", "设备告警");
      Array texts;
      for (int i = 0; i < 1500; ++i) texts.push_back(Value("while(true){}"));
      task.Set("notes", Value(std::move(texts)));
      break;
    }
    default: {
      std::string content, filler(350, 'x');
      for (int i = 0; i < 6000; ++i) {
        content += "${p" + std::to_string(i) + "} ";
        vars.Set("p" + std::to_string(i), "值 " + filler);
      }
      task.Set("content", content);
    }
  }
  Array users;
  users.push_back(Value(Object{{"id", "u1"}, {"name", "张三"}}));
  task.Set("users", Value(std::move(users)));
  standin::Job job;
  job.type = "dingtalk";
  job.customHeaders =
      service::json::Marshal(Value(Object{{"config", service::json::Marshal(Value(std::move(task))).value}})).value;
  job.variables = service::json::Marshal(Value(std::move(vars))).value;
  return job;
}

int Usage() {
  std::fprintf(stderr,
               "usage: dingtalk_soak %s\n    [--redis-server BIN] [--job-timeout-ms N] [--rate N] [--check-memory 0|1]"
               " [--rss-margin-pct N]\n    [--redis-down-s N] [--redis-long-down-s N] [--gateway-down-s N]"
               " [--script-memory-mb N]\n    [--redis-fault kill|pause] [--instances N] [--retry-backoff-ms N]"
               " [--drop-every N]\n    [--lose-complete-every N] [--redis-cluster 0|1] [--rss-limit-mb N]"
               " [--hostile-margin-s N]\n    [--rss-kill-mb N] [--phases NAME,...] [--hostile-kinds K,...]"
               " [--hostile-jobs N]\n",
               driver::PeersUsage());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto wallStart = Clock::now();
  driver::Peers o;
  o.jobs = 10000;
  std::map<std::string, std::string> extra;
  if (!driver::ParseArgs(argc, argv, o, extra) || o.jobs < 16) return Usage();
  auto opt = [&](const char* name, const std::string& dflt) {
    auto it = extra.find(name);
    std::string v = it == extra.end() ? dflt : it->second;
    if (it != extra.end()) extra.erase(it);
    return v;
  };
  std::string redisBin = opt("redis-server", "redis-server");
  int jobTimeoutMs = std::atoi(opt("job-timeout-ms", "30000").c_str());
  double maxRate = std::atof(opt("rate", "150").c_str());
  bool checkMemory = opt("check-memory", "1") == "1";
  double rssLimitMb = std::atof(opt("rss-limit-mb", "200").c_str());
  double hostileMarginS = std::atof(opt("hostile-margin-s", "2").c_str());
  int hostileJobs = std::atoi(opt("hostile-jobs", "12").c_str());
  double rssMarginPct = std::atof(opt("rss-margin-pct", "10").c_str());
  auto redisDown = std::chrono::seconds(std::atoi(opt("redis-down-s", "5").c_str()));
  auto gatewayDown = std::chrono::seconds(std::atoi(opt("gateway-down-s", "5").c_str()));
  auto redisLongDown = std::chrono::seconds(std::atoi(opt("redis-long-down-s", "30").c_str()));
  std::string scriptMemoryMb = opt("script-memory-mb", "");
  bool redisPause = opt("redis-fault", "kill") == "pause";
  int instances = std::atoi(opt("instances", "1").c_str());
  bool redisCluster = opt("redis-cluster", "0") == "1";
  double rssKillMb = std::atof(opt("rss-kill-mb", "1000").c_str());
  std::vector<int> hostileKinds;
  for (std::string list = opt("hostile-kinds", "0,1,2,3,4,5"); !list.empty();) {
    auto comma = list.find(',');
    int kind = std::atoi(list.substr(0, comma).c_str());
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
    if (kind < 0 || kind >= kHostileKinds) return Usage();
    hostileKinds.push_back(kind);
  }
  std::set<std::string> onlyPhases;
  for (std::string list = opt("phases", ""), name; !list.empty();) {
    auto comma = list.find(',');
    name = list.substr(0, comma);
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
    if (!name.empty()) onlyPhases.insert(name);
  }
  int64_t backOffMs = std::atoll(opt("retry-backoff-ms", "0").c_str());
  int dropEvery = std::atoi(opt("drop-every", "5").c_str());
  int loseEvery = std::atoi(opt("lose-complete-every", "4").c_str());
  if (!extra.empty() || jobTimeoutMs < 1000 || maxRate <= 0 || instances < 1 || backOffMs < 0 || dropEvery < 1 ||
      loseEvery < 1 || hostileJobs < 0)
    return Usage();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // --- peers: Redis (seeded), the gateway stand-in, the service.
  if (redisCluster) {
    // --redis-port's bus port may lie beyond 65535: the nodes get ports of their own.
    o.redisClusterPorts = ClusterPorts();
    if (o.redisClusterPorts.size() != 3) {
      std::fprintf(stderr, "dingtalk_soak: no free ports for a Redis cluster\n");
      return 1;
    }
    o.redisPort = o.redisClusterPorts[0];
  }
  Redis redis(redisBin, o.work, redisCluster ? o.redisClusterPorts : std::vector<int>{o.redisPort}, redisCluster);
  if (!redis.Start()) {
    std::fprintf(stderr, "dingtalk_soak: redis-server did not start on 127.0.0.1:%d%s\n", o.redisPort,
                 redisCluster ? " (or the cluster did not form)" : "");
    return 1;
  }
  if (!driver::SeedProject(o.redisPort, o.project, o.work + "/seed.log")) {
    std::fprintf(stderr, "dingtalk_soak: could not seed Redis (see %s/seed.log)\n", o.work.c_str());
    return 1;
  }

  Ledger ledger;
  standin::Options gopts;
  gopts.requeueFailed = true;
  gopts.maxJobTimeout = std::chrono::milliseconds(jobTimeoutMs);
  gopts.onEvent = [&](const std::string& e, const std::string& j) { ledger.OnEvent(e, j); };
  auto started = standin::Gateway::Start(gopts);
  if (started.err) {
    std::fprintf(stderr, "%s\n", started.err.Text().c_str());
    return 1;
  }
  auto& gw = *started.value;

  httplib::Client faults("127.0.0.1", o.dingtalkPort);
  faults.set_connection_timeout(5);
  faults.set_read_timeout(5);
  auto setFaults = [&](const std::string& body) {
    auto res = faults.Post("/standin/faults", body, "application/json");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "dingtalk_soak: the DingTalk stand-in refused %s\n", body.c_str());
      return false;
    }
    return true;
  };
  if (!setFaults(R"({"sendErrcode":0,"slowSends":0})")) return 1;

  // N instances, each with its own worker name and log; the first one's RSS
  // is sampled.
  std::string zeebeYaml;
  if (backOffMs > 0) {
    zeebeYaml = "  RetryBackOff:\n    Initial: " + std::to_string(backOffMs) + "\n    Max: " +
                std::to_string(backOffMs * 9) + "\n";
  }
  std::vector<std::unique_ptr<Service>> services;
  for (int i = 0; i < instances; ++i) {
    std::string name = instances == 1 ? "soak" : "soak-" + std::to_string(i + 1);
    std::string conf = driver::WriteServiceConfig(
        o, gw.Address(), name, scriptMemoryMb.empty() ? "" : "Script:\n  MaxMemoryMB: " + scriptMemoryMb + "\n",
        "  WorkerName: " + name + "\n" + zeebeYaml);
    pid_t pid = driver::Spawn({o.dingtalk, "--conf", conf},
                              o.work + (instances == 1 ? "/dingtalk.log" : "/dingtalk-" + std::to_string(i + 1) + ".log"));
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    services.push_back(std::make_unique<Service>(pid, name));
  }
  auto& svc = *services[0];
  // Every instance polls before the first job is fed, so that work spreads.
  if (!gw.WaitUntil(
          [&] {
            std::set<std::string> polling;
            for (const auto& a : gw.Activations()) polling.insert(a.worker);
            return static_cast<int>(polling.size()) >= instances;
          },
          60s)) {
    std::fprintf(stderr, "dingtalk_soak: not every service instance polled within 60 s\n");
    return 1;
  }
  svc.StartSampling(500ms);
  // The run shares its machine: an instance whose RSS passes --rss-kill-mb is
  // killed at once (and the run fails), naming the hostile texts it held.
  std::map<int64_t, int> hostileKind;  // of every hostile job fed; guarded by watchMu
  std::mutex watchMu;                  // guards hostileKind, killedNotes and stopWatch
  std::condition_variable watchCv;
  std::vector<std::string> killedNotes;
  bool stopWatch = false;
  std::thread watchdog([&] {
    std::unique_lock lk(watchMu);
    while (!stopWatch) {
      for (auto& s : services) {
        long kb = s->Stopped() ? -1 : driver::StatusKb(s->Pid(), "VmRSS");
        if (kb < 0 || kb / 1024.0 <= rssKillMb) continue;
        kill(s->Pid(), SIGKILL);
        std::string note = s->Worker() + " killed at " + std::to_string(kb / 1024) + " MB; hostile texts in hand:";
        for (auto key : ledger.InHand(s->Worker())) {
          if (auto it = hostileKind.find(key); it != hostileKind.end())
            note += std::string(" [") + kHostileNames[it->second] + "]";
        }
        std::printf("  %s\n", note.c_str());
        killedNotes.push_back(note);
      }
      watchCv.wait_for(lk, 100ms, [&] { return stopWatch; });
    }
  });
  auto stopWatchdog = [&] {
    {
      std::lock_guard lk(watchMu);
      stopWatch = true;
    }
    watchCv.notify_all();
    if (watchdog.joinable()) watchdog.join();
  };
  // Instances stopped on purpose (the sigterm phase) are no longer watched.
  auto alive = [&] {
    for (auto& s : services)
      if (!s->Stopped() && !s->Alive()) return false;
    return true;
  };

  // --- the phases.
  // Sends held beyond the job's budget: one per handler thread of every instance.
  const int slowSends = kSlowSends * instances;
  std::vector<Phase> phases;
  auto add = [&](std::string name) -> Phase& {
    phases.emplace_back();
    phases.back().name = std::move(name);
    return phases.back();
  };
  // Hostile texts first: they raise the engines' memory once, so the run's
  // later quarters, which the memory check compares, see the level that
  // follows them rather than a step between two quarters.
  add("hostile").hostile = true;
  // Redis goes away (killed, or paused with SIGSTOP) for `down`; the jobs it
  // meets fail with a retry back-off that outlasts the outage.
  auto redisOutage = [&](std::chrono::seconds down) {
    return [&, down] {
      if (redisPause) {
        redis.Pause(true);
        std::printf("  redis-server paused (SIGSTOP); resumed in %lld s\n", static_cast<long long>(down.count()));
        std::this_thread::sleep_for(down);
        redis.Pause(false);
        return true;
      }
      redis.Kill();
      std::printf("  redis-server killed; started again in %lld s\n", static_cast<long long>(down.count()));
      std::this_thread::sleep_for(down);
      return redis.Start();
    };
  };
  // Jobs met by an outage come back after two back-offs (10 s and 30 s by
  // default): they must have ended before the next outage, or one job would
  // meet two outages and its retries would not tell how one was weathered.
  {
    auto& ph = add("redis");
    ph.steps = {{0.3, redisOutage(redisDown)}};
    ph.settle = redisDown + 60s;
  }
  {
    auto& ph = add("redis-long");
    ph.steps = {{0.3, redisOutage(redisLongDown)}};
    ph.settle = redisLongDown + 60s;
  }
  add("dingtalk").steps = {
      {0.1, [&] { return setFaults(R"({"sendErrcode":60020,"errorEvery":2})"); }},
      {0.4, [&] {
         return setFaults(R"({"sendErrcode":0,"slowSends":)" + std::to_string(slowSends) + R"(,"slowMs":)" +
                          std::to_string(kSlowMs) + "}");
       }},
  };
  // Every dropEvery-th send is read and its connection closed unanswered:
  // those jobs must fail as unknown outcomes and never be sent again.
  add("dt-drop").steps = {{0.0, [&] { return setFaults(R"({"dropEvery":)" + std::to_string(dropEvery) + "}"); }}};
  add("lost-cmpl").steps = {{0.0, [&] {
                               gw.LoseCompleteAnswers(loseEvery);
                               return true;
                             }}};
  // The gateway goes away while every handler thread is inside a job (sends
  // held for 3 s), so their outcomes are lost and the jobs must come back
  // once their locks ran out.
  Clock::time_point gatewayBack{};
  add("gateway").steps = {{0.3, [&] {
                             if (!setFaults(R"({"slowSends":)" + std::to_string(slowSends) + R"(,"slowMs":3000})"))
                               return false;
                             std::this_thread::sleep_for(1s);
                             gw.Stop();
                             std::printf("  gateway stand-in stopped; serving again in %lld s\n",
                                         static_cast<long long>(gatewayDown.count()));
                             std::this_thread::sleep_for(gatewayDown);
                             auto err = gw.Restart();
                             for (int i = 0; err && i < 20; ++i) {
                               std::this_thread::sleep_for(500ms);
                               err = gw.Restart();
                             }
                             if (err) {
                               std::fprintf(stderr, "dingtalk_soak: %s\n", err.Text().c_str());
                               return false;
                             }
                             gatewayBack = Clock::now();
                             return true;
                           }}};
  // With more than one instance: the last one gets SIGTERM under load and
  // hands back the jobs it had not started; the others must take them.
  int termStatus = 0;
  bool termStopped = false;
  double termSeconds = 0;
  if (instances > 1) {
    add("sigterm").steps = {{0.5, [&] {
                               // Every send is held until the instance to be stopped has jobs
                               // waiting behind its busy handler threads: which instance takes
                               // which job is the gateway's choice, so a fixed number of held
                               // sends may all land elsewhere.
                               if (!setFaults(R"({"slowSends":1000000,"slowMs":6000})")) return false;
                               const auto& last = services.back()->Worker();
                               for (auto until = Clock::now() + 60s;
                                    Clock::now() < until && ledger.InHand(last).size() < kSlowSends + 2 && alive();)
                                 std::this_thread::sleep_for(50ms);
                               std::printf("  SIGTERM to instance %s holding %zu job(s)\n", last.c_str(),
                                           ledger.InHand(last).size());
                               std::fflush(stdout);
                               // Sends already held end after slowMs; later ones pass at once.
                               bool lifted = setFaults(R"({"slowSends":0})");
                               termStopped = services.back()->Terminate(20s, &termSeconds);
                               termStatus = services.back()->Status();
                               return termStopped && lifted;
                             }}};
  }
  add("final");
  if (!onlyPhases.empty()) {
    std::erase_if(phases, [&](const Phase& ph) { return !onlyPhases.count(ph.name); });
    if (phases.size() != onlyPhases.size()) {
      std::fprintf(stderr, "dingtalk_soak: --phases names a phase this run does not have\n");
      return 2;
    }
  }
  int perPhase = o.jobs / static_cast<int>(phases.size());
  // At most maxRate jobs/s, and at least eight seconds of feeding per phase,
  // so that every fault meets jobs in flight.
  double rate = std::min(maxRate, perPhase / 8.0);

  bool faultsOk = true, hang = false;
  size_t fed = 0;
  auto lastOutcome = std::make_pair(ledger.Outcomes(), Clock::now());
  const auto hangAfter = std::chrono::milliseconds(jobTimeoutMs) + 30s;
  // Waits until every fed job ended, `limit` passed, the service exited or no
  // job ended for longer than `hangAfter` while jobs were open.
  auto settle = [&](std::chrono::seconds limit) {
    lastOutcome = {ledger.Outcomes(), Clock::now()};
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (!alive()) return false;
      if (gw.WaitUntil([&] { return ledger.Ended() >= fed; }, 200ms)) return true;
      auto n = ledger.Outcomes();
      if (n != lastOutcome.first) lastOutcome = {n, Clock::now()};
      if (Clock::now() - lastOutcome.second > hangAfter) {
        hang = true;
        return false;
      }
    }
    return false;
  };

  long hostilePeakKb = 0;  // the instances' largest peak RSS once the hostile phase ended
  int64_t nextKey = 2251799813685249;  // engine-like keys, also the jobs' send markers
  for (size_t p = 0; p < phases.size() && alive() && !hang; ++p) {
    auto& ph = phases[p];
    auto start = Clock::now();
    std::printf("phase %s: %d jobs at %.0f jobs/s\n", ph.name.c_str(), perPhase, rate);
    std::atomic<int> phaseFed{0};
    // Hostile jobs spread evenly over the phase, every eighth at most.
    const int hostileStride = std::max(8, perPhase / std::max(hostileJobs, 1));
    std::thread feeder([&] {
      for (int i = 0; i < perPhase;) {
        int due = std::min(perPhase, static_cast<int>(Since(start) * rate) + 1);
        for (; i < due; ++i) {
          int64_t key = nextKey++;
          bool hostile = ph.hostile && hostileJobs > 0 && i % hostileStride == hostileStride / 2 &&
                         static_cast<int>(ph.hostileKeys.size()) < hostileJobs;
          int kind = hostileKinds[ph.hostileKeys.size() % hostileKinds.size()];
          if (hostile) {
            std::lock_guard lk(watchMu);
            hostileKind[key] = kind;
          }
          auto job = hostile ? HostileJob(o.project, kind, key)
                             : driver::SampleJob(o.project, (fed + i) % 10 == 9, key);
          job.key = key;
          (hostile ? ph.hostileKeys : ph.ordinaryKeys).push_back(key);
          ph.keys.push_back(gw.AddJob(std::move(job)));
          phaseFed = i + 1;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    for (auto& [share, step] : ph.steps) {
      while (phaseFed < share * perPhase && alive()) std::this_thread::sleep_for(20ms);
      if (!alive()) break;
      if (!step()) faultsOk = false;
    }
    feeder.join();
    fed += perPhase;
    if (!ph.steps.empty()) {
      gw.LoseCompleteAnswers(0);
      faultsOk = setFaults(R"({"sendErrcode":0,"slowSends":0,"dropEvery":0})") && faultsOk;
    }
    // Let the phase's jobs end before the next fault (jobs whose outcome
    // was lost come back only after their lock ran out: not waited for).
    settle(ph.settle);
    ph.seconds = Since(start);
    if (ph.hostile) {
      for (auto& svc : services) hostilePeakKb = std::max(hostilePeakKb, driver::StatusKb(svc->Pid(), "VmHWM"));
    }
  }
  auto drainStart = Clock::now();
  settle(std::chrono::duration_cast<std::chrono::seconds>(hangAfter) + 120s);
  double drainSeconds = Since(drainStart);
  bool diedEarly = !alive();
  svc.StopSampling();
  stopWatchdog();
  double stopSeconds = 0;
  bool stopped = !diedEarly;
  int status = 0;
  for (auto& s : services) {
    if (s->Stopped()) continue;
    double took = 0;
    stopped = s->Terminate(20s, &took) && stopped;
    stopSeconds = std::max(stopSeconds, took);
    if (s->Status() != 0) status = s->Status();
  }
  auto gwQueued = gw.Queued();
  double repollSeconds = -1;  // from the gateway's return to the service's first poll reaching it
  for (const auto& a : gw.Activations()) {
    if (gatewayBack != Clock::time_point{} && a.at >= gatewayBack) {
      repollSeconds = std::chrono::duration<double>(a.at - gatewayBack).count();
      break;
    }
  }
  gw.Shutdown();
  redis.Kill();

  // --- the report.
  // What the DingTalk stand-in saw sent, per job key (the jobs' markers).
  std::map<int64_t, int64_t> sends;
  bool sendsRead = false;
  if (auto res = faults.Get("/standin/sends"); res && res->status == 200) {
    Value v;
    if (!service::json::Unmarshal(res->body, v) && v.IsObject()) {
      sendsRead = true;
      for (const auto& [ref, n] : v.AsObject()) sends[std::atoll(ref.c_str())] = n.IsInt() ? n.AsInt() : 0;
    }
  }
  std::printf("\n%-10s %6s %9s %7s %9s %11s %9s %6s %6s %8s %8s\n", "phase", "jobs", "completed", "failed",
              "fail cmds", "reactivated", "not found", "open", "sends", "unknown", "seconds");
  Ledger::Counts total;
  std::map<std::string, Ledger::Counts> byPhase;
  for (const auto& ph : phases) {
    auto c = ledger.Count(ph.keys, sends);
    std::printf("%-10s %6zu %9zu %7zu %9zu %11zu %9zu %6zu %6zu %8zu %8.1f\n", ph.name.c_str(), c.jobs, c.completed,
                c.failedFinal, c.failCommands, c.reactivated, c.notFound, c.lost, c.sends, c.unknownFinal,
                ph.seconds);
    total.Add(c);
    byPhase[ph.name] = c;
  }
  std::printf("%-10s%80s %8.1f\n", "drain", "", drainSeconds);
  std::printf("%-10s %6zu %9zu %7zu %9zu %11zu %9zu %6zu %6zu %8zu\n", "total", total.jobs, total.completed,
              total.failedFinal, total.failCommands, total.reactivated, total.notFound, total.lost, total.sends,
              total.unknownFinal);
  std::printf("(completed / failed: accepted terminal outcomes; fail cmds: accepted FailJob commands, retries left or\n"
              " not, hand-backs included; reactivated: hand-outs after the first; not found: commands answered\n"
              " NOT_FOUND; open: no outcome; sends: notifications the DingTalk stand-in accepted or dropped unanswered;\n"
              " unknown: final failures \"%s\"; seconds: from the phase's first job to its jobs' end or its settle\n"
              " limit after its last; drain: the wait after)\n",
              kUnknownOutcome);
  auto completedBy = ledger.CompletedBy();
  if (instances > 1) {
    std::printf("\nCompletions per instance:");
    for (auto& s : services) std::printf(" %s %zu", s->Worker().c_str(), completedBy[s->Worker()]);
    std::printf("\n");
  }

  auto texts = ledger.ErrorTexts();
  std::vector<std::pair<size_t, std::string>> byCount;
  for (auto& [t, n] : texts) byCount.emplace_back(n, t);
  std::sort(byCount.rbegin(), byCount.rend());
  std::printf("\nFailJob error texts (%zu distinct):\n", byCount.size());
  for (auto& [n, t] : byCount) std::printf("%7zu  %s\n", n, t.c_str());

  if (auto res = faults.Get("/standin/faults"); res && res->status == 200) {
    std::printf("\nDingTalk stand-in: %s\n", res->body.c_str());
  }

  if (repollSeconds >= 0) {
    std::printf("The service's first ActivateJobs reached the restarted gateway %.1f s after it was back.\n",
                repollSeconds);
  }

  auto keysText = [](const std::vector<int64_t>& keys) {
    std::string s;
    for (size_t i = 0; i < keys.size() && i < 10; ++i) s += " " + std::to_string(keys[i]);
    if (keys.size() > 10) s += " ...";
    return s;
  };
  int failed = 0;
  auto check = [&](bool ok, const std::string& text) {
    std::printf("[%s] %s\n", ok ? "ok" : "FAIL", text.c_str());
    if (!ok) failed++;
  };
  std::printf("\nChecks:\n");
  check(faultsOk, "every fault was injected and lifted");
  {
    std::lock_guard lk(watchMu);
    std::string notes;
    for (auto& n : killedNotes) notes += "; " + n;
    char buf[80];
    std::snprintf(buf, sizeof buf, "no instance's RSS passed %.0f MB", rssKillMb);
    check(killedNotes.empty(), buf + notes);
  }
  check(total.duplicates == 0 && total.both == 0,
        "no job with more than one accepted terminal outcome: " + std::to_string(total.duplicates) +
            " duplicate(s), " + std::to_string(total.both) + " completed and failed" + keysText(total.duplicateKeys));
  check(total.lost == 0, "no job without a terminal outcome after the drain: " + std::to_string(total.lost) +
                             " lost (stand-in still holds " + std::to_string(gwQueued) + " activatable)" +
                             keysText(total.lostKeys));
  check(total.retriesWrong == 0 && total.emptyTexts == 0,
        "every FailJob carries the activated retries - 1 and an error text: " + std::to_string(total.failChecked) +
            " checked, " + std::to_string(total.retriesWrong) + " wrong retries, " +
            std::to_string(total.emptyTexts) + " empty texts" + keysText(total.wrongKeys));
  check(sendsRead && total.sentTwice == 0,
        "every job notified at most once: " + std::to_string(total.sends) + " sends, " +
            std::to_string(total.sentTwice) + " job(s) sent more than once" + keysText(total.sentTwiceKeys));
  check(sendsRead && total.completedUnsent == 0,
        "every completed job notified: " + std::to_string(total.completedUnsent) + " completed without a send" +
            keysText(total.unsentKeys));
  for (const char* name : {"redis", "redis-long"}) {
    if (!byPhase.count(name)) continue;
    auto& c = byPhase[name];
    check(c.failedFinal == 0, std::string("Redis outage (") + name + "): no job ran out of retries: " +
                                  std::to_string(c.failedFinal) + " failed; " + std::to_string(c.failCommands) +
                                  " FailJob, " + std::to_string(c.failsNoBackOff) +
                                  " of them with retries left but no retry back-off");
  }
  if (byPhase.count("dt-drop")) {
    auto& c = byPhase["dt-drop"];
    check(c.unknownFinal > 0 && c.failedFinal == c.unknownFinal,
          "DingTalk connections dropped after the request: " + std::to_string(c.unknownFinal) + " job(s) failed \"" +
              kUnknownOutcome + "\", " + std::to_string(c.failedFinal - c.unknownFinal) + " failed otherwise");
  }
  if (byPhase.count("lost-cmpl")) {
    auto& c = byPhase["lost-cmpl"];
    check(gw.LostCompleteAnswers() > 0 && c.completed == c.jobs,
          "lost CompleteJob answers (" + std::to_string(gw.LostCompleteAnswers()) + ", half applied): " +
              std::to_string(c.completed) + " of " + std::to_string(c.jobs) + " completed");
  }
  if (instances > 1) {
    std::string spread;
    bool each = true;
    for (auto& s : services) {
      spread += " " + s->Worker() + " " + std::to_string(completedBy[s->Worker()]);
      if (completedBy[s->Worker()] == 0) each = false;
    }
    check(each, "every instance completed jobs:" + spread);
  }
  if (byPhase.count("sigterm")) {
    auto overs = ledger.HandOvers(services.back()->Worker());
    double worst = 0;
    size_t late = 0;
    // Without the hand-back a job would come back only when its lock ran
    // out; how fast another instance takes it depends on the machine.
    const double lockS = jobTimeoutMs / 1000.0;
    for (auto& [key, took] : overs) {
      if (took < 0 || took >= lockS) late++;
      worst = std::max(worst, took);
    }
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  "SIGTERM to %s under load: exit status %d after %.1f s; %zu job(s) handed back, %zu not taken by "
                  "another instance before their lock (%.0f s) would have run out (slowest %.2f s)",
                  services.back()->Worker().c_str(), termStopped ? termStatus : -1, termSeconds, overs.size(), late,
                  lockS, worst);
    check(termStopped && termStatus == 0 && !overs.empty() && late == 0, buf);
  }
  if (byPhase.count("hostile")) {
    auto* ph = &phases[0];
    for (auto& p : phases)
      if (p.hostile) ph = &p;
    auto ord = ledger.Count(ph->ordinaryKeys, sends);
    auto host = ledger.Count(ph->hostileKeys, sends);
    check(ord.completed == ord.jobs && ord.failCommands == 0,
          "hostile texts: " + std::to_string(ord.completed) + " of " + std::to_string(ord.jobs) +
              " ordinary jobs among them completed, " + std::to_string(ord.failCommands) + " FailJob");
    // From the activation, a run includes its wait behind the jobs its
    // instance took before it; the budget is the run's own.
    auto [longest, key] = ledger.LongestRun(ph->hostileKeys);
    auto [run, wait, runKey] = ledger.LongestStartedRun(ph->hostileKeys, kServiceConcurrency);
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "hostile texts: %zu hostile job(s) (%zu completed, %zu failed, %zu open); longest run from its "
                  "start to its outcome %.1f s (job %lld, after %.1f s behind the jobs its instance took before it; "
                  "limit 10 s + %.1f s); longest from activation to outcome %.1f s (job %lld)",
                  host.jobs, host.completed, host.failedFinal, host.lost, run, static_cast<long long>(runKey), wait,
                  hostileMarginS, longest, static_cast<long long>(key));
    check(host.jobs > 0 && host.lost == 0 && run <= 10 + hostileMarginS, buf);
    std::snprintf(buf, sizeof buf, "peak RSS (VmHWM) of the instances up to the end of the hostile phase: %.1f MB "
                  "(limit %.0f MB)", hostilePeakKb / 1024.0, rssLimitMb);
    check(hostilePeakKb > 0 && hostilePeakKb / 1024.0 <= rssLimitMb, buf);
  }
  auto fin = byPhase["final"];
  if (byPhase.count("final")) check(fin.completed == fin.jobs && fin.failCommands == 0,
        "final batch (no faults): " + std::to_string(fin.completed) + " of " + std::to_string(fin.jobs) +
            " completed, " + std::to_string(fin.failCommands) + " FailJob");
  check(!hang, hang ? "no job ended for " + std::to_string(hangAfter.count() / 1000) + " s while jobs were open"
                    : "the service kept ending jobs (no stall longer than " +
                          std::to_string(hangAfter.count() / 1000) + " s)");
  check(!diedEarly, diedEarly ? "a service instance exited during the run"
                              : "the service ran throughout");
  if (!diedEarly) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "SIGTERM at the end: exit status %d after %.1f s", stopped ? status : -1,
                  stopSeconds);
    check(stopped && status == 0, buf);
  }

  auto samples = svc.Samples();
  if (samples.size() >= 8) {
    long lo = samples[0].second, hi = lo;
    for (auto& s : samples) lo = std::min(lo, s.second), hi = std::max(hi, s.second);
    double q[4] = {0, 0, 0, 0};
    size_t n[4] = {0, 0, 0, 0};
    double span = samples.back().first;
    for (auto& s : samples) {
      int i = std::min(3, static_cast<int>(s.first / span * 4));
      q[i] += s.second, n[i]++;
    }
    for (int i = 0; i < 4; ++i) q[i] = n[i] ? q[i] / n[i] / 1024 : 0;
    double growth = q[1] > 0 ? (q[3] / q[1] - 1) * 100 : 0;
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "RSS: %zu samples over %.0f s; first %.1f, min %.1f, max %.1f, last %.1f MB; quarter means "
                  "%.1f / %.1f / %.1f / %.1f MB; last vs second quarter %+.1f%% (limit %+.0f%%)",
                  samples.size(), span, samples.front().second / 1024.0, lo / 1024.0, hi / 1024.0,
                  samples.back().second / 1024.0, q[0], q[1], q[2], q[3], growth, rssMarginPct);
    if (checkMemory) {
      check(growth <= rssMarginPct, buf);
    } else {
      std::printf("[info] %s\n", buf);
    }
  } else {
    check(!checkMemory, "RSS: only " + std::to_string(samples.size()) + " samples");
  }
  std::printf("\n%d of %d jobs fed; wall time %.1f s; %s\n", static_cast<int>(fed), o.jobs, Since(wallStart),
              failed ? "SOAK FAILED" : "soak passed");
  return failed ? 1 : 0;
}
