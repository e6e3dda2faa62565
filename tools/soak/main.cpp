// dingtalk_soak: a fault soak of the running service. Embeds the gateway
// stand-in (failed jobs with retries left are handed out again; job locks
// capped at --job-timeout-ms so that jobs whose outcome was lost come back
// soon), owns a redis-server (append-only file, so a restart keeps the
// project's settings and tokens), starts the `dingtalk` binary and feeds it N
// DingTalk jobs (every tenth with moment/Lodash texts) at a steady rate, in
// four phases of N/4 jobs each:
//   redis     Redis is killed (SIGKILL) and started again on the same port
//             three seconds (--redis-down-s) later;
//   dingtalk  the DingTalk stand-in answers every second send with an
//             errcode, then holds four sends beyond the job's 10 s budget;
//   gateway   while four sends are held for 3 s, the gateway stand-in stops
//             for five seconds (--gateway-down-s) and serves again on the
//             same port with its job table;
//   final     no faults: every job of this batch must complete.
// Then it waits for every job to end, stops the service with SIGTERM and
// checks, from the engine's side: exactly one accepted terminal outcome per
// job (a completion, or a failure with retries 0); every FailJob with the
// activated retries - 1 and an error text; the service alive throughout and
// exiting 0; with --check-memory 1, the mean RSS of the run's last quarter at
// most --rss-margin-pct above that of its second quarter.
//
//   dingtalk_soak --dingtalk BIN --work DIR --redis-port N --mongo-port N
//                 --platform-port N --dingtalk-port N [--project P] [--jobs N]
//                 [--redis-server BIN] [--job-timeout-ms N] [--rate N]
//                 [--check-memory 0|1] [--rss-margin-pct N] [--redis-down-s N]
//                 [--gateway-down-s N] [--script-memory-mb N] [--redis-fault kill|pause]
// --redis-port is the port the soak's own redis-server listens on. The
// DingTalk stand-in is http_standins (its /standin/faults control).
// --script-memory-mb sets the service's Script.MaxMemoryMB (default: its own).
// --redis-fault pause stops Redis with SIGSTOP for --redis-down-s instead of
// killing it: connections stay open and nothing answers.
// Exit status 0 only when every check passed.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "driver_support.h"
#include "service/json/json.h"
#include "standin.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using service::json::Value;

