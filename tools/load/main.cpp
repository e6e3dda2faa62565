// dingtalk_load: measures the running service. Embeds the gateway stand-in,
// writes a configuration pointing at it and at the given Redis, MongoDB-wire
// server and HTTP stand-ins, starts the `dingtalk` binary as a child process,
// feeds it N plain jobs, then N/10 jobs whose texts use moment and Lodash, and
// reports per phase: jobs/s, p50/p99 latency (from the stand-in handing the
// job out to its CompleteJob arriving), the service's CPU time per job,
// completed/failed counts; and the service's peak RSS and the time from its
// start to its first ActivateJobs. A last phase hands out 200 plain jobs one
// at a time, for the latency of a job that does not queue behind others
// inside the service.
//
//   dingtalk_load --dingtalk BIN --work DIR --redis-port N --mongo-port N
//                 --platform-port N --dingtalk-port N [--project P] [--jobs N]
//                 [--instances N] [--metrics 0|1] [--stream-serial 1]
//                 [--serial-jobs N]
// --serial-jobs: lone jobs per lone-job phase (default 200); more make a
// phase long enough to profile the service during it.
// --stream-serial 1: after those phases every instance is stopped and started
// again with job streaming on (Zeebe.StreamEnabled: true, the rest of its
// configuration unchanged). Once each has its job stream open at the stand-in
// it is warmed up unmeasured (500 plain and 50 template jobs, as the earlier
// phases warmed the first: threads, script engines, connections), and the
// plain jobs run again, all queued at once into the running service
// ("plain-stream": throughput under load with the streams open, against the
// polled "plain" phase, whose figures include the service's start of tens of
// milliseconds), and the
// lone-job phase runs again as "serial-stream": 200 plain jobs one at a time,
// each pushed to a stream as it is queued (every one must have been pushed),
// latency from the stand-in writing it to the stream to its CompleteJob, the
// service CPU per lone job measured as before. Both lone-job phases are
// printed side by side.
// --instances starts N copies of the service against the one gateway stand-in
// (worker names load-1, load-2, ...): CPU time is their sum, RSS the first's,
// and every instance must have completed jobs.
// --metrics 1 (the default) gives the first instance a metrics listener
// (Metrics.Addr on a free loopback port), checks a scrape taken during the
// plain phase with `promtool check metrics`, and at the end that its
// zeebe_client_worker_job_activated_total and the sum of its
// zeebe_client_worker_job_handled_total{action=...} both equal the jobs it
// took; with one instance, the jobs fed. When the service serves no /metrics
// this part is skipped with a note.
// --idle-seconds N: after each lone-job phase the service is left without
// jobs for N seconds and its CPU time per second of that wait is printed
// (what an idle worker costs: long polls, or a job stream with back-fill polls).
// --recipients-per-minute N sets the service's DingTalk.RecipientsPerMinute
// (shared by the instances through Redis; every job has two recipients).
// Exit status 0 only when every job completed and every check passed.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_support.h"
#include "service/json/json.h"
#include "standin.h"

using Clock = std::chrono::steady_clock;
using service::json::Value;

namespace {


// Hand-out and outcome times per job key, filled from the stand-in's events.
class Timings {
 public:
  void OnEvent(const std::string& event, const std::string& json) {
    auto now = Clock::now();
    Value v;
    if (service::json::Unmarshal(json, v)) return;
    std::lock_guard lk(mu_);
    // After the update below: a waiter sees the outcome it was woken for.
    struct Notify {
      std::condition_variable& cv;
      ~Notify() { cv.notify_all(); }
    } notify{endedCv_};
    if (event == "activate") {
      if (auto* keys = v.Find("keys"); keys && keys->IsArray()) {
        auto* worker = v.Find("worker");
        std::string w = worker && worker->IsString() ? worker->AsString() : "";
        for (const auto& k : keys->AsArray()) {
          activated_.emplace(k.AsInt(), now);
          worker_[k.AsInt()] = w;
          activatedBy_[w] += 1;
        }
      }
    } else if (event == "push") {  // a job written to a job stream
      auto* key = v.Find("jobKey");
      auto* worker = v.Find("worker");
      if (key && key->IsInt()) {
        std::string w = worker && worker->IsString() ? worker->AsString() : "";
        activated_.emplace(key->AsInt(), now);
        worker_[key->AsInt()] = w;
        activatedBy_[w] += 1;
      }
    } else if (event == "complete" || event == "fail") {
      auto* key = v.Find("jobKey");
      if (key && key->IsInt() && ended_.emplace(key->AsInt(), std::make_pair(now, event == "complete")).second &&
          event == "complete") {
        completedBy_[worker_[key->AsInt()]]++;
      }
    }
  }

