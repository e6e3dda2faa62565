/*
 * Plays a workflow engine's gateway over gRPC with an in-memory job table. AddJob queues a job;
 * ActivateJobs (long poll) or StreamJobs (push) takes it out of the queue and locks it, and
 * CompleteJob or FailJob ends it or puts it back. Handlers run on gRPC threads and share the table
 * under one mutex, with a condition variable to wake waiting calls and tests. Requests also leave
 * records that the accessors copy out and the WaitFor methods count. Stop and Restart replace the
 * gRPC server but keep the table and the records.
 */
#include "standin.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <deque>
#include <optional>

#include "gateway_protocol.grpc.pb.h"
#include "service/json/json.h"

namespace standin {

namespace gp = gateway_protocol;
using service::json::Array;
using service::json::Object;
using service::json::Value;

namespace {

std::string Json(const Object& o) {
  auto r = service::json::Marshal(Value(o));
  return r.value;
}

}  // namespace

// The job table and the records; outlives the gRPC server of each serving
// period (Stop/Restart).
struct Gateway::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  using Clock = std::chrono::steady_clock;

  Options options;
  std::unique_ptr<Rpc> rpc;
  // Declared after rpc and so destroyed before it: the server holds a plain pointer to the
  // service.
  std::unique_ptr<grpc::Server> server;

  // mu guards everything below; cv is notified on every change.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Ends waiting polls and streams. Stop sets it and Restart clears it.
  bool stopping = false;
  int64_t nextKey = 2251799813685249;  // engine-like keys
  // A live job waits in queue, is activated in locks or sits out a back-off in delayed. Code that
  // moves a key has to take it out of the old place, because Queued() subtracts the sizes of the
  // other two from the size of this map.
  std::map<int64_t, Job> jobs;         // every job that has not ended
  // Keys of the jobs that can be activated, oldest first. A key whose job
  // ended (completed while activatable) is skipped and dropped when met.
  std::deque<int64_t> queue;
  std::map<int64_t, Clock::time_point> locks;  // activated jobs: end of their lock
  std::map<int64_t, Clock::time_point> delayed;  // failed jobs: end of their retry back-off
  std::vector<ActivateRecord> activations;
  std::vector<StreamRecord> streams;
  // Keys in the order they were pushed, entered before the write, so a job whose delivery failed
  // is listed as well.
  std::vector<int64_t> pushed;
  // Open streams by id: their type and since when they are writing a job
  // (unset: not writing); and a generation that BreakStreams advances.
  struct OpenStream {
    std::string type;
    std::optional<Clock::time_point> writingSince;
  };
  std::map<int64_t, OpenStream> openStreams;
  int64_t nextStreamId = 1;
  // A stream remembers the value it started with and ends once this one differs.
  int64_t streamGeneration = 0;

  // A write that has not finished after this long is held back by the
  // client's flow control: that stream takes no job meanwhile.
  static constexpr std::chrono::milliseconds kBlockedWrite{1000};

  // Whether a stream of `type` takes jobs now, so polls leave them to it. Holds mu.
  bool StreamTakes(const std::string& type) const {
    // A stream 300 ms into a write still counts as taking jobs; from 1000 ms on it does not, and
    // polls may have the jobs of its type.
    auto now = Clock::now();
    for (const auto& [id, st] : openStreams) {
      if (st.type == type && (!st.writingSince || now - *st.writingSince < kBlockedWrite)) return true;
    }
    return false;
  }
  std::vector<CompleteRecord> completions;
  std::vector<FailRecord> failures;
  size_t unauthenticated = 0;

  // UNAUTHENTICATED when `authorize` refuses the call's token.
  grpc::Status Authorize(const grpc::ServerContext* ctx) {
    // Without a callback no token is checked. With one, a call that has no authorization header is
    // judged on an empty string.
    if (!options.authorize) return grpc::Status::OK;
    std::string value;
    auto it = ctx->client_metadata().find("authorization");
    // gRPC metadata values are not null-terminated, hence the explicit length.
    if (it != ctx->client_metadata().end()) value.assign(it->second.data(), it->second.size());
    if (options.authorize(value)) return grpc::Status::OK;
    {
      std::lock_guard lk(mu);
      ++unauthenticated;
    }
    cv.notify_all();
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Expected a valid bearer token");
  }

  // Call this without mu: the callback may use Gateway accessors, which lock it. Calls come from
  // several gRPC threads at once, so the callback does its own locking.
  void Emit(const std::string& event, const Object& o) {
    if (options.onEvent) options.onEvent(event, Json(o));
  }

