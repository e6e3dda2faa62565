// What the job worker tells its observer, against the gateway stand-in.
#include "service/zeebe/worker_observer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/zeebe/client.h"
#include "service/zeebe/worker.h"
#include "standin.h"
#include "worker_fixture.h"
#include "support/process.h"

namespace {

using service::Context;
using namespace service::zeebe;
using namespace zeebetest;
using namespace std::chrono_literals;

// Records every call.
struct Recorder : WorkerObserver {
  void PollSucceeded(int jobs) override {
    std::lock_guard lk(mu);
    ++polls;
    polledJobs += jobs;
  }
  void PollFailed(const service::errors::Error& err) override {
    std::lock_guard lk(mu);
    pollErrors.push_back(err.Text());
  }
  void JobsActivated(int n) override {
    std::lock_guard lk(mu);
    activated.push_back(n);
    activatedTotal += n;
  }
  void QueueChanged(int queued, int inFlight) override {
    std::lock_guard lk(mu);
    queue.emplace_back(queued, inFlight);
  }
  void HandlerIdle(int thread) override {
    std::lock_guard lk(mu);
    idle[thread]++;
  }
  void HandlerBusy(int thread) override {
    std::lock_guard lk(mu);
    busy[thread]++;
    // A reader of the counters must never see a job taken before it was
    // counted as activated.
    if (++busyTotal > activatedTotal) takenBeforeActivated++;
  }
  void HandlerStopped(int thread) override {
    std::lock_guard lk(mu);
    stopped[thread]++;
  }
  void PollerAlive() override {
    std::lock_guard lk(mu);
    ++alive;
  }
  void JobsHandedBack(int n) override {
    std::lock_guard lk(mu);
    handedBack.push_back(n);
  }
  int Busy() {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto [t, c] : busy) n += c;
    return n;
  }
  size_t Errors() {
    std::lock_guard lk(mu);
    return pollErrors.size();
  }

  std::mutex mu;
  int polls = 0, polledJobs = 0, alive = 0;
  int activatedTotal = 0, busyTotal = 0, takenBeforeActivated = 0;
  std::vector<std::string> pollErrors;
  std::vector<int> activated, handedBack;
  std::vector<std::pair<int, int>> queue;
  std::map<int, int> idle, busy, stopped;
};

standin::Job Job() {
  standin::Job j;
  j.type = "dingtalk";
  return j;
}

// Every job is seen once activated, once taken by a thread, and the queue
// counts never exceed what the worker may hold; threads end once each.
TEST(ObservedWorkerTest, SeesPollsJobsQueueAndThreads) {
  standin::Options so;
  so.maxLongPoll = 200ms;
  so.maxJobsPerMessage = 3;
  auto gw = std::move(standin::Gateway::Start(so).value);
  ASSERT_TRUE(gw);
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) gw->AddJob(Job());
  auto rec = std::make_shared<Recorder>();
  WorkerOptions o;
  o.jobType = "dingtalk";
  o.concurrency = 2;
  o.maxJobsActive = 8;
  o.observer = rec;
  auto worker = JobWorker::Open(Connect(gw->Address()), o, Handlers([](JobClient& c, const ActivatedJob& job) {
    EXPECT_FALSE(c.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}"));
  }));
  ASSERT_TRUE(gw->WaitForCompletions(kJobs, 20s));
  worker->Close();
  worker->AwaitClose();

  std::lock_guard lk(rec->mu);
  EXPECT_TRUE(rec->pollErrors.empty());
  EXPECT_GE(rec->polls, 1);
  EXPECT_EQ(rec->polledJobs, kJobs);
  int activated = 0;
  for (int n : rec->activated) {
    EXPECT_GT(n, 0);
    activated += n;
  }
  EXPECT_EQ(activated, kJobs);
  EXPECT_EQ(rec->takenBeforeActivated, 0);
  EXPECT_GE(rec->alive, rec->polls);
  int busy = 0;
  for (auto [t, n] : rec->busy) {
    EXPECT_TRUE(t == 0 || t == 1) << t;
    busy += n;
  }
  EXPECT_EQ(busy, kJobs);
  EXPECT_EQ(rec->stopped, (std::map<int, int>{{0, 1}, {1, 1}}));
  for (auto [t, n] : rec->idle) EXPECT_TRUE(t == 0 || t == 1) << t;
  EXPECT_FALSE(rec->idle.empty());
  ASSERT_FALSE(rec->queue.empty());
  for (auto [queued, inFlight] : rec->queue) {
    EXPECT_GE(queued, 0);
    EXPECT_GE(inFlight, 0);
    EXPECT_LE(inFlight, 2);
    EXPECT_LE(queued + inFlight, 8);
  }
  EXPECT_EQ(rec->queue.back(), std::make_pair(0, 0));
  EXPECT_TRUE(rec->handedBack.empty());
}

// Jobs queued at close are reported as handed back; failing polls are reported.
TEST(ObservedWorkerTest, SeesHandBackAndFailedPolls) {
  struct Case {
    const char* name;
    bool gatewayUp;
  } cases[] = {{"hand-back", true}, {"unreachable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    WorkerOptions o;
    o.jobType = "dingtalk";
    o.concurrency = 1;
    o.observer = rec;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
    auto handler = Handlers([&](JobClient& client, const ActivatedJob& job) {
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      lk.unlock();
      client.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}");
    });
    std::unique_ptr<standin::Gateway> gw;
    std::string address = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    if (c.gatewayUp) {
      gw = std::move(standin::Gateway::Start().value);
      ASSERT_TRUE(gw);
      for (int i = 0; i < 4; ++i) gw->AddJob(Job());
      address = gw->Address();
    }
    auto worker = JobWorker::Open(Connect(address), o, handler);
    if (c.gatewayUp) {
      {
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return started; }));
      }
      EXPECT_TRUE(gw->WaitUntil([&] { return gw->Activated() == 4; }, 10s));
    } else {
      for (int i = 0; i < 2000 && rec->Errors() < 2; ++i) std::this_thread::sleep_for(5ms);
    }
    worker->Close();
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    worker->AwaitClose();
    std::lock_guard lk(rec->mu);
    if (c.gatewayUp) {
      EXPECT_EQ(rec->handedBack, std::vector<int>{3});
      EXPECT_EQ(rec->busy, (std::map<int, int>{{0, 1}}));
      EXPECT_EQ(rec->queue.back(), std::make_pair(0, 0));
    } else {
      ASSERT_GE(rec->pollErrors.size(), 2u);
      EXPECT_NE(rec->pollErrors[0].find("Unavailable"), std::string::npos) << rec->pollErrors[0];
      EXPECT_EQ(rec->polls, 0);
      EXPECT_TRUE(rec->activated.empty());
      EXPECT_TRUE(rec->handedBack.empty());
    }
    EXPECT_EQ(rec->stopped, (std::map<int, int>{{0, 1}}));
  }
}

}  // namespace