  struct Phase {
    size_t completed = 0, failed = 0, missing = 0;
    double seconds = 0, p50 = 0, p99 = 0;
  };

  // `start`: when the phase's jobs were queued.
  Phase Summarize(const std::vector<int64_t>& keys, Clock::time_point start) {
    std::lock_guard lk(mu_);
    Phase p;
    std::vector<double> lat;
    Clock::time_point last = start;
    for (auto k : keys) {
      auto e = ended_.find(k);
      auto a = activated_.find(k);
      if (e == ended_.end() || a == activated_.end()) {
        p.missing++;
        continue;
      }
      (e->second.second ? p.completed : p.failed)++;
      last = std::max(last, e->second.first);
      // The activate event is emitted once the whole batch was written, so a
      // fast job of a large batch can end before it; count that as zero.
      lat.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(e->second.first - a->second).count()));
    }
    p.seconds = std::chrono::duration<double>(last - start).count();
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      p.p50 = lat[lat.size() / 2];
      p.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return p;
  }

  size_t Ended() {
    std::lock_guard lk(mu_);
    return ended_.size();
  }
  // Waits until n jobs ended, woken by the outcome itself (so that a lone
  // job's measurement ends with it, not up to a poll interval later, with
  // the idle service's CPU time counted in); false after `timeout`.
  bool WaitEnded(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return endedCv_.wait_for(lk, timeout, [&] { return ended_.size() >= n; });
  }
  // Completions per worker name; jobs handed out per worker name.
  std::map<std::string, size_t> CompletedBy() {
    std::lock_guard lk(mu_);
    return completedBy_;
  }
  std::map<std::string, size_t> ActivatedBy() {
    std::lock_guard lk(mu_);
    return activatedBy_;
  }

 private:
  std::mutex mu_;  // guards every member below
  std::condition_variable endedCv_;  // an event was recorded
  std::map<int64_t, std::string> worker_;  // of the job's last activation
  std::map<std::string, size_t> completedBy_, activatedBy_;
  std::map<int64_t, Clock::time_point> activated_;
  std::map<int64_t, std::pair<Clock::time_point, bool>> ended_;
};

int Usage() {
  std::fprintf(stderr, "usage: dingtalk_load %s\n    [--instances N] [--metrics 0|1] [--stream-serial 0|1]\n"
               "    [--serial-jobs N] [--idle-seconds N] [--recipients-per-minute N]\n",
               driver::PeersUsage());
  return 2;
}

