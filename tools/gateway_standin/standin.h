// A stand-in for the workflow engine's gateway, speaking the real gateway
// protocol over gRPC on 127.0.0.1: ActivateJobs streams jobs from a queue,
// CompleteJob and FailJob act on jobs that have not ended (NOT_FOUND for
// unknown and ended keys); Topology answers one broker with one healthy
// partition (not recorded). As in the engine, a job whose activation timeout
// passed without an outcome can be activated again, with the same key and
// retries. A failed job with retries left (requeueFailed) can be activated
// again once its retry back-off has passed. StreamActivatedJobs keeps a job
// stream open: a job that can be activated is pushed to one waiting stream
// of its type (its lock starts at the push); a stream whose write of the
// previous job has been held for a second (the client not reading: gRPC flow
// control) does not take it, and jobs no stream takes stay for polls. Every request is recorded so tests can assert on what reached the
// engine. Stop() and Restart() take the gateway off the network and back on
// the same port, keeping the job table and the records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/errors/result.h"

namespace standin {

struct Job {
  int64_t key = 0;  // 0: the stand-in assigns one
  std::string type;
  std::string bpmnProcessId = "Process_1";
  std::string elementId = "Task_1";
  std::string customHeaders = "{}";
  std::string variables = "{}";
  int32_t retries = 3;
  int64_t processInstanceKey = 0;
};

struct ActivateRecord {
  std::string type;
  std::string worker;
  int64_t timeout = 0;
  int32_t maxJobsToActivate = 0;
  std::vector<std::string> fetchVariable;
  int64_t requestTimeout = 0;
  std::vector<std::string> tenantIds;
  // Time left until the call's deadline when it arrived; -1 without a deadline.
  int64_t deadlineMs = -1;
  int jobsSent = 0;
  int messagesSent = 0;
  std::chrono::steady_clock::time_point at;
};

struct StreamRecord {
  std::string type;
  std::string worker;
  int64_t timeout = 0;
  std::vector<std::string> fetchVariable;
  std::vector<std::string> tenantIds;
  std::chrono::steady_clock::time_point at;
};

struct CompleteRecord {
  int64_t jobKey = 0;
  std::string variables;
  bool found = false;  // false: answered NOT_FOUND
};

struct FailRecord {
  int64_t jobKey = 0;
  int32_t retries = 0;
  std::string errorMessage;
  bool found = false;
  int64_t retryBackOff = 0;  // milliseconds
  std::chrono::steady_clock::time_point at;
};

struct Options {
  int port = 0;                 // 0: a free port
  int maxJobsPerMessage = 0;    // jobs per stream message; 0: all in one
  // Longest long poll, whatever the request asks for (keeps tests short).
  std::chrono::milliseconds maxLongPoll{10000};
  bool requeueFailed = false;   // a failed job with retries left can be activated again
  // Longest job lock, whatever the activation asks for (0: as asked), so that
  // jobs whose outcome was lost come back within a test's time.
  std::chrono::milliseconds maxJobTimeout{0};
  // StreamActivatedJobs answers UNIMPLEMENTED, as gateways before 8.3 do.
  bool streamUnimplemented = false;
  // TLS: the server's certificate chain and private key (PEM texts); empty:
  // plaintext.
  std::string tlsCertificateChain;
  std::string tlsPrivateKey;
  // Judges the "authorization" metadata of every call ("" when absent);
  // false answers UNAUTHENTICATED. Unset: every call is accepted.
  std::function<bool(const std::string& authorization)> authorize;
  // Called (outside the stand-in's lock) after each request was recorded.
  std::function<void(const std::string& event, const std::string& json)> onEvent;
};

class Gateway {
 public:
  static service::errors::Result<std::unique_ptr<Gateway>> Start(Options options = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Queues a job for activation; returns its key.
  int64_t AddJob(Job job);

  // Stops serving: calls in flight end, the port is closed. The job table,
  // activations included (their timeouts keep running), and the records stay.
  void Stop();
  // Serves again on the same port after Stop().
  service::errors::Error Restart();

  // Ends every open job stream with UNAVAILABLE (a gateway losing its
  // streams), once it is not writing a job.
  void BreakStreams();

  std::vector<ActivateRecord> Activations() const;
  std::vector<StreamRecord> Streams() const;  // every stream opened (not refused)
  size_t OpenStreams() const;                 // streams open now
  std::vector<int64_t> Pushed() const;        // keys of the jobs pushed to streams, in order
  std::vector<CompleteRecord> Completions() const;
  std::vector<FailRecord> Failures() const;
  size_t Queued() const;  // jobs that can be activated now
  size_t Delayed() const;  // failed jobs waiting out their retry back-off
  size_t Unauthenticated() const;  // calls refused by `authorize`
  size_t Activated() const;  // jobs activated and neither ended nor timed out

  // Waits until `pred` holds (checked whenever a request was recorded);
  // false after `timeout`.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;
  bool WaitForCompletions(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForFailures(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForActivations(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const;

  void Shutdown();  // Stop() for good

  // Fault: every `every`-th CompleteJob from now on (0: none) gets no answer
  // but UNAVAILABLE, alternately after the completion was applied and
  // without applying it (the request then never reached the engine). The
  // number of answers lost so far.
  void LoseCompleteAnswers(int every);
  size_t LostCompleteAnswers() const;

  struct Rpc;   // the gRPC service of one serving period; internal

  struct Impl;  // the gRPC service; internal

 private:
  Gateway() = default;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