  // Jobs whose lock or retry back-off ran out can be activated again. Holds mu.
  void ExpireLocks() {
    auto now = Clock::now();
    // An expired key joins the back of the queue, behind jobs that have been waiting. No timer
    // does this; it happens when a poll, a stream or a counting accessor looks at the table.
    for (auto* m : {&locks, &delayed}) {
      for (auto it = m->begin(); it != m->end();) {
        if (it->second <= now) {
          queue.push_back(it->first);
          it = m->erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Long poll: waits until at least one job of the type can be taken, then answers with what it
  // has instead of waiting to fill maxJobsToActivate. The record is added after the writes, so a
  // test that sees it knows that the reply has been handed to gRPC.
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gp::ActivateJobsRequest* req,
                            grpc::ServerWriter<gp::ActivateJobsResponse>* writer) {
    ActivateRecord rec;
    rec.type = req->type();
    rec.worker = req->worker();
    rec.timeout = req->timeout();
    rec.maxJobsToActivate = req->maxjobstoactivate();
    for (const auto& f : req->fetchvariable()) rec.fetchVariable.push_back(f);
    rec.requestTimeout = req->requesttimeout();
    for (const auto& t : req->tenantids()) rec.tenantIds.push_back(t);
    rec.at = Clock::now();
    auto raw = ctx->raw_deadline();
    // An infinite deadline is how gRPC shows that the client set none; deadlineMs is then left as
    // it was.
    if (gpr_time_cmp(raw, gpr_inf_future(raw.clock_type)) != 0) {
      auto deadline = ctx->deadline();
      rec.deadlineMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now()).count();
    }
    if (rec.type.empty() || rec.worker.empty() || rec.timeout < 1 || rec.maxJobsToActivate < 1) {
      // Refused requests are recorded too, so they count in Activations() and WaitForActivations.
      Record(rec);
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Expected a job type, a worker, timeout >= 1 and maxJobsToActivate >= 1");
    }
    // 0 selects 10 seconds, a negative value looks at the queue once without waiting, and 500
    // waits up to 500 ms. maxLongPoll then caps the result.
    std::chrono::milliseconds poll = rec.requestTimeout == 0 ? std::chrono::milliseconds(10000)
                                     : rec.requestTimeout < 0 ? std::chrono::milliseconds(0)
                                                              : std::chrono::milliseconds(rec.requestTimeout);
    if (poll > options.maxLongPoll) poll = options.maxLongPoll;
    auto until = Clock::now() + poll;
    std::chrono::milliseconds lock(rec.timeout);
    // A cap of 0 leaves the client's lock time alone. With a cap of 2000, a requested 60000
    // becomes 2000 and the job returns after two seconds unless it is completed or failed first.
    if (options.maxJobTimeout.count() > 0 && lock > options.maxJobTimeout) lock = options.maxJobTimeout;

    std::vector<Job> taken;
    {
      std::unique_lock lk(mu);
      for (;;) {
        ExpireLocks();
        // Goes from the oldest key on and leaves jobs of other types in their place. erase returns
        // the next position, so the iterator advances in just one branch.
        for (auto it = queue.begin(); it != queue.end() && static_cast<int>(taken.size()) < rec.maxJobsToActivate;) {
          auto job = jobs.find(*it);
          if (job == jobs.end()) {
            it = queue.erase(it);
          } else if (job->second.type == rec.type && !StreamTakes(rec.type)) {
            taken.push_back(job->second);
            locks[job->first] = Clock::now() + lock;
            it = queue.erase(it);
          } else {
            ++it;
          }
        }
        // Tested after the scan, so jobs that were already locked for this call are still sent
        // when the gateway is stopping.
        if (!taken.empty() || stopping || ctx->IsCancelled()) break;
        if (Clock::now() >= until) break;
        // The short wait is needed because an expiring lock, a passing deadline and a cancelled
        // call do not notify cv.
        cv.wait_for(lk, std::chrono::milliseconds(20));
      }
    }
    // Stream the jobs, maxJobsPerMessage at a time (an empty long poll ends
    // the stream without any message).
    size_t per = options.maxJobsPerMessage > 0 ? static_cast<size_t>(options.maxJobsPerMessage) : taken.size();
    // The client gets the end of the lock as wall-clock milliseconds since the epoch, while the
    // table keeps its own on the steady clock, which clock changes do not move.
    auto lockEnd = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() + lock.count();
    for (size_t i = 0; i < taken.size(); i += per) {
      gp::ActivateJobsResponse resp;
      for (size_t j = i; j < taken.size() && j < i + per; ++j) {
        const Job& job = taken[j];
        *resp.add_jobs() = Wire(job, rec.worker, lockEnd);
      }
      writer->Write(resp);
      rec.messagesSent++;
    }
    rec.jobsSent = static_cast<int>(taken.size());
    Record(rec);
    Object o{{"type", rec.type}, {"worker", rec.worker}, {"timeout", rec.timeout},
             {"maxJobsToActivate", rec.maxJobsToActivate}, {"requestTimeout", rec.requestTimeout},
             {"jobs", rec.jobsSent}};
    Array keys, retries;
    for (const auto& j : taken) {
      keys.push_back(j.key);
      retries.push_back(j.retries);
    }
    o.Set("keys", Value(std::move(keys)));
    o.Set("retries", Value(std::move(retries)));
    Emit("activate", o);
    return grpc::Status::OK;
  }

  gp::ActivatedJob Wire(const Job& job, const std::string& worker, int64_t lockEnd) {
    gp::ActivatedJob a;
    a.set_key(job.key);
    a.set_type(job.type);
    a.set_processinstancekey(job.processInstanceKey);
    a.set_bpmnprocessid(job.bpmnProcessId);
    a.set_processdefinitionversion(1);
    a.set_elementid(job.elementId);
    a.set_customheaders(job.customHeaders);
    a.set_worker(worker);
    a.set_retries(job.retries);
    a.set_deadline(lockEnd);
    a.set_variables(job.variables);
    a.set_tenantid("<default>");
    return a;
  }

  // Pushes jobs of the stream's type as they can be activated, one at a
  // time, until the call ends, the gateway stops or the stream is broken.
  grpc::Status StreamJobs(grpc::ServerContext* ctx, const gp::StreamActivatedJobsRequest* req,
                          grpc::ServerWriter<gp::ActivatedJob>* writer) {
    if (options.streamUnimplemented) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Method not found: gateway_protocol.Gateway/StreamActivatedJobs");
    }
    // Unlike a poll, a stream is recorded when it opens, and a refused one is not recorded.
    StreamRecord rec;
    rec.type = req->type();
    rec.worker = req->worker();
    rec.timeout = req->timeout();
    for (const auto& f : req->fetchvariable()) rec.fetchVariable.push_back(f);
    for (const auto& t : req->tenantids()) rec.tenantIds.push_back(t);
    rec.at = Clock::now();
    if (rec.type.empty() || rec.worker.empty() || rec.timeout < 1) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Expected a job type, a worker and timeout >= 1");
    }
    std::chrono::milliseconds lock(rec.timeout);
    if (options.maxJobTimeout.count() > 0 && lock > options.maxJobTimeout) lock = options.maxJobTimeout;
    std::unique_lock lk(mu);
    streams.push_back(rec);
    const int64_t id = nextStreamId++;
    // From here on StreamTakes sees this stream, and polls leave jobs of its type to it.
    openStreams[id] = OpenStream{rec.type, std::nullopt};
    // If this is 4 and BreakStreams makes the shared value 5, this stream ends, while one opened
    // afterwards starts with 5 and stays open.
    const int64_t generation = streamGeneration;
    cv.notify_all();
    grpc::Status st = grpc::Status::OK;
    for (;;) {
      Job job;
      bool found = false;
      for (;;) {
        // Leaves found false, so the outer loop ends too and the call returns OK; a broken stream
        // returns UNAVAILABLE the same way.
        if (stopping || ctx->IsCancelled()) break;
        if (streamGeneration != generation) {
          st = grpc::Status(grpc::StatusCode::UNAVAILABLE, "job stream closed by the gateway");
          break;
        }
        ExpireLocks();
        for (auto it = queue.begin(); it != queue.end();) {
          auto j = jobs.find(*it);
          if (j == jobs.end()) {
            it = queue.erase(it);
          } else if (j->second.type == rec.type) {
            // A copy, because the job may be completed and erased while mu is released for the
            // write.
            job = j->second;
            found = true;
            locks[j->first] = Clock::now() + lock;
            queue.erase(it);
            break;
          } else {
            ++it;
          }
        }
        if (found) break;
        cv.wait_for(lk, std::chrono::milliseconds(20));
      }
      if (!found) break;
      // Set before mu is released, so a poll can tell how long this write has been blocked.
      openStreams[id].writingSince = Clock::now();
      pushed.push_back(job.key);
      auto lockEnd = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() + lock.count();
      auto msg = Wire(job, rec.worker, lockEnd);
      // Write can block for long and the client may complete the job before it returns; holding mu
      // would stall CompleteJob and the other calls.
      lk.unlock();
      cv.notify_all();
      // Blocks while the client does not read (flow control): meanwhile
      // this stream takes no job.
      bool ok = writer->Write(msg);
      Emit("push", Object{{"jobKey", job.key}, {"worker", rec.worker}, {"ok", ok}});
      lk.lock();
      openStreams[id].writingSince.reset();
      // The key goes back just when its lock was still there. If the lock ran out during the
      // write, ExpireLocks has already queued the job; if the job was ended, there is nothing to
      // return.
      if (!ok) {
        // Not delivered: the job can be activated again at once.
        if (locks.erase(job.key) > 0) queue.push_front(job.key);
        break;
      }
    }
    // The exits of the loop meet here, so a finished stream stops holding jobs back from polls.
    openStreams.erase(id);
    lk.unlock();
    cv.notify_all();
    return st;
  }

