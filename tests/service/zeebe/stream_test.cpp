// Job streaming with polls as back-fill, against the gateway stand-in.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "service/logger/logger.h"
#include "service/zeebe/client.h"
#include "service/zeebe/rpc_error.h"
#include "service/zeebe/worker.h"
#include "standin.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "worker_fixture.h"

namespace {

using service::Context;
using namespace service::zeebe;
using namespace zeebetest;
using namespace std::chrono_literals;

standin::Job Job(std::string variables = "{}") {
  standin::Job j;
  j.type = "dingtalk";
  j.variables = std::move(variables);
  return j;
}

WorkerOptions Streaming() {
  WorkerOptions o;
  o.jobType = "dingtalk";
  o.workerName = "w1";
  o.streamEnabled = true;
  o.fetchVariables = {"a", "b"};
  o.tenantIds = {"t1"};
  return o;
}

// Completes each job and counts how often each key was handled.
struct Handled {
  std::mutex mu;
  std::map<int64_t, int> times;
  int maxRunning = 0, running = 0;

  JobHandlerFactory Factory(std::chrono::milliseconds work = 0ms) {
    struct H : JobHandler {
      H(Handled& h, std::chrono::milliseconds work) : h(h), work(work) {}
      void Handle(JobClient& c, const ActivatedJob& job) override {
        {
          std::lock_guard lk(h.mu);
          h.times[job.key]++;
          h.maxRunning = std::max(h.maxRunning, ++h.running);
        }
        if (work > 0ms) std::this_thread::sleep_for(work);  // a slow handler
        {
          std::lock_guard lk(h.mu);
          --h.running;
        }
        EXPECT_FALSE(c.CompleteJob(Context::Background().WithTimeout(10s), job.key, "{}"));
      }
      Handled& h;
      std::chrono::milliseconds work;
    };
    return [this, work]() -> std::unique_ptr<JobHandler> { return std::make_unique<H>(*this, work); };
  }
  void ExpectEachOnce(const std::set<int64_t>& keys) {
    std::lock_guard lk(mu);
    EXPECT_EQ(times.size(), keys.size());
    for (auto k : keys) EXPECT_EQ(times.count(k) ? times[k] : 0, 1) << k;
  }
};

// Keeps the queue counts the worker reports.
struct HeldCounts : WorkerObserver {
  void QueueChanged(int queued, int inFlight) override {
    std::lock_guard lk(mu);
    maxHeld = std::max(maxHeld, queued + inFlight);
  }
  void PollFailed(const service::errors::Error&) override {
    std::lock_guard lk(mu);
    ++failed;
  }
  std::mutex mu;
  int maxHeld = 0, failed = 0;
};

// Jobs created while the stream is open reach the handlers without a poll;
// polls meanwhile only collect leftovers (no long poll).
TEST(StreamingWorkerTest, JobsArriveByPushWithoutAPoll) {
  auto gw = StartGateway();
  Handled handled;
  auto worker = JobWorker::Open(Connect(gw->Address()), Streaming(), handled.Factory());
  ASSERT_TRUE(gw->WaitForOpenStreams(1, 10s));
  std::set<int64_t> keys;
  for (int i = 0; i < 5; ++i) keys.insert(gw->AddJob(Job()));
  ASSERT_TRUE(gw->WaitForCompletions(5, 10s));
  worker->Close();
  worker->AwaitClose();
  handled.ExpectEachOnce(keys);
  auto pushed = gw->Pushed();
  EXPECT_EQ(std::set<int64_t>(pushed.begin(), pushed.end()), keys);
  for (const auto& a : gw->Activations()) {
    EXPECT_EQ(a.jobsSent, 0);
    EXPECT_EQ(a.requestTimeout, -1);  // a back-fill poll does not wait at the gateway
  }
  auto streams = gw->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].type, "dingtalk");
  EXPECT_EQ(streams[0].worker, "w1");
  EXPECT_EQ(streams[0].timeout, 60000);
  EXPECT_EQ(streams[0].fetchVariable, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(streams[0].tenantIds, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(gw->WaitUntil([&] { return gw->OpenStreams() == 0; }, 10s));  // closed with the worker
}

// A gateway without streams leaves the worker polling as without streaming,
// with one warning however many polls follow.
TEST(StreamingWorkerTest, UnimplementedFallsBackToPollingWithOneWarning) {
  standin::Options so;
  so.streamUnimplemented = true;
  so.maxLongPoll = 50ms;  // polls turn over quickly
  auto gw = StartGateway(so);
  auto logs = std::make_shared<testsupport::LogCapture>();
  service::logger::SetOutput(logs);
  Handled handled;
  auto worker = JobWorker::Open(Connect(gw->Address()), Streaming(), handled.Factory());
  std::set<int64_t> keys;
  for (int i = 0; i < 3; ++i) keys.insert(gw->AddJob(Job()));
  bool done = gw->WaitForCompletions(3, 10s);
  // Several long polls after the refusal.
  bool polled = gw->WaitUntil([&] {
    auto a = gw->Activations();
    return std::count_if(a.begin(), a.end(), [](const auto& r) { return r.requestTimeout == 10000; }) >= 3;
  }, 10s);
  worker->Close();
  worker->AwaitClose();
  service::logger::SetOutput(service::logger::NewFdOutput(2));
  ASSERT_TRUE(done);
  EXPECT_TRUE(polled);
  handled.ExpectEachOnce(keys);
  EXPECT_TRUE(gw->Streams().empty());
  EXPECT_TRUE(gw->Pushed().empty());
  EXPECT_EQ(testsupport::Occurrences(logs->Text(), "the gateway does not support job streams"), 1u) << logs->Text();
  EXPECT_EQ(testsupport::Occurrences(logs->Text(), "Job stream for worker"), 0u) << logs->Text();
}

// A stream the gateway ends is opened again and brings the next jobs.
TEST(StreamingWorkerTest, ABrokenStreamIsReopened) {
  auto gw = StartGateway();
  auto logs = std::make_shared<testsupport::LogCapture>();
  service::logger::SetOutput(logs);
  auto observer = std::make_shared<HeldCounts>();
  auto options = Streaming();
  options.observer = observer;
  Handled handled;
  auto worker = JobWorker::Open(Connect(gw->Address()), options, handled.Factory());
  bool opened = gw->WaitForOpenStreams(1, 10s);
  std::set<int64_t> keys;
  if (opened) {
    keys.insert(gw->AddJob(Job()));
    opened = gw->WaitForCompletions(1, 10s);
  }
  gw->BreakStreams();
  bool reopened = gw->WaitUntil([&] { return gw->Streams().size() >= 2 && gw->OpenStreams() == 1; }, 10s);
  if (reopened) {
    keys.insert(gw->AddJob(Job()));
    reopened = gw->WaitForCompletions(2, 10s);
  }
  worker->Close();
  worker->AwaitClose();
  service::logger::SetOutput(service::logger::NewFdOutput(2));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(reopened) << logs->Text();
  handled.ExpectEachOnce(keys);
  auto pushed = gw->Pushed();
  EXPECT_EQ(std::set<int64_t>(pushed.begin(), pushed.end()), keys);
  // No long poll while the stream was away: it would have held the room in
  // hand that the re-opened stream needs.
  for (const auto& a : gw->Activations()) EXPECT_EQ(a.requestTimeout, -1);
  EXPECT_EQ(testsupport::Occurrences(logs->Text(), "Job stream for worker 'w1' (job type 'dingtalk') broke: rpc error: code = Unavailable"),
            1u)
      << logs->Text();
  std::lock_guard lk(observer->mu);
  EXPECT_EQ(observer->failed, 1);
}

// A stream whose time is up is re-opened at once, without counting as a failure.
TEST(StreamingWorkerTest, AStreamIsReopenedWhenItsTimeIsUp) {
  auto gw = StartGateway();
  auto observer = std::make_shared<HeldCounts>();
  auto options = Streaming();
  options.streamTimeout = 100ms;
  options.observer = observer;
  Handled handled;
  auto worker = JobWorker::Open(Connect(gw->Address()), options, handled.Factory());
  bool reopened = gw->WaitUntil([&] { return gw->Streams().size() >= 3; }, 20s);
  auto key = gw->AddJob(Job());
  bool done = gw->WaitForCompletions(1, 10s);
  worker->Close();
  worker->AwaitClose();
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(done);
  handled.ExpectEachOnce({key});
  std::lock_guard lk(observer->mu);
  EXPECT_EQ(observer->failed, 0);
}

// A gateway whose clock ends a stream for its deadline a moment before this
// side's does (gRPC keeps deadlines in whole milliseconds): the stream's
// time is up all the same, and it is re-opened without counting a failure.
TEST(StreamingWorkerTest, ADeadlineMetAMomentEarlyIsTheStreamsTimeBeingUp) {
  struct EarlyDeadlineClient : Client {
    std::mutex mu;  // guards streams and earlyEnds
    int streams = 0;
    int earlyEnds = 0;  // ended while this side's deadline had not passed
    service::errors::Error StreamJobs(const Context& ctx, const StreamJobsRequest&,
                                      const std::function<void(ActivatedJob)>&) override {
      if (auto left = ctx.Remaining(); left && *left > 5ms) ctx.WaitFor(*left - 5ms);
      std::lock_guard lk(mu);
      ++streams;
      if (!ctx.Err()) ++earlyEnds;
      return NewRpcError(4, "Deadline Exceeded");
    }
    service::errors::Error ActivateJobs(const Context& ctx, const ActivateJobsRequest&,
                                        const std::function<void(ActivatedJob)>&) override {
      ctx.WaitFor(5ms);
      return {};
    }
    service::errors::Error CompleteJob(const Context&, int64_t, const std::string&) override { return {}; }
    service::errors::Error FailJob(const Context&, int64_t, int32_t, const std::string&,
                                   std::chrono::milliseconds) override {
      return {};
    }
    service::errors::Error Close() override { return {}; }
  };
  auto client = std::make_shared<EarlyDeadlineClient>();
  auto observer = std::make_shared<HeldCounts>();
  auto options = Streaming();
  options.streamTimeout = 100ms;
  options.observer = observer;
  Handled handled;
  testsupport::ScopedLogCapture logs;
  auto worker = JobWorker::Open(client, options, handled.Factory());
  bool early = testsupport::Eventually([&] {
    std::lock_guard lk(client->mu);
    return client->earlyEnds >= 3;
  }, 30s);
  worker->Close();
  worker->AwaitClose();
  ASSERT_TRUE(early) << "the fake never ended a stream before this side's deadline";
  EXPECT_EQ(logs->Text().find("broke"), std::string::npos) << logs->Text();
  std::lock_guard lk(observer->mu);
  EXPECT_EQ(observer->failed, 0);
}

// A slow handler: the worker holds no more than maxJobsActive, the stream is
// not read meanwhile, and every job is still handled exactly once.
TEST(StreamingWorkerTest, BackPressureLosesNoJob) {
  auto gw = StartGateway();
  auto observer = std::make_shared<HeldCounts>();
  auto options = Streaming();
  options.maxJobsActive = 2;
  options.concurrency = 1;
  options.observer = observer;
  Handled handled;
  auto worker = JobWorker::Open(Connect(gw->Address()), options, handled.Factory(5ms));
  ASSERT_TRUE(gw->WaitForOpenStreams(1, 10s));
  // Large jobs fill gRPC's flow-control window soon.
  std::string big = R"({"pad":")" + std::string(256 * 1024, 'x') + R"("})";
  constexpr int kJobs = 30;
  std::set<int64_t> keys;
  for (int i = 0; i < kJobs; ++i) keys.insert(gw->AddJob(Job(big)));
  bool done = gw->WaitForCompletions(kJobs, 60s);
  worker->Close();
  worker->AwaitClose();
  ASSERT_TRUE(done);
  handled.ExpectEachOnce(keys);
  EXPECT_TRUE(gw->Failures().empty());
  EXPECT_EQ(gw->Activated(), 0u);
  EXPECT_EQ(gw->Queued(), 0u);
  // Every job was either pushed or polled, once.
  size_t polled = 0;
  for (const auto& a : gw->Activations()) {
    EXPECT_LE(a.jobsSent, options.maxJobsActive);
    polled += a.jobsSent;
  }
  EXPECT_EQ(polled + gw->Pushed().size(), keys.size());
  std::lock_guard lk(observer->mu);
  EXPECT_LE(observer->maxHeld, options.maxJobsActive);
  EXPECT_GE(observer->maxHeld, 1);
}

// A worker that holds all it may stops reading its stream; the gateway can
// push only a few jobs more before flow control stops it, not the hundred or
// so that gRPC's usual window would take in, locks running.
TEST(StreamingWorkerTest, AFullWorkerTakesFewJobsBeyondWhatItHolds) {
  auto gw = StartGateway();
  auto observer = std::make_shared<HeldCounts>();
  auto options = Streaming();
  options.maxJobsActive = 4;
  options.concurrency = 1;
  options.pollInterval = 60s;  // jobs come by the stream
  options.observer = observer;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  struct Blocking : JobHandler {
    Blocking(std::mutex& mu, std::condition_variable& cv, bool& release) : mu(mu), cv(cv), release(release) {}
    void Handle(JobClient& c, const ActivatedJob& job) override {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
      }
      EXPECT_FALSE(c.CompleteJob(Context::Background().WithTimeout(10s), job.key, "{}"));
    }
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
  };
  auto worker = JobWorker::Open(Connect(gw->Address()), options, [&]() -> std::unique_ptr<JobHandler> {
    return std::make_unique<Blocking>(mu, cv, release);
  });
  ASSERT_TRUE(gw->WaitForOpenStreams(1, 10s));
  const std::string small = R"({"pad":")" + std::string(600, 'x') + R"("})";
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) gw->AddJob(Job(small));
  // The pushes stop once the worker holds all it may and the window is
  // full: wait for the first, then until their count holds still for half
  // a second (on a slow machine it only holds lower).
  auto full = [&] {
    std::lock_guard lk(observer->mu);
    return observer->maxHeld == options.maxJobsActive;
  };
  size_t pushed = 0;
  for (int still = 0, i = 0; still < 5 && i < 600; ++i) {
    std::this_thread::sleep_for(100ms);
    const size_t now = gw->Pushed().size();
    still = now == pushed && full() ? still + 1 : 0;
    pushed = now;
  }
  EXPECT_TRUE(full());
  EXPECT_GE(pushed, static_cast<size_t>(options.maxJobsActive));
  // The window holds about six of these jobs, and a message or two waits on
  // either side of it: 2 to 8 more were seen, all 200 without the window.
  EXPECT_LE(pushed, static_cast<size_t>(options.maxJobsActive) + 20);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  worker->Close();
  worker->AwaitClose();
}

