// The gRPC engine client and the job worker against the gateway stand-in on loopback.
#include "service/zeebe/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/zeebe/backoff.h"
#include "service/zeebe/client.h"
#include "service/zeebe/rpc_error.h"
#include "standin.h"
#include "worker_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using service::Context;
using namespace service::zeebe;
using namespace zeebetest;
using testsupport::Eventually;
using namespace std::chrono_literals;

// gRPC sends a call's time left as a timeout rounded up to a few significant
// digits (to 100 ms for some seconds), so the gateway may see a little more.
constexpr int64_t kTimeoutRounding = 200;

// Fills in just the address and the transport; the other settings stay as the struct has them, and
// FromConfig turns missing or zero ones into defaults. The NewZeebe tests at the end build their
// clients from this.
service::config::Zeebe Section(std::string address, bool plaintext) {
  service::config::Zeebe s;
  s.GatewayAddress = std::move(address);
  s.UsePlaintextConnection = plaintext;
  return s;
}

// Sets the job type alone, so the tests below run on the WorkerOptions defaults: 32 jobs held, 4
// handler threads, a poll every 100 ms and a threshold of 0.3. Counts such as 4, 10, 27 and 32 in
// the assertions come from these and move with them.
WorkerOptions Config(std::string type = "dingtalk") {
  WorkerOptions c;
  c.jobType = std::move(type);
  return c;
}

// The variables are one fixed JSON object, so that a test can check that they come back unchanged
// after a trip through gateway, worker and handler.
standin::Job Job(std::string type = "dingtalk", int retries = 3) {
  standin::Job j;
  j.type = std::move(type);
  j.retries = retries;
  j.variables = R"({"#project":"p1"})";
  return j;
}

// Completes every job it is given.
JobHandlerFactory Completer() {
  // Sends the job's own variables back as its result, which lets SettingsReachTheGateway compare
  // them at the gateway. The context starts from Background with its own 5 s, so the command does
  // not depend on the worker's context.
  return Handlers([](JobClient& c, const ActivatedJob& job) {
    auto err = c.CompleteJob(Context::Background().WithTimeout(5s), job.key, job.variables);
    EXPECT_FALSE(err) << err.Text();
  });
}

// The job is queued before the worker opens, so the first poll finds it with nothing in hand. The
// 100 ms cap shortens the wait at the gateway, but the activation record still shows the 10000 ms
// the worker asked for.
TEST(WorkerTest, SettingsReachTheGateway) {
  standin::Options o;
  o.maxLongPoll = 100ms;
  auto gw = StartGateway(o);
  auto key = gw->AddJob(Job());
  auto worker = JobWorker::Open(Connect(gw->Address()), Config(), Completer());
  ASSERT_TRUE(gw->WaitForCompletions(1, 10s));
  worker->Close();
  worker->AwaitClose();

  // The first activation is the one to check: later polls may ask for fewer jobs, and how many of
  // them ran before Close depends on timing.
  auto acts = gw->Activations();
  ASSERT_GE(acts.size(), 1u);
  const auto& a = acts[0];
  EXPECT_EQ(a.type, "dingtalk");
  EXPECT_EQ(a.worker, DefaultWorkerName());
  EXPECT_EQ(a.timeout, 60000);
  EXPECT_EQ(a.maxJobsToActivate, 32);
  EXPECT_TRUE(a.fetchVariable.empty());
  EXPECT_EQ(a.requestTimeout, 10000);
  // The call may last 10 s longer than the long poll it carries: 10 s + 10 s here, 2 s + 10 s in
  // OptionsFromConfigReachTheGateway. The lower bound leaves 5 s for a slow machine between
  // setting the deadline and the gateway reading it.
  EXPECT_GT(a.deadlineMs, 15000);  // a 20-second call deadline
  // gRPC sends the time left rounded up to a few significant digits.
  EXPECT_LE(a.deadlineMs, 20000 + kTimeoutRounding);
  EXPECT_EQ(a.jobsSent, 1);
  auto done = gw->Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].jobKey, key);
  EXPECT_TRUE(done[0].found);
  EXPECT_EQ(done[0].variables, R"({"#project":"p1"})");
}

// One activation response can consist of several messages. With one job per message, three jobs
// need three messages, and a client that stopped after the first would leave two of them without a
// completion.
TEST(WorkerTest, ReadsEveryMessageOfTheStream) {
  standin::Options o;
  o.maxJobsPerMessage = 1;
  o.maxLongPoll = 100ms;
  auto gw = StartGateway(o);
  for (int i = 0; i < 3; ++i) gw->AddJob(Job());
  gw->AddJob(Job("other-type"));
  auto worker = JobWorker::Open(Connect(gw->Address()), Config(), Completer());
  ASSERT_TRUE(gw->WaitForCompletions(3, 10s));
  worker->Close();
  worker->AwaitClose();
  auto acts = gw->Activations();
  ASSERT_GE(acts.size(), 1u);
  EXPECT_EQ(acts[0].jobsSent, 3);
  EXPECT_EQ(acts[0].messagesSent, 3);
  EXPECT_EQ(gw->Completions().size(), 3u);
  EXPECT_EQ(gw->Queued(), 1u);  // the job of another type stays
}

// A long poll that ends without jobs is a normal result: the worker polls again, and a job added
// after several empty rounds is still picked up. The 30 ms cap makes the rounds short.
TEST(WorkerTest, EmptyLongPollsAreRepeated) {
  standin::Options o;
  o.maxLongPoll = 30ms;
  auto gw = StartGateway(o);
  auto worker = JobWorker::Open(Connect(gw->Address()), Config(), Completer());
  ASSERT_TRUE(gw->WaitForActivations(3, 10s));
  // The queue stays empty until the AddJob below, so every activation recorded so far must have
  // brought nothing, not even an empty message.
  for (const auto& a : gw->Activations()) {
    EXPECT_EQ(a.jobsSent, 0);
    EXPECT_EQ(a.messagesSent, 0);
  }
  gw->AddJob(Job());
  EXPECT_TRUE(gw->WaitForCompletions(1, 10s));
}

