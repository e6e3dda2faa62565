// gateway_standin: the workflow-engine gateway stand-in as a program, for the
// local demo and the load tools. Serves on 127.0.0.1, hands out the jobs of a
// JSON file and prints one JSON line per request on standard output:
//   {"event":"activate",...} {"event":"complete","jobKey":..,"variables":".."}
//   {"event":"fail","jobKey":..,"retries":..,"errorMessage":"..","retryBackOff":..}
//
//   gateway_standin [--port N] [--port-file PATH] [--jobs FILE] [--long-poll-ms N]
//                   [--jobs-per-message N] [--requeue-failed]
// The jobs file holds an array of objects with "type", "bpmnProcessId",
// "elementId", "retries", "customHeaders" and "variables" (the last two as
// objects or as JSON texts). Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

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

int Usage() {
  std::fprintf(stderr,
               "usage: gateway_standin [--port N] [--port-file PATH] [--jobs FILE] [--long-poll-ms N]\n"
               "                       [--jobs-per-message N] [--requeue-failed]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options options;
  std::string portFile, jobsFile;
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
    } else {
      return Usage();
    }
  }

  // Block the stop signals before any thread starts; the main thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
    for (const auto& j : doc.AsArray()) {
      standin::Job job;
      if (auto* t = j.Find("type"); t && t->IsString()) job.type = t->AsString();
      if (auto* t = j.Find("bpmnProcessId"); t && t->IsString()) job.bpmnProcessId = t->AsString();
      if (auto* t = j.Find("elementId"); t && t->IsString()) job.elementId = t->AsString();
      if (auto* t = j.Find("retries"); t && t->IsInt()) job.retries = static_cast<int32_t>(t->AsInt());
      if (auto* t = j.Find("key"); t && t->IsInt()) job.key = t->AsInt();
      job.customHeaders = TextOrJson(j.Find("customHeaders"), "{}");
      job.variables = TextOrJson(j.Find("variables"), "{}");
      jobs.push_back(std::move(job));
    }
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

  int sig = 0;
  sigwait(&set, &sig);
  gw.Shutdown();
  return 0;
}