// With the stream and polls both bringing jobs, no job reaches two handlers.
TEST(StreamingWorkerTest, StreamAndPollsNeverHandOneJobToTwoHandlers) {
  auto gw = StartGateway();
  auto options = Streaming();
  options.maxJobsActive = 8;
  options.concurrency = 4;
  options.pollInterval = 5ms;
  options.streamPollBackOff.initial = 5ms;
  options.streamPollBackOff.max = 20ms;
  Handled handled;
  std::set<int64_t> keys;
  // Jobs waiting before the worker starts go to whichever comes first.
  for (int i = 0; i < 40; ++i) keys.insert(gw->AddJob(Job()));
  auto worker = JobWorker::Open(Connect(gw->Address()), options, handled.Factory(1ms));
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 40; ++i) keys.insert(gw->AddJob(Job(round % 2 ? R"({"pad":")" + std::string(64 * 1024, 'y') + R"("})" : "{}")));
    gw->WaitForCompletions(40 * (round + 1), 20s);
  }
  bool done = gw->WaitForCompletions(keys.size(), 30s);
  worker->Close();
  worker->AwaitClose();
  ASSERT_TRUE(done);
  handled.ExpectEachOnce(keys);
  for (const auto& c : gw->Completions()) EXPECT_TRUE(c.found) << c.jobKey;
  size_t polled = 0;
  for (const auto& a : gw->Activations()) polled += a.jobsSent;
  EXPECT_EQ(polled + gw->Pushed().size(), keys.size());
  std::lock_guard lk(handled.mu);
  EXPECT_LE(handled.maxRunning, 4);
}

}  // namespace
