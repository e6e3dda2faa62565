// gateway_standin: the workflow-engine gateway stand-in as a program, for the
// local demo and the load tools. Serves on 127.0.0.1, hands out the jobs of a
// JSON file and prints one JSON line per request on standard output:
//   {"event":"activate",...} {"event":"complete","jobKey":..,"variables":".."}
//   {"event":"fail","jobKey":..,"retries":..,"errorMessage":"..","retryBackOff":..}
//
//   gateway_standin [--port N] [--port-file PATH] [--jobs FILE] [--long-poll-ms N]
//                   [--jobs-per-message N] [--requeue-failed] [--max-job-timeout-ms N]
//                   [--stream-unimplemented] [--jobs-from-stdin]
// The jobs file holds an array of objects with "type", "bpmnProcessId",
// "elementId", "retries", "customHeaders" and "variables" (the last two as
// objects or as JSON texts). With --jobs-from-stdin every line of standard
// input is one more such object (or an array of them), queued when read. --max-job-timeout-ms caps every job lock (jobs
// whose outcome was lost come back sooner); --stream-unimplemented answers
// job streams UNIMPLEMENTED, as gateways before 8.3 do. Stops on SIGINT or
// SIGTERM. Faults at run time, for trying a running service by hand:
// SIGUSR1 takes the gateway off the network (calls in flight end, the port
// is closed; the job table is kept), SIGUSR2 serves again on the same port,
// SIGHUP ends every open job stream with UNAVAILABLE.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "service/json/json.h"
#include "standin.h"

using service::json::Value;

namespace {

std::string TextOrJson(const Value* v, const std::string& dflt) {
  if (!v) return dflt;
  if (v->IsString()) return v->AsString();
  auto r = service::json::Marshal(*v);
  return r.value;
}

standin::Job JobOf(const Value& j) {
  standin::Job job;
  if (auto* t = j.Find("type"); t && t->IsString()) job.type = t->AsString();
  if (auto* t = j.Find("bpmnProcessId"); t && t->IsString()) job.bpmnProcessId = t->AsString();
  if (auto* t = j.Find("elementId"); t && t->IsString()) job.elementId = t->AsString();
  if (auto* t = j.Find("retries"); t && t->IsInt()) job.retries = static_cast<int32_t>(t->AsInt());
  if (auto* t = j.Find("key"); t && t->IsInt()) job.key = t->AsInt();
  job.customHeaders = TextOrJson(j.Find("customHeaders"), "{}");
  job.variables = TextOrJson(j.Find("variables"), "{}");
  return job;
}

int Usage() {
  std::fprintf(stderr,
               "usage: gateway_standin [--port N] [--port-file PATH] [--jobs FILE] [--long-poll-ms N]\n"
               "                       [--jobs-per-message N] [--requeue-failed] [--max-job-timeout-ms N]\n"
               "                       [--stream-unimplemented] [--jobs-from-stdin]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options options;
  std::string portFile, jobsFile;
  bool jobsFromStdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--port" && (v = next())) {
      options.port = std::atoi(v);
    } else if (a == "--port-file" && (v = next())) {
      portFile = v;
    } else if (a == "--jobs" && (v = next())) {
      jobsFile = v;
    } else if (a == "--long-poll-ms" && (v = next())) {
      options.maxLongPoll = std::chrono::milliseconds(std::atoll(v));
    } else if (a == "--jobs-per-message" && (v = next())) {
      options.maxJobsPerMessage = std::atoi(v);
    } else if (a == "--requeue-failed") {
      options.requeueFailed = true;
    } else if (a == "--max-job-timeout-ms" && (v = next())) {
      options.maxJobTimeout = std::chrono::milliseconds(std::atoll(v));
    } else if (a == "--stream-unimplemented") {
      options.streamUnimplemented = true;
    } else if (a == "--jobs-from-stdin") {
      jobsFromStdin = true;
    } else {
      return Usage();
    }
  }

  // Block the stop and fault signals before any thread starts; the main
  // thread takes them.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  static std::mutex outMu;
  options.onEvent = [](const std::string& event, const std::string& json) {
    std::lock_guard lk(outMu);
    // {"event":"<event>", ...the record's members}
    std::cout << "{\"event\":\"" << event << "\"," << json.substr(1) << std::endl;
  };

  std::vector<standin::Job> jobs;
  if (!jobsFile.empty()) {
    std::ifstream in(jobsFile);
    std::stringstream ss;
    ss << in.rdbuf();
    Value doc;
    if (!in || service::json::Unmarshal(ss.str(), doc) || !doc.IsArray()) {
      std::fprintf(stderr, "gateway_standin: %s is not a JSON array of jobs\n", jobsFile.c_str());
      return 1;
    }
    for (const auto& j : doc.AsArray()) jobs.push_back(JobOf(j));
  }

  auto started = standin::Gateway::Start(options);
  if (started.err) {
    std::fprintf(stderr, "%s\n", started.err.Text().c_str());
    return 1;
  }
  auto& gw = *started.value;
  for (auto& j : jobs) gw.AddJob(std::move(j));
  std::fprintf(stderr, "gateway stand-in listening on %s with %zu job(s)\n", gw.Address().c_str(), jobs.size());
  if (!portFile.empty()) {
    std::ofstream(portFile + ".tmp") << gw.Port() << "\n";
    std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  }

  if (jobsFromStdin) {
    // Reads until the process ends: the process ends with _exit below, so
    // the gateway it adds to is never destroyed under it.
    std::thread([&gw] {
      std::string line;
      while (std::getline(std::cin, line)) {
        Value doc;
        if (line.empty() || service::json::Unmarshal(line, doc)) continue;
        if (doc.IsArray()) {
          for (const auto& j : doc.AsArray()) gw.AddJob(JobOf(j));
        } else if (doc.IsObject()) {
          gw.AddJob(JobOf(doc));
        }
      }
    }).detach();
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      gw.Stop();
      std::fprintf(stderr, "gateway stand-in stopped serving\n");
    } else if (sig == SIGUSR2) {
      if (auto err = gw.Restart()) {
        std::fprintf(stderr, "gateway stand-in: serving again failed: %s\n", err.Text().c_str());
      } else {
        std::fprintf(stderr, "gateway stand-in serving again on %s\n", gw.Address().c_str());
      }
    } else if (sig == SIGHUP) {
      gw.BreakStreams();
      std::fprintf(stderr, "gateway stand-in ended its job streams\n");
    } else {
      break;
    }
  }
  gw.Shutdown();
  if (jobsFromStdin) {
    // Not fflush(nullptr): the reader holds standard input's lock.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  return 0;
}