  void Record(const ActivateRecord& rec) {
    {
      std::lock_guard lk(mu);
      activations.push_back(rec);
    }
    cv.notify_all();
  }

  // Ends the job's current activation or its wait for one. Holds mu; the key
  // must be in `jobs`. Returns true when the job was activatable.
  bool Unlock(int64_t key) { return locks.erase(key) == 0; }

  grpc::Status CompleteJob(const gp::CompleteJobRequest* req) {
    CompleteRecord rec{req->jobkey(), req->variables(), false};
    {
      std::lock_guard lk(mu);
      auto it = jobs.find(rec.jobKey);
      rec.found = it != jobs.end();
      if (rec.found) {
        // Unlock's result is not needed, since the job ends whichever place it was in.
        Unlock(rec.jobKey);  // an activatable job's queue entry is dropped when met
        delayed.erase(rec.jobKey);
        jobs.erase(it);
      }
      // Unknown keys are recorded as well, with found false, so completing a job twice leaves two
      // records.
      completions.push_back(rec);
    }
    cv.notify_all();
    Emit("complete", Object{{"jobKey", rec.jobKey}, {"variables", rec.variables}, {"found", rec.found}});
    if (!rec.found) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "Command 'COMPLETE' rejected with code 'NOT_FOUND': Expected to complete job with key '" +
                              std::to_string(rec.jobKey) + "', but no such job was found");
    }
    return grpc::Status::OK;
  }

  grpc::Status FailJob(const gp::FailJobRequest* req) {
    FailRecord rec{req->jobkey(), req->retries(), req->errormessage(), false, req->retrybackoff(), Clock::now()};
    {
      std::lock_guard lk(mu);
      auto it = jobs.find(rec.jobKey);
      rec.found = it != jobs.end();
      if (rec.found) {
        // True just for a job still in the queue. A locked job makes Unlock return false; one in
        // back-off passes Unlock, but its erase returns 1. Knowing this prevents a second queue
        // entry below.
        bool waiting = Unlock(rec.jobKey) && delayed.erase(rec.jobKey) == 0;
        if (options.requeueFailed && rec.retries > 0) {
          it->second.retries = rec.retries;
          if (rec.retryBackOff > 0) {
            // Out of the queue until the back-off has passed (a queued entry
            // of a job that waited for activation is skipped meanwhile).
            if (waiting) std::erase(queue, rec.jobKey);
            // With a back-off of 5000 the job is out of reach for five seconds; then ExpireLocks
            // appends it to the queue.
            delayed[rec.jobKey] = Clock::now() + std::chrono::milliseconds(rec.retryBackOff);
          } else if (!waiting) {
            queue.push_back(rec.jobKey);
          }
        } else {
          // Without requeueFailed, or with no retries left, the job ends here. A key still in the
          // queue is dropped when a scan meets it.
          delayed.erase(rec.jobKey);
          jobs.erase(it);
        }
      }
      failures.push_back(rec);
    }
    cv.notify_all();
    Emit("fail", Object{{"jobKey", rec.jobKey}, {"retries", rec.retries}, {"errorMessage", rec.errorMessage},
                        {"retryBackOff", rec.retryBackOff}, {"found", rec.found}});
    if (!rec.found) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "Command 'FAIL' rejected with code 'NOT_FOUND': Expected to fail job with key '" +
                              std::to_string(rec.jobKey) + "', but no such job was found");
    }
    return grpc::Status::OK;
  }

  // The lost-answer fault of CompleteJob (LoseCompleteAnswers).
  std::atomic<int> loseCompleteEvery{0};
  std::atomic<size_t> completeCalls{0}, lostCompletes{0};

  grpc::Status CompleteJobWithFaults(const gp::CompleteJobRequest* req) {
    // Read once, so that LoseCompleteAnswers setting it to 0 meanwhile cannot cause a division by
    // zero.
    int every = loseCompleteEvery.load();
    // Calls are counted only while the fault is on. With every = 3, calls 3, 6 and 9 lose their
    // answer: 3 and 9 are applied first, 6 is not, so a client meets both meanings of a lost
    // answer.
    if (every <= 0 || ++completeCalls % static_cast<size_t>(every) != 0) return CompleteJob(req);
    grpc::Status lost(grpc::StatusCode::UNAVAILABLE, "gateway stand-in: the answer was lost");
    if (lostCompletes++ % 2 == 0) CompleteJob(req);  // applied, then the answer is lost
    return lost;
  }

  // Builds a fresh gRPC service and server on `port` (0: a free one).
  service::errors::Error Serve(int port, int* selected);
};

