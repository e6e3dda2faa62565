// dingtalk_load: measures the running service. Embeds the gateway stand-in,
// writes a configuration pointing at it and at the given Redis, MongoDB-wire
// server and HTTP stand-ins, starts the `dingtalk` binary as a child process,
// feeds it N plain jobs, then N/10 jobs whose texts use moment and Lodash, and
// reports per phase: jobs/s, p50/p99 latency (from the stand-in handing the
// job out to its CompleteJob arriving), the service's CPU time per job,
// completed/failed counts; and the service's peak RSS and the time from its
// start to its first ActivateJobs. A last phase hands out 200 plain jobs one
// at a time, for the latency of a job that does not queue behind others
// inside the service. With --stream-serial 1 the service is then restarted
// with job streaming on (Zeebe.StreamEnabled) and the lone-job phase is run
// again (after the same kind of warm-up, unmeasured), so that both ways of
// receiving a job are measured in one run.
//
//   dingtalk_load --dingtalk BIN --work DIR --redis-port N --mongo-port N
//                 --platform-port N --dingtalk-port N [--project P] [--jobs N]
//                 [--stream-serial 1]
// Exit status 0 only when every job completed.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "driver_support.h"
#include "service/json/json.h"
#include "standin.h"

using Clock = std::chrono::steady_clock;
using service::json::Value;