// Five jobs are one more than the four threads: four run and the fifth waits in the worker. The
// handlers block on cv, so the test sets the moment at which each stage ends.
TEST(WorkerTest, FourHandlerThreadsAndAtMost32Held) {
  standin::Options o;
  o.maxLongPoll = 50ms;
  auto gw = StartGateway(o);
  std::mutex mu;
  std::condition_variable cv;
  // All four counters are guarded by mu. released counts permits, not a yes or no: a waiting
  // handler takes one on its way out, so setting it to 1 lets exactly one of the four go.
  int running = 0, started = 0, maxRunning = 0, released = 0;
  HandleFunc blocking = [&](JobClient& c, const ActivatedJob& job) {
    {
      std::unique_lock lk(mu);
      ++running;
      ++started;
      maxRunning = std::max(maxRunning, running);
      // Wakes the test thread, which waits on the same cv for started to reach its mark. Handlers
      // woken along with it check their predicate again and go on waiting.
      cv.notify_all();
      cv.wait(lk, [&] { return released > 0; });
      --released;
      --running;
    }
    EXPECT_FALSE(c.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}"));
  };
  for (int i = 0; i < 5; ++i) gw->AddJob(Job());
  auto worker = JobWorker::Open(Connect(gw->Address()), Config(), Handlers(blocking));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started == 4; }));
  }
  // With 5 in hand (4 running, 1 waiting) the next poll asks for 27 at most.
  ASSERT_TRUE(gw->WaitUntil(
      [&] {
        // The first poll asked for 32 and took all five jobs. Five is below the threshold of 10,
        // so polling goes on, now for 32 - 5 = 27. The last activation is looked at because empty
        // polls repeat until one shows that number.
        auto a = gw->Activations();
        return a.size() >= 2 && a.back().maxJobsToActivate == 27;
      },
      10s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(started, 4);  // the fifth waits for a free thread
  }
  {
    std::lock_guard lk(mu);
    // One permit frees one thread. The fifth job can start only then, which the wait below sees as
    // started == 5.
    released = 1;
  }
  cv.notify_all();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started == 5; }));
    // More permits than the four handlers still waiting need, so that all of them can finish. It
    // is set only after the fifth job started; earlier it would not show that one free thread is
    // enough.
    released = 100;
  }
  cv.notify_all();
  ASSERT_TRUE(gw->WaitForCompletions(5, 10s));
  worker->Close();
  worker->AwaitClose();
  // Read without mu, which is fine once AwaitClose has returned, since no handler runs any more.
  // Equality checks both sides: four jobs did run at once, and never five.
  EXPECT_EQ(maxRunning, 4);
}

// The first poll takes 32 of the 40 jobs and leaves 8 queued. As no handler finishes, 32 stay in
// hand, well above the threshold of 10, and the worker must not poll until enough of them are
// done.
TEST(WorkerTest, NoPollWithTenOrMoreInHand) {
  standin::Options o;
  o.maxLongPoll = 50ms;
  auto gw = StartGateway(o);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  HandleFunc blocking = [&](JobClient& c, const ActivatedJob& job) {
    started++;
    while (!release) std::this_thread::sleep_for(5ms);
    c.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}");
  };
  for (int i = 0; i < 40; ++i) gw->AddJob(Job());
  auto worker = JobWorker::Open(Connect(gw->Address()), Config(), Handlers(blocking));
  ASSERT_TRUE(gw->WaitUntil([&] { return started == 4; }, 10s));
  // With a poll interval of 100 ms this leaves room for about four more polls, so a worker that
  // ignored the threshold would show a second activation.
  std::this_thread::sleep_for(400ms);  // several poll intervals
  auto acts = gw->Activations();
  ASSERT_EQ(acts.size(), 1u) << "32 in hand: no further poll";
  EXPECT_EQ(acts[0].jobsSent, 32);
  release = true;
  // The last 8 jobs can arrive only through further polls, so 40 completions also show that
  // polling resumes once the number in hand has dropped.
  ASSERT_TRUE(gw->WaitForCompletions(40, 20s));
  for (const auto& a : gw->Activations()) EXPECT_LE(a.maxJobsToActivate, 32);
}

// Checks three things about closing: AwaitClose does not return while a handler runs, the running
// job still completes with the engine, and no poll follows.
TEST(WorkerTest, CloseWaitsForRunningHandlersAndStopsPolling) {
  standin::Options o;
  o.maxLongPoll = 10s;  // a poll in flight must be aborted by close
  auto gw = StartGateway(o);
  std::atomic<bool> inHandler{false}, release{false}, finished{false};
  HandleFunc slow = [&](JobClient& c, const ActivatedJob& job) {
    inHandler = true;
    while (!release) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(c.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}"));
    // Set after the CompleteJob call, so finding it true after the join shows that the whole
    // handler had run, its command included, before AwaitClose returned.
    finished = true;
  };
  gw->AddJob(Job());
  auto worker = JobWorker::Open(Connect(gw->Address()), Config(), Handlers(slow));
  ASSERT_TRUE(gw->WaitUntil([&] { return inHandler.load(); }, 10s));
  std::atomic<bool> closed{false};
  // Closing needs its own thread: AwaitClose blocks until the handler ends, and the handler waits
  // for release, which this thread sets further down. Done here in one thread, the test would
  // hang.
  std::thread closer([&] {
    worker->Close();
    worker->AwaitClose();
    closed = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed) << "close returned while a handler was running";
  release = true;
  closer.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(gw->Completions().size(), 1u);
  // Counted once the worker is closed. The job added next would draw a poll within 100 ms from a
  // live worker; after 300 ms the count must be the same and the job still queued.
  auto polls = gw->Activations().size();
  gw->AddJob(Job());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw->Activations().size(), polls) << "no poll after close";
  EXPECT_EQ(gw->Queued(), 1u);
}

// Counts activation calls and passes them on.
class CountingClient : public Client {
 public:
  // Wraps a real client to observe the worker's polls; the other calls pass straight through. A
  // start time is noted before each activation and its result after it, so while a call is under
  // way times is one entry longer than errors.
  explicit CountingClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}
  service::errors::Error ActivateJobs(const Context& ctx, const ActivateJobsRequest& r,
                                      const std::function<void(ActivatedJob)>& f) override {
    {
      std::lock_guard lk(mu);
      times.push_back(std::chrono::steady_clock::now());
    }
    // Called without holding mu: an activation can take long, and the test reads errors under the
    // same mutex meanwhile.
    auto err = inner_->ActivateJobs(ctx, r, f);
    std::lock_guard lk(mu);
    errors.push_back(err);
    return err;
  }
  service::errors::Error CompleteJob(const Context& c, int64_t k, const std::string& v) override {
    return inner_->CompleteJob(c, k, v);
  }
  service::errors::Error FailJob(const Context& c, int64_t k, int32_t r, const std::string& m,
                                 std::chrono::milliseconds b) override {
    return inner_->FailJob(c, k, r, m, b);
  }
  service::errors::Error Close() override { return inner_->Close(); }
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<service::errors::Error> errors;

 private:
  std::shared_ptr<Client> inner_;
};

// An in-memory gateway: the worker's own synchronisation without gRPC (so
// that thread checkers see every lock involved).
class MemoryClient : public Client {
 public:
  // Takes jobs from the front of the queue up to the number asked for and then forgets them. There
  // are no locks that run out and no second delivery, so a job queued once is handed out once.
  service::errors::Error ActivateJobs(const Context& ctx, const ActivateJobsRequest& r,
                                      const std::function<void(ActivatedJob)>& f) override {
    std::vector<ActivatedJob> out;
    {
      std::lock_guard lk(mu);
      // Recorded before the queue is looked at, so requests holds the polls that found nothing as
      // well. HandlesEveryJobOnFourThreads checks the size asked for in each of them.
      requests.push_back(r);
      while (!queue.empty() && static_cast<int>(out.size()) < r.maxJobsToActivate) {
        out.push_back(queue.front());
        queue.erase(queue.begin());
      }
    }
    // The callback runs after mu is released, so locks taken by the worker in it never nest inside
    // mu, which handler threads take in CompleteJob and FailJob.
    for (auto& j : out) f(j);
    // An empty queue is no error. The short wait on the context takes the place of a long poll.
    if (out.empty()) ctx.WaitFor(5ms);
    return {};
  }
  // Accepts any key, known or not, and keeps duplicates. A job completed twice would therefore
  // show up in the count.
  service::errors::Error CompleteJob(const Context&, int64_t k, const std::string&) override {
    std::lock_guard lk(mu);
    completed.push_back(k);
    return {};
  }
  // Notes exactly what the worker sent and does not queue the job again, so a job handed back is
  // not run a second time in the same test.
  service::errors::Error FailJob(const Context&, int64_t k, int32_t retries, const std::string& message,
                                 std::chrono::milliseconds backOff) override {
    std::lock_guard lk(mu);
    failed.push_back({k, retries, message, backOff});
    return {};
  }
  service::errors::Error Close() override { return {}; }
  struct Failure {
    int64_t key;
    int32_t retries;
    std::string message;
    std::chrono::milliseconds backOff;
  };
  // Guards the four lists below. A test may fill queue without it only before the worker is
  // opened, as no other thread uses the client until then.
  std::mutex mu;
  std::vector<ActivatedJob> queue;
  std::vector<ActivateJobsRequest> requests;
  std::vector<int64_t> completed;
  std::vector<Failure> failed;
};