// The gRPC service of one serving period; every call goes to the job table.
struct Gateway::Rpc final : public gp::Gateway::Service {
  explicit Rpc(Impl& i) : impl(i) {}
  Impl& impl;

  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gp::ActivateJobsRequest* req,
                            grpc::ServerWriter<gp::ActivateJobsResponse>* writer) override {
    // Checked before the table is touched: a refused call adds to the unauthenticated count but
    // leaves no record. The other job calls do the same.
    if (auto st = impl.Authorize(ctx); !st.ok()) return st;
    return impl.ActivateJobs(ctx, req, writer);
  }
  grpc::Status StreamActivatedJobs(grpc::ServerContext* ctx, const gp::StreamActivatedJobsRequest* req,
                                   grpc::ServerWriter<gp::ActivatedJob>* writer) override {
    if (auto st = impl.Authorize(ctx); !st.ok()) return st;
    return impl.StreamJobs(ctx, req, writer);
  }
  grpc::Status CompleteJob(grpc::ServerContext* ctx, const gp::CompleteJobRequest* req,
                           gp::CompleteJobResponse*) override {
    if (auto st = impl.Authorize(ctx); !st.ok()) return st;
    return impl.CompleteJobWithFaults(req);
  }
  grpc::Status FailJob(grpc::ServerContext* ctx, const gp::FailJobRequest* req, gp::FailJobResponse*) override {
    if (auto st = impl.Authorize(ctx); !st.ok()) return st;
    return impl.FailJob(req);
  }
  // One broker, this stand-in, leading one healthy partition.
  grpc::Status Topology(grpc::ServerContext*, const gp::TopologyRequest*, gp::TopologyResponse* resp) override {
    resp->set_clustersize(1);
    resp->set_partitionscount(1);
    resp->set_replicationfactor(1);
    resp->set_gatewayversion("stand-in");
    auto* broker = resp->add_brokers();
    broker->set_nodeid(0);
    broker->set_host("127.0.0.1");
    broker->set_port(26501);
    broker->set_version("stand-in");
    auto* partition = broker->add_partitions();
    partition->set_partitionid(1);
    partition->set_role(gp::Partition::LEADER);
    partition->set_health(gp::Partition::HEALTHY);
    return grpc::Status::OK;
  }
};