namespace {

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the engine (the gateway stand-in) saw of every job, from its events.
class Ledger {
 public:
  void OnEvent(const std::string& event, const std::string& json) {
    Value v;
    if (service::json::Unmarshal(json, v)) return;
    std::lock_guard lk(mu_);
    if (event == "activate") {
      auto* keys = v.Find("keys");
      auto* retries = v.Find("retries");
      if (!keys || !keys->IsArray() || !retries || !retries->IsArray()) return;
      for (size_t i = 0; i < keys->AsArray().size() && i < retries->AsArray().size(); ++i) {
        auto& k = keys_[keys->AsArray()[i].AsInt()];
        k.activations++;
        k.activatedRetries.insert(retries->AsArray()[i].AsInt());
      }
      return;
    }
    auto* key = v.Find("jobKey");
    auto* found = v.Find("found");
    if (!key || !key->IsInt() || !found || !found->IsBool()) return;
    auto& k = keys_[key->AsInt()];
    outcomes_++;
    bool terminal = false;
    if (event == "complete") {
      if (found->AsBool()) {
        k.completes++;
        terminal = true;
      }
    } else if (event == "fail") {
      auto* retries = v.Find("retries");
      auto* text = v.Find("errorMessage");
      int64_t r = retries && retries->IsInt() ? retries->AsInt() : -1;
      std::string msg = text && text->IsString() ? text->AsString() : "";
      k.failRetries.push_back(r);
      if (msg.empty()) k.emptyTexts++;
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
    std::vector<int64_t> duplicateKeys, lostKeys, wrongKeys;

    void Add(const Counts& o) {
      jobs += o.jobs, completed += o.completed, failedFinal += o.failedFinal, failCommands += o.failCommands;
      reactivated += o.reactivated, notFound += o.notFound, duplicates += o.duplicates, both += o.both;
      lost += o.lost, failChecked += o.failChecked, retriesWrong += o.retriesWrong, emptyTexts += o.emptyTexts;
      for (auto* list : {&duplicateKeys, &lostKeys, &wrongKeys}) {
        const auto& from = list == &duplicateKeys ? o.duplicateKeys : list == &lostKeys ? o.lostKeys : o.wrongKeys;
        list->insert(list->end(), from.begin(), from.end());
      }
    }
  };

  Counts Count(const std::vector<int64_t>& keys) const {
    std::lock_guard lk(mu_);
    Counts c;
    c.jobs = keys.size();
    for (auto key : keys) {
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

 private:
  struct Key {
    int activations = 0;
    std::set<int64_t> activatedRetries;
    int completes = 0, finalFails = 0;  // accepted terminal outcomes
    int failCommands = 0, notFound = 0, emptyTexts = 0;
    std::vector<int64_t> failRetries;  // of every FailJob, accepted or not
  };
  mutable std::mutex mu_;  // guards every member below
  std::unordered_map<int64_t, Key> keys_;
  std::map<std::string, size_t> errorTexts_;
  size_t ended_ = 0, outcomes_ = 0;
};

// The soak's own redis-server, killed and started again on the same port.
class Redis {
 public:
  Redis(std::string bin, std::string dir, int port) : bin_(std::move(bin)), dir_(std::move(dir)), port_(port) {}
  ~Redis() { Kill(); }
  bool Start() {
    pid_ = driver::Spawn({bin_, "--bind", "127.0.0.1", "--port", std::to_string(port_), "--dir", dir_, "--save", "",
                          "--appendonly", "yes", "--appendfsync", "always"},
                         dir_ + "/redis.log");
    return pid_ > 0 && driver::WaitPort(port_, 10s);
  }
  // SIGSTOP / SIGCONT: a Redis that accepts connections but does not answer.
  void Pause(bool on) {
    if (pid_ > 0) kill(pid_, on ? SIGSTOP : SIGCONT);
  }
  void Kill() {
    if (pid_ <= 0) return;
    Pause(false);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string bin_, dir_;
  int port_;
  pid_t pid_ = -1;
};

// The service process: alive checks, RSS samples, the final SIGTERM.
class Service {
 public:
  explicit Service(pid_t pid) : pid_(pid) {}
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
  int status_ = 0;
  bool exited_ = false;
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
};

int Usage() {
  std::fprintf(stderr,
               "usage: dingtalk_soak %s\n    [--redis-server BIN] [--job-timeout-ms N] [--rate N] [--check-memory 0|1]"
               " [--rss-margin-pct N]\n    [--redis-down-s N] [--gateway-down-s N]\n",
               driver::PeersUsage());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto wallStart = Clock::now();
  driver::Peers o;
  o.jobs = 10000;
  std::map<std::string, std::string> extra;
  if (!driver::ParseArgs(argc, argv, o, extra) || o.jobs < 4) return Usage();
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
  double rssMarginPct = std::atof(opt("rss-margin-pct", "10").c_str());
  auto redisDown = std::chrono::seconds(std::atoi(opt("redis-down-s", "3").c_str()));
  auto gatewayDown = std::chrono::seconds(std::atoi(opt("gateway-down-s", "5").c_str()));
  std::string scriptMemoryMb = opt("script-memory-mb", "");
  bool redisPause = opt("redis-fault", "kill") == "pause";
  if (!extra.empty() || jobTimeoutMs < 1000 || maxRate <= 0) return Usage();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // --- peers: Redis (seeded), the gateway stand-in, the service.
  Redis redis(redisBin, o.work, o.redisPort);
  if (!redis.Start()) {
    std::fprintf(stderr, "dingtalk_soak: redis-server did not start on 127.0.0.1:%d\n", o.redisPort);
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

  std::string conf = driver::WriteServiceConfig(
      o, gw.Address(), "soak", scriptMemoryMb.empty() ? "" : "Script:\n  MaxMemoryMB: " + scriptMemoryMb + "\n");
  pid_t pid = driver::Spawn({o.dingtalk, "--conf", conf}, o.work + "/dingtalk.log");
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  Service svc(pid);
  if (!gw.WaitForActivations(1, 30s)) {
    std::fprintf(stderr, "dingtalk_soak: the service did not poll within 30 s\n");
    return 1;
  }
  svc.StartSampling(500ms);

  // --- the phases.
  int perPhase = o.jobs / 4;
  // At most maxRate jobs/s, and at least eight seconds of feeding per phase,
  // so that every fault meets jobs in flight.
  double rate = std::min(maxRate, perPhase / 8.0);
  std::vector<Phase> phases(4);
  phases[0].name = "redis";
  phases[0].steps = {{0.3, [&] {
                        if (redisPause) {
                          redis.Pause(true);
                          std::printf("  redis-server paused (SIGSTOP); resumed in %lld s\n",
                                      static_cast<long long>(redisDown.count()));
                          std::this_thread::sleep_for(redisDown);
                          redis.Pause(false);
                          return true;
                        }
                        redis.Kill();
                        std::printf("  redis-server killed; started again in %lld s\n",
                                    static_cast<long long>(redisDown.count()));
                        std::this_thread::sleep_for(redisDown);
                        return redis.Start();
                      }}};
  phases[1].name = "dingtalk";
  phases[1].steps = {
      {0.1, [&] { return setFaults(R"({"sendErrcode":60020,"errorEvery":2})"); }},
      {0.4, [&] {
         return setFaults(R"({"sendErrcode":0,"slowSends":)" + std::to_string(kSlowSends) + R"(,"slowMs":)" +
                          std::to_string(kSlowMs) + "}");
       }},
  };
  // The gateway goes away while every handler thread is inside a job (sends
  // held for 3 s), so their outcomes are lost and the jobs must come back
  // once their locks ran out.
  Clock::time_point gatewayBack{};
  phases[2].name = "gateway";
  phases[2].steps = {{0.3, [&] {
                        if (!setFaults(R"({"slowSends":4,"slowMs":3000})")) return false;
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
  phases[3].name = "final";

  bool faultsOk = true, hang = false;
  size_t fed = 0;
  auto lastOutcome = std::make_pair(ledger.Outcomes(), Clock::now());
  const auto hangAfter = std::chrono::milliseconds(jobTimeoutMs) + 30s;
  // Waits until every fed job ended, `limit` passed, the service exited or no
  // job ended for longer than `hangAfter` while jobs were open.
  auto settle = [&](std::chrono::seconds limit) {
    lastOutcome = {ledger.Outcomes(), Clock::now()};
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (!svc.Alive()) return false;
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

  for (size_t p = 0; p < phases.size() && svc.Alive() && !hang; ++p) {
    auto& ph = phases[p];
    auto start = Clock::now();
    std::printf("phase %s: %d jobs at %.0f jobs/s\n", ph.name.c_str(), perPhase, rate);
    std::atomic<int> phaseFed{0};
    std::thread feeder([&] {
      for (int i = 0; i < perPhase;) {
        int due = std::min(perPhase, static_cast<int>(Since(start) * rate) + 1);
        for (; i < due; ++i) {
          ph.keys.push_back(gw.AddJob(driver::SampleJob(o.project, (fed + i) % 10 == 9)));
          phaseFed = i + 1;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    for (auto& [share, step] : ph.steps) {
      while (phaseFed < share * perPhase && svc.Alive()) std::this_thread::sleep_for(20ms);
      if (!svc.Alive()) break;
      if (!step()) faultsOk = false;
    }
    feeder.join();
    fed += perPhase;
    if (!ph.steps.empty()) faultsOk = setFaults(R"({"sendErrcode":0,"slowSends":0})") && faultsOk;
    // Let the phase's jobs end before the next fault (jobs whose outcome
    // was lost come back only after their lock ran out: not waited for).
    settle(20s);
    ph.seconds = Since(start);
  }
  auto drainStart = Clock::now();
  settle(std::chrono::duration_cast<std::chrono::seconds>(hangAfter) + 120s);
  double drainSeconds = Since(drainStart);
  bool diedEarly = svc.Exited();
  svc.StopSampling();
  double stopSeconds = 0;
  bool stopped = !diedEarly && svc.Terminate(20s, &stopSeconds);
  int status = svc.Status();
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
  std::printf("\n%-9s %6s %9s %7s %9s %11s %9s %6s %8s\n", "phase", "jobs", "completed", "failed", "fail cmds",
              "reactivated", "not found", "open", "seconds");
  Ledger::Counts total;
  for (const auto& ph : phases) {
    auto c = ledger.Count(ph.keys);
    std::printf("%-9s %6zu %9zu %7zu %9zu %11zu %9zu %6zu %8.1f\n", ph.name.c_str(), c.jobs, c.completed,
                c.failedFinal, c.failCommands, c.reactivated, c.notFound, c.lost, ph.seconds);
    total.Add(c);
  }
  std::printf("%-9s%64s %8.1f\n", "drain", "", drainSeconds);
  std::printf("%-9s %6zu %9zu %7zu %9zu %11zu %9zu %6zu\n", "total", total.jobs, total.completed,
              total.failedFinal, total.failCommands, total.reactivated, total.notFound, total.lost);
  std::printf("(completed / failed: accepted terminal outcomes; fail cmds: accepted FailJob commands, retries left or\n"
              " not; reactivated: hand-outs after the first; not found: commands answered NOT_FOUND; open: no outcome;\n"
              " seconds: from the phase's first job to its jobs' end or 20 s after its last; drain: the wait after)\n");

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
  auto fin = ledger.Count(phases[3].keys);
  check(fin.completed == fin.jobs && fin.failCommands == 0,
        "final batch (no faults): " + std::to_string(fin.completed) + " of " + std::to_string(fin.jobs) +
            " completed, " + std::to_string(fin.failCommands) + " FailJob");
  check(!hang, hang ? "no job ended for " + std::to_string(hangAfter.count() / 1000) + " s while jobs were open"
                    : "the service kept ending jobs (no stall longer than " +
                          std::to_string(hangAfter.count() / 1000) + " s)");
  check(!diedEarly, diedEarly ? "the service exited during the run (status " + std::to_string(status) + ")"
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