// Fifty jobs need more than one poll, since one brings at most 32. The test covers handing jobs to
// threads, the limit of four at a time and the sizes asked for in the polls.
TEST(WorkerTest, HandlesEveryJobOnFourThreads) {
  auto mem = std::make_shared<MemoryClient>();
  for (int i = 1; i <= 50; ++i) {
    ActivatedJob j;
    j.key = i;
    mem->queue.push_back(j);
  }
  std::atomic<int> running{0}, maxRunning{0};
  auto worker = JobWorker::Open(mem, Config(), Handlers([&](JobClient& c, const ActivatedJob& job) {
    int now = ++running;
    int seen = maxRunning.load();
    // Raises the maximum without a lock. When another thread changes it first, the exchange fails
    // and loads the new value into seen: with now 3 and seen 2, a 4 written meanwhile ends the
    // loop, because 3 is no longer larger.
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    // Keeps the job running for a moment so that handlers overlap; without it one thread might
    // finish each job before the next one starts.
    std::this_thread::sleep_for(1ms);
    --running;
    c.CompleteJob(Context::Background(), job.key, "{}");
  }));
  // Waits at most about 5 s and then goes on regardless, so that missing jobs fail the count below
  // instead of hanging the test.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(mem->mu);
      if (mem->completed.size() == 50) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Closed before mem->mu is taken for the checks: a handler still at work needs that mutex in
  // CompleteJob, and holding it during AwaitClose would block both sides for good.
  worker->Close();
  worker->AwaitClose();
  std::lock_guard lk(mem->mu);
  EXPECT_EQ(mem->completed.size(), 50u);
  EXPECT_LE(maxRunning.load(), 4);
  for (const auto& r : mem->requests) {
    // A poll happens with 0 to 9 jobs in hand, so it asks for between 32 - 9 = 23 and 32 - 0 = 32.
    EXPECT_GE(r.maxJobsToActivate, 23);  // polled only with fewer than 10 in hand
    EXPECT_LE(r.maxJobsToActivate, 32);
  }
}

// Reads the size under the mutex, so a test can call it repeatedly while handler threads are still
// adding completions.
size_t Completed(MemoryClient& mem) {
  std::lock_guard lk(mem.mu);
  return mem.completed.size();
}

// Queues jobs with the keys 1 to n and three retries each. The deadline is left as ActivatedJob
// has it.
void Fill(MemoryClient& mem, int n) {
  std::lock_guard lk(mem.mu);
  for (int i = 1; i <= n; ++i) {
    ActivatedJob j;
    j.key = i;
    j.retries = 3;
    mem.queue.push_back(j);
  }
}

// Every handler thread makes its own handler, uses it only there and
// destroys it there; a thread whose factory fails takes no jobs.
TEST(WorkerTest, EachHandlerLivesOnItsOwnThread) {
  // What one handler leaves behind. It is shared between the handler and the list lives, so the
  // thread that destroyed the handler can still be read after the handler is gone.
  struct Life {
    std::thread::id made, destroyed;
    std::set<std::thread::id> used;
    int jobs = 0;
  };
  std::mutex mu;
  std::vector<std::shared_ptr<Life>> lives;
  struct Recorder : JobHandler {
    Recorder(std::mutex& mu, std::shared_ptr<Life> life) : mu(mu), life(std::move(life)) {
      std::lock_guard lk(mu);
      // The plain name life means the constructor's parameter here, which has already been moved
      // from; this-> reaches the member.
      this->life->made = std::this_thread::get_id();
    }
    ~Recorder() override {
      std::lock_guard lk(mu);
      life->destroyed = std::this_thread::get_id();
    }
    void Handle(JobClient& c, const ActivatedJob& job) override {
      {
        std::lock_guard lk(mu);
        life->used.insert(std::this_thread::get_id());
        life->jobs++;
      }
      std::this_thread::sleep_for(1ms);
      c.CompleteJob(Context::Background(), job.key, "{}");
    }
    std::mutex& mu;
    std::shared_ptr<Life> life;
  };
  auto mem = std::make_shared<MemoryClient>();
  Fill(*mem, 60);
  auto logs = std::make_shared<testsupport::LogCapture>();
  service::logger::SetOutput(logs);
  std::atomic<int> calls{0};
  auto options = Config();
  options.concurrency = 4;
  auto worker = JobWorker::Open(mem, options, [&]() -> std::unique_ptr<JobHandler> {
    // The post-increment gives 0 to exactly one caller, whichever thread comes first, and that
    // thread gets no handler. The other three calls each make a Recorder.
    if (calls++ == 0) return nullptr;  // one thread goes without
    auto life = std::make_shared<Life>();
    {
      // The factory is called on the handler threads, so several calls may add to lives at the
      // same time.
      std::lock_guard lk(mu);
      lives.push_back(life);
    }
    return std::make_unique<Recorder>(mu, life);
  });
  ASSERT_TRUE(Eventually([&] { return Completed(*mem) == 60; }, 10s));
  worker->Close();
  // The checks on destroyed rely on this wait: the handlers must be gone, each on its own thread,
  // before their records are compared.
  worker->AwaitClose();
  service::logger::SetOutput(service::logger::NewFdOutput(2));
  // One call per thread. A thread whose factory returned null does not ask again, which would have
  // raised the count above 4.
  EXPECT_EQ(calls.load(), 4);
  std::lock_guard lk(mu);
  ASSERT_EQ(lives.size(), 3u);
  std::set<std::thread::id> threads;
  int jobs = 0;
  for (const auto& l : lives) {
    threads.insert(l->made);
    EXPECT_EQ(l->destroyed, l->made);
    for (auto id : l->used) EXPECT_EQ(id, l->made);
    jobs += l->jobs;
  }
  // Three different threads made the three handlers. Together with the equal ids above, this shows
  // that no handler was shared or moved between threads.
  EXPECT_EQ(threads.size(), 3u);
  // The jobs of the three handlers add up to the 60 queued, so none was run twice and none was
  // lost to the thread without a handler.
  EXPECT_EQ(jobs, 60);
  EXPECT_NE(logs->Text().find("a handler thread has no job handler and takes no jobs"), std::string::npos);
}