service::errors::Error Gateway::Impl::Serve(int port, int* selected) {
  // A gRPC server cannot be started again after Shutdown, so each serving period builds a new
  // pair. The previous server must be gone by now, as it would still point to the service replaced
  // here.
  rpc = std::make_unique<Rpc>(*this);
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!options.tlsCertificateChain.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options.tlsPrivateKey, options.tlsCertificateChain});
    creds = grpc::SslServerCredentials(ssl);
  }
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, selected);
  builder.RegisterService(rpc.get());
  server = builder.BuildAndStart();
  // gRPC reports a failed bind through a selected port of 0, so a server object alone does not
  // prove that it listens.
  if (!server || *selected == 0) {
    server.reset();
    return service::errors::Errorf("gateway stand-in: cannot listen on 127.0.0.1:{}", port);
  }
  return {};
}

service::errors::Result<std::unique_ptr<Gateway>> Gateway::Start(Options options) {
  std::unique_ptr<Gateway> g(new Gateway());
  g->impl_ = std::make_unique<Impl>(std::move(options));
  int selected = 0;
  if (auto err = g->impl_->Serve(g->impl_->options.port, &selected)) return {nullptr, err};
  // Kept so that Restart can bind the same port even when a free one was requested.
  g->port_ = selected;
  return {std::move(g), {}};
}