namespace {

constexpr int kSerialJobs = 200;

// Hand-out and outcome times per job key, filled from the stand-in's events.
class Timings {
 public:
  void OnEvent(const std::string& event, const std::string& json) {
    auto now = Clock::now();
    Value v;
    if (service::json::Unmarshal(json, v)) return;
    std::lock_guard lk(mu_);
    if (event == "activate") {
      if (auto* keys = v.Find("keys"); keys && keys->IsArray()) {
        for (const auto& k : keys->AsArray()) activated_.emplace(k.AsInt(), now);
      }
    } else if (event == "push") {  // a job written to a job stream
      auto* key = v.Find("jobKey");
      if (key && key->IsInt()) activated_.emplace(key->AsInt(), now);
    } else if (event == "complete" || event == "fail") {
      auto* key = v.Find("jobKey");
      if (key && key->IsInt()) ended_.emplace(key->AsInt(), std::make_pair(now, event == "complete"));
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

 private:
  std::mutex mu_;
  std::map<int64_t, Clock::time_point> activated_;
  std::map<int64_t, std::pair<Clock::time_point, bool>> ended_;
};

int Usage() {
  std::fprintf(stderr, "usage: dingtalk_load %s\n", driver::PeersUsage());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  driver::Peers o;
  o.jobs = 2000;
  std::map<std::string, std::string> extra;
  if (!driver::ParseArgs(argc, argv, o, extra) || o.jobs < 1) return Usage();
  bool streamSerial = extra.count("stream-serial") && extra["stream-serial"] == "1";
  extra.erase("stream-serial");
  if (!extra.empty()) return Usage();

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

  std::string conf = driver::WriteServiceConfig(o, gw.Address(), "load");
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
  pid_t pid = driver::Spawn({o.dingtalk, "--conf", conf}, o.work + "/dingtalk.log");
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  bool ok = gw.WaitForActivations(1, std::chrono::seconds(30));
  auto acts = gw.Activations();
  double startupMs = ok && !acts.empty() ? std::chrono::duration<double, std::milli>(acts[0].at - spawnAt).count() : -1;

  // Waits until n jobs ended; gives up when the service exits or after 10 minutes.
  int status = 0;
  bool exited = false;
  auto waitEnded = [&](size_t n) {
    for (auto until = Clock::now() + std::chrono::minutes(10); !exited && Clock::now() < until;) {
      if (gw.WaitUntil([&] { return timings.Ended() >= n; }, std::chrono::seconds(1))) return true;
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    return false;
  };
  waitEnded(plainKeys.size());
  auto plain = timings.Summarize(plainKeys, plainStart);
  double cpuPlain = driver::CpuSeconds(pid);  // start-up included (tens of milliseconds)

  auto tmplStart = Clock::now();
  auto tmplKeys = queue(std::max(1, o.jobs / 10), true);
  waitEnded(plainKeys.size() + tmplKeys.size());
  auto tmpl = timings.Summarize(tmplKeys, tmplStart);
  double cpuTmpl = driver::CpuSeconds(pid);

  // One job at a time: the latency of a job that does not wait behind others.
  // `before`: jobs ended before the phase. Returns the phase and the
  // median of the service's CPU time per job (from hand-out to outcome).
  auto serialPhase = [&](size_t before, std::vector<int64_t>& keys) {
    auto start = Clock::now();
    std::vector<double> cpuMs;  // the service's CPU time while each job was in hand
    for (int i = 0; i < kSerialJobs; ++i) {
      double cpu0 = driver::CpuSeconds(pid);
      auto k = queue(1, false);
      keys.push_back(k[0]);
      if (!waitEnded(before + keys.size())) break;
      cpuMs.push_back((driver::CpuSeconds(pid) - cpu0) * 1000);
    }
    std::sort(cpuMs.begin(), cpuMs.end());
    return std::make_pair(timings.Summarize(keys, start), cpuMs.empty() ? 0 : cpuMs[cpuMs.size() / 2]);
  };
  std::vector<int64_t> serialKeys;
  auto [serial, serialCpuP50] = serialPhase(plainKeys.size() + tmplKeys.size(), serialKeys);
  double cpuSerial = driver::CpuSeconds(pid);

  long rssKb = exited ? -1 : driver::StatusKb(pid, "VmHWM");
  if (!exited) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  } else {
    std::fprintf(stderr, "dingtalk_load: the service exited before all jobs ended\n");
  }

  // The lone-job phase again, from a service that takes jobs from a stream.
  std::vector<int64_t> streamKeys;
  Timings::Phase streamSerialPhase;
  double streamCpuP50 = 0, streamCpu = 0;
  if (streamSerial && !exited) {
    std::ifstream in(conf);
    std::stringstream text;
    text << in.rdbuf();
    std::string yaml = text.str();
    auto at = yaml.find("  UsePlaintextConnection: true\n");
    if (at != std::string::npos) yaml.insert(at, "  StreamEnabled: true\n");
    std::string streamConf = o.work + "/load-stream.yaml";
    std::ofstream(streamConf) << yaml;
    pid = driver::Spawn({o.dingtalk, "--conf", streamConf}, o.work + "/dingtalk-stream.log");
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    exited = false;
    if (!gw.WaitForOpenStreams(1, std::chrono::seconds(30))) {
      std::fprintf(stderr, "dingtalk_load: the streaming service opened no job stream\n");
    }
    // Warm-up as the first service had (its threads, script engines and
    // connections), not measured: plain and template jobs.
    auto warm = queue(std::min(o.jobs, 500), false);
    auto warmTmpl = queue(std::max(1, std::min(o.jobs, 500) / 10), true);
    size_t before = plainKeys.size() + tmplKeys.size() + serialKeys.size() + warm.size() + warmTmpl.size();
    waitEnded(before);
    double cpu0 = driver::CpuSeconds(pid);
    auto r = serialPhase(before, streamKeys);
    streamSerialPhase = r.first;
    streamCpuP50 = r.second;
    streamCpu = driver::CpuSeconds(pid) - cpu0;
    if (!exited) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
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
    print("serial-stream", streamKeys.size(), streamSerialPhase, streamCpu);
    std::printf("service CPU per lone job with streaming: median %.2f ms (polling: %.2f ms)\n", streamCpuP50,
                serialCpuP50);
  }
  std::printf("peak RSS %.1f MB; start to first ActivateJobs %.1f ms; service exit status %d\n", rssKb / 1024.0,
              startupMs, WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  bool allDone = plain.completed == plainKeys.size() && tmpl.completed == tmplKeys.size() &&
                 serial.completed == static_cast<size_t>(kSerialJobs) &&
                 (!streamSerial || streamSerialPhase.completed == static_cast<size_t>(kSerialJobs));
  return allDone ? 0 : 1;
}