// A job whose lock ended while it waited for a handler thread is not started.
// A job is started only with enough of its lock left for one run: one whose
// lock ended is left alone (another worker may hold it), one with too little
// left is handed back with its retries, so that it is not run past its lock.
TEST(WorkerTest, AJobWithTooLittleOfItsLockLeftIsNotStarted) {
  auto mem = std::make_shared<MemoryClient>();
  // Lock ends are given in milliseconds since the epoch, so the system clock is used here and not
  // the steady one.
  auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  enum Fate { Runs, LeftAlone, HandedBack };
  const struct {
    int64_t key, deadline;
    Fate fate;
  } cases[] = {{1, nowMs - 1000, LeftAlone},
               {2, nowMs + 600000, Runs},
               {3, 0, Runs},  // no lock end known
               {4, nowMs + 20000, HandedBack}};
  for (const auto& c : cases) {
    ActivatedJob j;
    j.key = c.key;
    j.retries = 3;
    j.deadline = c.deadline;
    mem->queue.push_back(j);
  }
  auto options = Config();
  // The limit the cases are measured against: job 4 has 20 s left, less than a minute, and goes
  // back; job 2 has 600 s and runs; job 1 ended a second ago. Job 3 has no known end, so the limit
  // does not apply to it.
  options.minLockLeftToStart = std::chrono::minutes(1);
  auto logs = std::make_shared<testsupport::LogCapture>();
  service::logger::SetOutput(logs);
  auto worker = JobWorker::Open(mem, options, Handlers([](JobClient& c, const ActivatedJob& job) {
    c.CompleteJob(Context::Background(), job.key, "{}");
  }));
  // Waits for all four outcomes. Job 1 leaves no trace at the engine, neither a completion nor a
  // failure, so its log record is the only sign that it has been dealt with.
  bool seen = Eventually([&] {
    std::lock_guard lk(mem->mu);
    return mem->completed.size() == 2 && mem->failed.size() == 1 &&
           logs->Text().find("job 1 not started: its lock ended") != std::string::npos;
  }, 10s);
  worker->Close();
  worker->AwaitClose();
  // Put back before the first ASSERT, which would leave the test early and keep the capture in
  // place for the tests that follow.
  service::logger::SetOutput(service::logger::NewFdOutput(2));
  ASSERT_TRUE(seen) << logs->Text();
  std::lock_guard lk(mem->mu);
  std::set<int64_t> ran(mem->completed.begin(), mem->completed.end());
  for (const auto& c : cases) EXPECT_EQ(ran.count(c.key), c.fate == Runs ? 1u : 0u) << c.key;
  // One failure in all, so job 1 was not handed back either: a job whose lock ended may already
  // belong to another worker, and a command for it could disturb that one.
  ASSERT_EQ(mem->failed.size(), 1u);
  EXPECT_EQ(mem->failed[0].key, 4);
  EXPECT_EQ(mem->failed[0].retries, 3);  // a hand-back spends no retry
  EXPECT_EQ(mem->failed[0].message, service::zeebe::kBusyHandBackMessage);
  EXPECT_EQ(mem->failed[0].backOff.count(), 0);
  EXPECT_NE(logs->Text().find("job 4 handed back"), std::string::npos) << logs->Text();
}

// Close hands the jobs not yet started back to the engine at once, with their
// retries and no back-off, so a second worker takes them while their lock
// (a minute) still runs; the running job finishes and is completed.
TEST(WorkerTest, CloseHandsBackJobsNotStartedForAnotherWorker) {
  standin::Options o;
  o.maxLongPoll = 10s;  // the first worker's poll in flight is aborted by close
  o.requeueFailed = true;
  auto gw = StartGateway(o);
  std::set<int64_t> keys;
  for (int i = 0; i < 4; ++i) keys.insert(gw->AddJob(Job()));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int64_t> started;
  HandleFunc blocking = [&](JobClient& c, const ActivatedJob& job) {
    {
      std::unique_lock lk(mu);
      started.push_back(job.key);
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    EXPECT_FALSE(c.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}"));
  };
  auto first = Config();
  first.workerName = "w1";
  // With a single thread, one of the four jobs starts and blocks, and the other three wait inside
  // the worker. Those three are the ones that Close has to hand back.
  first.concurrency = 1;
  auto w1 = JobWorker::Open(Connect(gw->Address()), first, Handlers(blocking));
  // Releases the handler before the worker is destroyed, also when an assertion ends the test.
  std::shared_ptr<void> releaseAtExit(nullptr, [&](void*) {
    {
      // This is the deleter of a shared_ptr, which runs even though the pointer is null; a
      // unique_ptr would skip it. It is declared after w1 and so runs before w1 is destroyed,
      // which lets the blocked handler finish.
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return started.size() == 1; }));
  }
  // Makes sure that the worker holds all four jobs before it is closed; with fewer in hand the
  // three failures expected below would not come.
  ASSERT_TRUE(gw->WaitUntil([&] { return gw->Activated() == 4; }, 10s));
  // Close alone, without AwaitClose: the handler is still blocked, so the hand-back seen next must
  // happen without waiting for the running job.
  w1->Close();
  ASSERT_TRUE(gw->WaitForFailures(3, 10s));
  std::set<int64_t> handedBack;
  for (const auto& f : gw->Failures()) {
    handedBack.insert(f.jobKey);
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.retries, 3);
    EXPECT_EQ(f.retryBackOff, 0);
    EXPECT_EQ(f.errorMessage, "worker stopped: job handed back");
  }
  std::set<int64_t> expected = keys;
  // Everything but the running job must have come back. The only handler thread is still waiting
  // inside that job, so started has one entry and does not change here.
  expected.erase(started[0]);
  EXPECT_EQ(handedBack, expected);
  EXPECT_EQ(gw->Queued(), 3u);

  auto second = Config();
  second.workerName = "w2";
  // The jobs' one-minute locks still run, and the wait below is only 10 s, so the second worker
  // can complete these three only because the hand-back made them available.
  auto w2 = JobWorker::Open(Connect(gw->Address()), second, Completer());
  ASSERT_TRUE(gw->WaitForCompletions(3, 10s));
  std::set<int64_t> done;
  for (const auto& c : gw->Completions()) done.insert(c.jobKey);
  EXPECT_EQ(done, expected);
  EXPECT_EQ(gw->Activated(), 1u);  // the running job is still the first worker's

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Possible only now: before release was set this call would have blocked. The fourth completion
  // is the first worker's own job, finished after Close.
  w1->AwaitClose();
  EXPECT_EQ(gw->Completions().size(), 4u);
  EXPECT_EQ(gw->Failures().size(), 3u);
  // After the running job ended, the freed thread did not start any of the jobs that had been
  // handed back.
  EXPECT_EQ(started.size(), 1u);
  w2->Close();
  w2->AwaitClose();
}