// Sum of the samples of `name` (any labels) in a Prometheus text exposition;
// -1 when there is none.
double MetricSum(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  double sum = -1;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) != 0 || line.size() <= name.size()) continue;
    char next = line[name.size()];
    if (next != ' ' && next != '{') continue;
    // A sample line may end in a timestamp: the value is then the field before.
    std::string rest = line.substr(next == '{' ? line.find('}') + 1 : name.size());
    std::istringstream fields(rest);
    double v = 0;
    if (!(fields >> v)) continue;
    sum = (sum < 0 ? 0 : sum) + v;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  driver::Peers o;
  o.jobs = 2000;
  std::map<std::string, std::string> extra;
  if (!driver::ParseArgs(argc, argv, o, extra) || o.jobs < 1) return Usage();
  int instances = extra.count("instances") ? std::atoi(extra["instances"].c_str()) : 1;
  bool metrics = !extra.count("metrics") || extra["metrics"] == "1";
  bool streamSerial = extra.count("stream-serial") && extra["stream-serial"] == "1";
  int serialJobs = extra.count("serial-jobs") ? std::atoi(extra["serial-jobs"].c_str()) : 200;
  int idleSeconds = extra.count("idle-seconds") ? std::atoi(extra["idle-seconds"].c_str()) : 0;
  extra.erase("idle-seconds");
  if (extra.count("recipients-per-minute")) o.recipientsPerMinute = std::atoi(extra["recipients-per-minute"].c_str());
  extra.erase("serial-jobs");
  extra.erase("instances");
  extra.erase("metrics");
  extra.erase("stream-serial");
  extra.erase("recipients-per-minute");
  if (!extra.empty() || instances < 1 || serialJobs < 1 || idleSeconds < 0) return Usage();

  if (!driver::SeedProject(o.redisPort, o.project, o.work + "/seed.log")) {
    std::fprintf(stderr, "dingtalk_load: could not seed Redis (see %s/seed.log)\n", o.work.c_str());
    return 1;
  }
  Timings timings;
  standin::Options gopts;
  gopts.onEvent = [&](const std::string& e, const std::string& j) { timings.OnEvent(e, j); };
  auto started = standin::Gateway::Start(gopts);
  if (started.err) {
    std::fprintf(stderr, "%s\n", started.err.Text().c_str());
    return 1;
  }
  auto& gw = *started.value;

  int metricsPort = metrics ? driver::FreePort() : 0;
  // `stream`: the same configuration with job streaming on.
  auto writeConfs = [&](bool stream) {
    std::vector<std::string> out;
    for (int i = 0; i < instances; ++i) {
      std::string name = instances == 1 ? "load" : "load-" + std::to_string(i + 1);
      std::string extraYaml =
          i == 0 && metricsPort ? "Metrics:\n  Addr: 127.0.0.1:" + std::to_string(metricsPort) + "\n" : "";
      std::string zeebeYaml = "  WorkerName: " + name + "\n" + (stream ? "  StreamEnabled: true\n" : "");
      out.push_back(driver::WriteServiceConfig(o, gw.Address(), stream ? name + "-stream" : name, extraYaml, zeebeYaml));
    }
    return out;
  };
  std::vector<std::string> confs = writeConfs(false);
  auto queue = [&](int n, bool templated) {
    std::vector<int64_t> keys;
    standin::Job job = driver::SampleJob(o.project, templated);
    for (int i = 0; i < n; ++i) keys.push_back(gw.AddJob(job));
    return keys;
  };

  // Plain jobs are queued before the service starts, so its first poll finds them.
  auto plainStart = Clock::now();
  auto plainKeys = queue(o.jobs, false);
  auto spawnAt = Clock::now();
  std::vector<pid_t> pids;
  // `suffix` tells the log of a restarted instance from the first one's.
  auto spawnAll = [&](const std::vector<std::string>& cs, const std::string& suffix) {
    pids.clear();
    for (int i = 0; i < instances; ++i) {
      std::string log = instances == 1 ? "/dingtalk" : "/dingtalk-" + std::to_string(i + 1);
      pids.push_back(driver::Spawn({o.dingtalk, "--conf", cs[i]}, o.work + log + suffix + ".log"));
      if (pids.back() < 0) {
        std::perror("fork");
        return false;
      }
    }
    return true;
  };
  if (!spawnAll(confs, "")) return 1;
  pid_t pid = pids[0];
  // CPU time of every instance together.
  auto cpuSeconds = [&] {
    double sum = 0;
    for (auto p : pids) sum += std::max(0.0, driver::CpuSeconds(p));
    return sum;
  };
  bool ok = gw.WaitForActivations(1, std::chrono::seconds(30));
  auto acts = gw.Activations();
  double startupMs = ok && !acts.empty() ? std::chrono::duration<double, std::milli>(acts[0].at - spawnAt).count() : -1;

  // Waits until n jobs ended; gives up when the service exits or after 10 minutes.
  int status = 0;
  bool exited = false;
  auto waitEnded = [&](size_t n) {
    for (auto until = Clock::now() + std::chrono::minutes(10); !exited && Clock::now() < until;) {
      if (timings.WaitEnded(n, std::chrono::seconds(1))) return true;
      for (auto p : pids) exited = exited || waitpid(p, &status, WNOHANG) == p;
    }
    return false;
  };
  // A scrape while the plain jobs run, for promtool.
  std::string midScrape;
  httplib::Client scraper("127.0.0.1", metricsPort);
  scraper.set_connection_timeout(2);
  scraper.set_read_timeout(5);
  if (metricsPort) {
    gw.WaitUntil([&] { return timings.Ended() >= plainKeys.size() / 2; }, std::chrono::minutes(5));
    if (auto res = scraper.Get("/metrics"); res && res->status == 200) midScrape = res->body;
  }
  waitEnded(plainKeys.size());
  auto plain = timings.Summarize(plainKeys, plainStart);
  double cpuPlain = cpuSeconds();  // start-up included (tens of milliseconds)

  auto tmplStart = Clock::now();
  auto tmplKeys = queue(std::max(1, o.jobs / 10), true);
  waitEnded(plainKeys.size() + tmplKeys.size());
  auto tmpl = timings.Summarize(tmplKeys, tmplStart);
  double cpuTmpl = cpuSeconds();

  // One job at a time: the latency of a job that does not wait behind others.
  // `before`: jobs ended before the phase. Fills `keys`; returns the phase
  // and the median of the service's CPU time per job (from hand-out to
  // outcome, every instance).
  auto serialPhase = [&](size_t before, std::vector<int64_t>& keys) {
    auto start = Clock::now();
    std::vector<double> cpuMs;  // the service's CPU time while each job was in hand
    for (int i = 0; i < serialJobs; ++i) {
      double cpu0 = cpuSeconds();
      auto k = queue(1, false);
      keys.push_back(k[0]);
      if (!waitEnded(before + keys.size())) break;
      cpuMs.push_back((cpuSeconds() - cpu0) * 1000);
    }
    std::sort(cpuMs.begin(), cpuMs.end());
    return std::make_pair(timings.Summarize(keys, start), cpuMs.empty() ? 0.0 : cpuMs[cpuMs.size() / 2]);
  };
  // With no jobs at all: the service's CPU time per second of waiting.
  auto idleCpuMsPerSecond = [&] {
    if (idleSeconds == 0) return 0.0;
    double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    return (cpuSeconds() - cpu0) * 1000 / idleSeconds;
  };
  std::vector<int64_t> serialKeys;
  auto [serial, serialCpuP50] = serialPhase(plainKeys.size() + tmplKeys.size(), serialKeys);
  double cpuSerial = cpuSeconds();
  double idlePolling = idleCpuMsPerSecond();
  size_t endedSoFar = plainKeys.size() + tmplKeys.size() + serialKeys.size();

  long rssKb = exited ? -1 : driver::StatusKb(pid, "VmHWM");
  std::string endScrape;
  // What the gateway handed the first instance, at the time of its last scrape.
  size_t tookAtScrape = timings.ActivatedBy()[instances == 1 ? "load" : "load-1"];
  if (metricsPort && !exited) {
    // A job's outcome reaches the gateway before its handler thread counts
    // it: the scrape is taken again until the counts have caught up (bounded).
    for (auto until = Clock::now() + std::chrono::seconds(5);;) {
      if (auto res = scraper.Get("/metrics"); res && res->status == 200) endScrape = res->body;
      if (endScrape.empty() || Clock::now() >= until ||
          MetricSum(endScrape, "zeebe_client_worker_job_handled_total") >= static_cast<double>(tookAtScrape)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // SIGTERM to every instance; their exit status goes to `status` when not 0.
  auto stopAll = [&] {
    for (auto p : pids) kill(p, SIGTERM);
    for (auto p : pids) {
      int st = 0;
      waitpid(p, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = st;
    }
  };
  if (!exited) {
    stopAll();
  } else {
    std::fprintf(stderr, "dingtalk_load: a service instance exited before all jobs ended\n");
  }

  // The lone-job phase again, from the service restarted with job streaming.
  std::vector<int64_t> streamKeys, burstKeys;
  Timings::Phase streamPhase, burstPhase;
  double burstCpu = 0, idleStreaming = 0;
  double streamCpuP50 = 0, streamCpu = 0;
  size_t streamPushed = 0;
  bool streamOk = !streamSerial;
  if (streamSerial && !exited) {
    if (!spawnAll(writeConfs(true), "-stream")) return 1;
    if (!gw.WaitForOpenStreams(static_cast<size_t>(instances), std::chrono::seconds(30))) {
      std::fprintf(stderr, "dingtalk_load: the streaming service opened no job stream (see %s/dingtalk*-stream.log)\n",
                   o.work.c_str());
      for (auto p : pids) kill(p, SIGKILL);
      for (auto p : pids) waitpid(p, nullptr, 0);
      exited = true;
    } else {
      // Warmed up as the first service was by the earlier phases, not measured.
      int warm = std::min(o.jobs, 500);
      auto warmPlain = queue(warm, false);
      auto warmTmpl = queue(std::max(1, warm / 10), true);
      endedSoFar += warmPlain.size() + warmTmpl.size();
      waitEnded(endedSoFar);
      // Throughput under load: N plain jobs at once, pushed to the streams
      // as far as the workers take them, the rest activated by back-fill polls.
      double burstCpu0 = cpuSeconds();
      auto burstStart = Clock::now();
      burstKeys = queue(o.jobs, false);
      endedSoFar += burstKeys.size();
      waitEnded(endedSoFar);
      burstPhase = timings.Summarize(burstKeys, burstStart);
      burstCpu = cpuSeconds() - burstCpu0;
      double cpu0 = cpuSeconds();
      auto r = serialPhase(endedSoFar, streamKeys);
      streamCpu = cpuSeconds() - cpu0;
      streamPhase = r.first;
      streamCpuP50 = r.second;
      idleStreaming = idleCpuMsPerSecond();
      // The phase measures streaming only if each job came by a stream.
      std::set<int64_t> pushed;
      for (auto k : gw.Pushed()) pushed.insert(k);
      for (auto k : streamKeys) streamPushed += pushed.count(k);
      streamOk = streamPushed == streamKeys.size() && streamPhase.completed == static_cast<size_t>(serialJobs) &&
                 burstPhase.completed == burstKeys.size();
      if (!exited) {
        stopAll();
      } else {
        std::fprintf(stderr, "dingtalk_load: a streaming service instance exited before all jobs ended\n");
      }
    }
  }
  gw.Shutdown();

  // The service's own CPU time per job of the phase (user + system, all of
  // its threads): what a job costs the service, without the peers' time.
  auto print = [](const char* name, size_t n, const Timings::Phase& p, double cpu) {
    std::printf("%-13s jobs %5zu  %8.1f jobs/s  p50 %8.2f ms  p99 %8.2f ms  service CPU %5.2f ms/job  "
                "completed %zu  failed %zu  missing %zu\n",
                name, n, p.seconds > 0 ? n / p.seconds : 0.0, p.p50, p.p99, n ? cpu * 1000 / n : 0.0, p.completed,
                p.failed, p.missing);
  };
  print("plain", plainKeys.size(), plain, cpuPlain);
  print("templates", tmplKeys.size(), tmpl, cpuTmpl - cpuPlain);
  print("serial", serialKeys.size(), serial, cpuSerial - cpuTmpl);
  std::printf("service CPU per lone job: median %.2f ms (from hand-out to outcome, all threads)\n", serialCpuP50);
  if (streamSerial) {
    print("plain-stream", burstKeys.size(), burstPhase, burstCpu);
    if (plain.seconds > 0 && burstPhase.seconds > 0) {
      std::printf("throughput under load, streaming/polling (plain-stream against plain): %.2f\n",
                  (burstKeys.size() / burstPhase.seconds) / (plainKeys.size() / plain.seconds));
    }
    print("serial-stream", streamKeys.size(), streamPhase, streamCpu);
    std::printf("lone jobs, polling against streaming (pushed to a stream: %zu of %zu%s):\n", streamPushed,
                streamKeys.size(), streamPushed == streamKeys.size() ? "" : ", FAIL");
    std::printf("  %-14s %9s %9s %9s %21s\n", "phase", "jobs/s", "p50 ms", "p99 ms", "CPU/lone job p50 ms");
    auto row = [](const char* name, size_t n, const Timings::Phase& p, double cpuP50) {
      std::printf("  %-14s %9.1f %9.2f %9.2f %21.2f\n", name, p.seconds > 0 ? n / p.seconds : 0.0, p.p50, p.p99,
                  cpuP50);
    };
    row("serial", serialKeys.size(), serial, serialCpuP50);
    row("serial-stream", streamKeys.size(), streamPhase, streamCpuP50);
    if (serialCpuP50 > 0) {
      std::printf("  streaming/polling CPU per lone job: %.2f\n", streamCpuP50 / serialCpuP50);
    }
  }
  if (idleSeconds > 0) {
    std::printf("idle service CPU (no jobs, %d s): polling %.2f ms/s", idleSeconds, idlePolling);
    if (streamSerial) std::printf(", streaming %.2f ms/s", idleStreaming);
    std::printf("\n");
  }
  std::printf("peak RSS %.1f MB; start to first ActivateJobs %.1f ms; service exit status %d\n", rssKb / 1024.0,
              startupMs, WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  bool allDone = plain.completed == plainKeys.size() && tmpl.completed == tmplKeys.size() &&
                 serial.completed == static_cast<size_t>(serialJobs) && streamOk;
  bool checksOk = true;
  if (instances > 1) {
    auto by = timings.CompletedBy();
    bool each = true;
    std::printf("completions per instance:");
    for (int i = 0; i < instances; ++i) {
      std::string name = "load-" + std::to_string(i + 1);
      std::printf(" %s %zu", name.c_str(), by[name]);
      if (by[name] == 0) each = false;
    }
    std::printf("%s\n", each ? "" : "  (FAIL: an instance completed none)");
    checksOk = each;
  }
  if (metricsPort) {
    if (endScrape.empty()) {
      std::printf("metrics: skipped (the service serves no /metrics on Metrics.Addr yet)\n");
    } else {
      // The first instance's own share: with one instance, every job fed.
      size_t took = tookAtScrape;
      double activated = MetricSum(endScrape, "zeebe_client_worker_job_activated_total");
      double handled = MetricSum(endScrape, "zeebe_client_worker_job_handled_total");
      bool counts = activated == static_cast<double>(took) && handled == static_cast<double>(took);
      std::printf("metrics: jobs activated %.0f, handled %.0f (sum over actions), handed to this instance %zu%s\n",
                  activated, handled, took, counts ? "" : "  (FAIL: they differ)");
      std::string lint = "skipped (no scrape during the run)";
      bool lintOk = true;
      if (!midScrape.empty()) {
        std::ofstream(o.work + "/scrape.txt") << midScrape;
        int rc = driver::Run({"sh", "-c", "exec promtool check metrics < '" + o.work + "/scrape.txt'"},
                             o.work + "/promtool.log");
        lintOk = rc == 0;
        lint = lintOk ? "clean" : "FAIL (see " + o.work + "/promtool.log)";
      }
      std::printf("metrics: promtool check metrics on a scrape during the plain phase: %s\n", lint.c_str());
      checksOk = checksOk && counts && lintOk;
    }
  }
  return allDone && checksOk ? 0 : 1;
}