Gateway::~Gateway() { Shutdown(); }

void Gateway::Stop() {
  if (!impl_ || !impl_->server) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  // Wakes waiting polls and streams so that they see stopping and return by themselves, within the
  // second that Shutdown grants before it cancels calls.
  impl_->cv.notify_all();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
  // The server goes before the service it points to. An empty server also marks the gateway as
  // stopped, which makes a second Stop return at once.
  impl_->server.reset();
  impl_->rpc.reset();
}

service::errors::Error Gateway::Restart() {
  if (!impl_) return service::errors::Plain("gateway stand-in: not started");
  if (impl_->server) return {};
  {
    std::lock_guard lk(impl_->mu);
    // Cleared before serving, or the first poll and stream would end without waiting.
    impl_->stopping = false;
  }
  int selected = 0;
  return impl_->Serve(port_, &selected);
}

void Gateway::Shutdown() { Stop(); }

void Gateway::LoseCompleteAnswers(int every) {
  // Counting starts afresh with each setting, but the number of lost answers keeps adding up.
  impl_->completeCalls = 0;
  impl_->loseCompleteEvery = every;
}
size_t Gateway::LostCompleteAnswers() const { return impl_->lostCompletes; }

int64_t Gateway::AddJob(Job job) {
  int64_t key;
  {
    std::lock_guard lk(impl_->mu);
    // Key 0 asks for a generated one. The first is 2251799813685249, and its process instance key,
    // unless given, becomes 2251799814685249.
    if (job.key == 0) job.key = impl_->nextKey++;
    if (job.processInstanceKey == 0) job.processInstanceKey = job.key + 1000000;
    key = job.key;
    impl_->jobs[key] = std::move(job);
    impl_->queue.push_back(key);
  }
  impl_->cv.notify_all();
  return key;
}

std::vector<ActivateRecord> Gateway::Activations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->activations;
}
std::vector<StreamRecord> Gateway::Streams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams;
}
size_t Gateway::OpenStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->openStreams.size();
}
std::vector<int64_t> Gateway::Pushed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pushed;
}
// Ends the streams open now; clients can open new ones at once, and the server keeps running.
void Gateway::BreakStreams() {
  {
    std::lock_guard lk(impl_->mu);
    ++impl_->streamGeneration;
  }
  impl_->cv.notify_all();
}
std::vector<CompleteRecord> Gateway::Completions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->completions;
}
std::vector<FailRecord> Gateway::Failures() const {
  std::lock_guard lk(impl_->mu);
  return impl_->failures;
}
size_t Gateway::Queued() const {
  std::lock_guard lk(impl_->mu);
  impl_->ExpireLocks();
  // Computed from the table because queue may still hold keys of ended jobs: 5 live jobs with 2
  // locked and 1 delayed leave 2.
  return impl_->jobs.size() - impl_->locks.size() - impl_->delayed.size();
}
size_t Gateway::Unauthenticated() const {
  std::lock_guard lk(impl_->mu);
  return impl_->unauthenticated;
}
size_t Gateway::Delayed() const {
  std::lock_guard lk(impl_->mu);
  impl_->ExpireLocks();
  return impl_->delayed.size();
}
size_t Gateway::Activated() const {
  std::lock_guard lk(impl_->mu);
  impl_->ExpireLocks();
  return impl_->locks.size();
}

bool Gateway::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  // pred runs without mu because the accessors it calls lock it themselves. A change between the
  // test and the wait can be missed, so the wait is cut to 20 ms and pred is tested again.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, std::chrono::milliseconds(20));
  }
  return true;
}
bool Gateway::WaitForCompletions(size_t n, std::chrono::milliseconds timeout) const {
  // Counts records, including those for unknown jobs, since the gateway was started; a test that
  // waits twice has to pass the running total.
  return WaitUntil([&] { return Completions().size() >= n; }, timeout);
}
bool Gateway::WaitForFailures(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Failures().size() >= n; }, timeout);
}
bool Gateway::WaitForActivations(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Activations().size() >= n; }, timeout);
}
bool Gateway::WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return OpenStreams() >= n; }, timeout);
}

}  // namespace standin