// A job running past the drain timeout is logged, and still waited for.
TEST(WorkerTest, AJobRunningPastTheDrainTimeoutIsLoggedAndWaitedFor) {
  auto mem = std::make_shared<MemoryClient>();
  Fill(*mem, 1);
  std::atomic<bool> started{false}, release{false}, closed{false};
  auto options = Config();
  // Far shorter than the 10 s default, so the record about the job still running appears quickly.
  // The timeout governs the warning, not how long AwaitClose waits.
  options.drainTimeout = 50ms;
  auto worker = JobWorker::Open(mem, options, Handlers([&](JobClient& c, const ActivatedJob& job) {
    started = true;
    while (!release) std::this_thread::sleep_for(2ms);
    c.CompleteJob(Context::Background(), job.key, "{}");
  }));
  // Lets the handler go when the test leaves early. A shared_ptr calls its deleter for a null
  // pointer too, and this one is destroyed before the worker, which is declared above it.
  std::shared_ptr<void> releaseAtExit(nullptr, [&](void*) { release = true; });
  ASSERT_TRUE(Eventually([&] { return started.load(); }, 10s));
  auto logs = std::make_shared<testsupport::LogCapture>();
  service::logger::SetOutput(logs);
  std::thread closer([&] {
    worker->Close();
    worker->AwaitClose();
    closed = true;
  });
  // By the time this record appears the drain timeout has passed, so closed being false right
  // after it shows that AwaitClose goes on waiting for the job.
  EXPECT_TRUE(Eventually([&] { return logs->Text().find("still running") != std::string::npos; }, 10s));
  EXPECT_FALSE(closed);
  EXPECT_NE(logs->Text().find("1 job(s) still running 50 ms after close (keys 1)"), std::string::npos) << logs->Text();
  release = true;
  closer.join();
  service::logger::SetOutput(service::logger::NewFdOutput(2));
  EXPECT_TRUE(closed);
  EXPECT_EQ(Completed(*mem), 1u);
}

// Status 8 and the text about the larger message are both needed. Status 8 with other words, the
// same words under status 14 or in an error without a status, and no error at all are all refused.
TEST(ClientTest, IsMessageTooLarge) {
  const struct {
    service::errors::Error err;
    bool want;
    int64_t size, limit;
  } cases[] = {
      {NewRpcError(8, "Received message larger than max (5243063 vs. 4194304)"), true, 5243063, 4194304},
      {NewRpcError(8, "Received message larger than max"), true, 0, 0},
      {NewRpcError(8, "no jobs available and at least one broker returned 'RESOURCE_EXHAUSTED'"), false, 0, 0},
      {NewRpcError(14, "Received message larger than max (5 vs. 4)"), false, 0, 0},
      {service::errors::Plain("Received message larger than max (5 vs. 4)"), false, 0, 0},
      {service::errors::Error(), false, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that a 0 written by the function can be told from a value it left alone: the
    // message without numbers must yield 0 for both.
    int64_t size = -1, limit = -1;
    EXPECT_EQ(IsMessageTooLarge(c.err, &size, &limit), c.want) << c.err.Text();
    if (c.want) {
      EXPECT_EQ(size, c.size) << c.err.Text();
      EXPECT_EQ(limit, c.limit) << c.err.Text();
    }
  }
}

// A job above the client's receive limit makes its whole activation response
// fail; the worker then activates one job at a time, so the other jobs keep
// flowing, and logs the job type and size.
TEST(WorkerTest, AJobTooLargeToReceiveDoesNotJamTheOthers) {
  standin::Options o;
  o.maxLongPoll = 50ms;
  o.maxJobTimeout = 300ms;  // the jobs of a failed response come back soon
  auto gw = StartGateway(o);
  // 131072 bytes, the number the log record must name. The large job's blob is three times that,
  // 393216 bytes, so it cannot be received even when it is sent alone.
  constexpr int64_t kLimit = 128 * 1024;
  std::set<int64_t> normal;
  normal.insert(gw->AddJob(Job()));
  standin::Job big = Job();
  big.variables = R"({"#project":"p1","blob":")" + std::string(3 * kLimit, 'x') + "\"}";
  auto bigKey = gw->AddJob(big);
  // The large job now has one normal job before it in the queue and three behind it, so the worker
  // has to get past it to reach the last ones.
  for (int i = 0; i < 3; ++i) normal.insert(gw->AddJob(Job()));

  ClientOptions co;
  co.gatewayAddress = gw->Address();
  co.usePlaintext = true;
  co.maxMessageBytes = kLimit;
  auto client = NewGrpcClient(co);
  ASSERT_FALSE(client.err) << client.err.Text();
  auto logs = std::make_shared<testsupport::LogCapture>();
  service::logger::SetOutput(logs);
  auto options = Config();
  // The same limit again: Open takes a finished client and the options separately, so the test
  // sets it in both to keep them in agreement.
  options.maxMessageBytes = kLimit;
  auto worker = JobWorker::Open(client.value, options, Handlers([](JobClient& c, const ActivatedJob& job) {
    EXPECT_FALSE(c.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}"));
  }));
  bool done = gw->WaitForCompletions(normal.size(), 30s);
  worker->Close();
  worker->AwaitClose();
  service::logger::SetOutput(service::logger::NewFdOutput(2));
  ASSERT_TRUE(done) << logs->Text();

  std::set<int64_t> completed;
  for (const auto& c : gw->Completions()) completed.insert(c.jobKey);
  EXPECT_EQ(completed, normal);
  EXPECT_EQ(completed.count(bigKey), 0u);
  auto acts = gw->Activations();
  ASSERT_GE(acts.size(), 2u);
  // One normal job, the large one and three more. The gateway counts them as sent although the
  // client refused the response; they can be activated again once their lock, capped at 300 ms,
  // has run out.
  EXPECT_EQ(acts[0].jobsSent, 5);  // the response that could not be received
  bool single = false;
  for (const auto& a : acts) single = single || (a.maxJobsToActivate == 1 && a.jobsSent == 1);
  EXPECT_TRUE(single) << "one job at a time after the failure";
  std::smatch m;
  // The match results point into the searched string, so it must be a named variable that outlives
  // them; a temporary from Text() would not do.
  std::string text = logs->Text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("a job of type 'dingtalk' is too large to receive \\(([0-9]+) bytes, "
                                                    "limit 131072\\); activating one job at a time for the next 60000 ms")))
      << text;
  // The reported size is that of the whole message, which holds the blob and what surrounds it, so
  // it must exceed the blob alone.
  EXPECT_GT(std::stoll(m[1]), 3 * kLimit);
  EXPECT_EQ(text.find("Failed to activate jobs"), std::string::npos) << "not a gateway failure";
}

// gRPC's own 4 MB receive limit is not the client's: a 5 MB job is received.
TEST(WorkerTest, AFiveMegabyteJobIsReceivedWithTheDefaultLimit) {
  standin::Options o;
  o.maxLongPoll = 50ms;
  auto gw = StartGateway(o);
  standin::Job big = Job();
  // 5 x 1024 x 1024 is 5242880 bytes, above gRPC's usual 4194304 and below the worker's default of
  // 64 MB.
  big.variables = R"({"#project":"p1","blob":")" + std::string(5 * 1024 * 1024, 'x') + "\"}";
  auto key = gw->AddJob(big);
  std::atomic<size_t> got{0};
  auto worker = JobWorker::Open(Connect(gw->Address()), Config(), Handlers([&](JobClient& c, const ActivatedJob& job) {
    got = job.variables.size();
    EXPECT_FALSE(c.CompleteJob(Context::Background().WithTimeout(5s), job.key, "{}"));
  }));
  ASSERT_TRUE(gw->WaitForCompletions(1, 20s));
  worker->Close();
  worker->AwaitClose();
  EXPECT_EQ(gw->Completions()[0].jobKey, key);
  EXPECT_EQ(got.load(), big.variables.size());
}

