// Hostile template texts through a Templater, as the job worker runs them:
// prints the time each text took and the process's resident memory.
//
//   flow_hostile time '<text>'...          one evaluation per text, timed
//   flow_hostile soak [count] [threads]    `count` hostile texts per thread
//                                          (default 2000, 4 threads), then the
//                                          resident memory, sampled as it goes
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "no_records.h"
#include "service/flow/templater.h"
#include "service/logger/logger.h"

namespace flow = service::flow;
namespace json = service::json;

namespace {

using flowbench::NoRecords;

// Resident memory of the whole process in kB, or -1 if no VmRSS line is found. The offset 6 skips
// the label "VmRSS:" and strtol skips the blanks after it, so "VmRSS:   2048 kB" gives 2048.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Copies the evaluation, so Time can still read its outcome and error after ResolveText has
// returned.
class Outcome : public flow::ScriptObserver {
 public:
  void OnEvaluation(const flow::ScriptEvaluation& e) override { last = e; }
  flow::ScriptEvaluation last;
};

// Time indexes this with the integer value of the outcome, so the names must stay in the order of
// the ScriptOutcome enumerators.
const char* kOutcomes[] = {"Value", "PlainText", "Failed", "TimeLimit", "MemoryLimit", "TooLarge"};

// Texts that hit a limit, one way or another, and ordinary ones between them.
const std::vector<std::string>& Hostile() {
  // The doubling text starts with one character and doubles it 26 times, which asks for 2^26 =
  // 67108864 characters. The last two texts are the ordinary ones.
  static const std::vector<std::string> texts = {
      "var a = []; for (;;) a.push(new Array(100000).fill(1.5)); a.length",
      "var a = []; for (;;) a.push({x: 1, y: [1, 2, 3], z: 'a' + a.length}); a.length",
      "var a = []; for (;;) a.push('x'.repeat(100000) + a.length); a.length",
      "while (true) {}",
      "_.times(1e9, function (i) { return [i, i]; }).length",
      "'x'.repeat(2 ** 21)",
      "new Array(500).fill('x'.repeat(2 ** 20))",
      "var s = 'x'; for (var i = 0; i < 26; i++) s += s; s.toUpperCase().length",
      "moment().format('YYYY-MM-DD') + _.sum([1, 2])",
      "设备告警 温度 30 度",
  };
  return texts;
}

// One Templater serves all the texts in turn, so a text runs in whatever state the earlier ones
// left. Texts start at argv[2], after the mode word.
int Time(int argc, char** argv) {
  NoRecords records;
  flow::Templater templater(records, flow::ScriptLimits{});
  for (int i = 2; i < argc; ++i) {
    Outcome outcome;
    long before = RssKb();
    auto start = std::chrono::steady_clock::now();
    (void)templater.ResolveText(service::Context::Background(), argv[i], "{}", &outcome);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The memory figure is what remains after the evaluation, not its peak. Integer division drops
    // the fraction: 1500 kB more prints as +1, 900 kB more as +0.
    std::printf("%6lld ms  %-11s rss %+6ld MB  %s  [%s]\n", static_cast<long long>(ms),
                kOutcomes[static_cast<int>(outcome.last.outcome)], (RssKb() - before) / 1024, argv[i],
                outcome.last.error.substr(0, 100).c_str());
  }
  return 0;
}

// Runs the workers in step with the main thread, so that memory is read while they are idle: after
// the hostile texts, after the ordinary ones, and once more when the threads have ended.
int Soak(int argc, char** argv) {
  const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  std::printf("start: rss %ld MB\n", RssKb() / 1024);
  NoRecords records;
  std::mutex mu;  // guards stage and ready
  std::condition_variable cv;
  // Workers raise ready and only the main thread raises stage. Neither is ever reset, so later
  // waits compare against running totals.
  int stage = 0, ready = 0;
  // Only worker 0 writes this. The main thread reads it after all_ready, and the mutex taken on
  // both sides makes the last write visible there.
  long peak = 0;
  // Reports arrival first, then blocks until the main thread reaches stage s. Workers and the main
  // thread wait on the same condition variable, hence notify_all.
  auto wait_stage = [&](int s) {
    std::unique_lock<std::mutex> lk(mu);
    ++ready;
    cv.notify_all();
    cv.wait(lk, [&] { return stage >= s; });
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Local to the thread, so its engine lives until the worker passes stage 2 and returns.
      flow::Templater templater(records, flow::ScriptLimits{});
      const auto& texts = Hostile();
      // Each thread starts at its own offset in the ten texts: thread 3 begins with index 3, so
      // the threads tend to run different texts at the same time.
      for (int i = 0; i < count; ++i) {
        (void)templater.ResolveText(service::Context::Background(), texts[(i + t) % texts.size()], "{}");
        // Sampled between texts, so a rise that is gone again when worker 0's text ends is missed.
        if (t == 0) peak = std::max(peak, RssKb());
      }
      wait_stage(1);  // idle, engines alive
      for (int i = 0; i < 100; ++i) {
        (void)templater.ResolveText(service::Context::Background(), "moment.utc(0).format('YYYY') + _.sum([1])", "{}");
      }
      wait_stage(2);  // after ordinary texts
    });
  }
  auto all_ready = [&](int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return ready >= n; });
  };
  auto next = [&] {
    std::lock_guard<std::mutex> lk(mu);
    ++stage;
    cv.notify_all();
  };
  all_ready(threads);
  std::printf("%d hostile texts on each of %d threads: peak rss (sampled) %ld MB; idle after them: rss %ld MB\n",
              count, threads, peak / 1024, RssKb() / 1024);
  next();
  // Each worker has now arrived twice: with 4 threads, ready goes from 4 to 8.
  all_ready(2 * threads);
  std::printf("after 100 ordinary texts each: rss %ld MB\n", RssKb() / 1024);
  next();
  // Joining comes before the last reading because the Templaters are destroyed as the threads
  // return.
  for (auto& w : workers) w.join();
  std::printf("engines gone: rss %ld MB\n", RssKb() / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  service::logger::SetLevel(static_cast<int>(service::logger::Level::Fatal));
  // With no argument the mode is empty, matches neither word and ends in the usage text with
  // status 2.
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "time") return Time(argc, argv);
  if (mode == "soak") return Soak(argc, argv);
  std::fprintf(stderr, "usage: flow_hostile time '<text>'... | flow_hostile soak [count] [threads]\n");
  return 2;
}