TEST(WorkerTest, UnreachableGatewayPollsBackOffAndAreLoggedOncePerStep) {
  // A port on which nothing listens, so that activations fail with Unavailable instead of waiting
  // at a gateway.
  int port = testsupport::FreePort();
  auto counting = std::make_shared<CountingClient>(Connect("127.0.0.1:" + std::to_string(port)));
  auto logs = std::make_shared<testsupport::LogCapture>();
  service::logger::SetOutput(logs);
  auto options = Config();
  options.workerName = "w1";
  auto worker = JobWorker::Open(counting, options, Completer());
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(counting->mu);
      if (counting->errors.size() >= 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  worker->Close();
  worker->AwaitClose();
  service::logger::SetOutput(service::logger::NewFdOutput(2));
  std::lock_guard lk(counting->mu);
  ASSERT_GE(counting->errors.size(), 4u);
  size_t failed = 0;
  // Leaves out the last result, because Close may have aborted that call with a different error.
  // With at least four results, three or more must be Unavailable.
  for (size_t i = 0; i + 1 < counting->errors.size(); ++i) {
    EXPECT_EQ(StatusCodeOf(counting->errors[i]), 14) << counting->errors[i].Text();  // Unavailable
    ++failed;
  }
  // Each failure in a row doubles the wait before the next poll (less its jitter).
  Backoff backoff(options.pollBackOff);
  // Before call i there were i failures in a row, so Ceiling(i) less the largest jitter is the
  // shortest wait allowed. The times are taken at the start of each call and include its length,
  // so only a lower bound can be checked.
  for (size_t i = 1; i < counting->times.size(); ++i) {
    auto least = std::chrono::duration<double, std::milli>(backoff.Ceiling(static_cast<int>(i))) *
                 (1 - options.pollBackOff.jitter);
    EXPECT_GE(counting->times[i] - counting->times[i - 1], least) << i;
  }
  // One log record per failed poll (the last call may have been aborted by Close).
  auto n = testsupport::Occurrences(logs->Text(), "Failed to activate jobs for worker 'w1' (job type 'dingtalk'): rpc error: code = Unavailable");
  EXPECT_GE(n, failed) << logs->Text();
  EXPECT_LE(n, counting->errors.size()) << logs->Text();
  EXPECT_NE(logs->Text().find("attempt=1"), std::string::npos) << logs->Text();
}

// Checks the defaults themselves, then that a section with missing or zero settings yields the
// same values, and last that settings which are given replace them.
TEST(WorkerOptionsTest, FromConfigTakesEverySettingAndDefaultsTheRest) {
  WorkerOptions defaults;
  EXPECT_EQ(defaults.workerName, DefaultWorkerName());
  EXPECT_FALSE(defaults.workerName.empty());
  EXPECT_EQ(defaults.maxJobsActive, 32);
  EXPECT_EQ(defaults.concurrency, 4);
  EXPECT_EQ(defaults.pollInterval, 100ms);
  EXPECT_EQ(defaults.pollThreshold, 0.3);
  EXPECT_EQ(defaults.jobTimeout, 60s);
  EXPECT_EQ(defaults.requestTimeout, 10s);
  EXPECT_EQ(defaults.drainTimeout, 10s);
  EXPECT_EQ(defaults.maxMessageBytes, 64 * 1024 * 1024);
  EXPECT_FALSE(defaults.streamEnabled);
  EXPECT_EQ(defaults.streamTimeout, 5min);

  // Missing and zero settings alike take the defaults.
  for (const char* text : {"{}", R"({"MaxJobsActive":0,"Concurrency":0,"PollInterval":0,"PollThreshold":0,
        "JobTimeout":0,"RequestTimeout":0,"DrainTimeout":0,"MaxMessageSize":0,"RetryBackOff":{"Initial":0},
        "StreamEnabled":false,"StreamTimeout":0})"}) {
    // A new section for each text, so that nothing read from the first can stay behind and hide a
    // setting missing in the second.
    service::config::Zeebe section;
    ASSERT_FALSE(service::json::Unmarshal(text, section)) << text;
    auto o = FromConfig(section, "dingtalk");
    EXPECT_EQ(o.jobType, "dingtalk");
    EXPECT_EQ(o.workerName, defaults.workerName);
    EXPECT_EQ(o.maxJobsActive, defaults.maxJobsActive);
    EXPECT_EQ(o.concurrency, defaults.concurrency);
    EXPECT_EQ(o.pollInterval, defaults.pollInterval);
    EXPECT_EQ(o.pollThreshold, defaults.pollThreshold);
    EXPECT_EQ(o.jobTimeout, defaults.jobTimeout);
    EXPECT_EQ(o.requestTimeout, defaults.requestTimeout);
    EXPECT_EQ(o.drainTimeout, defaults.drainTimeout);
    EXPECT_EQ(o.maxMessageBytes, defaults.maxMessageBytes);
    EXPECT_TRUE(o.fetchVariables.empty());
    EXPECT_TRUE(o.tenantIds.empty());
    EXPECT_EQ(o.retryBackOff.initial, kDefaultRetryBackOff.initial);
    EXPECT_EQ(o.retryBackOff.factor, kDefaultRetryBackOff.factor);
    EXPECT_EQ(o.retryBackOff.max, kDefaultRetryBackOff.max);
    EXPECT_FALSE(o.streamEnabled);
    EXPECT_EQ(o.streamTimeout, defaults.streamTimeout);
  }

  service::config::Zeebe section;
  // Durations are in milliseconds: 250 becomes 250 ms and 60000 one minute. The counts, durations
  // and sizes differ from the defaults checked at the top, so a setting that was not carried over
  // shows.
  ASSERT_FALSE(service::json::Unmarshal(R"({"WorkerName":"w-7","MaxJobsActive":8,"Concurrency":2,
      "PollInterval":250,"PollThreshold":0.5,"JobTimeout":30000,"RequestTimeout":20000,
      "FetchVariables":["#project","a"],"TenantIds":["t1","t2"],"DrainTimeout":3000,"MaxMessageSize":1048576,
      "RetryBackOff":{"Initial":1000,"Factor":2.5,"Max":9000},"StreamEnabled":true,"StreamTimeout":60000})", section));
  auto o = FromConfig(section, "x");
  EXPECT_EQ(o.jobType, "x");
  EXPECT_EQ(o.workerName, "w-7");
  EXPECT_EQ(o.maxJobsActive, 8);
  EXPECT_EQ(o.concurrency, 2);
  EXPECT_EQ(o.pollInterval, 250ms);
  // The poll interval is also the first step of the back-off after a failed poll, and of the one
  // for polls beside a stream, so changing it changes all three.
  EXPECT_EQ(o.pollBackOff.initial, 250ms);
  EXPECT_EQ(o.pollThreshold, 0.5);
  EXPECT_EQ(o.jobTimeout, 30s);
  EXPECT_EQ(o.requestTimeout, 20s);
  EXPECT_EQ(o.fetchVariables, (std::vector<std::string>{"#project", "a"}));
  EXPECT_EQ(o.tenantIds, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(o.drainTimeout, 3s);
  EXPECT_EQ(o.maxMessageBytes, 1048576);
  EXPECT_EQ(o.retryBackOff.initial, 1s);
  EXPECT_EQ(o.retryBackOff.factor, 2.5);
  EXPECT_EQ(o.retryBackOff.max, 9s);
  EXPECT_TRUE(o.streamEnabled);
  EXPECT_EQ(o.streamTimeout, 1min);
  EXPECT_EQ(o.streamPollBackOff.initial, 250ms);
}

// The threshold is a share of the jobs held, rounded to the nearest count: 0.3 x 32 = 9.6 gives
// 10, 0.3 x 1 gives 0 and 0.5 x 3 = 1.5 gives 2. The result stays between 0 and the maximum, so
// 2.0 with 8 jobs gives 8 and -1 gives 0.
TEST(WorkerOptionsTest, PollThresholdCountRounds) {
  const struct {
    double threshold;
    int maxJobs, want;
  } cases[] = {{0.3, 32, 10}, {0.3, 1, 0}, {0.5, 3, 2}, {1.0, 8, 8}, {2.0, 8, 8}, {0, 32, 0}, {-1, 32, 0}};
  for (const auto& c : cases) EXPECT_EQ(PollThresholdCount(c.threshold, c.maxJobs), c.want) << c.threshold;
}

// The settings of the section reach the gateway.
TEST(WorkerTest, OptionsFromConfigReachTheGateway) {
  standin::Options so;
  so.maxLongPoll = 100ms;
  auto gw = StartGateway(so);
  gw->AddJob(Job());
  service::config::Zeebe section;
  ASSERT_FALSE(service::json::Unmarshal(R"({"WorkerName":"w-7","MaxJobsActive":5,"JobTimeout":30000,
      "RequestTimeout":2000,"FetchVariables":["#project"],"TenantIds":["t1"]})", section));
  auto worker = JobWorker::Open(Connect(gw->Address()), FromConfig(section, "dingtalk"), Completer());
  ASSERT_TRUE(gw->WaitForCompletions(1, 10s));
  worker->Close();
  worker->AwaitClose();
  auto a = gw->Activations().at(0);
  EXPECT_EQ(a.worker, "w-7");
  EXPECT_EQ(a.maxJobsToActivate, 5);
  EXPECT_EQ(a.timeout, 30000);
  EXPECT_EQ(a.requestTimeout, 2000);
  EXPECT_EQ(a.fetchVariable, (std::vector<std::string>{"#project"}));
  EXPECT_EQ(a.tenantIds, (std::vector<std::string>{"t1"}));
  // A request timeout of 2 s gives a call deadline of 12 s. Both bounds lie below the 15 s that
  // the test of the defaults demands, so a default used by mistake would fail here.
  EXPECT_GT(a.deadlineMs, 7000);
  EXPECT_LE(a.deadlineMs, 12000 + kTimeoutRounding);  // requestTimeout + 10 s
}

TEST(ClientTest, FailJobSendsOneRetryLess) {
  standin::Options o;
  o.maxLongPoll = 50ms;
  auto gw = StartGateway(o);
  auto client = Connect(gw->Address());
  struct Case {
    int retries, want;
  };
  // The free function FailJob takes one off the job's retries before sending: 3 becomes 2, and 1
  // becomes 0.
  for (auto c : {Case{3, 2}, Case{1, 0}}) {
    gw->AddJob(Job("t", c.retries));
    std::vector<ActivatedJob> jobs;
    ActivateJobsRequest req{"t", "default", 300000, 32, {}, 1000, {}};
    ASSERT_FALSE(client->ActivateJobs(Context::Background().WithTimeout(5s), req,
                                      [&](ActivatedJob j) { jobs.push_back(std::move(j)); }));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].retries, c.retries);
    // The message is a format string with {} as its placeholder, so the percent sign is plain
    // text. The Chinese characters also show that text outside ASCII arrives unchanged.
    EXPECT_FALSE(FailJob(Context::Background().WithTimeout(5s), *client, jobs[0], "失败 {}%", 50));
    auto f = gw->Failures().back();
    EXPECT_EQ(f.jobKey, jobs[0].key);
    EXPECT_EQ(f.retries, c.want);
    EXPECT_EQ(f.errorMessage, "失败 50%");
    EXPECT_TRUE(f.found);
  }
}

// The retry back-off reaches the engine, and the stand-in (as the engine)
// does not hand a failed job out again before it has passed.
TEST(ClientTest, FailJobCarriesTheRetryBackOff) {
  standin::Options o;
  o.maxLongPoll = 10s;
  o.requeueFailed = true;
  auto gw = StartGateway(o);
  auto client = Connect(gw->Address());
  // A long poll of -1 returns at once with whatever is available, while a positive one waits up to
  // that many milliseconds for a job. The cases below need both: one to see that nothing is there,
  // the other to wait for a back-off to end.
  auto activate = [&](int64_t longPoll) {
    std::vector<ActivatedJob> jobs;
    ActivateJobsRequest req{"t", "default", 300000, 32, {}, longPoll, {}};
    auto err = client->ActivateJobs(Context::Background().WithTimeout(20s), req,
                                    [&](ActivatedJob j) { jobs.push_back(std::move(j)); });
    EXPECT_FALSE(err) << err.Text();
    return jobs;
  };
  // Every case has to complete its job before it ends, because the next one counts the queued and
  // delayed jobs exactly and expects to activate a single job.
  const struct {
    std::chrono::milliseconds backOff;
    bool availableAtOnce;
  } cases[] = {{0ms, true}, {1h, false}, {300ms, false}};
  for (const auto& c : cases) {
    auto key = gw->AddJob(Job("t", 3));
    auto jobs = activate(-1);
    ASSERT_EQ(jobs.size(), 1u);
    auto ctx = Context::Background().WithTimeout(5s);
    // The client's own method sends the retries as given, here 2, unlike the free FailJob, which
    // subtracts one itself.
    ASSERT_FALSE(client->FailJob(ctx, key, 2, "busy", c.backOff));
    auto f = gw->Failures().back();
    EXPECT_EQ(f.jobKey, key);
    EXPECT_EQ(f.retryBackOff, c.backOff.count());
    EXPECT_EQ(gw->Queued(), c.availableAtOnce ? 1u : 0u) << c.backOff.count();
    EXPECT_EQ(gw->Delayed(), c.availableAtOnce ? 0u : 1u) << c.backOff.count();
    if (c.backOff < 1s) {
      // A long poll gets the job once the back-off has passed, not before.
      auto again = activate(10000);
      ASSERT_EQ(again.size(), 1u) << c.backOff.count();
      EXPECT_EQ(again[0].key, key);
      EXPECT_EQ(again[0].retries, 2);
      // Measured from the moment at which the gateway noted the failure, so time spent before that
      // does not count towards the back-off.
      EXPECT_GE(std::chrono::steady_clock::now() - f.at, c.backOff);
      EXPECT_FALSE(client->CompleteJob(ctx, key, "{}"));
    } else {
      EXPECT_TRUE(activate(-1).empty());
      EXPECT_FALSE(client->CompleteJob(ctx, key, "{}"));  // a job waiting out its back-off can still be completed
      EXPECT_EQ(gw->Delayed(), 0u);
    }
  }
}

TEST(ClientTest, UnknownKeysAreNotFound) {
  auto gw = StartGateway();
  auto client = Connect(gw->Address());
  auto ctx = Context::Background().WithTimeout(5s);
  auto err = client->CompleteJob(ctx, 42, "{}");
  EXPECT_EQ(StatusCodeOf(err), 5) << err.Text();
  EXPECT_NE(err.Text().find("rpc error: code = NotFound desc = "), std::string::npos);
  ActivatedJob job;
  job.key = 42;
  job.retries = 3;
  // Without further arguments the message is sent as it stands: "x %d" reaches the gateway
  // unformatted. The free function also puts the job's key in front of the error it returns.
  err = FailJob(ctx, *client, job, std::string("x %d"));
  EXPECT_TRUE(err.Text().starts_with("fail job 42: rpc error: code = NotFound")) << err.Text();
  EXPECT_EQ(gw->Failures().back().errorMessage, "x %d");
  EXPECT_EQ(gw->Failures().back().retries, 2);
}

// The stand-in as the engine after a gateway restart: the job table stays,
// a job whose outcome was lost is handed out again (same key and retries)
// once its lock ran out, and commands for ended jobs are NOT_FOUND.
TEST(ClientTest, RestartedGatewayHandsOutLostJobsAgain) {
  standin::Options o;
  o.maxLongPoll = 50ms;
  // Caps the lock at 300 ms although the requests ask for 300000 ms, so jobs whose outcome was
  // lost become available again within the test.
  o.maxJobTimeout = 300ms;
  o.requeueFailed = true;
  auto gw = StartGateway(o);
  auto client = Connect(gw->Address());
  // Activates until `n` jobs came (the client reconnects with a backoff after the restart).
  auto activate = [&](size_t n) {
    std::vector<ActivatedJob> jobs;
    ActivateJobsRequest req{"t", "default", 300000, 32, {}, 100, {}};
    // Errors are expected while the client reconnects, so a failed call only leads to a short
    // pause and another try. The 10 s limit ends the loop when the jobs do not come, and the
    // caller's size check then fails.
    for (auto until = std::chrono::steady_clock::now() + 10s; jobs.size() < n && std::chrono::steady_clock::now() < until;) {
      if (client->ActivateJobs(Context::Background().WithTimeout(5s), req,
                               [&](ActivatedJob j) { jobs.push_back(std::move(j)); })) {
        std::this_thread::sleep_for(50ms);
      }
    }
    return jobs;
  };
  auto done = gw->AddJob(Job("t", 3));
  auto failed = gw->AddJob(Job("t", 1));
  ASSERT_EQ(activate(2).size(), 2u);

  gw->Stop();
  auto ctx = Context::Background().WithTimeout(5s);
  EXPECT_EQ(StatusCodeOf(client->CompleteJob(ctx, done, "{}")), 14);  // Unavailable: the outcome is lost
  // The sum is checked and not each count, since the short lock may run out at any moment and move
  // a job from activated back to queued.
  EXPECT_EQ(gw->Activated() + gw->Queued(), 2u);
  ASSERT_FALSE(gw->Restart());
  auto again = activate(2);
  ASSERT_EQ(again.size(), 2u);
  // A lock that ran out costs no retry: the jobs come back with the 3 and 1 they were added with.
  for (const auto& j : again) EXPECT_EQ(j.retries, j.key == done ? 3 : 1) << j.key;

  struct Case {
    int64_t key;
    bool complete;
    bool accepted;  // else NOT_FOUND
  };
  // The order matters, as each accepted command ends its job for the cases after it. The completed
  // job refuses a second completion and a failure; the one failed down to 0 retries is not queued
  // again, despite requeueFailed, and refuses a completion.
  for (auto c : {Case{done, true, true}, Case{done, true, false}, Case{done, false, false},
                 Case{failed, false, true}, Case{failed, true, false}}) {
    ActivatedJob job;
    job.key = c.key;
    job.retries = 1;  // failed with retries 0: ended
    auto err = c.complete ? client->CompleteJob(ctx, c.key, "{}") : FailJob(ctx, *client, job, "x");
    if (c.accepted) {
      EXPECT_FALSE(err) << c.key << " " << err.Text();
    } else {
      EXPECT_NE(err.Text().find("rpc error: code = NotFound"), std::string::npos) << c.key << " " << err.Text();
    }
  }
  EXPECT_EQ(gw->Queued() + gw->Activated(), 0u);
}

// A context with no time left is refused on the client's side: the error is the context's own text
// without an rpc status, and the gateway records no command.
TEST(ClientTest, ExpiredContextFailsAtOnce) {
  auto gw = StartGateway();
  auto client = Connect(gw->Address());
  auto err = client->CompleteJob(Context::Background().WithTimeout(0ms), 1, "{}");
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_TRUE(gw->Completions().empty());
}

TEST(NewZeebeTest, CreatesWithoutWaitingAndCleansUp) {
  // Nothing listens: creation still succeeds.
  auto section = Section("127.0.0.1:" + std::to_string(testsupport::FreePort()), true);
  // Creating the client does not try to connect, so a gateway that is down shows only in the first
  // call.
  auto r = NewZeebe(section);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.client);
  ASSERT_TRUE(r.cleanup);
  auto logs = std::make_shared<testsupport::LogCapture>();
  service::logger::SetOutput(logs);
  r.cleanup();
  EXPECT_EQ(logs->Text(), "");
  // An Error tests true when it holds one. The client object outlives its cleanup, but calls on it
  // now fail.
  EXPECT_TRUE(r.client->CompleteJob(Context::Background(), 1, "{}"));  // closed
  r.cleanup();  // a second close fails: logged, not returned
  service::logger::SetOutput(service::logger::NewFdOutput(2));
  EXPECT_NE(logs->Text().find("zb close error: zeebe client is already closed"), std::string::npos) << logs->Text();

  // When creation fails, the caller gets the error with its prefix and a null client, so err has
  // to be checked before client is used.
  auto bad = NewZeebe(Section("", true));
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(bad.client);
  EXPECT_TRUE(bad.err.Text().starts_with("创建流程引擎客户端错误: ")) << bad.err.Text();
}

TEST(NewZeebeTest, TlsIsUsedUnlessPlaintext) {
  auto gw = StartGateway();
  // Creation succeeds here too, because the handshake takes place only when a call needs the
  // connection. The mismatch then appears as Unavailable in CompleteJob.
  auto tls = NewZeebe(Section(gw->Address(), false));
  ASSERT_FALSE(tls.err) << tls.err.Text();
  auto err = tls.client->CompleteJob(Context::Background().WithTimeout(3s), 1, "{}");
  EXPECT_EQ(StatusCodeOf(err), 14) << err.Text();  // no TLS handshake with a plaintext server
  EXPECT_TRUE(gw->Completions().empty());
  tls.cleanup();

  auto plain = NewZeebe(Section(gw->Address(), true));
  ASSERT_FALSE(plain.err);
  // NotFound is the good outcome here: the call reached the gateway, which has no job 1, so the
  // plaintext connection works.
  EXPECT_EQ(StatusCodeOf(plain.client->CompleteJob(Context::Background().WithTimeout(3s), 1, "{}")), 5);
  plain.cleanup();
}

}  // namespace
